#include "app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zandle.h"

namespace zandle_web {

namespace za = zandle_actions;
using Clock = std::chrono::steady_clock;

Reply ok_json(std::string body) { return Reply{200, std::move(body), "application/json"}; }

Reply error_reply(int status, std::string_view message) {
  return Reply{status, json_error(message), "application/json"};
}

namespace {

constexpr int64_t kMaxPage = 1000;
constexpr int64_t kImagePreviewMax = 16 << 20;
constexpr int64_t kTextPreviewMax = 4 << 20;
constexpr size_t kTextPreviewRead = 8192;
constexpr int kTextPreviewLines = 20;
constexpr size_t kChartBars = 16;

const char* scan_state_name(int s) {
  static const char* const names[] = {"idle", "running", "done", "failed", "cancelled"};
  return names[s];
}

// `path` is `dir` or lies below it, both as the results write them.
bool is_under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return true;
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower_ext(const std::string& path) {
  std::string name = name_of(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string e = name.substr(dot + 1);
  for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return e;
}

// What kind of preview a member of this size and name may have; the
// contents decide in the end.
const char* preview_hint(const std::string& path, int64_t size) {
  static const char* const images[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "ico"};
  static const char* const binary[] = {"gz",  "xz",  "zst", "bz2", "zip", "7z",  "tar", "iso",
                                       "mp3", "mp4", "mkv", "avi", "mov", "pdf", "so",  "o",
                                       "a",   "bin", "exe", "deb", "rpm", "jar", "pyc", "db"};
  std::string e = lower_ext(path);
  for (const char* x : images) {
    if (e == x) return size <= kImagePreviewMax ? "image" : "";
  }
  for (const char* x : binary) {
    if (e == x) return "";
  }
  return size <= kTextPreviewMax ? "text" : "";
}

// The image type its first bytes show, or nullptr.
const char* image_type(const std::string& b) {
  auto starts = [&](const char* m, size_t n) { return b.size() >= n && b.compare(0, n, m, n) == 0; };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (starts("\xff\xd8\xff", 3)) return "image/jpeg";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "image/gif";
  if (b.size() >= 12 && starts("RIFF", 4) && b.compare(8, 4, "WEBP") == 0) return "image/webp";
  if (starts("BM", 2)) return "image/bmp";
  if (starts("\0\0\1\0", 4)) return "image/x-icon";
  return nullptr;
}

// The longest prefix of `s` that is well-formed UTF-8 without NUL, or
// npos when a bad sequence comes before its last 3 bytes (a cut character
// at the end of a read is fine).
size_t utf8_prefix(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c == 0) return std::string::npos;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return std::string::npos;
    if (i + len > n) return n - i <= 3 ? i : std::string::npos;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      if (d < lo || d > hi) return std::string::npos;
    }
    i += len;
  }
  return n;
}

// A root as the scan gets it: absolute, without a trailing slash, and
// resolved when written with "." or ".." components, so that every path of
// the results lies inside a root the removal guard accepts.
std::optional<std::string> normalize_root(const std::string& given, std::string& error) {
  if (given.empty()) {
    error = "an empty root";
    return std::nullopt;
  }
  std::string p = given;
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      error = "cannot read the working directory: " + std::string(std::strerror(errno));
      return std::nullopt;
    }
    p = std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/") + p;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  bool dotted = false;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i + 1);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i + 1, j - i - 1);
    if (comp == "." || comp == ".." || comp.empty()) dotted = true;
    i = j;
  }
  if (dotted && p != "/") {
    char real[PATH_MAX];
    if (!realpath(p.c_str(), real)) {
      error = "cannot resolve " + given + ": " + std::strerror(errno);
      return std::nullopt;
    }
    p = real;
  }
  return p;
}

void write_strings(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.value(s);
  w.end_array();
}

}  // namespace

App::App(std::vector<std::string> roots) : default_roots_(std::move(roots)) {}

App::~App() { shutdown(); }

void App::shutdown() {
  cancel_.store(true);
  stop_.store(true);
  std::thread scan, act;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scan = std::move(scan_thread_);
    act = std::move(act_thread_);
  }
  if (scan.joinable()) scan.join();
  if (act.joinable()) act.join();
}

void App::write_choice(JsonWriter& w) const {
  w.key("choice").begin_object();
  w.member("keep", keep_name_);
  w.key("prefer");
  write_strings(w, policy_.prefer);
  w.key("protect");
  write_strings(w, policy_.protect);
  w.member("overrides", static_cast<int64_t>(policy_.keep_override.size()));
  w.member("generation", choice_gen_);
  w.end_object();
}

Reply App::state() {
  std::lock_guard<std::mutex> lock(mu_);
  JsonWriter w;
  w.begin_object();
  w.key("roots");
  write_strings(w, default_roots_);
  w.key("scan").begin_object();
  w.member("state", scan_state_name(static_cast<int>(scan_state_)));
  int p = progress_.load();
  w.member("progress", p);
  const char* stage = reading_.load()                ? "reading"
                      : p < ZANDLE_PROGRESS_GROUPING ? "collecting"
                      : p < ZANDLE_PROGRESS_RESULTS  ? "grouping"
                                                     : "writing";
  w.member("stage", stage);
  double elapsed = scan_state_ == ScanState::kRunning
                       ? std::chrono::duration<double>(Clock::now() - scan_start_).count()
                       : scan_elapsed_;
  w.member("elapsed", elapsed);
  w.member("error", scan_error_);
  w.end_object();
  w.key("results");
  if (session_) {
    const za::Results& r = session_->results();
    int64_t files = 0;
    for (const auto& g : r.groups) files += static_cast<int64_t>(g.files.size());
    w.begin_object();
    w.member("generation", generation_);
    w.member("groups", static_cast<int64_t>(r.groups.size()));
    w.member("files", files);
    w.member("wasted", view_.wasted);
    w.member("frees", view_.frees);
    w.member("acts", view_.acts);
    w.member("scanned", r.scanned_files);
    w.member("skipped", static_cast<int64_t>(r.skipped.size()));
    w.key("roots");
    write_strings(w, session_->roots());
    w.member("changed", changed_);
    w.end_object();
  } else {
    w.null();
  }
  write_choice(w);
  w.key("action").begin_object();
  static const char* const act_names[] = {"idle", "running", "done", "stopped"};
  w.member("state", act_names[static_cast<int>(act_state_)]);
  w.member("name", za::action_name(plan_action_));
  w.member("total", act_total_);
  w.member("steps", static_cast<int64_t>(outcomes_.size()));
  w.member("done", act_done_);
  w.member("left_alone", act_alone_);
  w.member("freed", act_freed_);
  w.end_object();
  w.end_object();
  return ok_json(w.take());
}

Reply App::start_scan(yyjson_val* body) {
  std::string error;
  std::vector<std::string> roots;
  std::vector<std::string> exclude, include;
  std::optional<int64_t> min_size, max_size, threads;
  bool follow = false, one_fs = false;
  if (!get_strings(body, "roots", roots, error) ||
      !get_int(body, "min_size", 0, INT64_MAX, min_size, error) ||
      !get_int(body, "max_size", 0, INT64_MAX, max_size, error) ||
      !get_strings(body, "exclude", exclude, error) ||
      !get_strings(body, "include", include, error) ||
      !get_bool(body, "follow_symlinks", follow, error) ||
      !get_bool(body, "one_file_system", one_fs, error) ||
      !get_int(body, "threads", 0, 64, threads, error)) {
    return error_reply(400, error);
  }
  if (roots.empty()) return error_reply(400, "name at least one directory to scan");
  std::vector<std::string> normal;
  for (const auto& r : roots) {
    auto n = normalize_root(r, error);
    if (!n) return error_reply(400, error);
    normal.push_back(*n);
  }
  for (const auto& e : exclude) {
    if (e.empty()) return error_reply(400, "an exclude pattern is empty");
  }
  if (min_size && max_size && *max_size < *min_size) {
    return error_reply(400, "\"max_size\" is below \"min_size\"");
  }

  JsonWriter dirs;
  write_strings(dirs, normal);
  JsonWriter opts;
  opts.begin_object();
  if (min_size) opts.member("min_size", *min_size);
  if (max_size) opts.member("max_size", *max_size);
  opts.member("follow_symlinks", follow);
  if (one_fs) opts.member("one_file_system", true);
  if (!exclude.empty()) {
    opts.key("exclude");
    write_strings(opts, exclude);
  }
  if (!include.empty()) {
    opts.key("include");
    write_strings(opts, include);
  }
  opts.member("threads", threads ? *threads : 0);
  opts.end_object();

  std::unique_lock<std::mutex> lock(mu_);
  if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  if (scan_thread_.joinable()) scan_thread_.join();  // ended: it is only waiting to be joined
  int id = zandle_scan_start(dirs.text().c_str(), opts.text().c_str());
  if (id < 0) return error_reply(400, std::string("cannot start the scan: ") + zandle_last_error());
  scan_state_ = ScanState::kRunning;
  scan_start_ = Clock::now();
  scan_error_.clear();
  progress_.store(0);
  reading_.store(false);
  cancel_.store(false);
  scan_thread_ = std::thread(&App::scan_worker, this, id, normal);
  return ok_json("{}");
}

Reply App::cancel_scan() {
  cancel_.store(true);
  return ok_json("{}");
}

void App::scan_worker(int id, std::vector<std::string> roots) {
  bool cancel_sent = false;
  int p = 0;
  std::string failure;
  while (true) {
    if (cancel_.load() && !cancel_sent) {
      zandle_cancel(id);
      cancel_sent = true;
    }
    p = zandle_scan_progress(id);
    if (p < 0) {
      failure = zandle_last_error();
      break;
    }
    progress_.store(p);
    if (p == ZANDLE_PROGRESS_DONE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  std::unique_ptr<za::Session> session;
  if (p == ZANDLE_PROGRESS_DONE && !cancel_.load()) {
    reading_.store(true);
    char* text = zandle_scan_results(id);
    if (!text) {
      failure = zandle_last_error();
    } else {
      auto results = za::parse_results(text);
      zandle_free_string(text);
      if (!results) {
        failure = "the results document cannot be read";
      } else {
        session = std::make_unique<za::Session>(std::move(*results), roots);
      }
    }
  }
  zandle_scan_close(id);

  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  scan_elapsed_ = std::chrono::duration<double>(Clock::now() - scan_start_).count();
  reading_.store(false);
  if (session) {
    session_ = std::move(session);
    member_of_.clear();
    const auto& gs = session_->results().groups;
    for (size_t g = 0; g < gs.size(); ++g) {
      for (size_t m = 0; m < gs[g].files.size(); ++m) member_of_.emplace(gs[g].files[m], std::make_pair(g, m));
    }
    ++generation_;
    policy_.keep_override.clear();
    ++choice_gen_;
    changed_ = false;
    plan_.reset();
    outcomes_.clear();
    act_state_ = ActState::kIdle;
    act_total_ = act_done_ = act_alone_ = act_freed_ = 0;
    filter_under_ = "\x01";  // matches no filter: make it anew
    refresh_view();
    scan_state_ = ScanState::kDone;
  } else if (cancel_.load() || failure == "cancelled") {
    scan_state_ = ScanState::kCancelled;
    scan_error_ = "cancelled";
  } else {
    scan_state_ = ScanState::kFailed;
    scan_error_ = failure.empty() ? "the scan failed" : failure;
  }
}

void App::refresh_view() {
  view_ = session_->plan(policy_, za::Action::kRemove);
  const auto& gs = session_->results().groups;
  order_.resize(gs.size());
  std::vector<int64_t> wasted(gs.size());
  for (size_t i = 0; i < gs.size(); ++i) {
    order_[i] = i;
    const auto& pg = view_.groups[i];
    wasted[i] = pg.distinct_files > 0 ? static_cast<int64_t>(pg.distinct_files - 1) * gs[i].size : 0;
  }
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    if (wasted[a] != wasted[b]) return wasted[a] > wasted[b];
    return gs[a].size > gs[b].size;
  });
  filter_under_ = "\x01";
}

Reply App::groups(int64_t offset, int64_t limit, const std::string& under) {
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& gs = session_->results().groups;
  if (filter_under_ != under) {
    filtered_.clear();
    for (size_t g : order_) {
      bool in = under.empty();
      for (size_t m = 0; !in && m < gs[g].files.size(); ++m) in = is_under(gs[g].files[m], under);
      if (in) filtered_.push_back(g);
    }
    filter_under_ = under;
  }
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("generation", generation_);
  w.member("choice", choice_gen_);
  w.member("total", static_cast<int64_t>(filtered_.size()));
  w.member("offset", offset);
  w.key("groups").begin_array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(filtered_.size()); ++i) {
    size_t g = filtered_[static_cast<size_t>(i)];
    const za::Group& grp = gs[g];
    const za::PlannedGroup& pg = view_.groups[g];
    w.begin_object();
    w.member("index", static_cast<int64_t>(g));
    w.member("hash", grp.hash);
    w.member("size", grp.size);
    w.member("wasted",
             pg.distinct_files > 0 ? static_cast<int64_t>(pg.distinct_files - 1) * grp.size : 0);
    w.member("frees", pg.frees);
    w.key("keep");
    if (pg.keep) w.value(static_cast<int64_t>(*pg.keep));
    else w.null();
    w.member("why_alone", pg.why_alone);
    w.member("override", policy_.keep_override.count(g) > 0);
    const char* hint = "";
    w.key("members").begin_array();
    for (size_t m = 0; m < grp.files.size(); ++m) {
      const std::string& path = grp.files[m];
      const auto& id = session_->identity(g, m);
      if (!*hint && id) hint = preview_hint(path, grp.size);
      w.begin_object();
      w.member("path", path);
      w.member("dir", dir_of(path));
      w.member("name", name_of(path));
      w.key("mtime");
      if (id) w.value(static_cast<double>(id->mtime_ns) / 1e9);
      else w.null();
      const za::PlannedMember* pm = m < pg.members.size() ? &pg.members[m] : nullptr;
      w.member("step", pm ? za::step_name(pm->step) : "skip");
      w.member("why", pm ? pm->why : std::string());
      w.member("inode_of", static_cast<int64_t>(pm ? pm->inode_of : -1));
      w.end_object();
    }
    w.end_array();
    w.member("preview", hint);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

Reply App::chart(const std::string& under_in) {
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& roots = session_->roots();
  std::string under = under_in;
  if (under.empty() && roots.size() == 1) under = roots[0];
  // bytes freed by the current choice, by the next path component below
  // `under` (by root at the top when there are several)
  std::map<std::string, std::pair<int64_t, bool>> bars;  // path -> bytes, is a directory
  int64_t total = 0;
  const auto& gs = session_->results().groups;
  for (size_t g = 0; g < gs.size(); ++g) {
    const auto& pg = view_.groups[g];
    for (const auto& pm : pg.members) {
      if (pm.step != za::Step::kAct || pm.frees <= 0) continue;
      const std::string& path = gs[g].files[pm.index];
      std::string bar;
      bool dir = true;
      if (under.empty()) {
        auto r = session_->root_of(path);
        bar = r ? roots[*r] : dir_of(path);
      } else if (is_under(path, under) && path != under) {
        size_t start = under == "/" ? 1 : under.size() + 1;
        size_t slash = path.find('/', start);
        dir = slash != std::string::npos;
        bar = dir ? path.substr(0, slash) : path;
      } else {
        continue;
      }
      auto& b = bars[bar];
      b.first += pm.frees;
      b.second = dir;
      total += pm.frees;
    }
  }
  std::vector<std::pair<std::string, std::pair<int64_t, bool>>> sorted(bars.begin(), bars.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second.first != b.second.first) return a.second.first > b.second.first;
    return a.first < b.first;
  });
  JsonWriter w;
  w.begin_object();
  w.member("under", under);
  w.key("up");
  bool top = under.empty() || (roots.size() == 1 && under == roots[0]);
  if (top) {
    w.null();
  } else {
    bool is_root = std::find(roots.begin(), roots.end(), under) != roots.end();
    w.value(is_root ? std::string() : dir_of(under));
  }
  w.member("total", total);
  w.key("bars").begin_array();
  int64_t rest = 0, rest_n = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i >= kChartBars) {
      rest += sorted[i].second.first;
      ++rest_n;
      continue;
    }
    w.begin_object();
    w.member("path", sorted[i].first);
    w.member("name", under.empty() ? sorted[i].first : name_of(sorted[i].first));
    w.member("bytes", sorted[i].second.first);
    w.member("dir", sorted[i].second.second);
    w.end_object();
  }
  w.end_array();
  w.member("rest", rest);
  w.member("rest_count", rest_n);
  w.end_object();
  return ok_json(w.take());
}

Reply App::skipped(int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& sk = session_->results().skipped;
  std::map<std::string, int64_t> reasons;
  for (const auto& s : sk) ++reasons[s.reason];
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("total", static_cast<int64_t>(sk.size()));
  w.key("reasons").begin_object();
  for (const auto& r : reasons) w.member(r.first, r.second);
  w.end_object();
  w.key("items").begin_array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(sk.size()); ++i) {
    const auto& s = sk[static_cast<size_t>(i)];
    w.begin_object().member("path", s.path).member("reason", s.reason).end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

Reply App::preview(const std::string& path) {
  za::Identity want;
  int64_t size = 0;
  {
    std::lock_guard<std::mutex> slock(sess_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = session_ ? member_of_.find(path) : member_of_.end();
    if (it == member_of_.end()) return error_reply(404, "not a member of the results");
    const auto& id = session_->identity(it->second.first, it->second.second);
    if (!id) return error_reply(404, "not a regular file at the scan");
    want = *id;
    size = session_->results().groups[it->second.first].size;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return error_reply(404, "cannot be opened");
  struct stat st;
  za::Identity now;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (same) {
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    now.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    same = now.same_state(want);
  }
  if (!same) {
    close(fd);
    return error_reply(404, "changed since the scan");
  }
  std::string hint = preview_hint(path, size);
  size_t want_bytes = hint == "image" ? static_cast<size_t>(size) : kTextPreviewRead;
  std::string data(want_bytes, '\0');
  size_t got = 0;
  while (got < want_bytes) {
    ssize_t n = read(fd, &data[got], want_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(got);
  if (hint == "image") {
    if (const char* type = image_type(data)) return Reply{200, std::move(data), type};
  }
  JsonWriter w;
  w.begin_object();
  size_t ok = hint == "text" ? utf8_prefix(data) : std::string::npos;
  if (ok == std::string::npos) {
    w.member("kind", "none");
  } else {
    data.resize(ok);
    size_t pos = 0;
    int lines = 0;
    while (lines < kTextPreviewLines && pos < data.size()) {
      size_t nl = data.find('\n', pos);
      pos = nl == std::string::npos ? data.size() : nl + 1;
      ++lines;
    }
    bool more = pos < data.size() || static_cast<int64_t>(got) < size;
    data.resize(pos);
    w.member("kind", "text").member("text", data).member("more", more);
  }
  w.end_object();
  return ok_json(w.take());
}

Reply App::set_keep(yyjson_val* body) {
  std::string error;
  std::optional<int64_t> group, member;
  if (!get_int(body, "group", 0, INT64_MAX, group, error) ||
      !get_int(body, "member", 0, INT64_MAX, member, error)) {
    return error_reply(400, error);
  }
  if (!group || !member) return error_reply(400, "\"group\" and \"member\" are needed");
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  const auto& gs = session_->results().groups;
  size_t g = static_cast<size_t>(*group), m = static_cast<size_t>(*member);
  if (g >= gs.size() || m >= gs[g].files.size()) return error_reply(404, "no such member");
  policy_.keep_override[g] = m;
  ++choice_gen_;
  refresh_view();
  JsonWriter w;
  w.begin_object();
  write_choice(w);
  w.end_object();
  return ok_json(w.take());
}

Reply App::set_policy(yyjson_val* body) {
  std::string error, keep = keep_name_;
  za::Policy p;
  if (!get_string(body, "keep", keep, error) || !get_strings(body, "prefer", p.prefer, error) ||
      !get_strings(body, "protect", p.protect, error)) {
    return error_reply(400, error);
  }
  auto k = za::keep_from_name(keep);
  if (!k) return error_reply(400, "\"keep\" must be first, newest, oldest or shortest");
  p.keep = *k;
  std::string error2;
  for (auto* list : {&p.prefer, &p.protect}) {
    for (auto& d : *list) {
      auto n = normalize_root(d, error2);
      if (!n) return error_reply(400, error2);
      d = *n;
    }
  }
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  policy_ = std::move(p);  // a choice over all groups replaces the ones made by hand
  keep_name_ = za::keep_name(policy_.keep);
  ++choice_gen_;
  if (session_) refresh_view();
  JsonWriter w;
  w.begin_object();
  write_choice(w);
  w.end_object();
  return ok_json(w.take());
}

Reply App::make_plan(yyjson_val* body) {
  std::string error, action = "remove";
  za::ActOptions options;
  if (!get_string(body, "action", action, error) ||
      !get_bool(body, "relative", options.relative, error)) {
    return error_reply(400, error);
  }
  auto a = za::action_from_name(action);
  if (!a) return error_reply(400, "\"action\" must be remove, hard, symbolic or reflink");
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  plan_ = session_->plan(policy_, *a);
  plan_action_ = *a;
  plan_options_ = options;
  plan_choice_gen_ = choice_gen_;
  ++plan_id_;
  plan_rows_.clear();
  int64_t alone = 0, groups_acted = 0;
  for (size_t g : order_) {
    const auto& pg = plan_->groups[g];
    if (pg.acts > 0) ++groups_acted;
    if (!pg.keep) ++alone;
    if (pg.acts > 0 || !pg.keep) plan_rows_.push_back(g);
  }
  JsonWriter w;
  w.begin_object();
  w.member("plan", plan_id_);
  w.member("action", za::action_name(*a));
  w.member("relative", options.relative);
  w.member("acts", plan_->acts);
  w.member("frees", plan_->frees);
  w.member("groups", groups_acted);
  w.member("alone", alone);
  w.end_object();
  return ok_json(w.take());
}

Reply App::plan_page(int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!plan_ || !session_) return error_reply(404, "no plan yet");
  const auto& gs = session_->results().groups;
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("plan", plan_id_);
  w.member("total", static_cast<int64_t>(plan_rows_.size()));
  w.key("groups").begin_array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(plan_rows_.size()); ++i) {
    size_t g = plan_rows_[static_cast<size_t>(i)];
    const auto& pg = plan_->groups[g];
    w.begin_object();
    w.member("index", static_cast<int64_t>(g));
    w.member("size", gs[g].size);
    w.member("frees", pg.frees);
    w.member("why_alone", pg.why_alone);
    w.key("members").begin_array();
    for (const auto& pm : pg.members) {
      w.begin_object();
      w.member("path", gs[g].files[pm.index]);
      w.member("step", za::step_name(pm.step));
      w.member("why", pm.why);
      w.member("frees", pm.frees);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

Reply App::act(yyjson_val* body) {
  std::string error;
  std::optional<int64_t> id;
  if (!get_int(body, "plan", 1, INT64_MAX, id, error)) return error_reply(400, error);
  if (!id) return error_reply(400, "\"plan\" is needed: the plan that was shown");
  std::lock_guard<std::mutex> lock(mu_);
  if (!plan_ || static_cast<uint64_t>(*id) != plan_id_) {
    return error_reply(409, "this is not the plan that was shown last");
  }
  if (plan_choice_gen_ != choice_gen_) {
    return error_reply(409, "the choice of what stays changed since this plan was made");
  }
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
  if (act_thread_.joinable()) act_thread_.join();
  act_state_ = ActState::kRunning;
  act_total_ = plan_->acts;
  outcomes_.clear();
  act_done_ = act_alone_ = act_freed_ = 0;
  stop_.store(false);
  changed_ = true;
  act_thread_ = std::thread(&App::action_worker, this);
  return ok_json("{}");
}

void App::action_worker() {
  // The plan is not changed while the action runs (a new plan, scan or
  // choice is refused meanwhile), so it is read without mu_.
  const za::Plan& plan = *plan_;
  const za::Action action = plan_action_;
  const za::ActOptions options = plan_options_;
  bool stopped = false;
  for (size_t g : plan_rows_) {
    const auto& pg = plan.groups[g];
    if (!pg.keep) continue;
    for (const auto& pm : pg.members) {
      if (pm.step != za::Step::kAct) continue;
      if (stop_.load()) {
        stopped = true;
        break;
      }
      std::unique_lock<std::mutex> slock(sess_mu_);
      za::Outcome o = session_->apply(g, *pg.keep, pm.index, action, options);
      const auto& files = session_->results().groups[g].files;
      OutcomeRow row{g, files[pm.index], files[*pg.keep], o};
      std::lock_guard<std::mutex> lock(mu_);
      if (o.done) {
        ++act_done_;
        act_freed_ += o.freed;
      } else {
        ++act_alone_;
      }
      outcomes_.push_back(std::move(row));
    }
    if (stopped) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  act_state_ = stopped ? ActState::kStopped : ActState::kDone;
}

Reply App::stop_action() {
  stop_.store(true);
  return ok_json("{}");
}

Reply App::outcomes(int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("total", static_cast<int64_t>(outcomes_.size()));
  w.key("reasons").begin_object();
  std::map<std::string, int64_t> reasons;
  for (const auto& r : outcomes_) {
    if (!r.outcome.done) ++reasons[r.outcome.reason];
  }
  for (const auto& r : reasons) w.member(r.first, r.second);
  w.end_object();
  w.key("items").begin_array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(outcomes_.size()); ++i) {
    const auto& r = outcomes_[static_cast<size_t>(i)];
    w.begin_object();
    w.member("path", r.path);
    w.member("kept", r.kept);
    w.member("done", r.outcome.done);
    w.member("reason", r.outcome.reason);
    w.member("moved_to", r.outcome.moved_to);
    w.member("freed", r.outcome.freed);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

}  // namespace zandle_web
