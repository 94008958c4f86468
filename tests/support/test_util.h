// Helpers shared by the test suites: small real trees in temp dirs, and a
// scan run through the exported functions from start to results.
#pragma once

#include <string>
#include <vector>

namespace zandle_test {

// A temporary directory, removed with everything below it on destruction.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // Absolute path of rel below the root.
  std::string path(const std::string& rel) const;

  // Creates the file (and its parent directories) with exactly these bytes.
  void file(const std::string& rel, const std::string& content) const;
  // A file of size bytes: seed-determined pseudo-random content, with the
  // byte at each offset in `flip` changed.
  void file_random(const std::string& rel, size_t size, unsigned seed,
                   const std::vector<size_t>& flip = {}) const;
  void dir(const std::string& rel) const;
  void symlink(const std::string& target, const std::string& rel) const;
  void hardlink(const std::string& existing_rel, const std::string& rel) const;
  void fifo(const std::string& rel) const;
  void chmod(const std::string& rel, unsigned mode) const;
  bool exists(const std::string& rel) const;

 private:
  std::string root_;
};

// The outcome of a scan run to its end.
struct ScanOutcome {
  int id = -1;            // identifier from zandle_scan_start, -1 if it failed
  int progress = 0;       // the final progress (100 or -1)
  std::string error;      // zandle_last_error() after the start or the final poll
  std::string results;    // the document when progress is 100
};

// Starts a scan, polls until it ends (fails the test after 60 s), fetches the
// results and closes the scan.
ScanOutcome run_scan(const std::string& dirs_json, const char* options_json = nullptr);

// JSON text of an array of strings, and of one string (any byte but NUL),
// escaped exactly as the results document escapes it.
std::string json_array(const std::vector<std::string>& items);
std::string json_string(const std::string& s);

// XXH64 with seed 0 of the bytes, as 16 lowercase hex digits.
std::string xxh64_hex(const std::string& bytes);

// Runs fn in a child process as an unprivileged user (nobody), so that
// permission bits are honoured even when the tests run as root. Returns the
// child's exit status (0 when fn returned true).
int run_unprivileged(bool (*fn)(void*), void* arg);

}  // namespace zandle_test
