// Arbitrary pairs of request texts through zandle_scan_start.
//
// The input is the directories text, a NUL byte, then the options text; an
// input without a NUL has null options. Roots are resolved against a small
// fixed tree, which is the working directory while the scan runs. Whatever
// the texts: the start fails with one of its own messages, or it gives a
// scan that ends, whose finished document is well formed - exactly the
// members its options add, each of its shape - and lists no file twice, and
// which is always closed - so the 32 slots never run out.
#include <dirent.h>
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
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "zandle.h"

namespace {

using zandle_fuzz::ScratchDir;
using zandle_fuzz::Shape;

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

// The name of the cache file an options text asks for ("" for none), up to
// a NUL as the library takes it.
std::string cache_name(const std::optional<std::string>& options) {
  if (!options) return "";
  std::unique_ptr<yyjson_doc, zandle_fuzz::DocFree> doc(
      yyjson_read(options->c_str(), options->size(), 0));
  yyjson_val* v = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "cache") : nullptr;
  return yyjson_is_str(v) ? yyjson_get_str(v) : "";
}

// A cache makes files where its path says. Only a plain name that no entry
// of the fixed tree has is tried: the file is made in the tree, where the
// scan runs, and what the library wrote for it (the file, SQLite's files
// beside it, a new cache's temporary) is removed after the request, so that
// the tree stays as it was.
bool cache_allowed(int tree, const std::string& name) {
  struct stat st;
  return name.find('/') == std::string::npos && name != "." && name != ".." &&
         fstatat(tree, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
}

// One of the files the library writes for the cache `name`: the scan may
// collect them while it writes them, and they change meanwhile.
bool is_cache_file(const std::string& path, const std::string& name) {
  if (name.empty()) return false;
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (base == name + suffix) return true;
  }
  return base.compare(0, name.size() + 6, "." + name + ".new-") == 0;
}

void remove_cache(int tree, const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    unlinkat(tree, (name + suffix).c_str(), 0);
  }
  const std::string temporary = "." + name + ".new-";
  DIR* d = fdopendir(dup(tree));
  FUZZ_CHECK(d, "cannot list the fixed tree");
  std::vector<std::string> made;
  while (const dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, temporary.c_str(), temporary.size()) == 0) made.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& m : made) unlinkat(tree, m.c_str(), 0);
}

// Every member path of every group names a different file: no path twice,
// and (the tree has no hard links) no inode twice. A member's facts are the
// file's own: nothing in the tree changes while it is scanned, but for the
// files of the request's cache.
void check_no_file_twice(yyjson_doc* doc, const std::string& cache, const char* text) {
  std::set<std::string> paths;
  std::set<std::pair<dev_t, ino_t>> inodes;
  yyjson_val* groups = yyjson_obj_get(yyjson_doc_get_root(doc), "groups");
  size_t i, n;
  yyjson_val* g;
  yyjson_arr_foreach(groups, i, n, g) {
    yyjson_val* facts = yyjson_obj_get(g, "facts");
    size_t j, m;
    yyjson_val* f;
    yyjson_arr_foreach(yyjson_obj_get(g, "files"), j, m, f) {
      std::string p = yyjson_get_str(f);
      FUZZ_CHECK(paths.insert(p).second, "%s listed twice: %s", p.c_str(), text);
      if (is_cache_file(p, cache)) continue;
      struct stat st;
      FUZZ_CHECK(stat(p.c_str(), &st) == 0, "%s does not exist: %s", p.c_str(), text);
      FUZZ_CHECK(inodes.insert({st.st_dev, st.st_ino}).second, "%s is a file listed before: %s",
                 p.c_str(), text);
      if (!facts) continue;
      yyjson_val* fact = yyjson_arr_get(facts, j);
      auto is = [&](const char* key, uint64_t want) {
        return yyjson_get_uint(yyjson_obj_get(fact, key)) == want;
      };
      const uint64_t mtime_ns =
          static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec;
      FUZZ_CHECK(is("dev", st.st_dev) && is("ino", st.st_ino) && is("nlink", st.st_nlink) &&
                     is("mode", st.st_mode) && is("uid", st.st_uid) && is("gid", st.st_gid) &&
                     is("mtime_ns", mtime_ns),
                 "facts of %s are not its own: %s", p.c_str(), text);
    }
  }
}

// The totals of "summary_only" count each file once; the tree has no hard
// links and no file is listed twice, so they are the listed totals.
void check_counted_once(yyjson_doc* doc, const char* text) {
  yyjson_val* root = yyjson_doc_get_root(doc);
  auto num = [&](const char* k) { return yyjson_get_sint(yyjson_obj_get(root, k)); };
  FUZZ_CHECK(num("groups") == num("listed_groups") &&
                 num("wasted_bytes") == num("listed_wasted_bytes"),
             "totals counted once differ from those listed: %s", text);
}

// RFC 4648 base64 with padding; false for anything else.
bool base64_decode(std::string_view in, std::string* out) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4) return false;
  out->clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      size_t d = kAlphabet.find(c);
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        d = 0;
      } else if (d == std::string::npos || pad) {
        return false;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out->append(bytes, 3 - pad);
  }
  return true;
}

uint64_t le64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (size_t k = 8; k-- > 0;) v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return v;
}

// A step of a scan in steps answers with a document of its own, whatever
// other options the request has. Walk: {"stage":"walk","scanned_files":N,
// "sizes":B64,"skipped":[...],"roots":[...]}, one 16-byte record (size,
// paths) per size, ascending, the paths adding up to scanned_files.
// Partial: {"stage":"partial","records":B64,"skipped":[...]}, 20-byte records
// (size, hash, id) ascending. Confirm: {"stage":"confirm","classes":[...],
// "skipped":[...]}. False for a document that is not a step's.
bool check_step_document(const char* text, const Shape& shape) {
  static const char kPrefix[] = "{\"stage\":\"";
  if (std::strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return false;
  std::unique_ptr<yyjson_doc, zandle_fuzz::DocFree> doc(yyjson_read(text, std::strlen(text), 0));
  FUZZ_CHECK(doc, "step document is not JSON: %s", text);
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  yyjson_val* stage = yyjson_obj_get(root, "stage");
  std::string bytes;
  if (yyjson_equals_str(stage, "walk")) {
    FUZZ_CHECK(zandle_fuzz::keys_are(root, {"stage", "scanned_files", "sizes", "skipped", "roots"}),
               "walk step members: %s", text);
    yyjson_val* sizes = yyjson_obj_get(root, "sizes");
    FUZZ_CHECK(yyjson_is_str(sizes) && base64_decode(zandle_fuzz::str_of(sizes), &bytes) &&
                   bytes.size() % 16 == 0,
               "walk step sizes: %s", text);
    uint64_t paths = 0;
    for (size_t at = 0; at < bytes.size(); at += 16) {
      FUZZ_CHECK((at == 0 || le64(bytes, at) > le64(bytes, at - 16)) && le64(bytes, at + 8) >= 1,
                 "walk step sizes out of order: %s", text);
      paths += le64(bytes, at + 8);
    }
    yyjson_val* scanned = yyjson_obj_get(root, "scanned_files");
    FUZZ_CHECK(zandle_fuzz::is_count(scanned) && yyjson_get_uint(scanned) == paths,
               "walk step: sizes count %llu paths: %s", static_cast<unsigned long long>(paths),
               text);
    zandle_fuzz::check_roots(yyjson_obj_get(root, "roots"), shape, text);
  } else if (yyjson_equals_str(stage, "partial")) {
    FUZZ_CHECK(zandle_fuzz::keys_are(root, {"stage", "records", "skipped"}),
               "partial step members: %s", text);
    yyjson_val* records = yyjson_obj_get(root, "records");
    FUZZ_CHECK(yyjson_is_str(records) && base64_decode(zandle_fuzz::str_of(records), &bytes) &&
                   bytes.size() % 20 == 0,
               "partial step records: %s", text);
    auto key = [&](size_t at) {
      return std::make_tuple(le64(bytes, at), le64(bytes, at + 8), le64(bytes, at + 12) >> 32);
    };
    for (size_t at = 20; at < bytes.size(); at += 20) {
      FUZZ_CHECK(key(at - 20) < key(at), "partial step records out of order: %s", text);
    }
  } else {
    FUZZ_CHECK(yyjson_equals_str(stage, "confirm") &&
                   zandle_fuzz::keys_are(root, {"stage", "classes", "skipped"}) &&
                   yyjson_is_arr(yyjson_obj_get(root, "classes")),
               "step: %s", text);
  }
  zandle_fuzz::check_skip_list(yyjson_obj_get(root, "skipped"), shape, text);
  return true;
}

void run_request(const std::string& dirs, const std::optional<std::string>& options,
                 const std::string& cache, bool cancel) {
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
    const Shape shape =
        zandle_fuzz::shape_of(options ? options->c_str() : nullptr, dirs);
    if (!check_step_document(text, shape)) {
      yyjson_doc* doc = zandle_fuzz::read_document(text, shape);
      if (shape.summary) {
        check_counted_once(doc, text);
      } else {
        check_no_file_twice(doc, cache, text);
      }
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
  const std::string cache = cache_name(options);
  if (!cache.empty() && !cache_allowed(tree.fd(), cache)) return 0;

  int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(cwd >= 0 && fchdir(tree.fd()) == 0, "cannot enter the fixed tree");
  // One input in four is cancelled right after its start.
  run_request(dirs, options, cache, size % 4 == 3);
  if (!cache.empty()) remove_cache(tree.fd(), cache);
  FUZZ_CHECK(fchdir(cwd) == 0, "cannot leave the fixed tree");
  close(cwd);
  return 0;
}
