// The cache file: its check before SQLite touches it, its schema, and the
// statements the scans use on it.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dup_cache.h"

namespace zandle {
namespace {

// How long a connection waits for another scan's write to end.
constexpr int kBusyMs = 5000;
// Page cache of each connection, in KiB: lookups go through a directory's
// rows once, so a small one serves, and each lookup thread has its own.
constexpr int kReaderCacheKiB = 256;
constexpr int kWriterCacheKiB = 2048;

constexpr const char* kSchema =
    "CREATE TABLE dirs(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE);"
    "CREATE TABLE files("
    " dir INTEGER NOT NULL, name BLOB NOT NULL,"
    " ino INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    " partial INTEGER NOT NULL, whole INTEGER,"
    " compared INTEGER, class INTEGER, class_ns INTEGER,"
    " sum INTEGER NOT NULL,"
    " PRIMARY KEY(dir, name)) WITHOUT ROWID;";

uint32_t big_endian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// What the file at path is, judged from its first 100 bytes (SQLite's
// header) before a connection opens it: SQLite would roll a foreign
// database's journal back into it, or take an empty file as its own. The
// bytes are read through SQLite's own file layer, never by a descriptor of
// ours: closing any descriptor of a file drops every POSIX lock the process
// holds on it, the locks of other scans' connections to the same cache
// included, and another process could then take their journal away.
enum class Found { nothing, empty, cache, refused };
Found inspect(const std::string& path, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Found::nothing;
    *why = std::string("cannot be opened (") + std::strerror(errno) + ")";
    return Found::refused;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a zandle cache";
    return Found::refused;
  }
  if (st.st_size == 0) return Found::empty;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) throw std::bad_alloc();
  std::unique_ptr<char[]> mem(new char[static_cast<size_t>(vfs->szOsFile)]());
  auto* f = reinterpret_cast<sqlite3_file*>(mem.get());
  int out = 0;
  errno = 0;
  int rc = vfs->xOpen(vfs, path.c_str(), f, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &out);
  if (rc != SQLITE_OK) {
    if (f->pMethods) f->pMethods->xClose(f);
    *why = std::string("cannot be opened (") + std::strerror(errno ? errno : EACCES) + ")";
    return Found::refused;
  }
  unsigned char h[100] = {0};
  rc = f->pMethods->xRead(f, h, sizeof h, 0);
  f->pMethods->xClose(f);
  if (rc == SQLITE_IOERR_SHORT_READ || st.st_size < static_cast<off_t>(sizeof h)) {
    *why = "not a zandle cache";
    return Found::refused;
  }
  if (rc != SQLITE_OK) {
    *why = "cannot be opened (I/O error)";
    return Found::refused;
  }
  if (std::memcmp(h, "SQLite format 3", 16) != 0 || big_endian32(h + 68) != kCacheApplicationId) {
    *why = "not a zandle cache";
    return Found::refused;
  }
  const uint32_t format = big_endian32(h + 60);
  if (format > static_cast<uint32_t>(kCacheFormat)) {
    *why = "written by a newer version of zandle (format " + std::to_string(format) + ")";
    return Found::refused;
  }
  if (format != static_cast<uint32_t>(kCacheFormat)) {
    *why = "not a zandle cache";
    return Found::refused;
  }
  return Found::cache;
}

// A statement's reset on scope exit, so that an early return leaves no
// statement holding a read lock.
struct Reset {
  sqlite3_stmt* st;
  ~Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

void bind_blob(sqlite3_stmt* st, int i, const void* p, size_t n) {
  // a zero-length blob, not NULL, for an empty text
  sqlite3_bind_blob64(st, i, n ? p : "", n, SQLITE_STATIC);
}

}  // namespace

uint64_t dup_cache_check(const std::string& dir_path, const char* name, size_t len,
                         const dup_cache_facts& given) {
  // what the row keeps: no hash it does not have, no class without a
  // comparison
  dup_cache_facts f = given;
  if (!f.has_full) f.full = 0;
  if (!f.compared) f.class_id = f.class_ns = 0;
  const uint64_t v[] = {f.ino,
                        static_cast<uint64_t>(f.size),
                        static_cast<uint64_t>(f.mtime_ns),
                        static_cast<uint64_t>(f.ctime_ns),
                        f.partial,
                        f.has_full ? 1u : 0u,
                        f.full,
                        f.compared,
                        static_cast<uint64_t>(f.class_id),
                        static_cast<uint64_t>(f.class_ns)};
  // one buffer per thread: a lookup checks every row of a directory
  thread_local std::string buf;
  buf.clear();
  buf.append(dir_path.data(), dir_path.size() + 1);  // with its NUL
  buf.append(name, len);
  buf.append(reinterpret_cast<const char*>(v), sizeof v);
  return XXH64(buf.data(), buf.size(), 0);
}

bool dup_cache_honest_fs(const char* path) {
  struct statfs s;
  if (statfs(path, &s) != 0) return false;
  switch (static_cast<unsigned long>(s.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

namespace {

// Makes a new, empty cache at path: built whole under a name of its own
// beside it and then linked into place, so that a file at the cache's path
// is always a complete cache - whoever looks at it, and however many scans
// make it at the same moment (the first link wins; the others use it).
bool make_cache(const std::string& path, bool replace_empty, std::string* why) {
  const size_t slash = path.rfind('/');
  const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new-" +
                          std::to_string(getpid()) + "-" +
                          std::to_string(reinterpret_cast<uintptr_t>(&tmp) ^
                                         static_cast<uintptr_t>(time(nullptr)));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(tmp.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  const std::string init = "PRAGMA application_id=" + std::to_string(kCacheApplicationId) +
                           ";PRAGMA user_version=" + std::to_string(kCacheFormat) + ";BEGIN;" +
                           kSchema + "COMMIT;PRAGMA journal_mode=WAL;";
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, init.c_str(), nullptr, nullptr, nullptr);
  const int err = errno;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (rc == SQLITE_CANTOPEN) msg = std::strerror(err ? err : EACCES);
  if (rc == SQLITE_NOMEM) {
    sqlite3_close(db);
    unlink(tmp.c_str());
    throw std::bad_alloc();
  }
  // closing the last connection folds the journal back into the file
  if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_IOERR;
  if (rc != SQLITE_OK) {
    unlink(tmp.c_str());
    unlink((tmp + "-wal").c_str());
    unlink((tmp + "-shm").c_str());
    *why = "cannot be created (" + msg + ")";
    return false;
  }
  const bool placed = replace_empty ? rename(tmp.c_str(), path.c_str()) == 0
                                    : link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  const int place_err = errno;
  unlink(tmp.c_str());
  if (!placed) {
    *why = std::string("cannot be created (") + std::strerror(place_err) + ")";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<dup_cache_db> dup_cache_db::open(const std::string& path, bool reader,
                                                 std::string* why) {
  Found found = inspect(path, why);
  if (found == Found::refused) return nullptr;
  if (found != Found::cache) {
    if (reader) {
      *why = "not a zandle cache";
      return nullptr;
    }
    if (!make_cache(path, found == Found::empty, why)) return nullptr;
    found = inspect(path, why);
    if (found != Found::cache) {
      if (found != Found::refused) *why = "not a zandle cache";
      return nullptr;
    }
  }
  std::unique_ptr<dup_cache_db> c(new dup_cache_db());
  int rc = sqlite3_open_v2(path.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    c->fail(rc);
    *why = c->error_;
    return nullptr;
  }
  sqlite3_extended_result_codes(c->db_, 0);
  if (!reader && sqlite3_db_readonly(c->db_, "main") == 1) {
    *why = "read-only";
    return nullptr;
  }
  sqlite3_busy_timeout(c->db_, kBusyMs);
  auto exec = [&](const char* sql) {
    rc = sqlite3_exec(c->db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || c->fail(rc);
  };
  auto refuse = [&]() -> std::unique_ptr<dup_cache_db> {
    *why = c->error_;
    return nullptr;
  };

  if (!reader) {
    // Kept in the file: every later connection finds it in WAL mode.
    sqlite3_stmt* st = nullptr;
    if (!c->prepare(&st, "PRAGMA journal_mode=WAL")) return refuse();
    rc = sqlite3_step(st);
    const unsigned char* mode = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
    const bool wal = mode && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    sqlite3_finalize(st);
    if (!wal) {
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_READONLY;
      c->fail(rc);
      return refuse();
    }
  }
  // No flush to the disk at commits or when the journal is folded back
  // (every 16,384 pages, 64 MiB, instead of 1,000): a killed or crashed
  // scan loses nothing the system was handed, and only a crash of the
  // system itself can lose or damage the latest writes - which a cache can
  // afford: a damaged file is found out (and every row checked), and a row
  // that an older one replaces again speaks only of the file as it was then.
  // With a flush each time, a first scan of a million files took twice as
  // long on a busy disk.
  const std::string tune = "PRAGMA synchronous=OFF;PRAGMA cache_size=-" +
                           std::to_string(reader ? kReaderCacheKiB : kWriterCacheKiB) +
                           (reader ? ";PRAGMA query_only=1;" : ";PRAGMA wal_autocheckpoint=16384;");
  if (!exec(tune.c_str())) return refuse();
  // A cache of this format without its tables has lost them.
  auto damaged = [&]() -> std::unique_ptr<dup_cache_db> {
    *why = c->error_.compare(0, 7, "damaged") == 0 ? c->error_ : "damaged (" + c->error_ + ")";
    return nullptr;
  };
  if (!c->prepare(&c->get_dir_, "SELECT id FROM dirs WHERE path=?1") ||
      !c->prepare(&c->rows_,
                  "SELECT name,ino,size,mtime_ns,ctime_ns,partial,whole,compared,class,class_ns,sum"
                  " FROM files WHERE dir=?1 ORDER BY name")) {
    return damaged();
  }
  if (!reader &&
      (!c->prepare(&c->add_dir_, "INSERT INTO dirs(path) VALUES(?1)") ||
       !c->prepare(&c->put_,
                   "INSERT OR REPLACE INTO files VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)") ||
       !c->prepare(&c->erase_, "DELETE FROM files WHERE dir=?1 AND name=?2") ||
       !c->prepare(&c->erase_rows_, "DELETE FROM files WHERE dir=?1") ||
       !c->prepare(&c->erase_dir_, "DELETE FROM dirs WHERE id=?1") ||
       !c->prepare(&c->count_rows_, "SELECT 1 FROM files WHERE dir=?1 LIMIT 1") ||
       !c->prepare(&c->below_,
                   "SELECT id,path FROM dirs WHERE path=?1 OR (path>=?2 AND path<?3)") ||
       !c->prepare(&c->names_, "SELECT name FROM files WHERE dir=?1"))) {
    return damaged();
  }
  return c;
}

dup_cache_db::~dup_cache_db() {
  for (sqlite3_stmt* st : {get_dir_, add_dir_, rows_, put_, erase_, erase_rows_, erase_dir_,
                           count_rows_, below_, names_}) {
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db_);
}

bool dup_cache_db::fail(int rc) {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      error_ = std::string("damaged (") + msg + ")";
      break;
    case SQLITE_READONLY:
      error_ = "read-only";
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      error_ = "locked by another program";
      break;
    case SQLITE_CANTOPEN:
      error_ = std::string("cannot be opened (") + std::strerror(errno ? errno : EACCES) + ")";
      break;
    case SQLITE_NOMEM:
      throw std::bad_alloc();
    default:
      error_ = msg;
      break;
  }
  return false;
}

bool dup_cache_db::prepare(sqlite3_stmt** st, const char* sql) {
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr);
  return rc == SQLITE_OK || fail(rc);
}

bool dup_cache_db::begin_read() {
  const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK || fail(rc);
}

bool dup_cache_db::end_read() {
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK || fail(rc);
}

bool dup_cache_db::lookup_dir(const std::string& dir, int64_t* id, dup_cache_dir* out,
                              size_t* damaged) {
  out->clear();
  *id = 0;
  {
    Reset r{get_dir_};
    bind_blob(get_dir_, 1, dir.data(), dir.size());
    const int rc = sqlite3_step(get_dir_);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return fail(rc);
    *id = sqlite3_column_int64(get_dir_, 0);
  }
  Reset r{rows_};
  sqlite3_bind_int64(rows_, 1, *id);
  int rc;
  while ((rc = sqlite3_step(rows_)) == SQLITE_ROW) {
    const auto* name = static_cast<const char*>(sqlite3_column_blob(rows_, 0));
    const size_t len = static_cast<size_t>(sqlite3_column_bytes(rows_, 0));
    dup_cache_facts f;
    f.ino = static_cast<uint64_t>(sqlite3_column_int64(rows_, 1));
    f.size = sqlite3_column_int64(rows_, 2);
    f.mtime_ns = sqlite3_column_int64(rows_, 3);
    f.ctime_ns = sqlite3_column_int64(rows_, 4);
    f.partial = static_cast<uint64_t>(sqlite3_column_int64(rows_, 5));
    f.has_full = sqlite3_column_type(rows_, 6) != SQLITE_NULL;
    f.full = static_cast<uint64_t>(sqlite3_column_int64(rows_, 6));
    f.compared = static_cast<uint64_t>(sqlite3_column_int64(rows_, 7));
    f.class_id = sqlite3_column_int64(rows_, 8);
    f.class_ns = sqlite3_column_int64(rows_, 9);
    const uint64_t sum = static_cast<uint64_t>(sqlite3_column_int64(rows_, 10));
    if (!name || len == 0 || sum != dup_cache_check(dir, name, len, f)) {
      ++*damaged;
      continue;
    }
    out->rows.push_back({static_cast<uint32_t>(out->names.size()), static_cast<uint32_t>(len), f});
    out->names.append(name, len);
  }
  return rc == SQLITE_DONE || fail(rc);
}

bool dup_cache_db::begin_write() {
  const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK || fail(rc);
}

bool dup_cache_db::commit() {
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  fail(rc);
  rollback();
  return false;
}

void dup_cache_db::rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool dup_cache_db::dir_id(const std::string& dir, int64_t* id) {
  {
    Reset r{get_dir_};
    bind_blob(get_dir_, 1, dir.data(), dir.size());
    const int rc = sqlite3_step(get_dir_);
    if (rc == SQLITE_ROW) {
      *id = sqlite3_column_int64(get_dir_, 0);
      return true;
    }
    if (rc != SQLITE_DONE) return fail(rc);
  }
  Reset r{add_dir_};
  bind_blob(add_dir_, 1, dir.data(), dir.size());
  const int rc = sqlite3_step(add_dir_);
  if (rc != SQLITE_DONE) return fail(rc);
  *id = sqlite3_last_insert_rowid(db_);
  return true;
}

bool dup_cache_db::put(int64_t dir, const std::string& dir_path, const char* name, size_t len,
                       const dup_cache_facts& f) {
  Reset r{put_};
  sqlite3_bind_int64(put_, 1, dir);
  bind_blob(put_, 2, name, len);
  sqlite3_bind_int64(put_, 3, static_cast<int64_t>(f.ino));
  sqlite3_bind_int64(put_, 4, f.size);
  sqlite3_bind_int64(put_, 5, f.mtime_ns);
  sqlite3_bind_int64(put_, 6, f.ctime_ns);
  sqlite3_bind_int64(put_, 7, static_cast<int64_t>(f.partial));
  if (f.has_full) sqlite3_bind_int64(put_, 8, static_cast<int64_t>(f.full));
  if (f.compared) {
    sqlite3_bind_int64(put_, 9, static_cast<int64_t>(f.compared));
    sqlite3_bind_int64(put_, 10, f.class_id);
    sqlite3_bind_int64(put_, 11, f.class_ns);
  }
  sqlite3_bind_int64(put_, 12, static_cast<int64_t>(dup_cache_check(dir_path, name, len, f)));
  const int rc = sqlite3_step(put_);
  return rc == SQLITE_DONE || fail(rc);
}

bool dup_cache_db::erase(int64_t dir, const char* name, size_t len) {
  Reset r{erase_};
  sqlite3_bind_int64(erase_, 1, dir);
  bind_blob(erase_, 2, name, len);
  const int rc = sqlite3_step(erase_);
  return rc == SQLITE_DONE || fail(rc);
}

bool dup_cache_db::erase_dir(int64_t dir) {
  {
    Reset r{erase_rows_};
    sqlite3_bind_int64(erase_rows_, 1, dir);
    const int rc = sqlite3_step(erase_rows_);
    if (rc != SQLITE_DONE) return fail(rc);
  }
  Reset r{erase_dir_};
  sqlite3_bind_int64(erase_dir_, 1, dir);
  const int rc = sqlite3_step(erase_dir_);
  return rc == SQLITE_DONE || fail(rc);
}

bool dup_cache_db::erase_dir_if_empty(int64_t dir) {
  {
    Reset r{count_rows_};
    sqlite3_bind_int64(count_rows_, 1, dir);
    const int rc = sqlite3_step(count_rows_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) return fail(rc);
  }
  Reset r{erase_dir_};
  sqlite3_bind_int64(erase_dir_, 1, dir);
  const int rc = sqlite3_step(erase_dir_);
  return rc == SQLITE_DONE || fail(rc);
}

bool dup_cache_db::dirs_below(const std::string& root,
                              std::vector<std::pair<int64_t, std::string>>* out) {
  out->clear();
  // [root/, root0): every path below root, '0' being the byte after '/'
  const std::string base = root == "/" ? "" : root;
  const std::string lo = base + "/", hi = base + "0";
  Reset r{below_};
  bind_blob(below_, 1, root.data(), root.size());
  bind_blob(below_, 2, lo.data(), lo.size());
  bind_blob(below_, 3, hi.data(), hi.size());
  int rc;
  while ((rc = sqlite3_step(below_)) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(below_, 1));
    out->emplace_back(sqlite3_column_int64(below_, 0),
                      std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(below_, 1))));
  }
  return rc == SQLITE_DONE || fail(rc);
}

bool dup_cache_db::names_in(int64_t dir, std::vector<std::string>* out) {
  out->clear();
  Reset r{names_};
  sqlite3_bind_int64(names_, 1, dir);
  int rc;
  while ((rc = sqlite3_step(names_)) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(names_, 0));
    out->emplace_back(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(names_, 0)));
  }
  return rc == SQLITE_DONE || fail(rc);
}

}  // namespace zandle
