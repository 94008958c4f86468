// Helpers of the black-box suite: results documents read back into plain
// structs or written out as the exact text a scan must give, scans driven to
// their end, and bodies run in a child process (fresh, or unprivileged).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace host {

struct Skip {
  std::string path;
  std::string reason;
  bool operator==(const Skip& o) const { return path == o.path && reason == o.reason; }
  bool operator<(const Skip& o) const {
    return path != o.path ? path < o.path : reason < o.reason;
  }
};

struct Group {
  std::string hash;
  int64_t size = 0;
  std::vector<std::string> files;
  bool operator==(const Group& o) const {
    return hash == o.hash && size == o.size && files == o.files;
  }
};

// A results document read back. `ok` is false when the text is not a
// document of the expected shape (the test has then failed already).
struct Results {
  bool ok = false;
  std::vector<Group> groups;
  int64_t wasted_bytes = -1;
  int64_t scanned_files = -1;
  std::vector<Skip> skipped;
};
Results parse(const std::string& doc);

// A group as a test expects it: the members' common content (its hash and
// size follow from it) and the member paths in document order.
struct Want {
  std::string content;
  std::vector<std::string> files;
};

// The exact document for these groups, this file count and these skips.
std::string doc(const std::vector<Want>& groups, int64_t scanned_files,
                const std::vector<Skip>& skipped = {});
// The same, as a request with "file_facts" gets it: each member's facts as
// stat(2) gives them now, and the roots as named.
std::string doc_with(const std::vector<Want>& groups, int64_t scanned_files,
                     const std::vector<Skip>& skipped, const std::vector<std::string>* roots);
// A file's facts object as stat(2) gives them now, or as st says.
std::string facts_of(const std::string& path);
std::string facts_of_stat(const struct stat& st);
// A string as the results writer escapes it.
std::string jstr(const std::string& s);

// JSON array of the paths.
std::string dirs(const std::vector<std::string>& roots);

// Runs a scan of the roots to its end and returns its document; a scan that
// does not start or does not reach 100 fails the test (and gives "").
std::string scan_doc(const std::vector<std::string>& roots, const char* options = nullptr);
Results scan(const std::vector<std::string>& roots, const char* options = nullptr);

// Closes the scan when it goes out of scope (unless released).
class Scan {
 public:
  explicit Scan(int id) : id_(id) {}
  Scan(const std::vector<std::string>& roots, const char* options = nullptr);
  ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  int id() const { return id_; }
  int release() {
    int id = id_;
    id_ = -1;
    return id;
  }

 private:
  int id_;
};

// Polls the scan until done(progress) holds or the scan has ended (100, or
// -1 for a failed, cancelled or unknown scan); fails the test after 60 s.
// Returns the last value read.
int wait_progress(int id, const std::function<bool(int)>& done);
inline int wait_end(int id) {
  return wait_progress(id, [](int p) { return p == 100 || p < 0; });
}

// A sparse file of this size: reading it takes long, storing it nothing.
void sparse_file(const std::string& path, int64_t size);
// Size of the files whose hashing a cancel must cut short: reading one
// whole takes minutes.
inline constexpr int64_t kHuge = int64_t{64} << 30;

// Runs body in a forked child and expects it to pass. Failures inside are
// printed by the child and make it exit non-zero.
void in_child(const std::function<void()>& body);
// The same, with the child running as an unprivileged user.
void as_nobody(const std::function<void()>& body);

// Changes the working directory for its lifetime.
class Cwd {
 public:
  explicit Cwd(const std::string& dir);
  ~Cwd();
  Cwd(const Cwd&) = delete;
  Cwd& operator=(const Cwd&) = delete;

 private:
  std::string old_;
};

}  // namespace host
