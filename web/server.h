// The HTTP side of the web interface: the page's files, the JSON API, and
// the checks every request passes first (address, Host, token, Origin).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app.h"

namespace zandle_web {

class HttpServer {
 public:
  // `token`: the secret every API request carries in X-Zandle-Token.
  HttpServer(App& app, std::string token);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0: a free port). Returns the port, or -1 with
  // errno set.
  int bind(int port);
  // Serves until stop(); returns false when serving failed.
  bool run();
  // From any thread: ends run() once the requests in progress are answered.
  void stop();
  // Called once, on the first request that carries the right token.
  void on_first_token(std::function<void()> f);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 16 random bytes from the kernel as 32 lowercase hexadecimal digits;
// empty when the kernel gives none.
std::string make_token();

// Equal length and bytes, in a time that depends only on the lengths.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace zandle_web
