// The cache file: what is kept in it, and every file at the cache's path
// that cannot be used - each gives a scan without the cache, with its
// warning, the file left as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "cache_support.h"
#include "dup_cache/dup_cache.h"
#include "zandle.h"

namespace {

using cache_test::scan;
using zandle_test::TempTree;

// Two duplicate groups: the 10-byte a/x and b/x, and the two big files, which share size and seed.
// b/y has the same 10-byte size but other content, so size alone must not group it. Settling comes
// last, as a file changed after the scan began would not be recorded.
void small_tree(const TempTree& t) {
  t.file("a/x", "same bytes");
  t.file("b/x", "same bytes");
  t.file("b/y", "other byte");
  t.file_random("c/big1", 200000, 7);
  t.file_random("c/big2", 200000, 7);
  cache_test::settle();
}

TEST(CacheFile, RowsComeBackAsWritten) {
  TempTree c;
  const std::string path = c.path("rows.cache");
  std::string why;
  auto w = zandle::dup_cache_db::open(path, false, &why);
  ASSERT_TRUE(w) << why;
  zandle::dup_cache_facts f;
  f.ino = 12;
  f.size = 100;
  f.mtime_ns = 1700000000123456789;
  f.ctime_ns = 1700000000987654321;
  f.partial = 0xfedcba9876543210ULL;  // above INT64_MAX: stored as its bits
  f.has_full = true;
  // Read as signed 64-bit, the integer type SQLite stores, this is the lowest value and the
  // compared hash below is -1, so both show whether the bits survive the round trip.
  f.full = 0x8000000000000000ULL;
  f.compared = 0xffffffffffffffffULL;
  f.class_id = -1;
  f.class_ns = 5;
  // A row without a full hash: validators and partial hash stay those of f, everything after them
  // is cleared.
  zandle::dup_cache_facts bare = f;
  bare.has_full = false;
  bare.full = 0;
  bare.compared = 0;
  bare.class_id = 0;
  bare.class_ns = 0;
  const std::string dir = "/some/dir";
  int64_t id = 0;
  ASSERT_TRUE(w->begin_write());
  ASSERT_TRUE(w->dir_id(dir, &id));
  ASSERT_TRUE(w->put(id, dir, "n\xff\x01", 3, f));  // names are bytes
  // Put second but expected first below: 'a' is 0x61, 'n' is 0x6e.
  ASSERT_TRUE(w->put(id, dir, "a", 1, bare));
  ASSERT_TRUE(w->commit());

  auto r = zandle::dup_cache_db::open(path, true, &why);
  ASSERT_TRUE(r) << why;
  zandle::dup_cache_dir rows;
  size_t damaged = 0;
  int64_t got = 0;
  ASSERT_TRUE(r->begin_read());
  ASSERT_TRUE(r->lookup_dir(dir, &got, &rows, &damaged));
  EXPECT_EQ(got, id);
  EXPECT_EQ(damaged, 0u);
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.name(rows.rows[0]), "a");  // in byte order
  EXPECT_EQ(rows.name(rows.rows[1]), "n\xff\x01");
  const zandle::dup_cache_facts& back = rows.rows[1].facts;
  EXPECT_TRUE(back.same_validators(f));
  EXPECT_EQ(back.partial, f.partial);
  EXPECT_TRUE(back.has_full);
  EXPECT_EQ(back.full, f.full);
  EXPECT_EQ(back.compared, f.compared);
  EXPECT_EQ(back.class_id, f.class_id);
  EXPECT_EQ(back.class_ns, f.class_ns);
  EXPECT_FALSE(rows.rows[0].facts.has_full);
  EXPECT_EQ(rows.rows[0].facts.compared, 0u);
  // "/some" was never given to dir_id, only its child was. An unknown directory is no failure: the
  // call succeeds and sets the id to 0, replacing the one left by the lookup above.
  ASSERT_TRUE(r->lookup_dir("/some", &got, &rows, &damaged));
  EXPECT_EQ(got, 0);
  // The read ends before the row is changed from outside. Under WAL an open read transaction keeps
  // its snapshot, and the lookup after the UPDATE would still see the old row.
  ASSERT_TRUE(r->end_read());

  // a row changed behind the cache's back fails its check and is not used
  ASSERT_TRUE(cache_test::sql_exec(path, "UPDATE files SET whole=whole+1 WHERE name=x'6eff01'"));
  // The blob 6eff01 is the name "n\xff\x01", so one row is damaged. The lookup still succeeds,
  // counts that row and returns the intact "a".
  ASSERT_TRUE(r->lookup_dir(dir, &got, &rows, &damaged));
  EXPECT_EQ(damaged, 1u);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.name(rows.rows[0]), "a");
}

TEST(CacheFile, DirectoriesBelowARoot) {
  TempTree c;
  std::string why;
  auto w = zandle::dup_cache_db::open(c.path("dirs.cache"), false, &why);
  ASSERT_TRUE(w) << why;
  ASSERT_TRUE(w->begin_write());
  // "/r0" and "/ra" begin with "/r" as text but are not below it. '0' is also the byte right after
  // '/', so "/r0" sits just past the end of the range of strings starting with "/r/".
  for (const char* d : {"/r", "/r/a", "/r/a/b", "/r0", "/ra", "/q"}) {
    int64_t id;
    ASSERT_TRUE(w->dir_id(d, &id));
  }
  ASSERT_TRUE(w->commit());
  std::vector<std::pair<int64_t, std::string>> below;
  ASSERT_TRUE(w->dirs_below("/r", &below));
  std::vector<std::string> paths;
  for (auto& b : below) paths.push_back(b.second);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/r", "/r/a", "/r/a/b"}));
  // "/" already ends in a slash, so it cannot be treated as "/r" plus a separator. The vector
  // still holds three entries from the call before: a count of 6, not 9, shows that it is refilled
  // and not appended to.
  ASSERT_TRUE(w->dirs_below("/", &below));
  EXPECT_EQ(below.size(), 6u);
}

TEST(CacheFile, CtimeIsHonestOnlyOnKnownFileSystems) {
  TempTree t;
  EXPECT_TRUE(zandle::dup_cache_honest_fs(t.root().c_str()) ||
              // a test tree on another file system: it must at least not be
              // judged honest by accident
              !zandle::dup_cache_honest_fs("/proc"));
  // The kernel makes up the files of /proc and /sys as they are read, so their ctime does not tell
  // whether the content changed.
  EXPECT_FALSE(zandle::dup_cache_honest_fs("/proc"));
  EXPECT_FALSE(zandle::dup_cache_honest_fs("/sys"));
  EXPECT_TRUE(zandle::dup_cache_honest_fs("/dev/shm"));  // tmpfs
}

// Files at the cache's path that are no cache of this version.
struct Unusable {
  // Names the case in failure output, and also steers the test: a text containing "does not exist"
  // selects a path in a missing directory.
  const char* what;
  // Puts the unusable file at path. The tree is passed along so that a case can scan it first and
  // then spoil a real cache.
  std::function<void(const std::string& path, const TempTree& tree)> make;
  // The start of the reason in the warning. More text may follow, as after "cannot be created (".
  const char* why;
};

void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

const Unusable kUnusable[] = {
    {"a text file", [](const std::string& p, const TempTree&) { write_bytes(p, "my notes\n"); },
     "not a zandle cache"},
    {"a directory", [](const std::string& p, const TempTree&) { mkdir(p.c_str(), 0755); },
     "not a zandle cache"},
    {"another program's database",
     [](const std::string& p, const TempTree&) {
       // A valid SQLite database that leaves application_id at SQLite's default of 0.
       ASSERT_TRUE(cache_test::sql_exec(p, "CREATE TABLE notes(x); INSERT INTO notes VALUES(1)"));
     },
     "not a zandle cache"},
    {"an empty database of another program",
     [](const std::string& p, const TempTree&) {
       ASSERT_TRUE(cache_test::sql_exec(p, "PRAGMA application_id=7; CREATE TABLE t(x)"));
     },
     "not a zandle cache"},
    {"a cache of a newer format",
     [](const std::string& p, const TempTree& tree) {
       // A real scan builds the cache first, so the format number is all that differs from a
       // usable one. The 2 set here is the number the warning quotes.
       scan({tree.root()}, p);
       ASSERT_TRUE(cache_test::sql_exec(p, "PRAGMA user_version=2"));
     },
     "written by a newer version of zandle (format 2)"},
    {"a cache of no format",
     [](const std::string& p, const TempTree& tree) {
       // 0 is SQLite's default user_version, so the right application_id and tables are not enough
       // to be taken for a cache.
       scan({tree.root()}, p);
       ASSERT_TRUE(cache_test::sql_exec(p, "PRAGMA user_version=0"));
     },
     "not a zandle cache"},
    {"the first bytes of a cache",
     [](const std::string& p, const TempTree& tree) {
       scan({tree.root()}, p);
       // The checkpoint moves what the journal holds into the main file and empties the journal,
       // so the cut below acts on a complete database file.
       ASSERT_TRUE(cache_test::sql_exec(p, "PRAGMA wal_checkpoint(TRUNCATE)"));
       // SQLite's header is 100 bytes long, with user_version at offset 60 and application_id at
       // 68. A 60-byte rest keeps the leading signature but neither of these numbers.
       ASSERT_EQ(truncate(p.c_str(), 60), 0);
     },
     "not a zandle cache"},
    {"a cache whose tables were dropped",
     [](const std::string& p, const TempTree& tree) {
       scan({tree.root()}, p);
       // Both header numbers still match here, so the loss shows up only once a statement names
       // the table. The warning then carries SQLite's own message.
       ASSERT_TRUE(cache_test::sql_exec(p, "DROP TABLE files"));
     },
     "damaged (no such table: files)"},
    {"a path in a directory that does not exist",
     [](const std::string&, const TempTree&) {}, "cannot be created ("},
};

TEST(CacheFile, UnusableFilesGiveAScanWithoutTheCache) {
  TempTree t;
  small_tree(t);
  const std::string fresh = scan({t.root()}, "").doc;
  for (const Unusable& u : kUnusable) {
    SCOPED_TRACE(u.what);
    TempTree c;
    const bool missing_dir = std::string(u.what).find("does not exist") != std::string::npos;
    const std::string path = missing_dir ? c.path("no/such/dir/scan.cache") : c.path("scan.cache");
    u.make(path, t);
    // Zeroed because lstat fills in nothing for the path in the missing directory.
    struct stat before {};
    const bool existed = lstat(path.c_str(), &before) == 0;
    const std::string bytes = cache_test::read_file(path);
    const auto s = scan({t.root()}, path);
    EXPECT_EQ(s.doc, fresh);
    EXPECT_FALSE(s.cache.used);
    // The counts must be 0, not the -1 a CacheReport starts with, so the document has to carry a
    // cache object even when the cache is refused.
    EXPECT_EQ(s.cache.files_reused, 0);
    EXPECT_EQ(s.cache.files_recorded, 0);
    const std::string want = "cache " + path + " not used: " + u.why;
    EXPECT_EQ(s.cache.warning.substr(0, want.size()), want) << s.cache.warning;
    // left exactly as it was found
    struct stat after {};
    // Compared both ways: a file that was there must remain, and a path that was missing must not
    // have been created.
    EXPECT_EQ(lstat(path.c_str(), &after) == 0, existed);
    if (existed && S_ISREG(before.st_mode)) {
      EXPECT_EQ(cache_test::read_file(path), bytes);
      EXPECT_EQ(after.st_size, before.st_size);
    }
    EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0) << "no journal made beside it";
  }
}

// ramfs is not among the file systems whose ctime the cache believes: a
// tree there is read as without a cache, and nothing of it is recorded.
TEST(CacheFile, ElsewhereFilesAreReadAsWithoutACache) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a ramfs needs root";
  TempTree m;
  if (mount("none", m.root().c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(errno);
  }
  {
    // Written after the mount, so the files land on the ramfs and not in the directory beneath it.
    m.file("a/x", "same bytes");
    m.file("b/x", "same bytes");
    cache_test::settle();
    TempTree c;
    const std::string path = c.path("scan.cache");
    const std::string fresh = scan({m.root()}, "").doc;
    // The second round would reuse whatever the first had recorded, so zeros in both show that
    // nothing was kept.
    for (int k = 0; k < 2; ++k) {
      const auto s = scan({m.root()}, path);
      EXPECT_EQ(s.doc, fresh);
      EXPECT_TRUE(s.cache.used);
      EXPECT_EQ(s.cache.files_reused, 0);
      EXPECT_EQ(s.cache.groups_reused, 0);
      EXPECT_EQ(s.cache.files_recorded, 0);
    }
    // The cache itself lies on a file system that passes the check, so the zeros above are due to
    // the scanned tree.
    ASSERT_TRUE(zandle::dup_cache_honest_fs(c.root().c_str()));
  }
  // Unmounted before m is destroyed. MNT_DETACH takes the mount out of the tree at once, even if
  // something still holds it busy.
  EXPECT_EQ(umount2(m.root().c_str(), MNT_DETACH), 0);
}

TEST(CacheFile, NothingIsWrittenButTheCacheAndItsJournal) {
  TempTree t;
  small_tree(t);
  TempTree c;
  const std::string path = c.path("scan.cache");
  for (int k = 0; k < 3; ++k) scan({t.root()}, path);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(c.root())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // the journal goes with the last connection; a new cache's temporary
  // name never stays
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "scan.cache" || n == "scan.cache-wal" || n == "scan.cache-shm") << n;
  }
  // "scan.cache" is a prefix of the journal names and sorts before them, so the first entry shows
  // that the cache itself exists.
  EXPECT_EQ(names.front(), "scan.cache");
}

TEST(CacheFile, AnEmptyFileBecomesACache) {
  TempTree t;
  small_tree(t);
  TempTree c;
  const std::string path = c.path("scan.cache");
  // Opened for writing and closed at once, which leaves zero bytes. SQLite takes such a file for
  // an empty database, unlike the text file above.
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fclose(f);
  const auto s = scan({t.root()}, path);
  EXPECT_TRUE(s.cache.used) << s.cache.warning;
  EXPECT_GT(s.cache.files_recorded, 0);
  EXPECT_EQ(cache_test::sql_int(path, "PRAGMA application_id"), zandle::kCacheApplicationId);
  EXPECT_EQ(cache_test::sql_int(path, "PRAGMA user_version"), zandle::kCacheFormat);
}

TEST(CacheFile, AReadOnlyCacheIsNotUsed) {
  TempTree t;
  small_tree(t);
  TempTree c;
  const std::string path = c.path("scan.cache");
  const auto first = scan({t.root()}, path);
  ASSERT_TRUE(first.cache.used);
  // Brings all content into the main file, so the bytes compared at the end are the whole cache.
  ASSERT_TRUE(cache_test::sql_exec(path, "PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::string fresh = scan({t.root()}, "").doc;
  const std::string bytes = cache_test::read_file(path);
  // the file and its directory belong to root; the scan runs as nobody
  struct Arg {
    // The lambda captures nothing, so the values it needs reach it through the void pointer.
    std::string root, path, fresh;
  } arg{t.root(), path, fresh};
  const int status = zandle_test::run_unprivileged(
      [](void* p) {
        auto* a = static_cast<Arg*>(p);
        const auto s = scan({a->root}, a->path);
        return s.doc == a->fresh && !s.cache.used &&
               s.cache.warning == "cache " + a->path + " not used: read-only";
      },
      &arg);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cache_test::read_file(path), bytes);
}

TEST(CacheFile, TheOptionIsAStringAndARelativePathIsTheWorkingDirectorys) {
  // A number, an empty string, null, an array, and a string with a leading NUL, which would look
  // empty as a C string.
  const char* bad[] = {R"({"cache":5})", R"({"cache":""})", R"({"cache":null})",
                       R"({"cache":["x"]})", R"({"cache":"\u0000x"})"};
  for (const char* o : bad) {
    SCOPED_TRACE(o);
    // The root does not exist either, yet the error must be the one about the option.
    EXPECT_EQ(zandle_scan_start("[\"/nonexistent\"]", o), -1);
    EXPECT_STREQ(zandle_last_error(), "cache must be non-empty string");
  }
  TempTree t;
  small_tree(t);
  TempTree c;
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(c.root().c_str()), 0);
  // These results keep the cache object that scan() cuts out, so it can be searched for below. The
  // working directory belongs to the whole process and is restored before the checks.
  const zandle_test::ScanOutcome o =
      zandle_test::run_scan(zandle_test::json_array({t.root()}), R"({"cache":"rel.cache"})");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(o.progress, 100);
  EXPECT_TRUE(c.exists("rel.cache"));
  EXPECT_NE(o.results.find("\"cache\":{\"used\":true"), std::string::npos) << o.results;
}

}  // namespace
