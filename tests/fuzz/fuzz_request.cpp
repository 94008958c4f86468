// Arbitrary pairs of request texts through zandle_scan_start.
//
// The input is the directories text, a NUL byte, then the options text; an
// input without a NUL has null options. Roots are resolved against a small
// fixed tree, which is the working directory while the scan runs. Whatever
// the texts: the start fails with one of its own messages, or it gives a
// scan that ends, whose finished document is well formed and lists no file
// twice, and which is always closed - so the 32 slots never run out.
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fuzz_support.h"
#include "zandle.h"

namespace {

using zandle_fuzz::ScratchDir;

void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), "cannot write %s", path.c_str());
}

// Duplicates small and large, a unique file, an empty one, links to a
// directory, to a file, to an ancestor and to nothing, a fifo, an empty
// directory.
class FixedTree {
 public:
  FixedTree() {
    const std::string& r = dir_.path();
    for (const char* d : {"/a", "/a/deep", "/a/deep/er", "/b", "/c"}) mkdir((r + d).c_str(), 0755);
    for (const char* f : {"/a/x", "/a/y", "/b/z", "/a/deep/er/f"}) put(r + f, "dup-content\n");
    put(r + "/b/w", "other content");
    put(r + "/e", "");
    std::string big(70000, 'q');
    put(r + "/big1", big);
    put(r + "/big2", big);
    big.back() = 'r';
    put(r + "/big3", big);
    FUZZ_CHECK(symlink("a", (r + "/l").c_str()) == 0 && symlink("a/x", (r + "/lf").c_str()) == 0 &&
                   symlink(".", (r + "/loop").c_str()) == 0 &&
                   symlink("nowhere", (r + "/dl").c_str()) == 0 &&
                   mkfifo((r + "/p").c_str(), 0644) == 0,
               "cannot build the fixed tree");
    fd_ = open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(fd_ >= 0, "cannot open the fixed tree");
  }
  ~FixedTree() { close(fd_); }
  int fd() const { return fd_; }

 private:
  ScratchDir dir_;
  int fd_ = -1;
};

// Roots that could lead the scan out of the fixed tree (absolute, or with a
// ".." component) are not tried: the request decoding does not look at the
// text of a root beyond its first NUL, so nothing is lost, and the target
// never walks the machine's own file system.
bool stays_in_tree(const std::string& dirs) {
  std::unique_ptr<yyjson_doc, zandle_fuzz::DocFree> doc(
      yyjson_read(dirs.c_str(), dirs.size(), 0));
  if (!doc) return true;
  yyjson_val* arr = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_arr(arr)) return true;
  size_t i, n;
  yyjson_val* el;
  yyjson_arr_foreach(arr, i, n, el) {
    if (!yyjson_is_str(el)) continue;
    std::string s = yyjson_get_str(el);  // the library reads up to the first NUL
    if (!s.empty() && s[0] == '/') return false;
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t slash = s.find('/', pos);
      if (slash == std::string::npos) slash = s.size();
      if (s.compare(pos, slash - pos, "..") == 0) return false;
      pos = slash + 1;
    }
  }
  return true;
}

bool is_start_error(const std::string& e) {
  static const char* const kErrors[] = {
      "invalid options_json", "options_json must be object", "dirs_json required",
      "invalid dirs_json",    "dirs_json must be array",     "dirs_json empty",
      "no valid directories", "max_size must be non-negative integer",
      "one_file_system must be boolean", "include must be array of strings",
      "report_unreadable must be boolean", "non_utf8_names must be \"skip\" or \"escape\"",
      "escaped_roots must be boolean", "exclude_glob must be array of strings",
      "skip_hidden must be boolean", "max_depth must be positive integer",
      "invalid escaped root in dirs_json", "file_facts must be boolean",
      "summary_only must be boolean", "status must be boolean",
      "cache must be non-empty string",
      "cache path is relative and the working directory is unknown",
      "stage must be \"walk\", \"partial\" or \"confirm\"",
      "from must be id of finished walk stage", "from must be id of finished partial stage",
      "sizes must be array of non-negative integers", "sets must be array of arrays of file ids",
      "shared_sets must be array of arrays of file ids", "set of file ids of different sizes",
      "sha256 must be boolean"};
  for (const char* k : kErrors) {
    if (e == k) return true;
  }
  // "file id N has no partial record", "file id N named twice"
  return e.compare(0, 8, "file id ") == 0;
}

// Every member path of every group names a different file: no path twice,
// and (the tree has no hard links) no inode twice.
void check_no_file_twice(yyjson_doc* doc, const char* text) {
  std::set<std::string> paths;
  std::set<std::pair<dev_t, ino_t>> inodes;
  yyjson_val* groups = yyjson_obj_get(yyjson_doc_get_root(doc), "groups");
  size_t i, n;
  yyjson_val* g;
  yyjson_arr_foreach(groups, i, n, g) {
    size_t j, m;
    yyjson_val* f;
    yyjson_arr_foreach(yyjson_obj_get(g, "files"), j, m, f) {
      std::string p = yyjson_get_str(f);
      FUZZ_CHECK(paths.insert(p).second, "%s listed twice: %s", p.c_str(), text);
      struct stat st;
      FUZZ_CHECK(stat(p.c_str(), &st) == 0, "%s does not exist: %s", p.c_str(), text);
      FUZZ_CHECK(inodes.insert({st.st_dev, st.st_ino}).second, "%s is a file listed before: %s",
                 p.c_str(), text);
    }
  }
}

// A step of a scan in steps answers with a document of its own: well formed,
// its first member naming the step. False for any other document.
bool check_step_document(const char* text) {
  static const char kPrefix[] = "{\"stage\":\"";
  if (std::strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return false;
  yyjson_doc* doc = yyjson_read(text, std::strlen(text), 0);
  FUZZ_CHECK(doc, "step document is not JSON: %s", text);
  yyjson_val* root = yyjson_doc_get_root(doc);
  yyjson_val* stage = yyjson_obj_get(root, "stage");
  FUZZ_CHECK(yyjson_equals_str(stage, "walk") || yyjson_equals_str(stage, "partial") ||
                 yyjson_equals_str(stage, "confirm"),
             "step: %s", text);
  FUZZ_CHECK(yyjson_is_arr(yyjson_obj_get(root, "skipped")), "step without skipped: %s", text);
  yyjson_doc_free(doc);
  return true;
}

void run_request(const std::string& dirs, const std::optional<std::string>& options,
                 bool cancel) {
  int id = zandle_scan_start(dirs.c_str(), options ? options->c_str() : nullptr);
  if (id < 0) {
    std::string e = zandle_last_error();
    FUZZ_CHECK(id == -1 && is_start_error(e), "start gave %d with \"%s\"", id, e.c_str());
    return;
  }
  FUZZ_CHECK(zandle_last_error()[0] == '\0', "a start that succeeded left \"%s\"",
             zandle_last_error());
  if (cancel) FUZZ_CHECK(zandle_cancel(id) == 0, "cancel failed");
  int p = zandle_fuzz::wait_scan(id);
  if (p == 100) {
    char* text = zandle_scan_results(id);
    FUZZ_CHECK(text, "no results at 100: %s", zandle_last_error());
    if (!check_step_document(text)) {
      yyjson_doc* doc = zandle_fuzz::read_document(text);
      check_no_file_twice(doc, text);
      yyjson_doc_free(doc);
    }
    zandle_free_string(text);
  } else {
    // Nothing here runs out of memory or names a file that is not UTF-8.
    std::string e = zandle_last_error();
    FUZZ_CHECK(cancel && e == "cancelled", "scan failed with \"%s\"", e.c_str());
  }
  FUZZ_CHECK(zandle_scan_close(id) == 0, "close failed: %s", zandle_last_error());
  FUZZ_CHECK(zandle_scan_progress(id) == -1, "closed scan still answers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FixedTree tree;
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', size);
  std::string dirs(bytes, nul ? static_cast<const char*>(nul) - bytes : size);
  std::optional<std::string> options;
  if (nul) {
    const char* o = static_cast<const char*>(nul) + 1;
    options.emplace(o, strnlen(o, static_cast<size_t>(bytes + size - o)));
  }
  if (!stays_in_tree(dirs)) return 0;

  int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(cwd >= 0 && fchdir(tree.fd()) == 0, "cannot enter the fixed tree");
  // One input in four is cancelled right after its start.
  run_request(dirs, options, size % 4 == 3);
  FUZZ_CHECK(fchdir(cwd) == 0, "cannot leave the fixed tree");
  close(cwd);
  return 0;
}
