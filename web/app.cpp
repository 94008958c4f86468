// The web page's state machine: the scan thread, the action thread, and the
// requests that change what they work on (a new scan, the choice of what
// stays, the plan, the action). The read-only views are in views.cpp.
#include "app.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "paths.h"
#include "saved_scan.h"
#include "undo.h"
#include "zandle.h"

namespace zandle_web {

namespace za = zandle_actions;
using Clock = std::chrono::steady_clock;

namespace {

// Drops "." components and repeated or trailing slashes.
std::string tidy(const std::string& p) {
  std::string out;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    std::string c = p.substr(pos, slash - pos);
    if (!c.empty() && c != ".") out += "/" + c;
    pos = slash + 1;
  }
  return out.empty() ? "/" : out;
}

bool has_dotdot(const std::string& p) { return za::has_dotdot(p); }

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

// A directory the page names for a choice (prefer, protect, a selection):
// absolute and below a scanned root, or relative to the roots, where it is
// taken below each root that has it. Refused when it lies under none.
bool choice_dirs(const std::string& given, const std::vector<std::string>& roots,
                 std::vector<std::string>& out, std::string& error) {
  if (given.empty()) {
    error = "an empty directory";
    return false;
  }
  if (has_dotdot(given)) {
    error = given + ": name the directory without \"..\"";
    return false;
  }
  if (given[0] == '/') {
    std::string d = tidy(given);
    for (const auto& r : roots) {
      if (is_under(d, r)) {
        out.push_back(d);
        return true;
      }
    }
    error = given + " is under none of the scanned directories";
    return false;
  }
  size_t before = out.size();
  for (const auto& r : roots) {
    std::string d = tidy(r + "/" + given);
    struct stat st;
    if (lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(d);
  }
  if (out.size() == before) {
    error = given + ": no such directory in the scanned directories";
    return false;
  }
  return true;
}

// Reads an array of directory texts with the key `k`, each decoded when
// "escaped" says so, resolved by choice_dirs.
bool get_dirs(yyjson_val* body, const char* k, const std::vector<std::string>& roots,
              std::vector<std::string>& out, std::string& error) {
  std::vector<std::string> given;
  if (!get_strings(body, k, given, error)) return false;
  bool escaped = false;
  if (!get_bool(body, "escaped", escaped, error)) return false;
  for (const auto& g : given) {
    std::string text = escaped ? za::decode_escaped_path(g) : g;
    if (roots.empty()) {
      if (text.empty() || text[0] != '/') {
        error = text + ": a relative directory needs a scan first";
        return false;
      }
      out.push_back(tidy(text));
    } else if (!choice_dirs(text, roots, out, error)) {
      return false;
    }
  }
  return true;
}

// The reason a root was passed over, in the CLI's words; nullptr when it
// was scanned.
const char* root_problem(const std::string& reason, const std::string& path) {
  struct stat st;
  if (reason == "root_missing" && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return "does not exist";
  }
  if (reason == "root_missing" || reason == "opendir_failed") return "cannot be read";
  if (reason == "not_directory") return "not a directory or regular file";
  if (reason == "symlink") return "a symbolic link, not to a directory";
  return nullptr;
}

// A directory only this user can enter, made for this process: in
// $XDG_RUNTIME_DIR when that is one, else in the temporary directory. ""
// when none can be made.
std::string make_private_dir(const char* name) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  std::string base = "/tmp";
  if (run && run[0] == '/' && lstat(run, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
    base = run;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') {
    base = tmp;
  }
  std::string t = base + "/" + name + "-XXXXXX";
  return mkdtemp(&t[0]) ? t : std::string();
}

// The cache `zandle --cache` uses: $XDG_CACHE_HOME/zandle/cache.db, else
// ~/.cache/zandle/cache.db, its directory made private when missing.
std::string default_cache_path(std::string& error) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = xdg && xdg[0] == '/' ? std::string(xdg)
                     : home && home[0] == '/' ? std::string(home) + "/.cache" : std::string();
  if (base.empty()) {
    error = "the cache needs XDG_CACHE_HOME or HOME to be set";
    return "";
  }
  mkdir(base.c_str(), 0700);
  std::string dir = base + "/zandle";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + dir + ": " + std::strerror(errno);
    return "";
  }
  return dir + "/cache.db";
}

// The status document's members but "running", as one JSON object.
std::string status_members(const char* text) {
  JsonDoc doc(yyjson_read(text, std::strlen(text), 0));
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root) || !yyjson_get_bool(yyjson_obj_get(root, "running"))) return "";
  yyjson_mut_doc* out = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* obj = yyjson_val_mut_copy(out, root);
  yyjson_mut_obj_remove_key(obj, "running");
  yyjson_mut_doc_set_root(out, obj);
  char* json = yyjson_mut_write(out, 0, nullptr);
  std::string s = json ? json : "";
  free(json);
  yyjson_mut_doc_free(out);
  return s;
}

// The finished document's "stage_ns" object, its last member: found from
// the end, without reading the rest.
std::string stage_times(const char* text) {
  const std::string_view t(text);
  size_t at = t.rfind("\"stage_ns\":{");
  if (at == std::string_view::npos) return "";
  size_t start = at + 11, end = t.find('}', start);
  return end == std::string_view::npos ? "" : std::string(t.substr(start, end - start + 1));
}

double wall_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

App::App(std::vector<std::string> roots) : default_roots_(std::move(roots)) {
  // The default keeps the originals: a name that does not look like a copy.
  rule_.keep = za::Keep::kOriginal;
  keep_name_ = za::keep_name(rule_.keep);
}

App::~App() {
  shutdown();
  // The logs are for this session's undo only.
  if (!log_dir_.empty()) {
    for (const auto& a : actions_) {
      if (!a->log.empty()) unlink(a->log.c_str());
    }
    rmdir(log_dir_.c_str());
  }
}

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

za::Policy App::policy() const {
  za::Policy p = rule_;
  p.keep_override = hand_;
  return p;
}

za::PlannedGroup App::plan_group(const za::Policy& p, const std::map<size_t, std::set<size_t>>& spares,
                                 za::Action action, size_t g) const {
  za::PlannedGroup pg = session_->plan_group(p, action, g);
  auto left = spares.find(g);
  if (left == spares.end()) return pg;
  // Copies left by hand: not acted on, and what the group frees counted
  // again (a file's space comes back when its last link goes).
  pg.acts = 0;
  pg.frees = 0;
  std::map<long, uint64_t> acted;
  for (auto& pm : pg.members) {
    if (pm.step == za::Step::kAct && left->second.count(pm.index)) {
      pm.step = za::Step::kProtected;
      pm.why = "left by hand";
    }
    pm.frees = 0;
    if (pm.step == za::Step::kAct) {
      ++pg.acts;
      ++acted[pm.inode_of];
    }
  }
  const int64_t size = session_->results().groups[g].size;
  for (auto& pm : pg.members) {
    if (pm.step != za::Step::kAct) continue;
    auto it = acted.find(pm.inode_of);
    if (it == acted.end()) continue;
    const auto& id = session_->identity(g, pm.index);
    if (action == za::Action::kReflink || (id && id->nlink <= it->second)) pm.frees = size;
    acted.erase(it);
    pg.frees += pm.frees;
  }
  return pg;
}

uint16_t App::why_number(const std::string& why) {
  if (why.empty()) return 0;
  auto it = why_no_.find(why);
  if (it != why_no_.end()) return it->second;
  if (whys_.size() >= 65535) return 0;
  whys_.push_back(why);
  return why_no_[why] = static_cast<uint16_t>(whys_.size() - 1);
}

// ---- scan ----

Reply App::start_scan(yyjson_val* body) {
  std::string error;
  std::vector<std::string> roots;
  std::vector<std::string> exclude, include;
  std::optional<int64_t> min_size, max_size, threads;
  bool follow = false, one_fs = false, cache = false;
  if (!get_bool(body, "cache", cache, error)) return error_reply(400, error);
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
  // Names that are not UTF-8 are found too, in the escaped form and marked
  // as such; each member's identity is the one the library read its bytes
  // through.
  opts.member("non_utf8_names", "mark");
  opts.member("file_facts", true);
  // Files and bytes done and to come while it runs, and the stage times.
  opts.member("status", true);
  // Asked for, the cache is the CLI's own default one.
  if (cache) {
    std::string path = default_cache_path(error);
    if (path.empty()) return error_reply(400, error);
    opts.member("cache", path);
  }
  opts.end_object();

  std::unique_lock<std::mutex> lock(mu_);
  if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
  if (!actions_.empty() && actions_.back()->state == ActState::kRunning) {
    return error_reply(409, "an action is running");
  }
  if (scan_thread_.joinable()) scan_thread_.join();  // ended: it is only waiting to be joined
  int id = zandle_scan_start(dirs.text().c_str(), opts.text().c_str());
  if (id < 0) return error_reply(400, std::string("cannot start the scan: ") + zandle_last_error());
  scan_state_ = ScanState::kRunning;
  scan_start_ = Clock::now();
  scan_error_.clear();
  root_problems_.clear();
  loaded_from_.clear();
  status_.clear();
  stage_ns_.clear();
  progress_.store(0);
  reading_.store(false);
  cancel_.store(false);
  scan_thread_ = std::thread(&App::scan_worker, this, id, normal, roots, follow);
  return ok_json("{}");
}

Reply App::cancel_scan() {
  cancel_.store(true);
  return ok_json("{}");
}

void App::scan_worker(int id, std::vector<std::string> roots, std::vector<std::string> typed,
                      bool follow) {
  bool cancel_sent = false;
  unsigned polls = 0;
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
    if (++polls % 16 == 0) {
      // the status document, every quarter of a second
      if (char* text = zandle_scan_results(id)) {
        std::string status = status_members(text);
        zandle_free_string(text);
        std::lock_guard<std::mutex> lock(mu_);
        status_ = std::move(status);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // Reading the results takes a while on a large tree (the document, then a
  // record of every member): a cancel is looked at between the steps, and a
  // cancelled scan gives no results even when they were all there.
  std::unique_ptr<za::Session> session;
  if (p == ZANDLE_PROGRESS_DONE && !cancel_.load()) {
    reading_.store(true);
    // The earlier results go before the new ones are read, not after: a
    // rescan then needs room for one set of results, not two.
    std::unique_ptr<za::Session> old;
    {
      std::lock_guard<std::mutex> slock(sess_mu_);
      std::lock_guard<std::mutex> lock(mu_);
      if (session_) {
        retire_rows();
        old = std::move(session_);
        clear_view();
      }
    }
    old.reset();
    malloc_trim(0);
    if (const char* delay = std::getenv("ZANDLE_UI_TEST_READ_DELAY_MS")) {
      auto until = Clock::now() + std::chrono::milliseconds(std::atoi(delay));
      while (Clock::now() < until && !cancel_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    char* text = cancel_.load() ? nullptr : zandle_scan_results(id);
    if (!text) {
      if (!cancel_.load()) failure = zandle_last_error();
    } else {
      std::string stage_ns = stage_times(text);
      {
        std::lock_guard<std::mutex> lock(mu_);
        stage_ns_ = std::move(stage_ns);
      }
      auto results = za::parse_results(text, std::strlen(text), zandle_free_string);
      if (!results) {
        failure = "the results document cannot be read";
      } else if (!cancel_.load()) {
        za::decode_marked(*results);
        session = std::make_unique<za::Session>(std::move(*results), roots, follow);
      }
    }
  }
  zandle_scan_close(id);
  if (cancel_.load()) session.reset();

  std::vector<std::string> problems;
  size_t failed = 0;
  if (session) {
    // A root's own entry is the first skip with its path.
    const auto& skipped = session->results().skipped;
    for (size_t r = 0; r < roots.size(); ++r) {
      for (const auto& s : skipped) {
        if (s.path != roots[r]) continue;
        if (const char* why = root_problem(s.reason, roots[r])) {
          problems.push_back(typed[r] + ": " + why);
          failed += s.reason == "root_missing" || s.reason == "opendir_failed";
        }
        break;
      }
    }
  }

  std::unique_ptr<za::Session> old;
  {
    std::lock_guard<std::mutex> slock(sess_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    scan_elapsed_ = std::chrono::duration<double>(Clock::now() - scan_start_).count();
    reading_.store(false);
    root_problems_ = problems;
    if (session && failed == roots.size()) {
      // Every root was missing or unreadable: nothing was scanned.
      scan_state_ = ScanState::kFailed;
      scan_error_.clear();
      for (const auto& pr : problems) scan_error_ += (scan_error_.empty() ? "" : "; ") + pr;
    } else if (session) {
      retire_rows();
      old = std::move(session_);
      session_ = std::move(session);
      install_results();
      scan_state_ = ScanState::kDone;
    } else if (cancel_.load() || failure == "cancelled") {
      scan_state_ = ScanState::kCancelled;
      scan_error_ = "cancelled";
    } else {
      scan_state_ = ScanState::kFailed;
      scan_error_ = failure.empty() ? "the scan failed" : failure;
    }
  }
  // The earlier results go outside the locks, and their memory back to the
  // system.
  old.reset();
  malloc_trim(0);
}

void App::retire_rows() {
  if (!session_) return;
  const auto& gs = session_->results().groups;
  for (auto& a : actions_) {
    if (a->rows_dropped) continue;
    for (auto& r : a->alone_rows) {
      r.path = gs[r.group].files[r.member];
      r.kept = gs[r.group].files[r.keep];
    }
    a->rows_dropped = true;
    a->done_rows.clear();
    a->done_rows.shrink_to_fit();
  }
}

void App::install_results() {
  ++generation_;
  hand_.clear();
  spare_.clear();
  ++choice_gen_;
  changed_ = false;
  plan_.reset();
  plan_rows_.clear();
  const auto& gs = session_->results().groups;
  first_.assign(gs.size() + 1, 0);
  for (size_t g = 0; g < gs.size(); ++g) {
    first_[g + 1] = first_[g] + static_cast<uint32_t>(gs[g].files.size());
  }
  done_.assign(first_.back(), kUntouched);
  mtime_.assign(first_.back(), kNoRecord);
  for (size_t g = 0; g < gs.size(); ++g) note_records(g);
  refresh_view();
}

void App::note_records(size_t g) {
  for (size_t m = 0; m + first_[g] < first_[g + 1]; ++m) {
    const auto& id = session_->identity(g, m);
    mtime_[at(g, m)] = id ? id->mtime_ns : kNoRecord;
  }
}

void App::refresh_view() {
  const za::Policy p = policy();
  const auto& gs = session_->results().groups;
  gview_.assign(gs.size(), GroupView{});
  mview_.assign(first_.back(), MemberView{});
  whys_.assign(1, "");
  why_no_.clear();
  view_acts_ = view_frees_ = 0;
  figures_.assign(gs.size(), Figures{});
  order_.clear();
  link_groups_ = 0;
  for (size_t g = 0; g < gs.size(); ++g) {
    const za::PlannedGroup pg = plan_group(p, spare_, za::Action::kRemove, g);
    GroupView& v = gview_[g];
    v.keep = pg.keep ? static_cast<int32_t>(*pg.keep) : -1;
    v.acts = static_cast<uint32_t>(pg.acts);
    v.frees = pg.frees;
    v.why_alone = why_number(pg.why_alone);
    view_acts_ += pg.acts;
    view_frees_ += pg.frees;
    for (const auto& pm : pg.members) {
      MemberView& mv = mview_[at(g, pm.index)];
      mv.inode_of = static_cast<int32_t>(pm.inode_of);
      mv.why = why_number(pm.why);
      mv.step = static_cast<uint8_t>(pm.step);
      mv.frees = pm.frees > 0;
    }
    Figures f;
    uint32_t unknown = 0, shared = 0;
    for (size_t m = 0; m < gs[g].files.size(); ++m) {
      uint8_t d = done_[at(g, m)];
      if (d == kRemoved || d == kSymlinked) continue;
      ++f.paths;
      if (d == kShared) ++shared;
      if (d == kUntouched && !session_->identity(g, m)) ++unknown;
    }
    f.files = static_cast<uint32_t>(pg.distinct_files) + unknown;
    f.files = f.files > shared ? f.files - shared : 1;
    figures_[g] = f;
    if (f.files >= 2) {
      order_.push_back(g);
    } else if (f.paths >= 2) {
      ++link_groups_;
    }
  }
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    int64_t wa = static_cast<int64_t>(figures_[a].files - 1) * gs[a].size;
    int64_t wb = static_cast<int64_t>(figures_[b].files - 1) * gs[b].size;
    if (wa != wb) return wa > wb;
    return gs[a].size > gs[b].size;
  });
  filter_valid_ = false;
  ++view_gen_;
}

// A scan saved with its facts (zandle --json --facts), to look at and act
// on as if it had just been made: each file is checked against the facts
// the document holds before anything is changed.
Reply App::load_saved(yyjson_val* body) {
  std::string error, path;
  if (!get_string(body, "path", path, error)) return error_reply(400, error);
  if (path.empty()) return error_reply(400, "\"path\" is needed: the saved scan to load");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
    if (!actions_.empty() && actions_.back()->state == ActState::kRunning) {
      return error_reply(409, "an action is running");
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string why = fd < 0 ? std::strerror(errno) : "not a regular file";
    if (fd >= 0) close(fd);
    return error_reply(400, path + ": " + why);
  }
  std::string text;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = std::strerror(errno);
      close(fd);
      return error_reply(400, path + ": " + why);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto results = za::read_saved(text, &error);
  text.clear();
  text.shrink_to_fit();
  if (!results) return error_reply(400, path + " " + error);
  za::decode_marked(*results);
  std::vector<std::string> roots = results->roots;
  auto session = std::make_unique<za::Session>(std::move(*results), roots);
  std::unique_ptr<za::Session> old;
  {
    std::lock_guard<std::mutex> slock(sess_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
    if (scan_thread_.joinable()) scan_thread_.join();
    retire_rows();
    old = std::move(session_);
    session_ = std::move(session);
    install_results();
    scan_state_ = ScanState::kDone;
    scan_error_.clear();
    root_problems_.clear();
    scan_elapsed_ = 0;
    loaded_from_ = path;
  }
  old.reset();
  malloc_trim(0);
  return ok_json("{}");
}

void App::clear_view() {
  plan_.reset();
  plan_rows_.clear();
  std::vector<GroupView>().swap(gview_);
  std::vector<MemberView>().swap(mview_);
  std::vector<Figures>().swap(figures_);
  std::vector<size_t>().swap(order_);
  std::vector<size_t>().swap(filtered_);
  filter_valid_ = false;
  std::vector<uint32_t>().swap(first_);
  std::vector<uint8_t>().swap(done_);
  std::vector<int64_t>().swap(mtime_);
  hand_.clear();
  spare_.clear();
  ++generation_;
}

// ---- the choice of what stays ----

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
  if (!actions_.empty() && actions_.back()->state == ActState::kRunning) {
    return error_reply(409, "an action is running");
  }
  auto at = member_at(*group, *member);
  if (!at) return error_reply(404, "no such member");
  const uint8_t d = done_[this->at(at->first, at->second)];
  if (d == kRemoved || d == kSymlinked) {
    return error_reply(409, "this copy was removed or replaced by an earlier action");
  }
  hand_[at->first] = at->second;
  ++choice_gen_;
  refresh_view();
  JsonWriter w;
  w.begin_object();
  write_choice(w);
  w.end_object();
  return ok_json(w.take());
}

// A copy that does not go although it is not the one that stays; or, with
// no member, every copy but the one that stays goes again (in one group,
// or with no group in all).
Reply App::set_spare(yyjson_val* body) {
  std::string error;
  std::optional<int64_t> group, member;
  bool spare = true;
  if (!get_int(body, "group", 0, INT64_MAX, group, error) ||
      !get_int(body, "member", 0, INT64_MAX, member, error) ||
      !get_bool(body, "spare", spare, error)) {
    return error_reply(400, error);
  }
  if (member && !group) return error_reply(400, "\"member\" needs its \"group\"");
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  if (!actions_.empty() && actions_.back()->state == ActState::kRunning) {
    return error_reply(409, "an action is running");
  }
  if (!group) {
    spare_.clear();
  } else if (!member) {
    if (!member_at(*group, 0)) return error_reply(404, "no such group");
    spare_.erase(static_cast<size_t>(*group));
  } else {
    auto at = member_at(*group, *member);
    if (!at) return error_reply(404, "no such member");
    auto& set = spare_[at->first];
    if (spare) {
      set.insert(at->second);
    } else {
      set.erase(at->second);
    }
    if (set.empty()) spare_.erase(at->first);
  }
  ++choice_gen_;
  refresh_view();
  JsonWriter w;
  w.begin_object();
  write_choice(w);
  w.end_object();
  return ok_json(w.take());
}

// Keep a copy under a directory, or the copies under it go: by hand, in
// every group that has members under it. The member that stays is the one
// the rule picks among those allowed (the view's own keeper when it is one
// of them), else the first of them.
Reply App::select_dir(yyjson_val* body) {
  std::string error, dir, how;
  bool escaped = false;
  if (!get_string(body, "dir", dir, error) || !get_string(body, "how", how, error) ||
      !get_bool(body, "escaped", escaped, error)) {
    return error_reply(400, error);
  }
  if (how != "keep" && how != "remove") {
    return error_reply(400, "\"how\" must be keep or remove");
  }
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  if (!actions_.empty() && actions_.back()->state == ActState::kRunning) {
    return error_reply(409, "an action is running");
  }
  std::vector<std::string> dirs;
  if (!choice_dirs(escaped ? za::decode_escaped_path(dir) : dir, session_->roots(), dirs, error)) {
    return error_reply(400, error);
  }
  const auto& gs = session_->results().groups;
  const bool keep_under = how == "keep";
  int64_t chosen = 0, unable = 0;
  for (size_t g : order_) {
    const auto& files = gs[g].files;
    bool touches = false;
    std::vector<size_t> allowed;
    for (size_t m = 0; m < files.size(); ++m) {
      bool under = false;
      for (const auto& d : dirs) under = under || is_under(files[m], d);
      touches = touches || under;
      bool standing = done_[at(g, m)] == kUntouched && session_->identity(g, m).has_value();
      if (standing && under == keep_under) allowed.push_back(m);
    }
    if (!touches) continue;
    if (allowed.empty()) {
      ++unable;
      continue;
    }
    const int32_t keep = gview_[g].keep;
    size_t pick = allowed.front();
    if (keep >= 0 && std::find(allowed.begin(), allowed.end(), static_cast<size_t>(keep)) != allowed.end()) {
      pick = static_cast<size_t>(keep);
    } else {
      // the rule, among the allowed members (the original judged by the
      // part of the paths below the directories they all share)
      std::string shared = files[allowed.front()];
      for (size_t m : allowed) {
        size_t n = 0;
        while (n < shared.size() && n < files[m].size() && shared[n] == files[m][n]) ++n;
        shared.resize(n);
      }
      const size_t below = shared.rfind('/') == std::string::npos ? 0 : shared.rfind('/') + 1;
      for (size_t m : allowed) {
        const auto &a = *session_->identity(g, m), &b = *session_->identity(g, pick);
        const std::string &pa = files[m], &pb = files[pick];
        bool better = false;
        switch (rule_.keep) {
          case za::Keep::kFirst: break;
          case za::Keep::kNewest: better = a.mtime_ns > b.mtime_ns; break;
          case za::Keep::kOldest: better = a.mtime_ns < b.mtime_ns; break;
          case za::Keep::kShortest: better = pa.size() < pb.size(); break;
          case za::Keep::kOriginal: {
            bool ca = za::looks_like_a_copy(pa.substr(below));
            bool cb = za::looks_like_a_copy(pb.substr(below));
            better = ca != cb           ? !ca
                     : a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns
                                                : pa.size() < pb.size();
            break;
          }
          case za::Keep::kName:   // the orders of --order; the page does not offer them
          case za::Keep::kCtime:
          case za::Keep::kDepth: break;
        }
        if (better) pick = m;
      }
    }
    hand_[g] = pick;
    ++chosen;
  }
  ++choice_gen_;
  refresh_view();
  JsonWriter w;
  w.begin_object();
  w.member("chosen", chosen);
  // groups whose copies are all under the directory (remove) or none is
  // (keep): one must stay, so they are left as they were
  w.member("unable", unable);
  write_choice(w);
  w.end_object();
  return ok_json(w.take());
}

Reply App::set_policy(yyjson_val* body) {
  std::string error, keep, hand = "drop";
  za::Policy p;
  if (!get_string(body, "keep", keep, error) || !get_string(body, "hand", hand, error)) {
    return error_reply(400, error);
  }
  if (hand != "keep" && hand != "drop") return error_reply(400, "\"hand\" must be keep or drop");
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  // Without "keep", the rule stays as it is.
  auto k = za::keep_from_name(keep.empty() ? keep_name_ : keep);
  if (!k) return error_reply(400, "\"keep\" must be " + za::keep_names_listed());
  p.keep = *k;
  const std::vector<std::string> none;
  const auto& roots = session_ ? session_->roots() : none;
  if (!get_dirs(body, "prefer", roots, p.prefer, error) ||
      !get_dirs(body, "protect", roots, p.protect, error)) {
    return error_reply(400, error);
  }
  if (!actions_.empty() && actions_.back()->state == ActState::kRunning) {
    return error_reply(409, "an action is running");
  }
  rule_ = std::move(p);
  keep_name_ = za::keep_name(rule_.keep);
  if (hand == "drop") {  // the rule over all groups replaces the choices by hand
    hand_.clear();
    spare_.clear();
  }
  ++choice_gen_;
  if (session_) refresh_view();
  JsonWriter w;
  w.begin_object();
  write_choice(w);
  w.end_object();
  return ok_json(w.take());
}

// ---- plan and action ----

Reply App::make_plan(yyjson_val* body) {
  std::string error, action = "remove";
  za::ActOptions options;
  bool tidy = false;
  if (!get_string(body, "action", action, error) ||
      !get_bool(body, "relative", options.relative, error) ||
      !get_bool(body, "remove_empty_dirs", tidy, error)) {
    return error_reply(400, error);
  }
  auto a = za::action_from_name(action);
  if (!a) return error_reply(400, "\"action\" must be trash, remove, hard, symbolic or reflink");
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  if (!actions_.empty() && actions_.back()->state == ActState::kRunning) {
    return error_reply(409, "an action is running");
  }
  PlanShown shown;
  shown.policy = policy();
  shown.spares = spare_;
  plan_action_ = *a;
  plan_options_ = options;
  plan_choice_gen_ = choice_gen_;
  plan_carried_out_ = false;
  plan_tidy_ = tidy && (*a == za::Action::kRemove || *a == za::Action::kTrash);
  ++plan_id_;
  plan_rows_.clear();
  int64_t alone = 0, groups_acted = 0;
  for (size_t g : order_) {
    const za::PlannedGroup pg = plan_group(shown.policy, shown.spares, *a, g);
    if (pg.acts > 0) ++groups_acted;
    if (!pg.keep) ++alone;
    if (pg.acts > 0 || !pg.keep) plan_rows_.push_back(g);
    shown.acts += pg.acts;
    shown.frees += pg.frees;
    if (!pg.keep) continue;
    for (const auto& pm : pg.members) {
      if (pm.step == za::Step::kAct) shown.steps.push_back({g, *pg.keep, pm.index});
    }
  }
  plan_ = std::move(shown);
  JsonWriter w;
  w.begin_object();
  w.member("plan", plan_id_);
  w.member("action", za::action_name(*a));
  w.member("relative", options.relative);
  w.member("remove_empty_dirs", plan_tidy_);
  w.member("acts", plan_->acts);
  w.member("frees", plan_->frees);
  w.member("groups", groups_acted);
  w.member("alone", alone);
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
  // A plan is carried out once: a second time would find its files gone
  // and say so, as if the first had not removed them.
  if (plan_carried_out_) return error_reply(409, "already carried out");
  if (plan_choice_gen_ != choice_gen_) {
    return error_reply(409, "the choice of what stays changed since this plan was made");
  }
  if (!actions_.empty() && actions_.back()->state == ActState::kRunning) {
    return error_reply(409, "an action is running");
  }
  if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
  if (act_thread_.joinable()) act_thread_.join();
  plan_carried_out_ = true;
  auto rec = std::make_unique<ActionRecord>();
  rec->id = actions_.size() + 1;
  rec->plan = plan_id_;
  rec->generation = generation_;
  rec->action = plan_action_;
  rec->started = wall_now();
  rec->total = plan_->acts;
  rec->tidy = plan_tidy_;
  // Its changes go to a log of its own, which its undo reads back; removal
  // cannot be undone, so it needs none.
  if (plan_action_ != za::Action::kRemove && plan_action_ != za::Action::kReflink) {
    if (log_dir_.empty()) log_dir_ = make_private_dir("zandle-ui-logs");
    if (!log_dir_.empty()) rec->log = log_dir_ + "/action-" + std::to_string(rec->id) + ".jsonl";
  }
  // The groups with the most waste first, as the plan shows them.
  std::vector<za::Session::PlannedStep> steps = plan_->steps;
  ActionRecord* r = rec.get();
  actions_.push_back(std::move(rec));
  stop_.store(false);
  changed_ = true;
  act_thread_ = std::thread(&App::action_worker, this, r, std::move(steps));
  JsonWriter w;
  w.begin_object().member("action", r->id).end_object();
  return ok_json(w.take());
}

void App::action_worker(ActionRecord* rec, std::vector<za::Session::PlannedStep> steps) {
  // The plan and the results are not changed while the action runs (a new
  // plan, scan or choice is refused meanwhile). The session is asked under
  // sess_mu_, one step at a time; the views meanwhile read their own copies
  // under mu_ only, so that they answer while a large file is compared.
  const za::Action action = plan_action_;
  const za::ActOptions options = plan_options_;
  const auto& gs = session_->results().groups;
  const std::vector<std::string>& roots = session_->roots();  // never changed
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> slock(sess_mu_);
    if (!rec->log.empty() && !session_->set_log(rec->log)) {
      notes.push_back("its changes cannot be logged (" + rec->log + ": " +
                      std::strerror(errno) + "): it cannot be undone");
      rec->log.clear();
    }
    for (auto& line : session_->begin(steps, action, options)) notes.push_back(std::move(line));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    rec->notes = std::move(notes);
  }
  const auto t0 = Clock::now();
  auto last_view = t0;
  bool stopped = false;
  std::vector<std::string> removed;
  for (const auto& step : steps) {
    if (stop_.load()) {
      stopped = true;
      break;
    }
    const size_t g = step.group;
    std::lock_guard<std::mutex> slock(sess_mu_);
    za::Outcome o = session_->apply(g, step.keep, step.member, action, options);
    std::lock_guard<std::mutex> lock(mu_);
    note_records(g);
    OutcomeRow row;
    row.group = static_cast<uint32_t>(g);
    row.member = static_cast<uint32_t>(step.member);
    row.keep = static_cast<uint32_t>(step.keep);
    row.done = o.done;
    row.freed = o.freed;
    if (!o.note.empty()) rec->notes.push_back(o.note);
    if (o.done) {
      ++rec->done;
      rec->freed += o.freed;
      done_[at(g, step.member)] = action == za::Action::kHardLink ? kHardLinked
                                  : action == za::Action::kSymlink ? kSymlinked
                                  : action == za::Action::kReflink ? kShared
                                                                   : kRemoved;
      if (action == za::Action::kRemove || action == za::Action::kTrash) {
        removed.push_back(gs[g].files[step.member]);
      }
      rec->done_rows.push_back(std::move(row));
    } else {
      ++rec->alone;
      row.reason = o.reason;
      row.moved_to = o.moved_to;
      rec->alone_rows.push_back(std::move(row));
    }
    // A change that could not be logged ends the action: nothing more
    // changes unrecorded.
    if (o.log_failed) {
      stopped = true;
      break;
    }
    // What is left, shown while a long action goes on.
    if (Clock::now() - last_view > std::chrono::seconds(2)) {
      refresh_view();
      last_view = Clock::now();
    }
  }
  {
    std::lock_guard<std::mutex> slock(sess_mu_);
    notes = session_->finish();
    session_->set_log("");
  }
  std::vector<std::string> dirs;
  if (rec->tidy && !removed.empty()) dirs = za::remove_emptied_dirs(removed, roots);
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& n : notes) rec->notes.push_back(std::move(n));
  rec->dirs_removed = std::move(dirs);
  refresh_view();
  rec->elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  rec->state = stopped ? ActState::kStopped : ActState::kDone;
}

// Puts back what the last action changed, by its log: files from the
// Trash to their names, links made files of their own again.
Reply App::undo(yyjson_val* body) {
  std::string error;
  std::optional<int64_t> id;
  if (!get_int(body, "action", 1, INT64_MAX, id, error)) return error_reply(400, error);
  if (!id) return error_reply(400, "\"action\" is needed: the action to undo");
  std::lock_guard<std::mutex> lock(mu_);
  ActionRecord* of = static_cast<size_t>(*id) <= actions_.size()
                         ? actions_[static_cast<size_t>(*id) - 1].get() : nullptr;
  if (!of) return error_reply(404, "no such action");
  if (of->state == ActState::kRunning) return error_reply(409, "an action is running");
  if (of->undone) return error_reply(409, "already undone");
  if (of->undo_of) return error_reply(409, "an undo is not undone");
  if (of != actions_.back().get()) return error_reply(409, "only the last action can be undone");
  if (of->log.empty() || of->done == 0) {
    return error_reply(409, of->action == za::Action::kRemove ? "a removal cannot be undone"
                                                                 : "nothing to undo");
  }
  if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
  if (act_thread_.joinable()) act_thread_.join();
  of->undone = true;
  auto rec = std::make_unique<ActionRecord>();
  rec->id = actions_.size() + 1;
  rec->generation = of->generation;
  rec->action = of->action;
  rec->undo_of = of->id;
  rec->started = wall_now();
  rec->total = of->done;
  ActionRecord* r = rec.get();
  actions_.push_back(std::move(rec));
  plan_.reset();  // the plan shown was made before: its files moved
  plan_rows_.clear();
  changed_ = true;
  act_thread_ = std::thread(&App::undo_worker, this, r, of);
  JsonWriter w;
  w.begin_object().member("action", r->id).end_object();
  return ok_json(w.take());
}

void App::undo_worker(ActionRecord* rec, ActionRecord* of) {
  const auto t0 = Clock::now();
  // The directories it removed once they were empty come back first, so
  // that its files have their places again.
  if (!of->dirs_removed.empty()) za::make_dirs_again(of->dirs_removed, session_->roots());
  za::UndoResult result = za::undo_log(of->log);
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!result.error.empty()) rec->notes.push_back(result.error);
  // The members the log's paths are, when they are of the results shown.
  std::map<std::string, std::pair<uint32_t, uint32_t>> where;
  const bool current = session_ && of->generation == generation_;
  if (current) {
    const auto& gs = session_->results().groups;
    for (const auto& r : of->done_rows) where.emplace(gs[r.group].files[r.member], std::make_pair(r.group, r.member));
  }
  std::set<uint32_t> touched;
  for (const auto& step : result.steps) {
    OutcomeRow row;
    row.done = step.restored;
    row.reason = step.restored ? std::string() : step.said;
    row.path = step.path;
    auto it = where.find(step.path);
    if (step.restored && it != where.end()) {
      done_[at(it->second.first, it->second.second)] = kUntouched;
      touched.insert(it->second.first);
    }
    if (step.restored) {
      ++rec->done;
      rec->done_rows.push_back(std::move(row));
    } else {
      ++rec->alone;
      rec->alone_rows.push_back(std::move(row));
    }
  }
  rec->rows_dropped = true;  // its rows hold their paths
  // The files put back are what they are now: recorded again.
  const auto& gs = session_->results().groups;
  for (uint32_t g : touched) {
    for (size_t m = 0; m < gs[g].files.size(); ++m) {
      if (done_[at(g, m)] != kUntouched) continue;
      auto id = za::record_identity(gs[g].files[m]);
      if (id && !S_ISREG(id->mode)) id.reset();
      session_->set_identity(g, m, id);
    }
    note_records(g);
  }
  refresh_view();
  rec->elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  rec->state = ActState::kDone;
}

Reply App::stop_action() {
  stop_.store(true);
  return ok_json("{}");
}

}  // namespace zandle_web
