// Helpers of the cache tests: scans with and without a cache, their
// documents compared without the "cache" object, and the cache file looked
// at from outside with SQLite.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace cache_test {

// What a document's "cache" object said; present is false without one.
struct CacheReport {
  bool present = false;
  bool used = false;
  int64_t files_reused = -1, groups_reused = -1, files_recorded = -1;
  std::string warning;
};

// A finished scan's document split into the document without its "cache"
// object - which must then be, byte for byte, the document the same
// request without "cache" gives - and that object.
struct Scanned {
  std::string doc;  // "" when the scan did not finish (the test has failed)
  CacheReport cache;
};

// Scans the roots with these options (a JSON object's members, without the
// braces), with the cache at `cache` when it is not empty.
Scanned scan(const std::vector<std::string>& roots, const std::string& cache,
             const std::string& members = "");

// Runs one SQL statement that gives one integer (-1 when it fails).
int64_t sql_int(const std::string& db, const std::string& sql);
// Runs SQL statements; false when one fails.
bool sql_exec(const std::string& db, const std::string& sql);

// The file's bytes ("" when it cannot be read), and whether it exists.
std::string read_file(const std::string& path);

// Sleeps past the kernel's timestamp tick, so that files changed before now
// are older than the next scan's start (a cache records no file changed
// since its scan began).
void settle();

}  // namespace cache_test
