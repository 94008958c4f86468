// The verified cache: what scans learned about files, kept between scans in
// one SQLite file that the host names with the request option "cache". It is
// the library's only file besides the ones it scans, and the only one it
// writes (with SQLite's own "-wal" and "-shm" beside it).
//
// What it holds, per file, keyed by the file's canonical path (its
// directory's and its name; never a device number, which changes when a
// drive is mounted elsewhere):
//   validators  inode, size, mtime and ctime in nanoseconds, from the file's
//               status taken when the scan that read it recorded it;
//   facts       the hash of its first 64 KiB, its whole-content hash when it
//               was read whole, and the verified class it was confirmed in:
//               the comparison (a random identifier of one set of files that
//               one scan compared byte for byte, with the time it did) and
//               the class within it. Files of one comparison hold the same
//               bytes exactly when their classes are the same; files of two
//               comparisons are told apart only by their whole-content
//               hashes.
//
// What it is trusted with, and what not:
//   - A file whose validators all equal its lstat now has not been written
//     since its facts were learned (any write, chmod, chown, link or rename
//     moves ctime, which no caller can set), so its facts hold; this is only
//     believed on file systems that keep ctime honestly (ext4, xfs, btrfs,
//     tmpfs, f2fs, judged by statfs per directory). Elsewhere the cache is
//     neither read nor written, and files are read as without it.
//   - A set of same-size files with the same partial hash is sorted into
//     groups again without a read when every member matches and together
//     they decide every pair: all from one comparison, or each whole-content
//     hash that members share from one comparison. Everything else is read
//     and compared as without a cache.
//   - A file is recorded only when its ctime is older than the start of
//     the scan that read it (taken from the kernel's coarse clock, which
//     stamps the times): it has then not changed since before the scan
//     began, so the bytes the scan read are those its validators stand for.
//     The same holds for the facts of a file the cache let a scan skip.
//   - Every row carries a check value (XXH64 of its directory, name and
//     values): a row that does not match it, as after a damaged sector, is
//     not used. Nothing is ever removed or replaced on the cache's word: the
//     actions compare bytes (or facts) again before they change anything.
//
// How it is written: as the scan goes, by a writer thread of its own, in
// transactions of what has come since the last one (SQLite in WAL mode), so a
// cancelled, killed or crashed scan keeps every transaction it committed and
// the next scan resumes from there. Scans share one cache at once, in this
// process or in others: SQLite's locks serialise their writes, every row is
// written whole, and comparisons have random 64-bit identifiers, so no scan
// can put another's files in a class they were not confirmed in.
//
// A cache file that cannot be used - not a cache, of a newer format, damaged
// or truncated, read-only, locked for too long, or failing while it is
// written - never fails a scan: the scan goes on without it (or stops writing
// to it) and the document's "cache" object carries a warning saying why. The
// file is then left exactly as it was found.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dup_internal.h"

namespace zandle {

// The cache file's format. A file of another format is not used: an older
// one is not a cache of this version, a newer one belongs to a newer zandle.
inline constexpr int kCacheFormat = 1;
// SQLite's application_id of a cache file: "ZNDL".
inline constexpr uint32_t kCacheApplicationId = 0x5a4e444c;

// What the cache knows of one file.
struct dup_cache_facts {
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t partial = 0;  // XXH64 of the first 64 KiB
  bool has_full = false;
  uint64_t full = 0;       // XXH64 of the whole content, when has_full
  uint64_t compared = 0;   // the comparison it was in; 0: none
  int64_t class_id = 0;    // its class within that comparison
  int64_t class_ns = 0;    // when it was compared (CLOCK_REALTIME)

  bool same_validators(const dup_cache_facts& o) const {
    return ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

// The rows of one directory, ordered by name (bytes, as memcmp orders them).
struct dup_cache_dir {
  struct Row {
    uint32_t name, name_len;  // into names
    dup_cache_facts facts;
  };
  std::string names;
  std::vector<Row> rows;
  void clear() {
    names.clear();
    rows.clear();
  }
  std::string name(const Row& r) const { return names.substr(r.name, r.name_len); }
};

// One connection to a cache file that has been checked. Not for concurrent
// use: each thread that reads or writes opens its own.
class dup_cache_db {
 public:
  // Opens the cache at `path` (absolute), making a new one when no file (or
  // an empty one) is there. Returns null, with the reason in *why (a phrase
  // for "cache PATH not used: ..."), when the file cannot be used:
  //   "not a zandle cache", "written by a newer version of zandle (format N)",
  //   "damaged (SQLITE MESSAGE)", "read-only", "cannot be opened (ERRNO TEXT)",
  //   "cannot be created (...)", "locked by another program".
  // The file is not changed unless it is a cache of this format (or is made).
  // A `reader` connection only reads: its snapshot is taken by begin_read.
  static std::unique_ptr<dup_cache_db> open(const std::string& path, bool reader,
                                            std::string* why);
  ~dup_cache_db();
  dup_cache_db(const dup_cache_db&) = delete;
  dup_cache_db& operator=(const dup_cache_db&) = delete;

  // Every call below returns false when SQLite failed; error() then says
  // why, as a phrase like those of open.
  const std::string& error() const { return error_; }

  // A read transaction: the lookups between these see one snapshot.
  bool begin_read();
  bool end_read();
  // The directory's identifier (0 when the cache has none) and, when it has
  // one, its rows whose check value holds, into *out. Rows that fail their
  // check are counted in *damaged.
  bool lookup_dir(const std::string& dir, int64_t* id, dup_cache_dir* out, size_t* damaged);

  // Writes: between begin_write and commit (or rollback).
  bool begin_write();
  bool commit();
  void rollback();
  // The directory's identifier, made when it has none.
  bool dir_id(const std::string& dir, int64_t* id);
  // The file's row, replaced whole. dir_path is dir's path, for the check.
  bool put(int64_t dir, const std::string& dir_path, const char* name, size_t len,
           const dup_cache_facts& f);
  bool erase(int64_t dir, const char* name, size_t len);
  // A directory and every row in it.
  bool erase_dir(int64_t dir);
  // The directory when no row is left in it.
  bool erase_dir_if_empty(int64_t dir);

  // Directories at or below `root` (an absolute directory path), with their
  // identifiers: the candidates for pruning after a walk of that root.
  bool dirs_below(const std::string& root, std::vector<std::pair<int64_t, std::string>>* out);
  // The names of one directory's rows, check values not looked at.
  bool names_in(int64_t dir, std::vector<std::string>* out);

 private:
  dup_cache_db() = default;
  bool fail(int rc);
  bool prepare(sqlite3_stmt** st, const char* sql);

  sqlite3* db_ = nullptr;
  std::string error_;
  sqlite3_stmt* get_dir_ = nullptr;
  sqlite3_stmt* add_dir_ = nullptr;
  sqlite3_stmt* rows_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  sqlite3_stmt* erase_rows_ = nullptr;
  sqlite3_stmt* erase_dir_ = nullptr;
  sqlite3_stmt* count_rows_ = nullptr;
  sqlite3_stmt* below_ = nullptr;
  sqlite3_stmt* names_ = nullptr;
};

// The check value of a row.
uint64_t dup_cache_check(const std::string& dir_path, const char* name, size_t len,
                         const dup_cache_facts& f);

// Whether the file system holding `path` keeps ctime honestly.
bool dup_cache_honest_fs(const char* path);

// The cache as one scan uses it: hooks that dup_scan.cpp calls at each stage.
// Made by the worker when the request named a cache; when the file cannot
// be used, every hook does nothing and report() says why.
class dup_cache_scan {
 public:
  explicit dup_cache_scan(dup_scan_slot& slot);
  ~dup_cache_scan();
  dup_cache_scan(const dup_cache_scan&) = delete;
  dup_cache_scan& operator=(const dup_cache_scan&) = delete;

  // After the walk, before grouping (slot.files in the walk's order): every
  // collected file whose validators match its row gets partial_ok and its
  // partial hash, so that the partial stage does not read it. Rows of files
  // that are gone, or that no longer match, are queued for removal. Memory
  // running out throws std::bad_alloc; a cache that fails here is dropped
  // whole (nothing it said is kept) and the scan goes on without it.
  void vouch();

  // What a stage learned, queued for the writer. `learned_partial` after a
  // file's partial hash was read; `learned_pass` after the lockstep pass
  // over set [begin, end) sorted it into byte classes; `learned_contents`
  // after files [begin, end) of a set were hashed whole one by one;
  // `grouped` when such files were then found equal by comparison
  // (members: indices into slot.files). Called from any of the scan's
  // threads but `grouped`, which the worker calls.
  class batch;
  void learned_pass(size_t begin, size_t end);
  void learned_contents(size_t begin, size_t end);
  void grouped(const std::vector<size_t>& members);

  // For the read stage: true when set [begin, end) needs no read - every
  // member matched, and their comparisons and hashes decide every pair
  // (see above). It then sets full_hash, full_ok and byte_class as the
  // lockstep pass would have. Otherwise false, and the set is read. Worker
  // only.
  bool known(size_t begin, size_t end);

  // The facts of a file the cache let the scan skip reading (slot.files
  // index), for a request with "file_facts": its status now when it has not
  // changed since the scan began, else only its size, which no file on
  // disk matches: the actions then leave it alone.
  void vouched_facts(size_t index, dup_file_facts* out) const;

  // Waits until everything queued is committed (or the writer has failed),
  // then prunes the directories below the roots that the walk did not
  // reach and that are gone. Before the results document.
  void finish();

  // The document's "cache" object.
  const dup_cache_report& report() const { return report_; }

 private:
  struct Record {
    dup_path_ref path;
    dup_cache_facts facts;
  };
  struct Erase {
    int64_t dir;
    std::string name;
  };
  // A vouched file whose comparison the cache knew, or (for one larger than
  // the partial hash covers) its whole-content hash: what decides a set.
  // 24 bytes: a scan holds one per such file.
  struct Known {
    uint32_t name;  // its dup_path_ref::name
    uint32_t class_id : 31;
    uint32_t has_full : 1;
    uint64_t full, compared;
  };
  // A set that the read stage reads, with the partial hash its members
  // share (which their full hash replaces in the entries).
  struct ReadSpan {
    size_t begin, end;
    uint64_t partial;
  };
  struct RootFile;

  bool usable() const { return db_ != nullptr; }
  void warn(const std::string& why);
  // The file's status now (through dirfd, a handle on its walked directory,
  // when that is not -1); false when it is no regular file of its collected
  // size any more.
  bool stat_now(const dup_file_entry& e, int dirfd, struct stat* st) const;
  const Known* known_of(const dup_file_entry& e) const;
  RootFile* root_file(uint32_t name);
  // The row of e as this scan would write it, from its status now; false
  // when e is not to be recorded (not on an honest file system, or changed
  // since the scan began).
  bool facts_of(const dup_file_entry& e, uint64_t partial, int dirfd, dup_cache_facts* f) const;
  bool partial_of(size_t index, uint64_t* partial) const;
  // The canonical path of a directory of the path store; "" when its root
  // cannot be resolved.
  std::string canonical_dir(dup_dir_ref dir) const;
  void push(std::vector<Record>& records, std::vector<Erase>* erases);
  void stop_writer();
  void writer();
  bool write(std::vector<Record>& records, std::vector<Erase>& erases);
  bool transaction_failed();
  void fail_writes(const std::string& why);
  bool prune();

  dup_scan_slot& slot_;
  dup_cache_report& report_;
  std::string path_;
  std::unique_ptr<dup_cache_db> db_;  // the writer's connection
  int64_t start_coarse_ns_ = 0;       // files changed since are not recorded
  uint64_t seed_ = 0;                 // of comparison identifiers
  std::atomic<uint64_t> comparisons_{0};
  uint64_t new_comparison();
  std::mutex warn_mu_;

  // Made by vouch, read-only afterwards but for the ids the writer adds.
  std::unordered_map<dup_dir_ref, std::string> root_canon_;  // per walked root
  std::vector<RootFile> root_files_;  // by name
  std::vector<uint8_t> dir_honest_;   // per directory: ctime is honest there
  std::vector<int64_t> dir_ids_;      // per directory: its id, 0 unknown
  std::vector<int64_t> visited_;      // ids of the directories looked up, sorted
  std::vector<Known> known_;          // by name
  std::vector<ReadSpan> spans_;       // by begin; the worker's

  // The writer and what waits for it.
  std::mutex mu_;
  std::condition_variable wake_, drained_, space_;
  std::vector<Record> queue_;
  std::vector<Erase> erases_;
  bool busy_ = false, stop_ = false, prune_ = false, failed_ = false;
  std::thread thread_;
  std::atomic<int64_t> recorded_{0};
  std::vector<int64_t> created_;  // directory ids the writer made

  friend class batch;
};

// Records of one task, handed to the writer when the task ends (one lock per
// task, not per file).
class dup_cache_scan::batch {
 public:
  explicit batch(dup_cache_scan* cache) : cache_(cache) {}
  ~batch();
  batch(const batch&) = delete;
  batch& operator=(const batch&) = delete;
  // dirfd: a handle on e's walked directory, or -1.
  void learned_partial(const dup_file_entry& e, int dirfd = -1);

 private:
  dup_cache_scan* cache_;
  std::vector<Record> records_;
};

}  // namespace zandle
