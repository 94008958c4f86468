#include "ui.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "server.h"
#include "thumbs.h"

extern char** environ;

namespace zandle_web {

namespace {

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool has_desktop() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return ((x && *x) || (w && *w)) && on_path("xdg-open");
}

// A directory only this user can enter: $XDG_RUNTIME_DIR when it is one,
// or else a new one made in the temporary directory (`made`).
std::string private_dir(bool& made) {
  made = false;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (run && run[0] == '/' && lstat(run, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
    return run;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/zandle-XXXXXX";
  if (!mkdtemp(&t[0])) return "";
  made = true;
  return t;
}

// The page the browser is started on: a file only this user can read,
// which sends the browser on to the address with its token. The address
// itself never goes on a command line (every local user can read those
// for as long as the browser runs); the server removes the file once the
// page has come with the token.
struct LaunchFile {
  std::string path, dir;
  bool made_dir = false;

  bool write(const std::string& url) {
    dir = private_dir(made_dir);
    if (dir.empty()) return false;
    std::string name = "zandle-ui-" + make_token().substr(0, 12) + ".html";
    path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      path.clear();
      return false;
    }
    std::string page =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
        "<meta name=\"referrer\" content=\"no-referrer\">"
        "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"
        "<title>Zandle</title></head>\n<body><a href=\"" + url + "\">Open Zandle</a></body></html>\n";
    bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ok = close(fd) == 0 && ok;
    if (!ok) remove();
    return ok;
  }

  void remove() {
    if (!path.empty()) unlink(path.c_str());
    path.clear();
    if (made_dir) rmdir(dir.c_str());
    made_dir = false;
  }
};

// Starts xdg-open on the file, its output to /dev/null; it is waited for
// on a thread of its own (some browsers keep it until they exit).
void open_in_browser(const std::string& url) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "xdg-open", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "zandle: cannot start xdg-open: %s; open the address by hand\n",
                 std::strerror(rc));
    return;
  }
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

}  // namespace zandle_web

int run_ui(int argc, char** argv) {
  using namespace zandle_web;
  CLI::App cli{"Find duplicate files in a local web page: scan, look, choose, act.", "zandle ui"};
  std::vector<std::string> dirs;
  int port = 0;
  bool no_open = false;
  cli.add_option("DIR", dirs, "directories offered for the first scan (more can be named on the page)");
  cli.add_option("--port", port, "port on 127.0.0.1 (default: a free one)")
      ->check(CLI::Range(1, 65535));
  cli.add_flag("--no-open", no_open, "only print the address; do not start a browser");
  cli.footer(
      "The server listens on 127.0.0.1 only. It prints the address with a secret token; "
      "anyone who has the address can act on your files. Stop it with Ctrl-C.");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(cli.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "zandle ui: %s\nUsage: zandle ui [--port N] [--no-open] [DIR...] "
                 "(zandle ui --help for more)\n", e.what());
    return 2;
  }
  for (const auto& d : dirs) {
    struct stat st;
    if (stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "zandle ui: %s: %s\n", d.c_str(),
                   errno == 0 || S_ISDIR(st.st_mode) ? "not a directory" : std::strerror(errno));
      return 2;
    }
  }

  // The gate holds up to a few hundred connections beside the scan's own
  // descriptors.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max &&
      files.rlim_cur < 65536) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::string token = make_token();
  if (token.empty()) {
    std::fprintf(stderr, "zandle ui: no random bytes from the kernel: %s\n", std::strerror(errno));
    return 1;
  }

  // Ctrl-C and SIGTERM are taken by one thread with sigwait; every thread
  // started from here on (the server's, the scans') has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigaddset(&stop_signals, SIGUSR1);  // run_ui's own wake-up of the stopper
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Large arrays of the results in pages of their own, so that each goes
  // back to the system when it is freed: a rescan then finds the room the
  // last results left, instead of a heap grown around them.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  pictures_init(argv[0]);
  App app(dirs);
  HttpServer server(app, token);
  int bound = server.bind(port);
  if (bound < 0) {
    int e = errno;
    std::fprintf(stderr, "zandle ui: cannot listen on 127.0.0.1:%d: %s\n", port,
                 e ? std::strerror(e) : "address in use or not allowed");
    return 1;
  }

  std::string url = "http://127.0.0.1:" + std::to_string(bound) + "/#token=" + token;
  LaunchFile launch;
  std::mutex launch_mu;
  server.on_first_token([&] {
    std::lock_guard<std::mutex> lock(launch_mu);
    launch.remove();
  });

  std::thread closer;
  std::mutex closer_mu;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (sig == SIGUSR1) return;
    std::fputs("\nzandle: stopping the web interface (Ctrl-C again stops at once)\n", stderr);
    // No new requests; the scan is cancelled and an action stops after the
    // file it is on (run_ui waits for both below), while this thread waits
    // for a second signal: that one ends the process where it stands. Every
    // change the actions make is a rename or link of whole files, so no file
    // is left cut short, though one may be left beside its name.
    {
      std::lock_guard<std::mutex> lock(closer_mu);
      closer = std::thread([&] {
        app.shutdown();
        server.stop();
      });
    }
    sigwait(&stop_signals, &sig);
    if (sig == SIGUSR1) return;
    {
      std::lock_guard<std::mutex> lock(launch_mu);
      launch.remove();
    }
    std::fputs("zandle: stopped at once\n", stderr);
    _exit(130);
  });
  std::printf("zandle: the web interface is at\n  %s\nStop it with Ctrl-C.\n", url.c_str());
  std::fflush(stdout);
  if (!no_open && has_desktop()) {
    std::lock_guard<std::mutex> lock(launch_mu);
    if (launch.write(url)) {
      open_in_browser(launch.path);
    } else {
      std::fprintf(stderr, "zandle ui: cannot write the page that opens the browser: %s; "
                   "open the address by hand\n", std::strerror(errno));
    }
  }

  bool served = server.run();
  pthread_kill(stopper.native_handle(), SIGUSR1);
  stopper.join();
  {
    std::lock_guard<std::mutex> lock(closer_mu);
    if (closer.joinable()) closer.join();
  }
  app.shutdown();
  launch.remove();
  if (!served) {
    std::fputs("zandle ui: the server stopped with an error\n", stderr);
    return 1;
  }
  return 0;
}
