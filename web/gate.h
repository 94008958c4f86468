// The server's door: it accepts the connections itself and hands a request
// to the HTTP library only once all of it has arrived.
//
// Any local user can connect to a loopback port, token or not. A server
// whose threads wait on the sockets (the HTTP library's own loop: one
// thread per connection, an unbounded queue behind them) is stalled by a
// few hundred idle connections, or by a few that send a byte now and then.
// Here one thread waits on every connection at once, and a connection
// costs a thread only while its complete request is being answered:
//   - at most `connections` are held in total and `per_peer` per local
//     user (the uid that owns the other end, which the kernel tells);
//     beyond that a new one is closed at once;
//   - a request's first bytes must come within `first_bytes_ms` of the
//     connection (or of the last answer on it), and the rest within
//     `request_ms` of them; a connection that is late is closed;
//   - a connection carries at most `requests_per_connection` requests;
//   - one user's requests take at most `busy_per_peer` of the `workers`
//     at once, so that another user's requests are answered meanwhile;
//   - an answer must be written within `write_ms`.
// The owner's browser is one user among the others, with its own share.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace zandle_web {

struct GateLimits {
  size_t connections = 512;
  size_t per_peer = 32;
  int first_bytes_ms = 2000;
  int request_ms = 2000;
  size_t header_max = 16384;
  size_t body_max = 65536;
  int requests_per_connection = 8;
  size_t workers = 8;
  size_t busy_per_peer = 4;
  int write_ms = 10000;
};

class Gate {
 public:
  // Reads one request from the stream and writes its answer; `close`: the
  // answer says the connection ends; sets `closed` when the request asked
  // for that. False when the connection cannot go on.
  using Answer = std::function<bool(httplib::Stream& stream, bool close, bool& closed)>;

  // `listener`: a listening TCP socket (not owned).
  Gate(int listener, GateLimits limits, Answer answer);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Accepts and answers until stop(); the requests being answered then are
  // finished first. False when waiting or accepting failed.
  bool run();
  // From any thread, also before run().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The uid that owns the local TCP socket at `peer` connected to `local`,
// both IPv4 loopback addresses; -1 when the kernel does not say.
long peer_uid(const struct sockaddr_in& peer, const struct sockaddr_in& local);

}  // namespace zandle_web
