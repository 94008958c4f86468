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

// Reads a results document strictly and checks its shape: exactly the four
// members in order, groups of at least two string paths with a 16-digit
// lowercase hash (and the "escaped" indexes of "mark"), skipped entries with
// a known reason (and "escaped":true of "mark"), and wasted_bytes equal
// to the sum over the groups. Aborts on any deviation.
inline yyjson_doc* read_document(const char* text) {
  yyjson_doc* doc = yyjson_read(text, std::strlen(text), 0);
  FUZZ_CHECK(doc, "results document is not JSON: %s", text);
  yyjson_val* root = yyjson_doc_get_root(doc);
  FUZZ_CHECK(yyjson_is_obj(root) && yyjson_obj_size(root) == 4, "root: %s", text);
  static const char* const kKeys[] = {"groups", "wasted_bytes", "scanned_files", "skipped"};
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  for (const char* key : kKeys) {
    yyjson_val* k = yyjson_obj_iter_next(&it);
    FUZZ_CHECK(k && str_of(k) == key, "member order: %s", text);
  }
  yyjson_val* groups = yyjson_obj_get(root, "groups");
  yyjson_val* wasted = yyjson_obj_get(root, "wasted_bytes");
  yyjson_val* scanned = yyjson_obj_get(root, "scanned_files");
  yyjson_val* skipped = yyjson_obj_get(root, "skipped");
  FUZZ_CHECK(yyjson_is_arr(groups) && yyjson_is_int(wasted) && yyjson_is_int(scanned) &&
                 yyjson_is_arr(skipped),
             "member types: %s", text);
  int64_t sum = 0;
  size_t i, n;
  yyjson_val* g;
  yyjson_arr_foreach(groups, i, n, g) {
    // "escaped" (under "non_utf8_names":"mark"): ascending member indexes
    yyjson_val* escaped = yyjson_obj_get(g, "escaped");
    FUZZ_CHECK(yyjson_is_obj(g) && yyjson_obj_size(g) == (escaped ? 4 : 3), "group: %s", text);
    yyjson_val* hash = yyjson_obj_get(g, "hash");
    yyjson_val* size = yyjson_obj_get(g, "size");
    yyjson_val* files = yyjson_obj_get(g, "files");
    FUZZ_CHECK(yyjson_is_str(hash) && yyjson_get_len(hash) == 16 &&
                   std::strspn(yyjson_get_str(hash), "0123456789abcdef") == 16,
               "group hash: %s", text);
    FUZZ_CHECK(yyjson_is_int(size) && yyjson_is_arr(files) && yyjson_arr_size(files) >= 2,
               "group members: %s", text);
    size_t j, m;
    yyjson_val* f;
    yyjson_arr_foreach(files, j, m, f) { FUZZ_CHECK(yyjson_is_str(f), "file: %s", text); }
    if (escaped) {
      int64_t last = -1;
      FUZZ_CHECK(yyjson_is_arr(escaped) && yyjson_arr_size(escaped) >= 1, "escaped: %s", text);
      yyjson_arr_foreach(escaped, j, m, f) {
        FUZZ_CHECK(yyjson_is_uint(f) && static_cast<int64_t>(yyjson_get_uint(f)) > last &&
                       yyjson_get_uint(f) < yyjson_arr_size(files),
                   "escaped: %s", text);
        last = static_cast<int64_t>(yyjson_get_uint(f));
      }
    }
    sum += yyjson_get_sint(size) * static_cast<int64_t>(yyjson_arr_size(files) - 1);
  }
  FUZZ_CHECK(sum == yyjson_get_sint(wasted), "wasted_bytes %lld, groups say %lld",
             static_cast<long long>(yyjson_get_sint(wasted)), static_cast<long long>(sum));
  yyjson_val* s;
  yyjson_arr_foreach(skipped, i, n, s) {
    yyjson_val* marked = yyjson_obj_get(s, "escaped");
    FUZZ_CHECK(yyjson_is_obj(s) && yyjson_obj_size(s) == (marked ? 3 : 2) &&
                   (!marked || yyjson_is_true(marked)),
               "skip entry: %s", text);
    yyjson_val* path = yyjson_obj_get(s, "path");
    yyjson_val* reason = yyjson_obj_get(s, "reason");
    FUZZ_CHECK(yyjson_is_str(path) && yyjson_is_str(reason) && is_reason(str_of(reason)),
               "skip entry: %s", text);
  }
  return doc;
}

}  // namespace zandle_fuzz
