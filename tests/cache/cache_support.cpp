/*
 * Runs scans through the library's C interface and reads or alters cache files through separate
 * SQLite connections. A scan is started, polled until it reaches 100 or a deadline passes, and
 * closed after its result is copied. When a cache was asked for, its report is cut from the
 * document and parsed, so the rest can be compared byte for byte with an uncached scan.
 */
#include "cache_support.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include "zandle.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace cache_test {

namespace {

// Unparsable text leaves the defaults, with present false and counts of -1. In parsed text a
// missing count reads as 0, since yyjson getters accept a null value. The warning is copied before
// the document that owns it is freed.
CacheReport parse_cache(const std::string& object) {
  CacheReport c;
  yyjson_doc* d = yyjson_read(object.data(), object.size(), 0);
  if (!d) return c;
  yyjson_val* o = yyjson_doc_get_root(d);
  c.present = yyjson_is_obj(o);
  c.used = yyjson_get_bool(yyjson_obj_get(o, "used"));
  c.files_reused = yyjson_get_sint(yyjson_obj_get(o, "files_reused"));
  c.groups_reused = yyjson_get_sint(yyjson_obj_get(o, "groups_reused"));
  c.files_recorded = yyjson_get_sint(yyjson_obj_get(o, "files_recorded"));
  if (const char* w = yyjson_get_str(yyjson_obj_get(o, "warning"))) c.warning = w;
  yyjson_doc_free(d);
  return c;
}

}  // namespace

Scanned scan(const std::vector<std::string>& roots, const std::string& cache,
             const std::string& members) {
  std::string opts = "{" + members;
  if (!cache.empty()) opts += (members.empty() ? "" : ",") + std::string("\"cache\":") +
                              zandle_test::json_string(cache);
  opts += "}";
  // The last-error text is read only when the scan failed: scans of
  // several threads at once share it.
  const std::string dirs = zandle_test::json_array(roots);
  const int id = zandle_scan_start(dirs.c_str(), opts.c_str());
  Scanned s;
  if (id < 0) {
    ADD_FAILURE() << zandle_last_error() << " options " << opts;
    return s;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int progress;
  while ((progress = zandle_scan_progress(id)) >= 0 && progress < 100 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  char* doc = progress == 100 ? zandle_scan_results(id) : nullptr;
  if (doc) {
    s.doc = doc;
    zandle_free_string(doc);
  }
  zandle_scan_close(id);
  if (s.doc.empty()) {
    ADD_FAILURE() << "scan ended at " << progress << " options " << opts;
    return s;
  }
  if (cache.empty()) return s;
  // the cache object is the document's last member; no path can hold this
  // text unescaped
  const std::string key = ",\"cache\":{\"used\":";
  const size_t at = s.doc.rfind(key);
  EXPECT_NE(at, std::string::npos) << s.doc;
  if (at == std::string::npos) return s;
  // The 9 is the length of ,"cache": so the text starts at the object's brace and stops before the
  // document's closing one. In {"a":1,"cache":{"used":true}} at is 6, the 13 characters from 15
  // are parsed, and {"a":1} remains as doc.
  s.cache = parse_cache(s.doc.substr(at + 9, s.doc.size() - 1 - (at + 9)));
  EXPECT_TRUE(s.cache.present) << s.doc.substr(at);
  s.doc = s.doc.substr(0, at) + "}";
  return s;
}

int64_t sql_int(const std::string& db, const std::string& sql) {
  sqlite3* c = nullptr;
  int64_t v = -1;
  // Without the create flag a missing database gives -1 and no new file.
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return v;
}

bool sql_exec(const std::string& db, const std::string& sql) {
  sqlite3* c = nullptr;
  // May create the database, which is how tests make another program's file. The handle is closed
  // even when opening failed, as SQLite requires.
  bool ok = sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(c, 5000);
    ok = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(c);
  return ok;
}

std::string read_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace cache_test
