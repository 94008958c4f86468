/*
 * Serves the page's files and a JSON API on the loopback address, turning HTTP requests into App
 * calls and the Reply values into responses. Gate passes each request to Library::answer; the HTTP
 * library then runs screen, and only a request that screen leaves unhandled reaches a handler from
 * routes. Replies and errors go out through send, while the page's files are written directly.
 * bind must come before run, because screen compares Host and Origin with the bound port and Gate
 * takes the bound listener. on_first_token belongs before run too, as screen reads the callback
 * without a lock.
 */
#include "server.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <httplib.h>
#include <mutex>

#include "assets.h"
#include "gate.h"
#include "results.h"

namespace zandle_web {

namespace {

// The error handler in setup writes this bound out as 65536 in its message, so the two must change
// together.
constexpr size_t kMaxBody = 64 * 1024;
constexpr const char* kTokenHeader = "X-Zandle-Token";

// Only the page's own files; no inline script or style, nothing from
// elsewhere. Previews reach the page as blob: URLs made by its script.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Responses carry nosniff, under which browsers refuse a script or style sheet of the wrong type,
// so a new kind of asset needs its own line here. Only the end of the name counts: "x.json" does
// not match ".js" and falls to octet-stream.
const char* type_of(const std::string& name) {
  auto ends = [&](const char* e) {
    size_t n = std::strlen(e);
    return name.size() >= n && name.compare(name.size() - n, n, e) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, r.type.c_str());
  for (const auto& h : r.headers) {
    // Response headers are a multimap and set_header adds to it, so without the erase the reply
    // would carry both the default no-store and its own value.
    if (h.first == "Cache-Control") res.headers.erase(h.first);  // in place of no-store
    res.set_header(h.first.c_str(), h.second);
  }
}

void send_error(httplib::Response& res, int status, std::string_view message) {
  send(res, error_reply(status, message));
}

// A query parameter that must be a count: digits only, at most 10^9.
bool count_param(const httplib::Request& req, const char* name, int64_t fallback, int64_t& out,
                 std::string& error) {
  // The fallback is not held to the range, so a caller can pass -1 to tell a missing parameter
  // from 0.
  out = fallback;
  if (!req.has_param(name)) return true;
  std::string v = req.get_param_value(name);
  // At most ten digits keep stoll from overflowing; the bound is checked after it, so 1000000001
  // parses and is then refused. Signs, spaces and an empty value fail here.
  bool ok = !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos;
  if (ok) {
    out = std::stoll(v);
    ok = out <= 1000000000;
  }
  if (!ok) error = std::string("\"") + name + "\" must be a whole number from 0 to 1000000000";
  return ok;
}

// A query parameter that is a path: well-formed UTF-8 without NUL.
bool text_param(const httplib::Request& req, const char* name, std::string& out,
                std::string& error) {
  out = req.has_param(name) ? req.get_param_value(name) : std::string();
  bool ok = valid_utf8(out);
  if (!ok) error = std::string("\"") + name + "\" is not valid UTF-8 text";
  return ok;
}

// A query parameter that names a path as the page shows it: text, decoded
// from the escaped form when "escaped=1" comes with it.
bool path_param(const httplib::Request& req, const char* name, std::string& out,
                std::string& error) {
  if (!text_param(req, name, out, error)) return false;
  if (req.has_param("escaped") && req.get_param_value("escaped") == "1") {
    out = zandle_actions::decode_escaped_path(out);
  }
  return true;
}

// A query parameter that is one of a few words.
bool word_param(const httplib::Request& req, const char* name,
                std::initializer_list<const char*> words, std::string& out, std::string& error) {
  out = req.has_param(name) ? req.get_param_value(name) : std::string();
  for (const char* w : words) {
    if (out == w) return true;
  }
  error = std::string("\"") + name + "\" is not one of the words it takes";
  return false;
}

}  // namespace

std::string make_token() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom can be interrupted by a signal or give fewer bytes than asked, so the loop goes on
  // until all 16 are there. Any other failure returns an empty string rather than a partly random
  // token.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR over the whole length instead of stopping at the first one;
  // volatile keeps the compiler from cutting the loop short.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^
                                              static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// The HTTP library parses and routes each request and writes its answer;
// the gate (gate.h) owns the connections and hands it whole requests.
class Library : public httplib::Server {
 public:
  bool answer(httplib::Stream& stream, bool close, bool& closed) {
    return process_request(stream, close, closed, [](httplib::Request&) {});
  }
  int listener() const { return svr_sock_; }
  void close_listener() {
    // exchange hands the descriptor to one caller and leaves INVALID_SOCKET behind, so the calls
    // from run and from the destructor close it once. A second close could hit a descriptor number
    // already in use for something else.
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) close(fd);
  }
};

struct HttpServer::Impl {
  App& app;
  std::string token;
  int port = -1;
  Library svr;
  // Declared after svr and so destroyed before it: the gate holds a callback that refers to svr.
  std::unique_ptr<Gate> gate;
  std::mutex gate_mu;
  bool stopped = false;
  std::function<void()> first_token;
  std::once_flag first_token_once;

  Impl(App& a, std::string t) : app(a), token(std::move(t)) {}

  bool host_ok(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    std::string host = req.get_header_value("Host");
    std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
  }

  // Browsers set Origin on a POST themselves and a page's script cannot change it, so a POST from
  // another site's page shows up here.
  bool origin_ok(const httplib::Request& req) const {
    if (req.get_header_value_count("Origin") != 1) return false;
    std::string origin = req.get_header_value("Origin");
    std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
  }

  bool token_ok(const httplib::Request& req) const {
    return req.get_header_value_count(kTokenHeader) == 1 &&
           same_secret(req.get_header_value(kTokenHeader), token);
  }

  // Every request passes here before its route.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    if (!host_ok(req)) {
      send_error(res, 403, "wrong Host header");
      return HR::Handled;
    }
    // The page's own files are the same for everyone and hold no data: a
    // browser asks for them by navigation, which cannot carry the token.
    bool api = req.path.compare(0, 5, "/api/") == 0;
    if (!api) {
      if (req.method != "GET" && req.method != "HEAD") {
        send_error(res, 405, "only GET here");
        return HR::Handled;
      }
      return HR::Unhandled;
    }
    if (!token_ok(req)) {
      send_error(res, 403, "missing or wrong token");
      return HR::Handled;
    }
    // Comes after the token check but before the method and Origin checks, so a request refused
    // below still counts as the first.
    if (first_token) std::call_once(first_token_once, first_token);
    if (req.method == "POST") {
      if (!origin_ok(req)) {
        send_error(res, 403, "wrong or missing Origin");
        return HR::Handled;
      }
      std::string type = req.get_header_value("Content-Type");
      // Takes the bare type or one with parameters: 17 characters reach through the semicolon, so
      // "application/json; charset=utf-8" passes and "application/jsonp" does not. An HTML form
      // cannot send this type.
      if (type != "application/json" && type.compare(0, 17, "application/json;") != 0) {
        send_error(res, 400, "the body must be JSON (Content-Type: application/json)");
        return HR::Handled;
      }
    } else if (req.method != "GET") {
      send_error(res, 405, "only GET and POST here");
      return HR::Handled;
    }
    return HR::Unhandled;
  }

  using BodyHandler = std::function<Reply(yyjson_val*)>;

  // The route handler outlives this call, so keys and h are captured by value. The keys are views
  // and must point at text that lasts, as the literals in routes do. The value given to h belongs
  // to doc, which ends with the request, so h must not keep it.
  void post(const char* path, std::vector<std::string_view> keys, BodyHandler h) {
    svr.Post(path, [keys, h](const httplib::Request& req, httplib::Response& res) {
      std::string error;
      JsonDoc doc = parse_body(req.body, keys, error);
      if (!doc) return send_error(res, 400, error);
      send(res, h(yyjson_doc_get_root(doc.get())));
    });
  }

  void routes() {
    // The table ends with an entry whose name is null. The handlers keep a pointer into the table,
    // and /index.html is served at / instead of under its own name.
    for (const Asset* a = page_assets; a->name; ++a) {
      std::string name = a->name;
      std::string route = name == "/index.html" ? "/" : name;
      svr.Get(route, [a](const httplib::Request&, httplib::Response& res) {
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, type_of(a->name));
      });
    }
    svr.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
      send(res, app.state());
    });
    auto paged = [this](const char* path, std::function<Reply(int64_t, int64_t,
                                                             const httplib::Request&)> h) {
      svr.Get(path, [h](const httplib::Request& req, httplib::Response& res) {
        std::string error;
        int64_t offset, limit;
        if (!count_param(req, "offset", 0, offset, error) ||
            !count_param(req, "limit", 50, limit, error)) {
          return send_error(res, 400, error);
        }
        send(res, h(offset, limit, req));
      });
    };
    paged("/api/groups", [this](int64_t o, int64_t l, const httplib::Request& req) {
      GroupQuery q;
      q.offset = o;
      q.limit = l;
      std::string error;
      if (!path_param(req, "under", q.under, error) ||
          !text_param(req, "search", q.search, error) ||
          !word_param(req, "type", {"", "image", "video", "audio", "document", "archive", "other"},
                      q.type, error) ||
          !word_param(req, "sort", {"", "waste", "size", "count", "path", "date", "type"}, q.sort,
                      error)) {
        return error_reply(400, error);
      }
      for (char& c : q.search) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // The default order is spelled as the empty string from here on, so "waste" and a missing
      // sort make the same query.
      if (q.sort == "waste") q.sort.clear();
      return app.groups(q);
    });
    paged("/api/skipped", [this](int64_t o, int64_t l, const httplib::Request&) {
      return app.skipped(o, l);
    });
    paged("/api/plan", [this](int64_t o, int64_t l, const httplib::Request&) {
      return app.plan_page(o, l);
    });
    paged("/api/outcomes", [this](int64_t o, int64_t l, const httplib::Request& req) {
      std::string error;
      int64_t action;
      if (!count_param(req, "action", 0, action, error)) return error_reply(400, error);
      return app.outcomes(action, o, l);
    });
    svr.Get("/api/actions", [this](const httplib::Request&, httplib::Response& res) {
      send(res, app.actions());
    });
    svr.Get("/api/chart", [this](const httplib::Request& req, httplib::Response& res) {
      std::string under, error;
      if (!path_param(req, "under", under, error)) return send_error(res, 400, error);
      send(res, app.chart(under));
    });
    svr.Get("/api/preview", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path, error, size;
      int64_t group, member;
      // All four parameters are checked whichever way the file is named. A path wins when present,
      // even an empty one, and size is then not passed on; otherwise group and member go to App,
      // as -1 when missing. The path is taken literally, without the escaped form.
      if (!text_param(req, "path", path, error) ||
          !count_param(req, "group", -1, group, error) ||
          !count_param(req, "member", -1, member, error) ||
          !word_param(req, "size", {"", "thumb", "large"}, size, error)) {
        return send_error(res, 400, error);
      }
      if (req.has_param("path")) return send(res, app.preview_path(path));
      send(res, app.preview(group, member, size));
    });
    post("/api/scan",
         {"roots", "min_size", "max_size", "exclude", "include", "follow_symlinks",
          "one_file_system", "threads", "cache"},
         [this](yyjson_val* b) { return app.start_scan(b); });
    post("/api/cancel", {}, [this](yyjson_val*) { return app.cancel_scan(); });
    post("/api/keep", {"group", "member"}, [this](yyjson_val* b) { return app.set_keep(b); });
    post("/api/policy", {"keep", "prefer", "protect", "escaped", "hand"},
         [this](yyjson_val* b) { return app.set_policy(b); });
    post("/api/spare", {"group", "member", "spare"},
         [this](yyjson_val* b) { return app.set_spare(b); });
    post("/api/select", {"dir", "escaped", "how"},
         [this](yyjson_val* b) { return app.select_dir(b); });
    post("/api/plan", {"action", "relative", "remove_empty_dirs"},
         [this](yyjson_val* b) { return app.make_plan(b); });
    post("/api/undo", {"action"}, [this](yyjson_val* b) { return app.undo(b); });
    post("/api/load", {"path"}, [this](yyjson_val* b) { return app.load_saved(b); });
    post("/api/act", {"plan"}, [this](yyjson_val* b) { return app.act(b); });
    post("/api/stop", {}, [this](yyjson_val*) { return app.stop_action(); });
  }

  void setup() {
    svr.set_default_headers({
        {"Content-Security-Policy", kPolicy},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    });
    // cpp-httplib's default is SO_REUSEPORT, which would let a second
    // server (of the same user) listen on this port too and take over some
    // of the connections. SO_REUSEADDR only allows binding again while old
    // connections linger.
    svr.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr.set_payload_max_length(kMaxBody);
    svr.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    svr.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
      // The library also calls this for error replies from screen and the handlers. Those already
      // have a body and stay as they are; only a bare error of the library, such as an unknown
      // route, gets its JSON body here.
      if (res.status == 413) {
        // a body over the bound is a bad request like any other
        send_error(res, 400, "the request body is too large (at most 65536 bytes)");
      } else if (res.body.empty()) {
        send_error(res, res.status, res.status == 404 ? "not found" : "bad request");
      }
      return httplib::Server::HandlerResponse::Handled;
    }));
    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          send_error(res, 500, "internal error");
        });
    routes();
  }
};

// The handlers capture the raw Impl pointer. Impl lives on the heap and HttpServer cannot be
// copied, so that address holds for the server's life. app is kept by reference and must outlive
// the server.
HttpServer::HttpServer(App& app, std::string token)
    : impl_(std::make_unique<Impl>(app, std::move(token))) {
  impl_->setup();
}

// Matters for a server that was bound but never run; after run the listener is already closed and
// this does nothing.
HttpServer::~HttpServer() { impl_->svr.close_listener(); }

int HttpServer::bind(int port) {
  int got = port == 0 ? impl_->svr.bind_to_any_port("127.0.0.1")
                      : (impl_->svr.bind_to_port("127.0.0.1", port) ? port : -1);
  impl_->port = got;
  // The library listens with a backlog of 5: under a burst of connections
  // the page's own would wait for the kernel's retry of a dropped one.
  if (got >= 0) ::listen(impl_->svr.listener(), 1024);
  return got;
}

bool HttpServer::run() {
  {
    // The gate is made under the lock, so stop finds either no gate, and leaves stopped for the
    // check below, or the gate itself. gate->run is outside this block: held while serving, the
    // lock would block stop, which is what ends the serving.
    std::lock_guard<std::mutex> lock(impl_->gate_mu);
    if (impl_->stopped) return true;
    Library& lib = impl_->svr;
    impl_->gate = std::make_unique<Gate>(
        lib.listener(), GateLimits{},
        [&lib](httplib::Stream& s, bool close, bool& closed) { return lib.answer(s, close, closed); });
  }
  bool ok = impl_->gate->run();
  impl_->svr.close_listener();
  return ok;
}

void HttpServer::on_first_token(std::function<void()> f) { impl_->first_token = std::move(f); }

void HttpServer::stop() {
  std::lock_guard<std::mutex> lock(impl_->gate_mu);
  // Stays set for good: a stop that comes before run makes run return true at once without
  // serving, and a stopped server cannot be run again.
  impl_->stopped = true;
  if (impl_->gate) impl_->gate->stop();
}

}  // namespace zandle_web
