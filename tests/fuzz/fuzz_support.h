// Shared by the fuzz targets: a check that aborts (so that libFuzzer, or the
// corpus replay, reports the input), scratch directories, a bounded wait for
// a scan, and a strict reading of the results document.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "zandle.h"

#define FUZZ_CHECK(cond, ...)                                               \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::fprintf(stderr, __VA_ARGS__);                                    \
      std::fprintf(stderr, "\n");                                           \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

namespace zandle_fuzz {

// A fresh directory under the system's temp directory; removed with
// everything below it on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "zandle-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline bool valid_progress(int p) { return p == -1 || p == 0 || p == 1 || (p >= 40 && p <= 100); }

// Polls until the scan has ended (100 or -1). Progress only climbs while a
// scan runs. A scan of the small trees used here that has not ended after
// 20 s is hanging: abort.
inline int wait_scan(int id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int last = 0;
  while (true) {
    int p = zandle_scan_progress(id);
    FUZZ_CHECK(valid_progress(p), "progress %d", p);
    FUZZ_CHECK(p == -1 || p >= last, "progress went back from %d to %d", last, p);
    if (p == 100 || p == -1) return p;
    last = p;
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "scan %d hangs at %d", id, p);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

struct DocFree {
  void operator()(yyjson_doc* d) const noexcept { yyjson_doc_free(d); }
};

inline std::string_view str_of(yyjson_val* v) {
  return {yyjson_get_str(v), yyjson_get_len(v)};
}

inline bool is_reason(std::string_view r) {
  static const char* const kReasons[] = {
      "root_missing", "symlink",      "not_directory",       "opendir_failed",
      "exclude",      "lstat_failed", "symlink_stat_failed", "not_regular",
      "below_min_size", "name_not_utf8", "above_max_size", "other_file_system",
      "not_included", "read_failed", "hidden", "max_depth"};
  for (const char* k : kReasons) {
    if (r == k) return true;
  }
  return false;
}

// What a request's options add to its results document. The options that
// add members are all strict, so a request that started has a boolean (or,
// for "cache", a string) under each key it uses; only its first member of a
// key counts, as for the library.
struct Shape {
  bool marks = false;     // "non_utf8_names":"mark": "escaped" in groups and skip entries
  bool facts = false;     // "file_facts": per-member "facts", then "roots" after "skipped"
  bool summary = false;   // "summary_only": totals instead of groups
  bool cache = false;     // "cache": "cache":{...} after "roots"
  bool stage_ns = false;  // "status": "stage_ns":{...} last
  size_t roots = 0;       // the roots the request named (the non-empty strings of dirs_json)
};

inline Shape shape_of(const char* options, const std::string& dirs) {
  Shape s;
  if (yyjson_doc* d = yyjson_read(dirs.c_str(), dirs.size(), 0)) {
    size_t i, n;
    yyjson_val* el;
    yyjson_arr_foreach(yyjson_doc_get_root(d), i, n, el) {
      if (yyjson_is_str(el) && yyjson_get_str(el)[0] != '\0') ++s.roots;  // up to a NUL
    }
    yyjson_doc_free(d);
  }
  if (!options) return s;
  yyjson_doc* d = yyjson_read(options, std::strlen(options), 0);
  if (!d) return s;
  yyjson_val* o = yyjson_doc_get_root(d);
  s.marks = yyjson_equals_str(yyjson_obj_get(o, "non_utf8_names"), "mark");
  s.facts = yyjson_is_true(yyjson_obj_get(o, "file_facts"));
  s.summary = yyjson_is_true(yyjson_obj_get(o, "summary_only"));
  s.cache = yyjson_is_str(yyjson_obj_get(o, "cache"));
  s.stage_ns = yyjson_is_true(yyjson_obj_get(o, "status"));
  yyjson_doc_free(d);
  return s;
}

// Walks an object's members in order against a list of keys, optional ones
// marked with a leading '?' (a null entry stands for a member the request did
// not ask for): false when a member is missing, out of place or not listed.
inline bool keys_are(yyjson_val* obj, std::initializer_list<const char*> keys) {
  if (!yyjson_is_obj(obj)) return false;
  yyjson_obj_iter it = yyjson_obj_iter_with(obj);
  yyjson_val* k = yyjson_obj_iter_next(&it);
  for (const char* want : keys) {
    if (!want) continue;
    const bool optional = want[0] == '?';
    if (optional) ++want;
    if (k && str_of(k) == want) {
      k = yyjson_obj_iter_next(&it);
    } else if (!optional) {
      return false;
    }
  }
  return k == nullptr;
}

inline bool is_count(yyjson_val* v) { return yyjson_is_int(v) && yyjson_get_sint(v) >= 0; }

// The skip entries of a results document or of a step's: a path, a known
// reason and, only under "mark", "escaped":true.
inline void check_skip_list(yyjson_val* skipped, const Shape& shape, const char* text) {
  FUZZ_CHECK(yyjson_is_arr(skipped), "skipped: %s", text);
  size_t i, n;
  yyjson_val* s;
  yyjson_arr_foreach(skipped, i, n, s) {
    FUZZ_CHECK(keys_are(s, {"path", "reason", shape.marks ? "?escaped" : nullptr}) &&
                   (!yyjson_obj_get(s, "escaped") || yyjson_is_true(yyjson_obj_get(s, "escaped"))),
               "skip entry: %s", text);
    yyjson_val* path = yyjson_obj_get(s, "path");
    yyjson_val* reason = yyjson_obj_get(s, "reason");
    FUZZ_CHECK(yyjson_is_str(path) && yyjson_is_str(reason) && is_reason(str_of(reason)),
               "skip entry: %s", text);
  }
}

// "roots": the request's roots, one string each.
inline void check_roots(yyjson_val* roots, const Shape& shape, const char* text) {
  FUZZ_CHECK(yyjson_is_arr(roots) && yyjson_arr_size(roots) == shape.roots, "roots: %s", text);
  size_t i, n;
  yyjson_val* r;
  yyjson_arr_foreach(roots, i, n, r) { FUZZ_CHECK(yyjson_is_str(r), "roots: %s", text); }
}

// {"dev":N,"ino":N,"nlink":N,"size":N,"mtime_ns":N,"ctime_ns":N,"mode":N,"uid":N,"gid":N} of
// a regular file of the group's size.
inline void check_facts(yyjson_val* f, int64_t size, const char* text) {
  FUZZ_CHECK(keys_are(f, {"dev", "ino", "nlink", "size", "mtime_ns", "ctime_ns", "mode", "uid",
                          "gid"}),
             "facts: %s", text);
  size_t i, n;
  yyjson_val *k, *v;
  yyjson_obj_foreach(f, i, n, k, v) { FUZZ_CHECK(is_count(v), "facts: %s", text); }
  FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(f, "size")) == size &&
                 yyjson_get_uint(yyjson_obj_get(f, "nlink")) >= 1 &&
                 S_ISREG(yyjson_get_uint(yyjson_obj_get(f, "mode"))),
             "facts: %s", text);
}

// The tail every document of a finished scan may end with, in this order:
// "cache":{"used":B,"files_reused":N,"groups_reused":N,"files_recorded":N[,"warning":T]}
// and "stage_ns":{"walk":N,"partial":N,"contents":N,"confirm":N,"results":N}.
inline void check_tail(yyjson_val* root, const Shape& shape, const char* text) {
  if (shape.cache) {
    yyjson_val* c = yyjson_obj_get(root, "cache");
    FUZZ_CHECK(keys_are(c, {"used", "files_reused", "groups_reused", "files_recorded",
                            "?warning"}) &&
                   yyjson_is_bool(yyjson_obj_get(c, "used")) &&
                   is_count(yyjson_obj_get(c, "files_reused")) &&
                   is_count(yyjson_obj_get(c, "groups_reused")) &&
                   is_count(yyjson_obj_get(c, "files_recorded")),
               "cache: %s", text);
    yyjson_val* w = yyjson_obj_get(c, "warning");
    FUZZ_CHECK(!w || (yyjson_is_str(w) && yyjson_get_len(w) > 0), "cache warning: %s", text);
  }
  if (shape.stage_ns) {
    yyjson_val* t = yyjson_obj_get(root, "stage_ns");
    FUZZ_CHECK(keys_are(t, {"walk", "partial", "contents", "confirm", "results"}), "stage_ns: %s",
               text);
    size_t i, n;
    yyjson_val *k, *v;
    yyjson_obj_foreach(t, i, n, k, v) { FUZZ_CHECK(is_count(v), "stage_ns: %s", text); }
  }
}

// The totals of "summary_only":
// {"groups":G,"duplicate_files":D,"wasted_bytes":W,"listed_groups":LG,
//  "listed_wasted_bytes":LW,"scanned_files":S,"skipped":{"REASON":N,...}}, the
// reasons known, in byte order, each counted at least once.
inline void check_summary(yyjson_val* root, const Shape& shape, const char* text) {
  FUZZ_CHECK(keys_are(root, {"groups", "duplicate_files", "wasted_bytes", "listed_groups",
                             "listed_wasted_bytes", "scanned_files", "skipped",
                             shape.cache ? "cache" : nullptr, shape.stage_ns ? "stage_ns" : nullptr}),
             "summary members: %s", text);
  for (const char* k : {"groups", "duplicate_files", "wasted_bytes", "listed_groups",
                        "listed_wasted_bytes", "scanned_files"}) {
    FUZZ_CHECK(is_count(yyjson_obj_get(root, k)), "summary %s: %s", k, text);
  }
  auto num = [&](const char* k) { return yyjson_get_sint(yyjson_obj_get(root, k)); };
  FUZZ_CHECK(num("duplicate_files") >= num("groups") && num("groups") <= num("listed_groups") &&
                 num("wasted_bytes") <= num("listed_wasted_bytes") &&
                 (num("groups") > 0 || num("wasted_bytes") == 0),
             "summary totals: %s", text);
  yyjson_val* skipped = yyjson_obj_get(root, "skipped");
  FUZZ_CHECK(yyjson_is_obj(skipped), "summary skipped: %s", text);
  std::string_view last;
  size_t i, n;
  yyjson_val *k, *v;
  yyjson_obj_foreach(skipped, i, n, k, v) {
    FUZZ_CHECK(is_reason(str_of(k)) && (i == 0 || last < str_of(k)) && yyjson_is_int(v) &&
                   yyjson_get_sint(v) >= 1,
               "summary skipped: %s", text);
    last = str_of(k);
  }
  check_tail(root, shape, text);
}

// Reads a results document strictly and checks its shape against what the
// request asked for: the four members in order, then "roots", "cache" and
// "stage_ns" where the options add them; groups of at least two string paths
// with a 16-digit lowercase hash (then the "escaped" indexes of "mark" and the
// "facts" of "file_facts", one per member); skipped entries with a known
// reason; wasted_bytes equal to the sum over the groups. Or the totals of
// "summary_only". Aborts on any deviation.
inline yyjson_doc* read_document(const char* text, const Shape& shape = {}) {
  yyjson_doc* doc = yyjson_read(text, std::strlen(text), 0);
  FUZZ_CHECK(doc, "results document is not JSON: %s", text);
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (shape.summary) {
    check_summary(root, shape, text);
    return doc;
  }
  FUZZ_CHECK(keys_are(root, {"groups", "wasted_bytes", "scanned_files", "skipped",
                             shape.facts ? "roots" : nullptr, shape.cache ? "cache" : nullptr,
                             shape.stage_ns ? "stage_ns" : nullptr}),
             "member order: %s", text);
  yyjson_val* groups = yyjson_obj_get(root, "groups");
  yyjson_val* wasted = yyjson_obj_get(root, "wasted_bytes");
  yyjson_val* scanned = yyjson_obj_get(root, "scanned_files");
  FUZZ_CHECK(yyjson_is_arr(groups) && yyjson_is_int(wasted) && is_count(scanned),
             "member types: %s", text);
  int64_t sum = 0;
  size_t i, n;
  yyjson_val* g;
  yyjson_arr_foreach(groups, i, n, g) {
    FUZZ_CHECK(keys_are(g, {"hash", "size", "files", shape.marks ? "?escaped" : nullptr,
                            shape.facts ? "facts" : nullptr}),
               "group: %s", text);
    yyjson_val* hash = yyjson_obj_get(g, "hash");
    yyjson_val* size = yyjson_obj_get(g, "size");
    yyjson_val* files = yyjson_obj_get(g, "files");
    FUZZ_CHECK(yyjson_is_str(hash) && yyjson_get_len(hash) == 16 &&
                   std::strspn(yyjson_get_str(hash), "0123456789abcdef") == 16,
               "group hash: %s", text);
    FUZZ_CHECK(is_count(size) && yyjson_is_arr(files) && yyjson_arr_size(files) >= 2,
               "group members: %s", text);
    size_t j, m;
    yyjson_val* f;
    yyjson_arr_foreach(files, j, m, f) { FUZZ_CHECK(yyjson_is_str(f), "file: %s", text); }
    // "escaped": ascending member indexes
    if (yyjson_val* escaped = yyjson_obj_get(g, "escaped")) {
      int64_t last = -1;
      FUZZ_CHECK(yyjson_is_arr(escaped) && yyjson_arr_size(escaped) >= 1, "escaped: %s", text);
      yyjson_arr_foreach(escaped, j, m, f) {
        FUZZ_CHECK(yyjson_is_uint(f) && static_cast<int64_t>(yyjson_get_uint(f)) > last &&
                       yyjson_get_uint(f) < yyjson_arr_size(files),
                   "escaped: %s", text);
        last = static_cast<int64_t>(yyjson_get_uint(f));
      }
    }
    if (yyjson_val* facts = yyjson_obj_get(g, "facts")) {
      FUZZ_CHECK(yyjson_is_arr(facts) && yyjson_arr_size(facts) == yyjson_arr_size(files),
                 "facts: %s", text);
      yyjson_arr_foreach(facts, j, m, f) { check_facts(f, yyjson_get_sint(size), text); }
    }
    sum += yyjson_get_sint(size) * static_cast<int64_t>(yyjson_arr_size(files) - 1);
  }
  FUZZ_CHECK(sum == yyjson_get_sint(wasted), "wasted_bytes %lld, groups say %lld",
             static_cast<long long>(yyjson_get_sint(wasted)), static_cast<long long>(sum));
  check_skip_list(yyjson_obj_get(root, "skipped"), shape, text);
  if (shape.facts) check_roots(yyjson_obj_get(root, "roots"), shape, text);
  check_tail(root, shape, text);
  return doc;
}

}  // namespace zandle_fuzz
