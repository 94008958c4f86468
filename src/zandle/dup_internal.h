// Definitions shared by at least two of the library's modules: the scan
// record and its element records, and the dup_ functions one module offers
// another. Module-local helpers stay in their own .cpp files; the few that
// the unit tests reach are declared here and say so. What the library must
// agree on with the hosts' actions library (descriptors, UTF-8, the escaped
// form, paths, the checked unlink) is in base/.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <type_traits>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/escape.h"
#include "base/fd.h"
#include "base/utf8.h"

struct yyjson_val;  // a value of a request text (yyjson.h)

namespace zandle {

// Reasons an entry is passed over, as written in the results' "skipped".
namespace reason {
inline constexpr const char* kRootMissing = "root_missing";
inline constexpr const char* kSymlink = "symlink";
inline constexpr const char* kNotDirectory = "not_directory";
inline constexpr const char* kOpendirFailed = "opendir_failed";
inline constexpr const char* kExclude = "exclude";
inline constexpr const char* kLstatFailed = "lstat_failed";
inline constexpr const char* kSymlinkStatFailed = "symlink_stat_failed";
inline constexpr const char* kNotRegular = "not_regular";
inline constexpr const char* kBelowMinSize = "below_min_size";
inline constexpr const char* kNameNotUtf8 = "name_not_utf8";
inline constexpr const char* kAboveMaxSize = "above_max_size";
inline constexpr const char* kOtherFileSystem = "other_file_system";
inline constexpr const char* kNotIncluded = "not_included";
inline constexpr const char* kReadFailed = "read_failed";
inline constexpr const char* kHidden = "hidden";
inline constexpr const char* kMaxDepth = "max_depth";
}  // namespace reason

// The owner of an open file descriptor (base/fd.h).
using dup_fd = zandle_base::unique_fd;

// A growing contiguous array of trivially copyable records, enlarged by
// realloc so that a large array can grow in place instead of being copied
// (which would hold the old and the new array at once). Starts at `first`
// entries and doubles; throws std::bad_alloc when it cannot grow.
template <typename T, size_t first>
class dup_grow_array {
  static_assert(std::is_trivially_copyable<T>::value, "moved by realloc");

 public:
  dup_grow_array() = default;
  dup_grow_array(const dup_grow_array&) = delete;
  dup_grow_array& operator=(const dup_grow_array&) = delete;
  ~dup_grow_array() { std::free(data_); }

  void push_back(const T& v) {
    if (n_ == cap_) grow(cap_ ? cap_ * 2 : first);
    data_[n_++] = v;
  }
  void resize(size_t n) {
    while (cap_ < n) grow(cap_ ? cap_ * 2 : first);
    for (size_t i = n_; i < n; ++i) data_[i] = T();
    n_ = n;
  }
  void clear() noexcept {
    std::free(data_);
    data_ = nullptr;
    n_ = cap_ = 0;
  }
  void swap(dup_grow_array& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
  }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + n_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + n_; }

 private:
  void grow(size_t cap) {
    void* p = std::realloc(data_, cap * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = cap;
  }
  T* data_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// Where the paths of a scan's collected files are kept, each name once: a
// directory is a node holding its parent and its own name, and a file
// refers to its directory and its name. A scan of a million files in a few
// thousand directories so holds each leading directory once, not once per
// file; whole paths are built only where one is needed (the document, a
// file to open). Not for concurrent use: the walk fills it from one thread,
// and after the walk it is only read.
using dup_dir_ref = uint32_t;
// The directory of a root file, whose name is its whole path as the request
// spelled it; as a parent: none, the node of a walked root.
inline constexpr dup_dir_ref kNoDir = UINT32_MAX;

// A collected file's path: its directory and where its name is stored.
struct dup_path_ref {
  dup_dir_ref dir = kNoDir;
  uint32_t name = 0;
  bool operator==(const dup_path_ref& o) const { return dir == o.dir && name == o.name; }
  // One number per path, for hashing and ordering by identity.
  uint64_t key() const { return static_cast<uint64_t>(dir) << 32 | name; }
};

class dup_path_store {
 public:
  dup_path_store() = default;
  dup_path_store(const dup_path_store&) = delete;
  dup_path_store& operator=(const dup_path_store&) = delete;
  ~dup_path_store() { clear(); }

  // A directory entered: `name` within parent, or for a walked root
  // (parent kNoDir) the root's path as spelled. Throws std::bad_alloc.
  dup_dir_ref add_dir(dup_dir_ref parent, const char* name, size_t len);
  // A file named `name` in dir, or for a root file (dir kNoDir) its whole
  // path. Throws std::bad_alloc.
  dup_path_ref add_file(dup_dir_ref dir, const char* name, size_t len);

  // The whole path, as the walk spelled it: the names joined by '/' (none
  // after a root spelled "/"). `path` replaces what *out held and returns
  // its text; `dir_path` does the same for a directory. Throw
  // std::bad_alloc.
  const char* path(dup_path_ref ref, std::string* out) const;
  std::string path(dup_path_ref ref) const {
    std::string s;
    path(ref, &s);
    return s;
  }
  const char* dir_path(dup_dir_ref dir, std::string* out) const;
  // The file's own name (its whole path for a root file).
  const char* name(dup_path_ref ref) const { return names_ + ref.name; }
  // strcmp of the two whole paths; buffers for the caller's thread.
  int compare(dup_path_ref a, dup_path_ref b, std::string* buf_a, std::string* buf_b) const;

  size_t dirs() const { return n_dirs_; }
  // A directory's parent (kNoDir for a walked root) and its own name (for a
  // walked root: the root's path as spelled).
  dup_dir_ref parent(dup_dir_ref dir) const { return dirs_[dir].parent; }
  const char* dir_name(dup_dir_ref dir) const { return names_ + dirs_[dir].name; }
  void clear() noexcept;
  void swap(dup_path_store& o) noexcept {
    std::swap(names_, o.names_);
    std::swap(names_used_, o.names_used_);
    std::swap(names_cap_, o.names_cap_);
    std::swap(dirs_, o.dirs_);
    std::swap(n_dirs_, o.n_dirs_);
    std::swap(dirs_cap_, o.dirs_cap_);
  }

 private:
  struct Node {
    dup_dir_ref parent;
    uint32_t name;
  };
  uint32_t add_name(const char* s, size_t len);
  // Length of the directory's whole path.
  size_t dir_len(dup_dir_ref dir) const;
  // Writes the directory's whole path so that it ends at `end`; returns
  // where it begins.
  char* fill_dir(dup_dir_ref dir, char* end) const;
  bool is_slash_root(dup_dir_ref dir) const {
    const Node& n = dirs_[dir];
    return n.parent == kNoDir && names_[n.name] == '/' && names_[n.name + 1] == '\0';
  }

  // NUL-terminated names, packed; grown by realloc (large blocks move by
  // remapping, not copying)
  char* names_ = nullptr;
  size_t names_used_ = 0, names_cap_ = 0;
  Node* dirs_ = nullptr;
  size_t n_dirs_ = 0, dirs_cap_ = 0;
};

// One collected file, 32 bytes. Sorting moves whole entries; `path` refers
// to the scan's path store.
struct dup_file_entry {
  int64_t size = 0;
  // The partial hash until the whole content is read; the whole-content
  // hash then takes its place (every stage after the split by partial hash
  // works on sets that share it).
  union {
    uint64_t partial_hash = 0;
    uint64_t full_hash;
  };
  dup_path_ref path;
  // Set by the one-pass reader: entries of one run with the same class are
  // byte for byte identical; -1 when not classified.
  int32_t byte_class = -1;
  uint8_t partial_ok = 0;
  uint8_t full_ok = 0;
  uint8_t via_link = 0;  // collected through a followed symbolic link
  uint8_t read_failed = 0;  // a stage could not open or read it
};
static_assert(sizeof(dup_file_entry) == 32, "a million files in 32 MB");

// What a scan with a cache tells about it in its document.
struct dup_cache_report {
  bool used = false;  // the file was opened and read
  int64_t files_reused = 0;   // files whose partial hash came from the cache
  int64_t groups_reused = 0;  // groups made without reading their files
  int64_t files_recorded = 0;  // rows written
  std::string warning;  // why the cache was not used, or not updated; "" none
};

struct dup_skip_entry {
  std::string path;
  std::string reason;
};

// What a file was when the scan read it: fstat of the descriptor its bytes
// were read through, taken before the first of those bytes, so that any
// later change to the file shows in its times. Kept only when the request
// asks for "file_facts".
struct dup_file_facts {
  uint64_t dev = 0, ino = 0, nlink = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  uint32_t mode = 0, uid = 0, gid = 0;
};
// The facts that st gives (dup_hash); nothing when facts is null.
void dup_facts_from_stat(const struct stat& st, dup_file_facts* facts);

// One confirmed set of identical files, first member first.
// The member paths refer to the scan's path store, which lives as long as
// the record's lists. `facts`, when the request asks for them, holds one
// entry per member in the same order.
struct dup_group {
  uint64_t hash = 0;
  int64_t size = 0;
  std::vector<dup_path_ref> files;
  std::vector<dup_file_facts> facts;
};

// A root as the request spelled it. `present` is false when its copy could
// not be made; the walk passes over such a root.
struct dup_root {
  std::string path;
  bool present = true;
};

// Time spent in each timed stage of a scan, in nanoseconds.
struct dup_stage_times {
  int64_t walk_ns, partial_ns, whole_ns, compare_ns, json_ns;
};

// A scan request's options, each with its default: the one place where the
// defaults are written.
struct dup_scan_options {
  int64_t min_size = 1;
  int32_t follow_symlinks = 0;
  // An empty optional place (a non-string array element) is ignored.
  std::vector<std::pair<bool, std::string>> excludes;
  int64_t max_files = 0;
  int32_t threads = 1;
  int64_t max_size = -1;  // -1: no limit
  int32_t one_file_system = 0;
  // Globs a file must match one of to be collected; none: every file.
  std::vector<std::string> includes;
  int32_t report_unreadable = 0;
  // Names that are not UTF-8: 0 skipped; otherwise collected, and with
  // kEscapeAll every path written escaped, with kEscapeMarked only the paths
  // that are not UTF-8 (and marked so in the document).
  int32_t escape_names = 0;
  static constexpr int32_t kEscapeAll = 1, kEscapeMarked = 2;
  // Globs like `includes`; a matching entry is skipped as "exclude".
  std::vector<std::string> exclude_globs;
  // Entries below a root whose name starts with '.' are skipped.
  int32_t skip_hidden = 0;
  // The deepest level of entries walked, a root's own being 1; 0: no limit.
  int64_t max_depth = 0;
  // The request's roots were written escaped (dup_escape_path) and are
  // held as the bytes they stand for.
  int32_t escaped_roots = 0;
  // Each group's members with their facts, and the roots, in the document.
  int32_t file_facts = 0;
  // The document holds the totals instead of the groups.
  int32_t summary_only = 0;
  // A running scan's results are a status document; the finished one ends
  // with the stage times.
  int32_t status = 0;
  // The cache file, absolute; empty: none.
  std::string cache_path;
  // A scan run in steps (src/dup_stage): 0 none, else the step it is.
  int32_t stage = 0;
  static constexpr int32_t kStageWalk = 1, kStagePartial = 2, kStageConfirm = 3;
  // Each class of a confirm step carries the SHA-256 of its contents.
  int32_t sha256 = 0;
};

// What a scan run in steps keeps for the next step, and that step's
// request (src/dup_stage/dup_stage.h).
struct dup_stage_state;
struct dup_stage_state_free {
  void operator()(dup_stage_state* s) const noexcept;
};

// What the scan's threads tell a host that asked for "status", while the
// scan runs: the stage it is in, that stage's files and bytes done and to
// come, and the time each stage has taken. Written by the scan's threads,
// read by the host's: all relaxed atomics, each a value on its own.
struct dup_scan_status {
  // The stages a host sees, as the status names them.
  enum Stage : int32_t { kWalk, kPartial, kContents, kConfirm, kResults, kStages };
  std::atomic<int32_t> stage{kWalk};
  // -1 in a total: not known
  std::atomic<int64_t> files_done{0}, files_total{-1}, bytes_done{0}, bytes_total{-1};
  std::atomic<int64_t> stage_ns[kStages] = {};  // the spans of each stage that have ended
  // when the span of the current stage that is running began (steady
  // clock, ns); 0 when none is
  std::atomic<int64_t> running_since{0};
  // Odd while a stage is being entered: a reader that sees it change, or
  // odd, reads again, so that it never takes one stage's word with
  // another's counters.
  std::atomic<uint32_t> entering{0};

  // The stage begins: its counters start from nothing.
  void enter(Stage s, int64_t now_ns) {
    entering.fetch_add(1, std::memory_order_acq_rel);
    files_done.store(0, std::memory_order_relaxed);
    bytes_done.store(0, std::memory_order_relaxed);
    files_total.store(-1, std::memory_order_relaxed);
    bytes_total.store(-1, std::memory_order_relaxed);
    running_since.store(now_ns, std::memory_order_relaxed);
    stage.store(s, std::memory_order_relaxed);
    entering.fetch_add(1, std::memory_order_release);
  }
  void leave(Stage s, int64_t now_ns) {
    const int64_t since = running_since.exchange(0, std::memory_order_relaxed);
    if (since) stage_ns[s].fetch_add(now_ns - since, std::memory_order_relaxed);
  }
  void totals(int64_t files, int64_t bytes) {
    files_total.store(files, std::memory_order_relaxed);
    bytes_total.store(bytes, std::memory_order_relaxed);
  }
  void done(int64_t files, int64_t bytes) {
    if (files) files_done.fetch_add(files, std::memory_order_relaxed);
    if (bytes) bytes_done.fetch_add(bytes, std::memory_order_relaxed);
  }
  void reset() {
    enter(kWalk, 0);
    for (auto& t : stage_ns) t.store(0, std::memory_order_relaxed);
  }
};

// The totals of a "summary_only" document, counted as its groups are found.
struct dup_summary {
  int64_t groups = 0;           // groups of two or more distinct files
  int64_t duplicate_files = 0;  // one less than each group's distinct files
  int64_t wasted_bytes = 0;     // what those take
  int64_t listed_groups = 0;    // groups as the whole document would list them
  // the members of the groups, when read failures are listed: a file that
  // failed once and was read in full later is in a group, and not listed
  std::vector<dup_path_ref> members;
};

// Everything one scan owns. The request fields are filled before the worker
// starts and only read afterwards; the lists, totals, results_json and error
// belong to the worker while it runs. progress and cancel are shared with
// the host's threads: 100 is stored (release) after results_json is complete
// and -1 after error is.
struct dup_scan_slot : dup_scan_options {
  int32_t in_use = 0;
  int32_t id = 0;
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> cancel{0};
  pthread_t thread{};
  int32_t thread_started = 0;

  std::vector<dup_root> roots;
  std::vector<std::string> real_roots;

  dup_grow_array<dup_file_entry, 256> files;
  dup_path_store file_paths;
  // What the request's cache did, for the document.
  dup_cache_report cache_report;
  std::vector<dup_skip_entry> skipped;
  std::vector<dup_group> groups;
  int64_t wasted_bytes = 0;
  int64_t scanned_files = 0;

  // Where a scan's time went, for the benchmarks.
  dup_stage_times stage_time{};
  // For "status": what a host may read while the scan runs.
  dup_scan_status live;
  // For "summary_only": the totals instead of `groups`.
  dup_summary summary;

  // A step's state: its request, then what the next step takes over.
  std::unique_ptr<dup_stage_state, dup_stage_state_free> stage_state;

  char* results_json = nullptr;  // malloc'd by the JSON writer
  char error[512] = {0};

  bool cancelled() const { return cancel.load(std::memory_order_acquire) != 0; }
};

// --- last error (dup_common.cpp) ---
void dup_set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dup_clear_error();
// The text zandle_last_error returns.
const char* dup_last_error();

// --- scan table (zandle.cpp); get/alloc/release with the global lock held ---
void dup_global_lock();
void dup_global_unlock();
dup_scan_slot* dup_scan_get(int32_t id);
dup_scan_slot* dup_scan_alloc();
void dup_scan_release(dup_scan_slot* slot);
// Empties a record: every list, table, total and the results document;
// the scalar options, the error text and the state are kept. The scan
// table's own helper, without the prefix, declared here for the unit tests.
void free_scan_data(dup_scan_slot& slot);

// --- canonical paths (dup_common.cpp) ---
// Canonical absolute form of path, or an empty string when it cannot be
// resolved.
std::string dup_realpath(const char* path);

// How an operation on a scan's files ended. The walk, the hashes, the
// lockstep pass and the byte comparison all answer with it.
enum class dup_status {
  ok,         // done; for a comparison: the bytes are equal
  failed,     // a file could not be opened or read as needed
  differ,     // a comparison: the bytes differ, or a file could not be read
  cancelled,  // the scan's cancel flag was found set
  no_memory,  // memory ran out
  no_fds,     // the lockstep pass found the process out of file descriptors
};

// Threads a scan's pool (dup_scan) lends to another stage while it is idle:
// body(i), i in [0, n), each on a thread of its own besides the caller's,
// while the caller goes on; n is at most spare(). join() returns once every
// call has.
class dup_thread_lender {
 public:
  virtual size_t spare() const = 0;
  virtual void lend(size_t n, std::function<void(size_t)> body) = 0;
  virtual void join() noexcept = 0;

 protected:
  ~dup_thread_lender() = default;
};

// --- file collection (dup_posix) ---
// ok when the walk ended (or stopped at the file limit), cancelled, or
// no_memory. With threads, some of them list directories ahead of the walk.
dup_status dup_walk_collect(dup_scan_slot& slot, dup_thread_lender* threads = nullptr);
// lstat(2) of many paths that share directories, such as a request's
// million roots: each path's last component is looked up through a handle of
// its directory kept from the path before, so that only a change of
// directory costs a lookup of every leading component. As lstat(2): 0, or
// -1 with errno. Not for concurrent use.
class dup_lstat_cache {
 public:
  int lstat(const char* path, struct stat* st);

 private:
  std::string dir_;  // the directory fd_ is a handle of, as spelled
  dup_fd fd_;
  bool tried_ = false;
};
// True when s is well-formed UTF-8 (base/utf8.h).
inline bool dup_utf8_valid(const char* s, size_t len) {
  return zandle_base::utf8_valid(std::string_view(s, len));
}
// A path as the results write it under "non_utf8_names":"escape": each byte
// that is not part of a well-formed UTF-8 sequence as \xHH (uppercase hex,
// like the document's other escapes), each backslash doubled; always
// well-formed UTF-8, and decoded back to the same bytes (base/escape.h, the
// hosts' form too). Throws std::bad_alloc.
inline std::string dup_escape_path(const char* s, size_t len) {
  return zandle_base::escape_path(std::string_view(s, len));
}
// The bytes an escaped path stands for, into *out: the inverse of
// dup_escape_path, whatever byte each \xHH names. False (and *out
// unspecified) when s is not in that form: a backslash followed by anything
// but a backslash or "x" and two hex digits, or an escape of the byte 0.
// Throws std::bad_alloc.
bool dup_unescape_path(const char* s, size_t len, std::string* out);

// --- content identity (dup_hash) ---
// All of them read with plain read(2) into `buf`, a block of
// kReadBuffer bytes that the caller keeps for the thread (one allocation
// per thread rather than per file); when it is null they allocate their
// own for the call, and throw std::bad_alloc when that fails. `cancel` may
// be null; when it is set between two chunks the operation gives up and
// returns dup_status::cancelled.
inline constexpr size_t kReadBuffer = 128 * 1024;
// What the partial hash covers. A file larger than kPartialBytes (64 KiB)
// has its first 64 KiB hashed: that hash also orders the groups of its size.
// A smaller one has only its first kFirstRead (4 KiB) read, so that the
// many small files that differ cost little; a file no longer than that is
// read whole for it, and its partial hash is its full hash too. The groups
// of a size of 64 KiB or less are ordered by their full hash, which is what
// the first 64 KiB of such a file hash to.
inline constexpr size_t kPartialBytes = 65536;
inline constexpr size_t kFirstRead = 4096;
// How much of a file of `size` bytes the partial hash covers.
inline size_t dup_partial_length(int64_t size) {
  if (size > static_cast<int64_t>(kPartialBytes)) return kPartialBytes;
  return size < static_cast<int64_t>(kFirstRead) ? static_cast<size_t>(size) : kFirstRead;
}
// Whether the partial read of a file of `size` bytes reads all of it.
inline bool dup_partial_is_whole(int64_t size) {
  return size <= static_cast<int64_t>(kFirstRead);
}

// A buffer that read(2) copies file data into. It starts one cache line past
// a page boundary: the kernel copies from page-aligned page-cache pages, and
// on some processors a destination with the same offset within its page
// (4 KiB aliasing) makes that copy run at a third of its speed.
class dup_io_buffer {
 public:
  dup_io_buffer() = default;
  explicit dup_io_buffer(size_t size) { reset(size); }
  // Throws std::bad_alloc.
  void reset(size_t size) {
    void* p = std::aligned_alloc(kPage, (size + kSkew + kPage - 1) / kPage * kPage);
    if (!p) throw std::bad_alloc();
    mem_.reset(static_cast<unsigned char*>(p));
    size_ = size;
  }
  unsigned char* data() const { return mem_ ? mem_.get() + kSkew : nullptr; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kPage = 4096, kSkew = 64;
  struct Free {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> mem_;
  size_t size_ = 0;
};
// Gives the calling thread a descriptor table of its own, holding only
// descriptors 0-2 of the process's, so that the files it opens and closes
// do not contend for the lock of the table every other thread uses. For
// threads that open, use and close their files themselves and hand no
// descriptor to another thread. Where the kernel cannot (before Linux 5.9),
// the thread goes on sharing the process's table.
void dup_own_descriptor_table() noexcept;

// What a collected file must still be when it is opened for reading. Every
// file is opened without blocking (a fifo put in its place must not hold up
// the worker) and without following a final symbolic link unless it was
// collected through one; what is then no regular file, or not of `size`
// bytes, counts as unreadable.
struct dup_expect {
  int64_t size = -1;  // -1: any size
  bool follow = false;
};

// Where the partial read of a file it reads whole keeps its bytes, so that the file need not be read again to be compared: `to` has
// room for its size. `kept` is set when the read found the file to end
// exactly at that size and copied its bytes there.
struct dup_keep {
  unsigned char* to = nullptr;
  bool kept = false;
};

// `facts`, where given, gets what the opened file was before it was read
// (left untouched when it cannot be opened as `want` says).
//
// ok, or failed (then *out is untouched).
dup_status dup_hash_partial(const char* path, int64_t size, uint64_t* out,
                            unsigned char* buf = nullptr, dup_expect want = {},
                            dup_file_facts* facts = nullptr, dup_keep* keep = nullptr);
// The same, with path taken relative to the directory handle dirfd.
dup_status dup_hash_partial_at(int dirfd, const char* path, int64_t size, uint64_t* out,
                               unsigned char* buf = nullptr, dup_expect want = {},
                               dup_file_facts* facts = nullptr, dup_keep* keep = nullptr);
// The bytes a task has read, for a host's status: counted into the
// stage's counter (when there is one) as they are read, and kept here so
// that the task can count what it did not need to read as done too.
struct dup_read_meter {
  std::atomic<int64_t>* stage = nullptr;
  int64_t counted = 0;
  void add(int64_t n) {
    counted += n;
    if (stage) stage->fetch_add(n, std::memory_order_relaxed);
  }
};

// ok, failed or cancelled.
dup_status dup_hash_full(const char* path, uint64_t* out,
                         const std::atomic<int32_t>* cancel = nullptr,
                         unsigned char* buf = nullptr, dup_expect want = {},
                         dup_file_facts* facts = nullptr, dup_read_meter* meter = nullptr);
// ok when the first `size` bytes of both are equal (or the path strings
// are), differ, or cancelled. *unreadable (when given) says which of the
// two files could not be opened or read, when that made the answer differ.
inline constexpr int kUnreadableA = 1, kUnreadableB = 2;
dup_status dup_files_equal(const char* path_a, const char* path_b, int64_t size,
                           const std::atomic<int32_t>* cancel = nullptr,
                           unsigned char* buf = nullptr, dup_expect want_a = {},
                           dup_expect want_b = {}, int* unreadable = nullptr);

// One pass over same-size files in lockstep: every file's whole content is
// hashed and the files are partitioned into sets of byte-identical files,
// each byte read once. On return full_ok/full_hash are set as dup_hash_full
// would set them and byte_class numbers the sets (-1 for a file that could
// not be read, or that ended early). When every file is found unlike all
// others the pass stops early and sets *all_distinct: nothing else it would
// compute can matter then. Returns ok, cancelled, or no_fds when the
// process is out of file descriptors (the caller falls back to hashing and
// comparing file by file).
struct dup_pass_file {
  const char* path;
  int64_t size;
  uint64_t full_hash;
  int32_t full_ok;
  int32_t byte_class;
  dup_expect want;  // what the file must be when it is opened
  int32_t read_failed;  // set when it could not be opened or read
  dup_file_facts* facts = nullptr;  // where given: what the file was when opened
};
//
// A pass over large files (dup_pass_reads_ahead) given a dup_read_ahead
// has the chunks it will need next read by the threads that help() that
// board, while its own thread compares and hashes, so that one large set
// does not hold the stage to the speed of one thread. It reads no byte that
// the pass alone would not read, save a few chunks beyond the point where
// its members are found to differ (fewer the earlier that is). Given a
// board, the pass ends on it however it ends, whether it reads ahead or
// not, an exception included.
//
// A pass given a dup_pass_digest tells it the bytes of every class as they
// are read, so that a digest of each class's contents comes out of the same
// reads; such a pass reads every class to its end, single files too,
// instead of stopping once no two files are alike.
struct dup_read_ahead;
// `meter`, where given, counts each round's bytes of the files still read
// in rounds, over their recorded size.
struct dup_pass_digest {
  virtual ~dup_pass_digest() = default;
  // Class `to` split off class `from`: their bytes were the same up to the
  // round being read, whose bytes neither has been told yet.
  virtual void split(int32_t from, int32_t to) = 0;
  // The next len bytes of class cls (class 0 holds every file at first).
  virtual void update(int32_t cls, const unsigned char* data, size_t len) = 0;
};
dup_status dup_hash_compare_pass(dup_pass_file* files, size_t n, bool* all_distinct,
                                 const std::atomic<int32_t>* cancel,
                                 unsigned char* buf = nullptr,
                                 dup_read_ahead* ahead = nullptr,
                                 dup_read_meter* meter = nullptr,
                                 dup_pass_digest* digest = nullptr);
// Whether a pass over n files of `size` bytes can use a dup_read_ahead.
bool dup_pass_reads_ahead(int64_t size, size_t n);
// Passes that read ahead at once, each with a ring of chunks mapped for
// it: a stage gives a board to its largest such passes, up to this many.
inline constexpr size_t kPassesReadAhead = 2;

// The board on which the passes of one stage that read ahead meet the
// threads that help them. Made for the number of such passes the stage
// will start; each of them, once it has run (or been told skip(), when it
// will not run), has ended on the board, and help() returns when all have.
struct dup_pass_ring;
struct dup_read_ahead {
  // Throws std::bad_alloc.
  explicit dup_read_ahead(size_t passes) : to_come(passes) { open.reserve(passes); }
  dup_read_ahead(const dup_read_ahead&) = delete;
  dup_read_ahead& operator=(const dup_read_ahead&) = delete;
  // Reads chunks for the passes open on the board until every pass has
  // ended. The files are opened again on the calling thread (which may have
  // a descriptor table of its own); a chunk of a file that is no longer the
  // one its pass opened is left for the pass to read.
  void help() noexcept;
  // One of the passes counted will not run.
  void skip() noexcept;

  // dup_hash's own, under mu (idle is also read without it):
  std::mutex mu;
  std::condition_variable work;  // a chunk to read, or no pass left
  std::vector<dup_pass_ring*> open;
  size_t to_come;  // passes that have not ended
  size_t rings = 0;  // passes open, or opening, on the board
  std::atomic<size_t> idle{0};  // helpers waiting on `work`
};

// --- grouping and results (dup_scan) ---
void* dup_scan_worker(void* slot);
// Grouping confirms candidates with the one-pass reader by default; tests
// switch to the staged way (full hash, then pairwise comparison) to check
// that both give the same documents.
void dup_set_staged_grouping(bool staged);
// For the tests: with first > 0, the first-th lockstep pass of each scan to
// begin, and every one after it, throws an exception that is no
// std::exception before it reads; 0 turns that off. A scan must then end
// with "internal error", whatever its threads were doing.
void dup_set_pass_fault(int first);
// For the tests: the bytes the partial reads may keep of small files, so
// that a test can put the bound anywhere; negative: the library's own.
void dup_set_kept_budget(int64_t bytes);
int dup_build_results_json(dup_scan_slot& slot);
// The status document of a running scan at this progress ("status"), as a
// malloc'd text; null when memory ran out. Reads only the slot's atomics
// and its request, so any thread may build it while the scan runs.
char* dup_build_status_json(const dup_scan_slot& slot, int32_t progress);
// The steady clock in nanoseconds, as the status counts time.
int64_t dup_now_ns();

// --- a scan in steps (dup_stage) ---
// Reads the step options of a request ("stage", "from", "sizes", "sets",
// "shared_sets", "sha256") into slot, taking over the state of the scan
// that "from" names; with the global lock held, at scan start. Returns
// false with the message in *error when one is refused. Throws
// std::bad_alloc.
bool dup_stage_read_request(dup_scan_slot& slot, yyjson_val* options, std::string* error);
// The thread entry of a step's scan, in place of dup_scan_worker.
void* dup_stage_worker(void* slot);

// --- guarded deletion (dup_action) ---
// What zandle_delete_file does; throws std::bad_alloc.
int dup_delete_file(const char* path);
// False when memory ran out before every path was registered. Takes the
// paths over (a request may name a million).
bool dup_register_roots(std::vector<std::string> paths);
int dup_path_has_dotdot(const char* path);
int dup_path_is_symlink(const char* path);
// dup_action's own, declared here for the unit tests.
int dup_path_is_dir(const char* path);

}  // namespace zandle
