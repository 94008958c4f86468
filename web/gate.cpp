/*
 * One thread, the caller of run(), accepts connections and waits on them with epoll, while worker
 * threads write the answers. A connection is a Conn whose unique_ptr travels from waiting to
 * ready, through a worker to handed_back, and then into waiting again or to drop(), so whoever
 * holds the pointer may use the Conn without a lock. Only the queues between the threads, the busy
 * counts and the end flag need mu. Workers wake the door through an eventfd, as stop() does. The
 * helpers above Impl find the uid behind a connection, decide when a buffered request is whole,
 * and give the HTTP library a stream over that buffer.
 */
#include "gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zandle_web {

namespace {

using Clock = std::chrono::steady_clock;

// Looks up the other end's socket through the kernel's socket diagnostics. Returns -1 on a failed
// call, an error reply, a timeout or a reply for other ports, and peer_uid() then tries the proc
// table.
long uid_by_netlink(const sockaddr_in& peer, const sockaddr_in& local) {
  int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return -1;
  // 200 ms at most: admit() runs this on the door's thread, so a reply that did not come would
  // otherwise hold up the other connections too.
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The other end's socket: its own address is the peer's, its remote ours.
  msg.req.id.idiag_sport = peer.sin_port;
  msg.req.id.idiag_dport = local.sin_port;
  msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known, so the socket is matched by its addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long uid = -1;
  if (sendto(s, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    int left = n > 0 ? static_cast<int>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // A failed lookup is answered with NLMSG_ERROR, which ends the loop here with uid still -1.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport == peer.sin_port && m->id.idiag_dport == local.sin_port) {
        uid = static_cast<long>(m->idiag_uid);
        break;
      }
    }
  }
  close(s);
  return uid;
}

// The same from the kernel's table of TCP sockets, where netlink is not
// open to us.
long uid_by_proc(const sockaddr_in& peer, const sockaddr_in& local) {
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return -1;
  char want_local[32], want_remote[32];
  std::snprintf(want_local, sizeof want_local, "%08X:%04X", peer.sin_addr.s_addr,
                ntohs(peer.sin_port));
  std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", local.sin_addr.s_addr,
                ntohs(local.sin_port));
  char line[512];
  long uid = -1;
  while (std::fgets(line, sizeof line, f)) {
    char l[64], r[64];
    unsigned long u;
    // The skipped fields are the slot, state, queues, timer and retransmits; the number after them
    // is the uid. The heading line has no number there, so it yields fewer than 3 fields and is
    // passed over.
    if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", l, r, &u) == 3 &&
        std::strcmp(l, want_local) == 0 && std::strcmp(r, want_remote) == 0) {
      uid = static_cast<long>(u);
      break;
    }
  }
  std::fclose(f);
  return uid;
}

// Where a buffered request stands.
enum class Arrived {
  kMore,     // not all of it yet
  kRequest,  // a whole request: its headers and the body they announce
  kBad,      // to be answered as it is (the library refuses it) and closed
};

// Compares s[start, colon) with `name`, which must be given in lower case. Only ASCII letters are
// folded, so the locale plays no part.
bool name_is(const std::string& s, size_t start, size_t colon, const char* name) {
  size_t n = std::strlen(name);
  if (colon - start != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[start + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Judges the buffer from its start on each call and keeps no state. With the blank line found at
// end = 40 and Content-Length: 5, the request is whole at 40 + 4 + 5 = 49 bytes; what lies beyond
// belongs to the next request.
Arrived arrived(const std::string& in, const GateLimits& limits) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return in.size() > limits.header_max ? Arrived::kBad : Arrived::kMore;
  if (end > limits.header_max) return Arrived::kBad;
  size_t body = 0;
  // This find cannot fail, since the blank line was found above. Without headers, as in "GET /
  // HTTP/1.0" and a blank line, end is 14 and pos becomes 16, which is end + 2, so the loop is
  // skipped.
  size_t pos = in.find("\r\n") + 2;  // past the request line
  while (pos < end + 2) {
    size_t eol = in.find("\r\n", pos);
    size_t colon = in.find(':', pos);
    if (colon != std::string::npos && colon < eol) {
      // Such a body does not announce its length up front, so there would be no telling here when
      // it is complete.
      if (name_is(in, pos, colon, "transfer-encoding")) return Arrived::kBad;
      if (name_is(in, pos, colon, "content-length")) {
        size_t v = colon + 1;
        while (v < eol && (in[v] == ' ' || in[v] == '\t')) ++v;
        size_t digits = 0;
        size_t n = 0;
        // Twelve digits cannot overflow a 64-bit size_t. A thirteenth stays unread, so v stops
        // short of eol and the request is refused below.
        while (v < eol && in[v] >= '0' && in[v] <= '9' && digits < 12) {
          n = n * 10 + static_cast<size_t>(in[v] - '0');
          ++v;
          ++digits;
        }
        while (v < eol && (in[v] == ' ' || in[v] == '\t')) ++v;
        if (digits == 0 || v != eol || n > limits.body_max) return Arrived::kBad;
        body = n;
      }
    }
    pos = eol + 2;
  }
  return in.size() >= end + 4 + body ? Arrived::kRequest : Arrived::kMore;
}

int ms_until(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return d < 0 ? 0 : d > 60000 ? 60000 : static_cast<int>(d);
}

// The deadline is a fixed point in time, so a reader that takes a few bytes now and then does not
// extend it. It is looked at only when the socket's buffer is full.
bool send_all(int fd, const char* p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a connection closed by the other end into an error return; without it
    // SIGPIPE could end the whole process.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ms = ms_until(deadline);
      if (ms == 0) return false;
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, ms) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Destroying a Conn does not close its fd: that is left to Impl::drop(), which also corrects the
// counts.
struct Conn {
  int fd = -1;
  long uid = -1;
  sockaddr_in peer{}, local{};
  std::string in;         // received, not yet answered
  int served = 0;
  bool started = false;   // the next request's first bytes have come
  bool bad = false;       // answered as it is, then closed
  bool closing = false;   // answered for the last time
  bool draining = false;  // written out; reading what is left before closing
  // Applies only in `waiting`: the limit for the first bytes, for the rest of the request or for
  // draining, by state.
  Clock::time_point deadline;
};

// One request, read from what has arrived; the answer is written to the
// socket, in pieces of at most 64 KiB, within the gate's time.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(Conn& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}

  bool is_readable() const override { return pos_ < c_.in.size(); }
  bool is_writable() const override { return !failed_; }
  // Copies from the buffer and does not wait on the socket. Once the buffer is used up it returns
  // 0, which the library sees as the end of the input.
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, c_.in.size() - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    out_.append(ptr, size);
    // Shorter output stays in out_ until serve() calls flush(), so headers and a small body leave
    // together.
    if (out_.size() >= 65536 && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(c_.peer, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(c_.local, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

  bool flush() {
    if (!failed_ && !out_.empty()) failed_ = !send_all(c_.fd, out_.data(), out_.size(), deadline_);
    // Cleared after a failure too: part of the answer may be out, so it cannot be sent again.
    // failed_ stays set and later writes return -1.
    out_.clear();
    return !failed_;
  }
  size_t consumed() const { return pos_; }

 private:
  static void address(const sockaddr_in& a, std::string& ip, int& port) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  Conn& c_;
  Clock::time_point deadline_;
  size_t pos_ = 0;
  std::string out_;
  bool failed_ = false;
};

}  // namespace

// Connections whose owner neither way reveals get -1 and so share one allowance in `held` and
// `busy`.
long peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
  long uid = uid_by_netlink(peer, local);
  return uid >= 0 ? uid : uid_by_proc(peer, local);
}

struct Gate::Impl {
  const int listener;
  const GateLimits limits;
  const Answer answer;
  int wake = -1;  // eventfd: stop, or connections handed back
  // Atomic because stop() sets it from any thread while the door and the workers read it without
  // mu.
  std::atomic<bool> stopping{false};

  // The door's own (only its thread touches them).
  std::unordered_map<int, std::unique_ptr<Conn>> waiting;
  // Counts a connection from admit() to drop(), also while it is queued or with a worker.
  std::map<long, size_t> held;  // connections per uid
  size_t held_total = 0;

  // Shared with the workers, under mu.
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::unique_ptr<Conn>> ready;     // whole requests to answer
  std::vector<std::unique_ptr<Conn>> handed_back;
  std::map<long, size_t> busy;                 // requests being answered per uid
  bool workers_end = false;

  Impl(int l, GateLimits lim, Answer a) : listener(l), limits(lim), answer(std::move(a)) {
    // A failure here is reported by run(), which returns false when wake is negative.
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wake >= 0) close(wake);
  }

  // The eventfd adds up what is written, so several pokes before the door wakes cost it one
  // wakeup. A full counter makes the write fail, but it is then nonzero and the door wakes anyway.
  void poke() {
    uint64_t one = 1;
    ssize_t n = ::write(wake, &one, sizeof one);
    (void)n;
  }

  // For connections already counted in held and held_total only. `registered` says whether the fd
  // is still in the epoll set.
  void drop(int ep, std::unique_ptr<Conn> c, bool registered) {
    if (registered) epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    if (--held[c->uid] == 0) held.erase(c->uid);
    --held_total;
  }

  void admit(int ep) {
    // At most 64 per call, so a burst of new connections does not keep the door from the others.
    // The listener is level-triggered, so epoll reports the remaining ones again.
    for (int round = 0; round < 64; ++round) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection gone before it was taken
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->peer = peer;
      len = sizeof c->local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&c->local), &len);
      c->uid = peer_uid(c->peer, c->local);
      if (held_total >= limits.connections || held[c->uid] >= limits.per_peer) {
        // The lookup above may have made an entry with count 0; without this the map would grow
        // with each refused uid.
        if (held[c->uid] == 0) held.erase(c->uid);
        close(fd);
        continue;
      }
      // Counted before wait_on(), whose failure path calls drop(); the decrements there would
      // otherwise wrap below zero.
      ++held[c->uid];
      ++held_total;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c->deadline = Clock::now() + std::chrono::milliseconds(limits.first_bytes_ms);
      wait_on(ep, std::move(c));
    }
  }

  void wait_on(int ep, std::unique_ptr<Conn> c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = c->fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) return drop(ep, std::move(c), false);
    int fd = c->fd;
    waiting[fd] = std::move(c);
    // A request that came with the last one is taken at once.
    if (!waiting[fd]->in.empty() && !waiting[fd]->draining) check(ep, fd);
  }

  // What came on a waiting connection.
  void receive(int ep, int fd) {
    Conn& c = *waiting[fd];
    char buf[16384];
    while (true) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (!c.draining) c.in.append(buf, static_cast<size_t>(n));
        // Bounds the memory of one connection, give or take one read: 16384 + 65536 = 81920 bytes
        // by default. Unread bytes stay in the socket, and epoll reports them again while it is
        // registered.
        if (c.in.size() > limits.header_max + limits.body_max) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // the end, or an error: nothing more will come
      auto it = waiting.find(fd);
      std::unique_ptr<Conn> gone = std::move(it->second);
      waiting.erase(it);
      return drop(ep, std::move(gone), true);
    }
    if (!c.draining) check(ep, fd);
  }

  void check(int ep, int fd) {
    auto it = waiting.find(fd);
    Conn& c = *it->second;
    // The request's clock starts once, at its first bytes. Later bytes find `started` set and gain
    // no time, so sending one byte at a time does not stretch request_ms.
    if (!c.started && !c.in.empty()) {
      c.started = true;
      c.deadline = Clock::now() + std::chrono::milliseconds(limits.request_ms);
    }
    Arrived a = arrived(c.in, limits);
    if (a == Arrived::kMore) return;
    c.bad = a == Arrived::kBad;
    // Taken out of epoll before the hand-over, so the door gets no events for a socket that a
    // worker is using.
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    std::unique_ptr<Conn> owned = std::move(it->second);
    waiting.erase(it);
    {
      std::lock_guard<std::mutex> lock(mu);
      ready.push_back(std::move(owned));
    }
    work.notify_all();
  }

  // A connection whose answer is written.
  void returned(int ep, std::unique_ptr<Conn> c) {
    if (c->closing || stopping.load()) {
      if (c->in.empty() && !c->bad) return drop(ep, std::move(c), false);
      // Let the other end read the answer before it sees the close: what
      // it still sends is read and dropped for a moment first.
      shutdown(c->fd, SHUT_WR);
      c->draining = true;
      c->in.clear();
      // A second at most; receive() drops the connection sooner if the other end closes.
      c->deadline = Clock::now() + std::chrono::milliseconds(1000);
      return wait_on(ep, std::move(c));
    }
    // Makes the next bytes start a new request clock. If they are in c->in already, wait_on()
    // checks them at once.
    c->started = false;
    c->deadline = Clock::now() + std::chrono::milliseconds(limits.first_bytes_ms);
    wait_on(ep, std::move(c));
  }

  void expire(int ep) {
    auto now = Clock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->second->deadline <= now) {
        std::unique_ptr<Conn> c = std::move(it->second);
        it = waiting.erase(it);
        // Everything in `waiting` is registered with epoll, hence true.
        drop(ep, std::move(c), true);
      } else {
        ++it;
      }
    }
  }

  int next_timeout() const {
    if (waiting.empty()) return -1;
    Clock::time_point t = Clock::time_point::max();
    for (const auto& w : waiting) t = std::min(t, w.second->deadline);
    // ms_until() rounds down: with 3.7 ms left it gives 3, and 4 wakes the door after the
    // deadline. Without the extra one the door would spin through the last millisecond with a
    // timeout of 0.
    return ms_until(t) + 1;
  }

  void worker() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      auto pick = ready.end();
      work.wait(lock, [&] {
        if (workers_end) return true;
        // Takes the oldest request whose user is below the share. With busy_per_peer at 4, a
        // user's fifth request waits while another user's, queued behind it, goes ahead.
        pick = std::find_if(ready.begin(), ready.end(), [&](const std::unique_ptr<Conn>& c) {
          return busy[c->uid] < limits.busy_per_peer;
        });
        return pick != ready.end();
      });
      if (workers_end) return;
      std::unique_ptr<Conn> c = std::move(*pick);
      ready.erase(pick);
      // Counted before the lock is released, so the other workers already see this part of the
      // share as taken.
      ++busy[c->uid];
      lock.unlock();
      serve(*c);
      lock.lock();
      if (--busy[c->uid] == 0) busy.erase(c->uid);
      handed_back.push_back(std::move(c));
      // The lower count may free a queued request of the same user, so the workers look again;
      // poke() has the door collect handed_back.
      work.notify_all();
      poke();
    }
  }

  void serve(Conn& c) {
    // One deadline for the whole answer, counted from here, so the time spent producing it is
    // included.
    BufferedStream s(c, Clock::now() + std::chrono::milliseconds(limits.write_ms));
    // Decided before answering, so that the answer can announce the close. With a limit of 8, the
    // eighth request finds served at 7, and 7 + 1 reaches it.
    bool last = c.bad || stopping.load() || c.served + 1 >= limits.requests_per_connection;
    bool closed = false;
    bool ok = answer(s, last, closed);
    // flush() stands first so that buffered output is sent even when answer() returned false.
    ok = s.flush() && ok;
    // Removes only what the library read; the start of a following request stays for the next
    // round.
    c.in.erase(0, s.consumed());
    ++c.served;
    c.closing = !ok || last || closed;
  }

  bool run() {
    if (wake < 0) return false;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    bool ok = epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) == 0;
    ev.data.fd = wake;
    ok = ok && epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) == 0;
    int flags = fcntl(listener, F_GETFL);
    // admit() accepts until there is nothing left, and on a blocking listener that last accept
    // would stop the door.
    ok = ok && flags >= 0 && fcntl(listener, F_SETFL, flags | O_NONBLOCK) == 0;
    std::vector<std::thread> workers;
    for (size_t i = 0; ok && i < limits.workers; ++i) workers.emplace_back([this] { worker(); });
    epoll_event events[64];
    while (ok && !stopping.load()) {
      int n = epoll_wait(ep, events, 64, next_timeout());
      if (n < 0 && errno != EINTR) ok = false;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener) {
          admit(ep);
        } else if (fd == wake) {
          uint64_t count;
          // Resets the counter; otherwise the level-triggered eventfd would wake the loop again at
          // once.
          ssize_t r = ::read(wake, &count, sizeof count);
          (void)r;
        } else if (waiting.count(fd)) {
          receive(ep, fd);
        }
      }
      // Swapped out so that returned() runs without mu: it can reach check(), which locks mu
      // itself and would deadlock.
      std::vector<std::unique_ptr<Conn>> back;
      {
        std::lock_guard<std::mutex> lock(mu);
        back.swap(handed_back);
      }
      for (auto& c : back) returned(ep, std::move(c));
      expire(ep);
    }
    // Stopping: nothing new is taken; the answers being written are finished.
    {
      // Set under mu so that a worker about to sleep cannot miss the change.
      std::lock_guard<std::mutex> lock(mu);
      workers_end = true;
    }
    work.notify_all();
    for (auto& t : workers) t.join();
    // The workers have been joined, so the queues need no lock now. Requests still queued are
    // closed unanswered.
    for (auto& c : ready) drop(ep, std::move(c), false);
    ready.clear();
    for (auto& c : handed_back) drop(ep, std::move(c), false);
    handed_back.clear();
    for (auto& w : waiting) drop(ep, std::move(w.second), true);
    waiting.clear();
    close(ep);
    return ok;
  }
};

Gate::Gate(int listener, GateLimits limits, Answer answer)
    : impl_(std::make_unique<Impl>(listener, limits, std::move(answer))) {}

// Defined here, where Impl is complete, as unique_ptr needs to delete it. run() must have returned
// before.
Gate::~Gate() = default;

bool Gate::run() { return impl_->run(); }

void Gate::stop() {
  // Set before the poke, so that the door sees it on waking. When stop() comes before run(), the
  // loop is not entered.
  impl_->stopping.store(true);
  impl_->poke();
}

}  // namespace zandle_web
