// The library's eight exported calls, side by side, with the table of 32
// scan records and the decoding of a scan request that they work on.
#include "zandle.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "dup_internal.h"
#include "../dup_stage/dup_stage.h"

namespace zandle {
namespace {

constexpr int kMaxScans = 32;
constexpr int kMaxThreads = 64;

std::mutex g_mu;
std::array<dup_scan_slot, kMaxScans> g_scans;
int32_t g_next_id = 1;

struct DocFree {
  void operator()(yyjson_doc* d) const noexcept { yyjson_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

// Reads a request text. A text the reader could not hold for want of memory
// is not an invalid text: that failure is thrown as std::bad_alloc, so the
// start reports "oom" rather than blaming the caller's JSON.
Doc read_json(const char* text) {
  yyjson_read_err err;
  Doc doc(yyjson_read_opts(const_cast<char*>(text), std::strlen(text), 0, nullptr, &err));
  if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) throw std::bad_alloc();
  return doc;
}

// The first member with this key; later members with the same key never
// count, even when the first one has a type the option does not accept.
yyjson_val* first_member(yyjson_val* obj, const char* key) {
  return yyjson_obj_get(obj, key);
}

// Integers as 64-bit signed values; an unsigned value beyond INT64_MAX is
// clamped rather than wrapped, so that a huge size or limit stays huge.
bool read_int64(yyjson_val* v, int64_t* out) {
  if (yyjson_is_uint(v)) {
    uint64_t u = yyjson_get_uint(v);
    *out = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    return true;
  }
  if (yyjson_is_sint(v)) {
    *out = yyjson_get_sint(v);
    return true;
  }
  return false;
}

void read_options(dup_scan_slot& slot, yyjson_val* root) {
  int64_t n = 0;
  if (read_int64(first_member(root, "min_size"), &n)) slot.min_size = n;

  yyjson_val* follow = first_member(root, "follow_symlinks");
  if (yyjson_is_bool(follow)) {
    slot.follow_symlinks = yyjson_get_bool(follow) ? 1 : 0;
  } else if (yyjson_is_int(follow)) {
    // Any non-zero integer turns following on, whatever its width.
    slot.follow_symlinks = yyjson_get_uint(follow) != 0 ? 1 : 0;
  }

  if (read_int64(first_member(root, "max_files"), &n)) slot.max_files = n;

  yyjson_val* threads = first_member(root, "threads");
  if (read_int64(threads, &n)) {
    if (n == 0) {
      long online = sysconf(_SC_NPROCESSORS_ONLN);
      n = online > 0 ? online : 1;
    }
    if (n >= 1) slot.threads = static_cast<int32_t>(n > kMaxThreads ? kMaxThreads : n);
  }
}

// An array of strings into *out; false when v is anything else.
bool read_strings(yyjson_val* v, std::vector<std::string>* out) {
  if (!yyjson_is_arr(v)) return false;
  size_t idx, max;
  yyjson_val* el;
  yyjson_arr_foreach(v, idx, max, el) {
    if (!yyjson_is_str(el)) return false;
  }
  yyjson_arr_foreach(v, idx, max, el) {
    out->emplace_back(yyjson_get_str(el));  // an escaped NUL ends it
  }
  return true;
}

// The options added after the first ones are strict: a value of another
// type, or out of range, refuses the request with the message returned
// (null when every such option is acceptable or absent).
const char* read_filter_options(dup_scan_slot& slot, yyjson_val* root) {
  if (yyjson_val* v = first_member(root, "max_size")) {
    int64_t n = 0;
    if (!read_int64(v, &n) || n < 0) return "max_size must be non-negative integer";
    slot.max_size = n;
  }
  if (yyjson_val* v = first_member(root, "one_file_system")) {
    if (!yyjson_is_bool(v)) return "one_file_system must be boolean";
    slot.one_file_system = yyjson_get_bool(v) ? 1 : 0;
  }
  if (yyjson_val* v = first_member(root, "include")) {
    if (!read_strings(v, &slot.includes)) return "include must be array of strings";
  }
  if (yyjson_val* v = first_member(root, "report_unreadable")) {
    if (!yyjson_is_bool(v)) return "report_unreadable must be boolean";
    slot.report_unreadable = yyjson_get_bool(v) ? 1 : 0;
  }
  if (yyjson_val* v = first_member(root, "non_utf8_names")) {
    if (yyjson_equals_str(v, "skip")) {
      slot.escape_names = 0;
    } else if (yyjson_equals_str(v, "escape")) {
      slot.escape_names = dup_scan_options::kEscapeAll;
    } else if (yyjson_equals_str(v, "mark")) {
      slot.escape_names = dup_scan_options::kEscapeMarked;
    } else {
      // the text it had before "mark" was added, which hosts may compare
      return "non_utf8_names must be \"skip\" or \"escape\"";
    }
  }
  if (yyjson_val* v = first_member(root, "escaped_roots")) {
    if (!yyjson_is_bool(v)) return "escaped_roots must be boolean";
    slot.escaped_roots = yyjson_get_bool(v) ? 1 : 0;
  }
  if (yyjson_val* v = first_member(root, "exclude_glob")) {
    if (!read_strings(v, &slot.exclude_globs)) return "exclude_glob must be array of strings";
  }
  if (yyjson_val* v = first_member(root, "skip_hidden")) {
    if (!yyjson_is_bool(v)) return "skip_hidden must be boolean";
    slot.skip_hidden = yyjson_get_bool(v) ? 1 : 0;
  }
  if (yyjson_val* v = first_member(root, "max_depth")) {
    int64_t n = 0;
    if (!read_int64(v, &n) || n < 1) return "max_depth must be positive integer";
    slot.max_depth = n;
  }
  if (yyjson_val* v = first_member(root, "file_facts")) {
    if (!yyjson_is_bool(v)) return "file_facts must be boolean";
    slot.file_facts = yyjson_get_bool(v) ? 1 : 0;
  }
  if (yyjson_val* v = first_member(root, "summary_only")) {
    if (!yyjson_is_bool(v)) return "summary_only must be boolean";
    slot.summary_only = yyjson_get_bool(v) ? 1 : 0;
  }
  if (yyjson_val* v = first_member(root, "status")) {
    if (!yyjson_is_bool(v)) return "status must be boolean";
    slot.status = yyjson_get_bool(v) ? 1 : 0;
  }
  return nullptr;
}

// "cache": the file that keeps what scans learned. Made absolute here, at
// the start, so that the worker finds it whatever the working directory is
// by then.
const char* read_cache_option(dup_scan_slot& slot, yyjson_val* root) {
  yyjson_val* v = first_member(root, "cache");
  if (!v) return nullptr;
  const char* bad = "cache must be non-empty string";
  if (!yyjson_is_str(v)) return bad;
  std::string path = yyjson_get_str(v);  // an escaped NUL ends it
  if (path.empty()) return bad;
  char cwd[PATH_MAX];
  // (a working directory it cannot name leaves the path as it is)
  if (path[0] != '/' && getcwd(cwd, sizeof cwd)) path = std::string(cwd) + (cwd[1] ? "/" : "") + path;
  slot.cache_path = std::move(path);
  return nullptr;
}

void read_excludes(dup_scan_slot& slot, yyjson_val* root) {
  yyjson_val* ex = first_member(root, "exclude");
  if (!yyjson_is_arr(ex)) return;
  slot.excludes.resize(yyjson_arr_size(ex));
  size_t idx, max;
  yyjson_val* el;
  yyjson_arr_foreach(ex, idx, max, el) {
    if (yyjson_is_str(el)) slot.excludes[idx] = {true, yyjson_get_str(el)};
  }
}

// Canonical forms of a request's roots. A request may name a million files
// of a few thousand directories: each directory is resolved once, and a
// root that is no symbolic link is its canonical directory and its name,
// which one status call through a handle of the directory tells, instead of
// a resolution of every component of every root.
class RootResolver {
 public:
  // As dup_realpath.
  std::string resolve(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    struct stat st;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        stat_.lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) {
      return dup_realpath(path);
    }
    const std::string parent = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    auto it = parents_.find(parent);
    if (it == parents_.end()) it = parents_.emplace(parent, dup_realpath(parent.c_str())).first;
    const std::string& dir = it->second;
    if (dir.empty()) return dup_realpath(path);
    std::string out = dir;
    if (dir != "/") out += '/';
    out += name;
    return out.size() < PATH_MAX ? out : dup_realpath(path);
  }

 private:
  std::unordered_map<std::string, std::string> parents_;
  dup_lstat_cache stat_;
};

// Runs body(k) for k in [0, n) on threads of their own, which take no
// signals (the host's handlers run on its own threads). False when they
// could not all be had: what did not run is then the caller's to do.
bool on_threads(size_t n, const std::function<void(size_t)>& body) {
  std::vector<std::thread> threads;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    for (size_t k = 0; k < n; ++k) threads.emplace_back(body, k);
  } catch (...) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (auto& t : threads) t.join();
  return threads.size() == n;
}

// The canonical forms of the roots into real_roots. A long list is resolved
// on the scan's number of threads, each taking one stretch of it, and the
// host's call returns that much sooner; each stretch is sorted on its thread
// too, which leaves the registry a merge of sorted runs.
void resolve_roots(dup_scan_slot& slot) {
  constexpr size_t kRootsPerThread = 4096;
  const size_t n = slot.roots.size();
  const size_t threads =
      std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(slot.threads), n / kRootsPerThread));
  std::vector<std::string> real(n);
  std::vector<char> done(threads, 0), failed(threads, 0);
  auto stretch = [&](size_t k) {
    try {
      RootResolver resolver;
      const size_t begin = n * k / threads, end = n * (k + 1) / threads;
      for (size_t i = begin; i < end; ++i) real[i] = resolver.resolve(slot.roots[i].path.c_str());
      std::sort(real.begin() + static_cast<ptrdiff_t>(begin), real.begin() + static_cast<ptrdiff_t>(end));
      done[k] = 1;
    } catch (const std::bad_alloc&) {
      failed[k] = 1;
    }
  };
  if (threads > 1) on_threads(threads, stretch);
  for (size_t k = 0; k < threads; ++k) {
    if (!done[k] && !failed[k]) stretch(k);  // its thread could not be had
    if (failed[k]) throw std::bad_alloc();
  }
  slot.real_roots.reserve(n);
  for (std::string& r : real) {
    if (!r.empty()) slot.real_roots.push_back(std::move(r));
  }
}

// Fails a scan start that holds a slot: the message is set while g_mu is
// still held, then the slot is given back.
int fail_start(dup_scan_slot* slot, const char* msg) {
  dup_set_error("%s", msg);
  dup_scan_release(slot);
  return -1;
}

// Starts the scan's thread: the identifier, or -3 when it could not be
// started (the slot is then free again).
int start_worker(dup_scan_slot* slot) {
  // A step takes over the state of the scan before it only now, when
  // nothing can refuse the request any more.
  if (slot->stage_state) dup_stage_take_over(*slot);
  // The worker, and the helpers it starts, take no signals: the host's
  // handlers run on the host's own threads, as it expects.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int started = pthread_create(&slot->thread, nullptr,
                                     slot->stage ? dup_stage_worker : dup_scan_worker, slot);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (started != 0) {
    dup_scan_release(slot);
    return -3;
  }
  slot->thread_started = 1;
  return slot->id;
}

int scan_start_locked(const char* dirs_json, const char* options_json) {
  dup_scan_slot* slot = dup_scan_alloc();
  if (!slot) return -2;  // the caller reports it after unlocking

  try {
    if (options_json && options_json[0] != '\0' && std::strcmp(options_json, "null") != 0) {
      Doc opts = read_json(options_json);
      if (!opts) return fail_start(slot, "invalid options_json");
      yyjson_val* root = yyjson_doc_get_root(opts.get());
      if (!yyjson_is_obj(root)) return fail_start(slot, "options_json must be object");
      read_options(*slot, root);
      read_excludes(*slot, root);
      if (const char* bad = read_filter_options(*slot, root)) return fail_start(slot, bad);
      if (const char* bad = read_cache_option(*slot, root)) return fail_start(slot, bad);
      std::string bad_step;
      if (!dup_stage_read_request(*slot, root, &bad_step)) return fail_start(slot, bad_step.c_str());
    }
    // A step after the walk works on the walk's files: the request's
    // directories are not used.
    const bool later_step = slot->stage > dup_scan_options::kStageWalk;

    if (dirs_json[0] == '\0') return fail_start(slot, "dirs_json required");
    Doc dirs = read_json(dirs_json);
    if (!dirs) return fail_start(slot, "invalid dirs_json");
    yyjson_val* arr = yyjson_doc_get_root(dirs.get());
    if (!yyjson_is_arr(arr)) return fail_start(slot, "dirs_json must be array");
    if (later_step) return start_worker(slot);
    if (yyjson_arr_size(arr) < 1) return fail_start(slot, "dirs_json empty");

    std::string decoded;
    size_t idx, max;
    yyjson_val* el;
    slot->roots.reserve(yyjson_arr_size(arr));
    yyjson_arr_foreach(arr, idx, max, el) {
      if (!yyjson_is_str(el)) continue;
      // An escaped NUL ends the path there.
      const char* s = yyjson_get_str(el);
      if (s[0] == '\0') continue;
      if (slot->escaped_roots) {
        if (!dup_unescape_path(s, std::strlen(s), &decoded)) {
          return fail_start(slot, "invalid escaped root in dirs_json");
        }
        s = decoded.c_str();
      }
      slot->roots.push_back({s, true});
    }
    dirs.reset();  // a long list is held once from here on
    resolve_roots(*slot);
  } catch (const std::bad_alloc&) {
    return fail_start(slot, "oom");
  }

  if (slot->roots.empty()) return fail_start(slot, "no valid directories");

  // A root left unregistered would make deletes inside it fail later for
  // no reason the caller could see.
  if (!dup_register_roots(std::move(slot->real_roots))) return fail_start(slot, "oom");
  slot->real_roots.clear();  // the registry holds them now
  return start_worker(slot);
}

// The preamble of every export that can fail: the last error is cleared,
// and no exception leaves. Memory running out ends the call with the text
// that export gives for it; anything else thrown, which nothing is known
// to do, with "internal error".
template <typename R, typename Body>
R guarded(R failed, const char* oom, Body&& body) noexcept {
  try {
    dup_clear_error();
    return body();
  } catch (const std::bad_alloc&) {
    dup_set_error("%s", oom);
  } catch (...) {
    dup_set_error("internal error");
  }
  return failed;
}

// The calls on one open scan: its record, under the scan lock.
template <typename R, typename Body>
R on_scan(int scan_id, R failed, Body&& body) noexcept {
  return guarded(failed, "oom", [&]() -> R {
    std::lock_guard<std::mutex> lock(g_mu);
    dup_scan_slot* s = dup_scan_get(scan_id);
    if (!s) {
      dup_set_error("invalid scan_id");
      return failed;
    }
    return body(*s);
  });
}

}  // namespace

void dup_global_lock() { g_mu.lock(); }
void dup_global_unlock() { g_mu.unlock(); }

dup_scan_slot* dup_scan_get(int32_t id) {
  for (auto& s : g_scans) {
    if (s.in_use && s.id == id) return &s;
  }
  return nullptr;
}

dup_scan_slot* dup_scan_alloc() {
  for (auto& s : g_scans) {
    if (s.in_use) continue;
    if (s.thread_started) {
      pthread_join(s.thread, nullptr);
      s.thread_started = 0;
    }
    free_scan_data(s);
    s.id = g_next_id;
    s.progress.store(0);
    s.in_use = 1;
    s.cancel.store(0);
    s.thread_started = 0;
    static_cast<dup_scan_options&>(s) = dup_scan_options();
    s.error[0] = '\0';
    g_next_id = g_next_id == INT32_MAX ? 1 : g_next_id + 1;
    return &s;
  }
  return nullptr;
}

void dup_scan_release(dup_scan_slot* slot) {
  if (!slot) return;
  if (slot->thread_started) {
    slot->cancel.store(1, std::memory_order_release);
    pthread_join(slot->thread, nullptr);
    slot->thread_started = 0;
  }
  free_scan_data(*slot);
  slot->in_use = 0;
}

void free_scan_data(dup_scan_slot& slot) {
  // swap with empties so that the memory is really returned
  std::vector<dup_root>().swap(slot.roots);
  std::vector<std::string>().swap(slot.real_roots);
  std::vector<std::pair<bool, std::string>>().swap(slot.excludes);
  std::vector<std::string>().swap(slot.includes);
  std::vector<std::string>().swap(slot.exclude_globs);
  slot.files.clear();
  slot.file_paths.clear();
  slot.cache_report = dup_cache_report();
  std::vector<dup_skip_entry>().swap(slot.skipped);
  std::vector<dup_group>().swap(slot.groups);
  std::free(slot.results_json);
  slot.results_json = nullptr;
  slot.stage_state.reset();
  slot.wasted_bytes = 0;
  slot.scanned_files = 0;
  slot.stage_time = {};
  slot.live.reset();
  slot.summary = dup_summary();
}

}  // namespace zandle

using namespace zandle;

extern "C" {

ZANDLE_API int zandle_scan_start(const char* dirs_json, const char* options_json) ZANDLE_NOEXCEPT {
  return guarded(-1, "oom", [&] {
    if (!dirs_json) {
      dup_set_error("NULL dirs_json");
      return -1;
    }
    int r;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      r = scan_start_locked(dirs_json, options_json);
    }
    if (r == -2) {
      dup_set_error("too many concurrent scans");
      return -1;
    }
    if (r == -3) {
      dup_set_error("pthread_create failed");
      return -1;
    }
    return r;
  });
}

ZANDLE_API int zandle_scan_progress(int scan_id) ZANDLE_NOEXCEPT {
  return on_scan(scan_id, -1, [](dup_scan_slot& s) {
    int p = s.progress.load(std::memory_order_acquire);
    if (p < 0 && s.error[0] != '\0') dup_set_error("%s", s.error);
    return p;
  });
}

ZANDLE_API char* zandle_scan_results(int scan_id) ZANDLE_NOEXCEPT {
  return on_scan(scan_id, static_cast<char*>(nullptr), [](dup_scan_slot& s) -> char* {
    const int32_t p = s.progress.load(std::memory_order_acquire);
    if (p == 100 && s.results_json) {
      char* copy = strdup(s.results_json);
      if (!copy) dup_set_error("oom");
      return copy;
    }
    if (s.status && p >= 0 && p < 100) {
      char* status = dup_build_status_json(s, p);
      if (!status) dup_set_error("oom");
      return status;
    }
    dup_set_error("results not ready (progress must be 100)");
    return nullptr;
  });
}

ZANDLE_API int zandle_cancel(int scan_id) ZANDLE_NOEXCEPT {
  return on_scan(scan_id, -1, [](dup_scan_slot& s) {
    s.cancel.store(1, std::memory_order_release);
    return 0;
  });
}

ZANDLE_API int zandle_scan_close(int scan_id) ZANDLE_NOEXCEPT {
  return on_scan(scan_id, -1, [](dup_scan_slot& s) {
    dup_scan_release(&s);
    return 0;
  });
}

ZANDLE_API void zandle_free_string(void* p) ZANDLE_NOEXCEPT { std::free(p); }

ZANDLE_API const char* zandle_last_error(void) ZANDLE_NOEXCEPT { return dup_last_error(); }

// Takes no scan lock: a delete never waits for a scan.
ZANDLE_API int zandle_delete_file(const char* path) ZANDLE_NOEXCEPT {
  return guarded(-1, "unlink failed", [&] { return dup_delete_file(path); });
}

}  // extern "C"
