/*
 * Builds expected results documents, reads real ones back into structs, and drives scans and child
 * processes for the tests. A scan's text comes from scan_doc and can go on to parse; an expected
 * text comes from doc_with, which takes hash and size from the wanted content and, when roots are
 * given, stats the named files at that moment. Those files must therefore still be in the state
 * the scan saw when the text is built. Problems are recorded as gtest failures inside the helpers,
 * so a caller can still get a value back and carry on after one.
 */
#include "abi_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zandle.h"

namespace host {

namespace {

std::string str_of(yyjson_val* v) {
  // A missing or non-string node gives an empty string. The explicit length keeps text after an
  // embedded NUL.
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

// The members of obj must be exactly these keys, in this order.
bool has_keys(yyjson_val* obj, const std::vector<const char*>& keys) {
  // Comparing the counts first is what rejects extra members, since the loop below checks no more
  // than keys.size() of them.
  if (!yyjson_is_obj(obj) || yyjson_obj_size(obj) != keys.size()) return false;
  yyjson_obj_iter it = yyjson_obj_iter_with(obj);
  for (const char* k : keys) {
    yyjson_val* key = yyjson_obj_iter_next(&it);
    if (!key || std::strcmp(yyjson_get_str(key), k) != 0) return false;
  }
  return true;
}

}  // namespace

Results parse(const std::string& text) {
  Results out;
  yyjson_doc* d = yyjson_read(text.data(), text.size(), 0);
  if (!d) {
    ADD_FAILURE() << "not JSON: " << text;
    return out;
  }
  yyjson_val* root = yyjson_doc_get_root(d);
  bool shape = has_keys(root, {"groups", "wasted_bytes", "scanned_files", "skipped"});
  if (shape) {
    size_t i, n;
    yyjson_val* g;
    yyjson_arr_foreach(yyjson_obj_get(root, "groups"), i, n, g) {
      // Once false, shape stays false, but the remaining groups are still collected.
      shape = shape && has_keys(g, {"hash", "size", "files"});
      Group grp;
      grp.hash = str_of(yyjson_obj_get(g, "hash"));
      grp.size = yyjson_get_sint(yyjson_obj_get(g, "size"));
      size_t j, m;
      yyjson_val* f;
      yyjson_arr_foreach(yyjson_obj_get(g, "files"), j, m, f) grp.files.push_back(str_of(f));
      out.groups.push_back(std::move(grp));
    }
    yyjson_val* s;
    yyjson_arr_foreach(yyjson_obj_get(root, "skipped"), i, n, s) {
      shape = shape && has_keys(s, {"path", "reason"});
      out.skipped.push_back({str_of(yyjson_obj_get(s, "path")), str_of(yyjson_obj_get(s, "reason"))});
    }
    out.wasted_bytes = yyjson_get_sint(yyjson_obj_get(root, "wasted_bytes"));
    out.scanned_files = yyjson_get_sint(yyjson_obj_get(root, "scanned_files"));
  }
  // The nodes and their text belong to d, so it may be freed only now that out holds copies of the
  // strings.
  yyjson_doc_free(d);
  if (!shape) ADD_FAILURE() << "not a results document: " << text;
  out.ok = shape;
  return out;
}

std::string jstr(const std::string& s) { return zandle_test::json_string(s); }

std::string facts_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path;
    // An empty object keeps the surrounding document well formed after the failure.
    return "{}";
  }
  return facts_of_stat(st);
}

std::string facts_of_stat(const struct stat& st) {
  auto ns = [](const timespec& t) {
    // Seconds are widened before the multiplication. A time just before 1970, with tv_sec -1 and
    // tv_nsec 999999999, gives -1.
    return std::to_string(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
  };
  // The result is compared as text, so key order matters. The mode is the whole st_mode in
  // decimal: a regular file with 0644 gives 33188.
  return "{\"dev\":" + std::to_string(static_cast<uint64_t>(st.st_dev)) +
         ",\"ino\":" + std::to_string(static_cast<uint64_t>(st.st_ino)) +
         ",\"nlink\":" + std::to_string(static_cast<uint64_t>(st.st_nlink)) +
         ",\"size\":" + std::to_string(static_cast<int64_t>(st.st_size)) +
         ",\"mtime_ns\":" + ns(st.st_mtim) + ",\"ctime_ns\":" + ns(st.st_ctim) +
         ",\"mode\":" + std::to_string(st.st_mode) + ",\"uid\":" + std::to_string(st.st_uid) +
         ",\"gid\":" + std::to_string(st.st_gid) + "}";
}

std::string doc(const std::vector<Want>& groups, int64_t scanned_files,
                const std::vector<Skip>& skipped) {
  return doc_with(groups, scanned_files, skipped, nullptr);
}

std::string doc_with(const std::vector<Want>& groups, int64_t scanned_files,
                     const std::vector<Skip>& skipped, const std::vector<std::string>* roots) {
  std::string out = "{\"groups\":[";
  int64_t wasted = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const Want& g = groups[i];
    if (i) out += ',';
    out += "{\"hash\":\"" + zandle_test::xxh64_hex(g.content) + "\",\"size\":" +
           std::to_string(g.content.size()) + ",\"files\":[";
    for (size_t k = 0; k < g.files.size(); ++k) {
      if (k) out += ',';
      out += jstr(g.files[k]);
    }
    out += "]";
    if (roots) {
      out += ",\"facts\":[";
      // Facts follow the order of the files array, so entry k of one belongs to entry k of the
      // other.
      for (size_t k = 0; k < g.files.size(); ++k) out += (k ? "," : "") + facts_of(g.files[k]);
      out += "]";
    }
    out += "}";
    // One copy counts as needed and the rest as waste: 11 bytes in two files add 11. A group needs
    // at least one file for this to hold.
    wasted += static_cast<int64_t>(g.content.size()) * static_cast<int64_t>(g.files.size() - 1);
  }
  out += "],\"wasted_bytes\":" + std::to_string(wasted) +
         ",\"scanned_files\":" + std::to_string(scanned_files) + ",\"skipped\":[";
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (i) out += ',';
    out += "{\"path\":" + jstr(skipped[i].path) + ",\"reason\":" + jstr(skipped[i].reason) + "}";
  }
  out += "]";
  if (roots) {
    out += ",\"roots\":[";
    for (size_t i = 0; i < roots->size(); ++i) out += (i ? "," : "") + jstr((*roots)[i]);
    out += "]";
  }
  return out + "}";
}

std::string dirs(const std::vector<std::string>& roots) { return zandle_test::json_array(roots); }

std::string scan_doc(const std::vector<std::string>& roots, const char* options) {
  zandle_test::ScanOutcome o = zandle_test::run_scan(dirs(roots), options);
  // ASSERT macros need a void function, so these are EXPECTs and the text is returned even after a
  // failure.
  EXPECT_GT(o.id, 0) << o.error;
  EXPECT_EQ(o.progress, 100) << o.error;
  return o.results;
}

Results scan(const std::vector<std::string>& roots, const char* options) {
  std::string text = scan_doc(roots, options);
  // Empty text bypasses parse and its "not JSON" failure; the default Results has ok false and
  // both counts at -1.
  return text.empty() ? Results{} : parse(text);
}

Scan::Scan(const std::vector<std::string>& roots, const char* options)
    : id_(zandle_scan_start(dirs(roots).c_str(), options)) {
  EXPECT_GT(id_, 0) << zandle_last_error();
}

Scan::~Scan() {
  // The guard skips a start that failed and an id given up through release(), which leaves -1
  // here.
  if (id_ > 0) zandle_scan_close(id_);
}

int wait_progress(int id, const std::function<bool(int)>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    int p = zandle_scan_progress(id);
    // done runs before the end test, so a callback that records values also sees the final 100 or
    // negative one.
    if (done(p) || p == 100 || p < 0) return p;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "scan " << id << " still at " << p << " after 60 s";
      return p;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void sparse_file(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  // Extending the emptied file leaves a hole that reads as zeros. EXPECT rather than ASSERT lets
  // close run after a failure.
  EXPECT_EQ(ftruncate(fd, size), 0) << path << ": " << std::strerror(errno);
  close(fd);
}

void in_child(const std::function<void()>& body) {
  // Output still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, and stdio
    // flushing too, hence the flush above. The child also inherits the test's earlier failures, so
    // one recorded before the fork makes it exit 1.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

void as_nobody(const std::function<void()>& body) {
  // The lambda captures nothing so that it converts to a plain function pointer; body travels
  // through the void pointer instead.
  auto fn = [](void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    std::fflush(nullptr);
    return !::testing::Test::HasFailure();
  };
  int status = zandle_test::run_unprivileged(fn, const_cast<std::function<void()>*>(&body));
  EXPECT_EQ(status, 0) << "unprivileged child failed (3: could not drop privileges)";
}

Cwd::Cwd(const std::string& dir) {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf)) old_ = buf;
  EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
}

Cwd::~Cwd() {
  // An empty old_ means there is no directory to return to. Aborting stops later tests from
  // resolving relative paths in the wrong place.
  if (!old_.empty() && chdir(old_.c_str()) != 0) std::abort();
}

}  // namespace host
