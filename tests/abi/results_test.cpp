// Exact results documents for small trees: group and member order, totals,
// and how names are written.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "abi_support.h"
#include "zandle.h"

namespace {

using host::Want;
using zandle_test::TempTree;

constexpr const char* kTen = "0123456789";

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

TEST(Results, EmptyAndSingle) {
  TempTree t;
  t.dir("empty");
  t.file("one/a", kTen);
  EXPECT_EQ(host::scan_doc({t.path("empty")}),
            "{\"groups\":[],\"wasted_bytes\":0,\"scanned_files\":0,\"skipped\":[]}");
  EXPECT_EQ(host::scan_doc({t.path("one")}),
            "{\"groups\":[],\"wasted_bytes\":0,\"scanned_files\":1,\"skipped\":[]}");
}

TEST(Results, SmallTree) {
  TempTree t;
  const std::string big = random_bytes(100000, 7);
  t.file("r/a", kTen);
  t.file("r/sub/b", kTen);
  t.file("r/c", "abcdefghij");  // same size, other content
  t.file("r/big1", big);
  t.file("r/sub/big2", big);
  t.file("r/big3", big.substr(0, 99999) + "!");  // differs in its last byte only
  t.file("r/one", "1");
  const std::string r = t.path("r");
  const std::string want =
      "{\"groups\":[{\"hash\":\"" + zandle_test::xxh64_hex(kTen) +
      "\",\"size\":10,\"files\":[\"" + r + "/a\",\"" + r + "/sub/b\"]},{\"hash\":\"" +
      zandle_test::xxh64_hex(big) + "\",\"size\":100000,\"files\":[\"" + r + "/big1\",\"" + r +
      "/sub/big2\"]}],\"wasted_bytes\":100010,\"scanned_files\":7,\"skipped\":[{\"path\":\"" +
      t.path("gone") + "\",\"reason\":\"root_missing\"}]}";
  EXPECT_EQ(host::scan_doc({r, t.path("gone")}), want);
  EXPECT_EQ(host::doc({{kTen, {r + "/a", r + "/sub/b"}}, {big, {r + "/big1", r + "/sub/big2"}}},
                     7, {{t.path("gone"), "root_missing"}}),
            want)
      << "the expected-document writer agrees with the literal";
}

TEST(Results, EmptyFilesGroupWithMinSizeZero) {
  TempTree t;
  t.file("a", "");
  t.file("b", "");
  EXPECT_EQ(zandle_test::xxh64_hex(""), "ef46db3751d8e999");
  EXPECT_EQ(host::scan_doc({t.root()}, "{\"min_size\":0}"),
            "{\"groups\":[{\"hash\":\"ef46db3751d8e999\",\"size\":0,\"files\":[\"" + t.path("a") +
                "\",\"" + t.path("b") + "\"]}],\"wasted_bytes\":0,\"scanned_files\":2," +
                "\"skipped\":[]}");
}

TEST(Results, GroupsOfOneSizeFollowTheirPartialHash) {
  // Three copies of one content and two of another, same size, differing in
  // their first byte: two groups, in partial-hash order.
  TempTree t;
  std::string p(1000, 'p'), q(1000, 'p');
  q[0] = 'q';
  for (const char* n : {"p1", "p2", "p3"}) t.file(n, p);
  for (const char* n : {"q1", "q2"}) t.file(n, q);
  Want wp{p, {t.path("p1"), t.path("p2"), t.path("p3")}};
  Want wq{q, {t.path("q1"), t.path("q2")}};
  // files of 64 KiB or less: the partial hash is the full hash
  std::vector<Want> want = zandle_test::xxh64_hex(p) < zandle_test::xxh64_hex(q)
                               ? std::vector<Want>{wp, wq}
                               : std::vector<Want>{wq, wp};
  EXPECT_EQ(host::scan_doc({t.root()}), host::doc(want, 5));
  EXPECT_EQ(host::parse(host::scan_doc({t.root()})).wasted_bytes, 3000);
}

// Files of 64 KiB or less that share their first 4 KiB - all that is read
// of them at first - and differ after it: their groups go in the order of
// their whole-content hashes, as those of files that differ in their first
// bytes do, each group's members in path order.
TEST(Results, GroupsOfSmallFilesFollowTheirFullHash) {
  TempTree t;
  const std::string head = random_bytes(4096, 21);
  const std::string p = head + std::string(6000, 'p');
  const std::string q = head + std::string(6000, 'q');
  std::string r = p;
  r[0] = static_cast<char>(r[0] ^ 1);  // differs in the first read
  std::string s = p;
  s[4096] = 'x';                       // in the first byte after it: alone
  for (const char* n : {"b/p1", "a/p2", "c/p3"}) t.file(n, p);
  for (const char* n : {"q2", "c/q1"}) t.file(n, q);
  for (const char* n : {"r1", "a/r2"}) t.file(n, r);
  t.file("s1", s);
  std::vector<Want> want = {{p, {t.path("a/p2"), t.path("b/p1"), t.path("c/p3")}},
                            {q, {t.path("c/q1"), t.path("q2")}},
                            {r, {t.path("a/r2"), t.path("r1")}}};
  std::sort(want.begin(), want.end(), [](const Want& x, const Want& y) {
    return zandle_test::xxh64_hex(x.content) < zandle_test::xxh64_hex(y.content);
  });
  for (const char* options : {"{\"threads\":1}", "{\"threads\":4}"}) {
    SCOPED_TRACE(options);
    EXPECT_EQ(host::scan_doc({t.root()}, options), host::doc(want, 8));
  }
}

// Files that share their first 64 KiB form one partial-hash run, sorted by
// path; its exchange sort by full hash alone then moves members about. X is
// the content with the smaller full hash, Y the other; file i of a row holds
// the row's i-th letter.
//
// The member order the exchange sort leaves: position m takes the smallest
// key of [m, n), each key compared with what position m holds at that
// moment. Returns the X group's file numbers, then the Y group's.
std::vector<std::vector<int>> exchange_sorted(const std::string& letters) {
  std::vector<int> at;
  for (size_t i = 0; i < letters.size(); ++i) at.push_back(static_cast<int>(i) + 1);
  for (size_t m = 0; m + 1 < at.size(); ++m) {
    for (size_t q = m + 1; q < at.size(); ++q) {
      if (letters[at[q] - 1] < letters[at[m] - 1]) std::swap(at[m], at[q]);
    }
  }
  std::vector<std::vector<int>> x_y(2);
  for (int f : at) x_y[letters[f - 1] == 'X' ? 0 : 1].push_back(f);
  for (auto& g : x_y) {
    if (g.size() < 2) g.clear();
  }
  return x_y;
}

TEST(Results, MemberOrderWhenFullHashesDifferInOneRun) {
  const std::string prefix = random_bytes(65536, 3);
  std::string c1 = prefix + std::string(100, 'a');
  std::string c2 = prefix + std::string(100, 'b');
  const bool c1_lower = zandle_test::xxh64_hex(c1) < zandle_test::xxh64_hex(c2);
  const std::string& x = c1_lower ? c1 : c2;
  const std::string& y = c1_lower ? c2 : c1;

  struct Row {
    std::string letters;
    std::vector<std::vector<int>> x_y;  // worked by hand; empty: from exchange_sorted
  };
  std::mt19937 rng(11);
  auto random_row = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += rng() & 1 ? 'X' : 'Y';
    return Row{s, {}};
  };
  const Row kRows[] = {
      {"XXYY", {{1, 2}, {3, 4}}},  // already in order: nothing moves
      {"YYX", {{}, {2, 1}}},       // the swap with file 3 turns the Y pair round
      {"YYYX", {{}, {2, 3, 1}}},
      {"YXYX", {{2, 4}, {3, 1}}},
      {"YYXX", {{3, 4}, {1, 2}}},
      random_row(20),
      random_row(40),  // larger sets than one lockstep pass takes
      {std::string(39, 'Y') + "X", {}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.letters);
    const std::vector<std::vector<int>> x_y = exchange_sorted(row.letters);
    if (!row.x_y.empty()) ASSERT_EQ(x_y, row.x_y) << "exchange_sorted disagrees";
    TempTree t;
    auto name = [](int i) { return (i < 10 ? "f0" : "f") + std::to_string(i); };
    for (size_t i = 0; i < row.letters.size(); ++i) {
      t.file(name(static_cast<int>(i) + 1), row.letters[i] == 'X' ? x : y);
    }
    std::vector<Want> want;
    for (int k = 0; k < 2; ++k) {
      if (x_y[k].empty()) continue;
      Want w{k == 0 ? x : y, {}};
      for (int f : x_y[k]) w.files.push_back(t.path(name(f)));
      want.push_back(w);
    }
    EXPECT_EQ(host::scan_doc({t.root()}), host::doc(want, row.letters.size()));
  }
}

TEST(Results, NamesAreEscaped) {
  TempTree t;
  // The leading digit fixes the path order; each name holds one odd byte.
  const char* kNames[] = {"1\"", "2\\", "3\n", "4\x01", "5\x1b", "6\t", "7\x7f",
                          "8\xC3\xA9", "9\b\f\r"};
  for (const char* n : kNames) t.file(std::string("r/") + n, kTen);
  t.symlink("x", "s/q\"\x02");
  const std::string r = t.path("r"), s = t.path("s");
  const std::string want =
      "{\"groups\":[{\"hash\":\"" + zandle_test::xxh64_hex(kTen) + "\",\"size\":10,\"files\":[\"" +
      r + "/1\\\"\",\"" + r + "/2\\\\\",\"" + r + "/3\\n\",\"" + r + "/4\\u0001\",\"" + r +
      "/5\\u001B\",\"" + r + "/6\\t\",\"" + r + "/7\x7f\",\"" + r + "/8\xC3\xA9\",\"" + r +
      "/9\\b\\f\\r\"]}],\"wasted_bytes\":80,\"scanned_files\":9,\"skipped\":[{\"path\":\"" + s +
      "/q\\\"\\u0002\",\"reason\":\"symlink\"}]}";
  EXPECT_EQ(host::scan_doc({r, s}), want);
}

// "file_facts": every member's facts as the file is (nothing changed it
// since it was read), in member order, for small files, files read in
// chunks and hard links of one file; the roots as named, relative and
// missing ones included, after "skipped". The document is the plain
// one with exactly those members added.
TEST(Results, FileFacts) {
  TempTree t;
  const std::string big = random_bytes(300000, 5);
  t.file("r/a", kTen);
  t.file("r/sub/b", kTen);
  t.hardlink("r/a", "r/sub/a-link");
  t.file("r/big1", big);
  t.file("r/big2", big);
  t.file("r/big3", big.substr(0, 299999) + "?");
  t.file("r/one", "1");
  t.chmod("r/big2", 0640);
  const std::string r = t.path("r");
  const std::vector<Want> groups = {{kTen, {r + "/a", r + "/sub/a-link", r + "/sub/b"}},
                                    {big, {r + "/big1", r + "/big2"}}};
  const std::vector<host::Skip> skipped = {{t.path("gone"), "root_missing"}};
  host::Cwd cwd(t.root());
  const std::vector<std::string> roots = {"r", "gone"};
  const std::vector<Want> relative = {{kTen, {"r/a", "r/sub/a-link", "r/sub/b"}},
                                      {big, {"r/big1", "r/big2"}}};
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const std::string facts = std::string("{\"file_facts\":true,\"threads\":") + threads + "}";
    const std::string plain = std::string("{\"file_facts\":false,\"threads\":") + threads + "}";
    const std::vector<std::string> named = {r, t.path("gone")};
    EXPECT_EQ(host::scan_doc(named, facts.c_str()), host::doc_with(groups, 7, skipped, &named));
    EXPECT_EQ(host::scan_doc({r, t.path("gone")}, plain.c_str()), host::doc(groups, 7, skipped));
    EXPECT_EQ(host::scan_doc(roots, facts.c_str()),
              host::doc_with(relative, 7, {{"gone", "root_missing"}}, &roots));
  }
}

// "summary_only": the totals of the whole document, each file counted once
// however many names it has: a group whose names are all one file wastes
// nothing, and a hard link in a larger group is not a duplicate of itself.
// Also with unreadable files listed, which the summary counts by reason.
TEST(Results, SummaryOnly) {
  TempTree t;
  const std::string big = random_bytes(200000, 9);
  t.file("r/a", kTen);
  t.hardlink("r/a", "r/a2");
  t.file("r/b", kTen);                 // ten: a, a2 (one file) and b: 1 duplicate
  t.file("r/l1", "only one file");     // l1 and l2 are one file: no duplicate
  t.hardlink("r/l1", "r/l2");
  t.file("r/big1", big);
  t.file("r/big2", big);
  t.file("r/big3", big);               // big: 2 duplicates
  t.file("r/x/empty", "");
  t.symlink("a", "r/x/link");
  const std::string r = t.path("r");
  struct Row {
    const char* options;
    std::string want;
  };
  const std::string totals =
      "{\"groups\":2,\"duplicate_files\":3,\"wasted_bytes\":400010,\"listed_groups\":3,"
      "\"listed_wasted_bytes\":400033,\"scanned_files\":8,";
  const Row kRows[] = {
      {R"({"summary_only":true})",
       totals + "\"skipped\":{\"below_min_size\":1,\"symlink\":1}}"},
      {R"({"summary_only":true,"threads":4,"file_facts":true})",
       totals + "\"skipped\":{\"below_min_size\":1,\"symlink\":1}}"},
      {R"({"summary_only":false})", ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.options);
    const std::string got = host::scan_doc({r}, row.options);
    if (row.want.empty()) {
      EXPECT_EQ(got, host::scan_doc({r}));
    } else {
      EXPECT_EQ(got, row.want);
    }
  }
}

// "status": while a scan runs its results are a status document whose
// stage and counters only move forward, and the finished document is the
// plain one with the stage times last. Without the option a running scan
// has no results, as ever.
TEST(Results, StatusWhileRunning) {
  TempTree t;
  // sparse sets that take a moment to read, and small ones
  for (int i = 0; i < 6; ++i) {
    for (const char* m : {"a", "b"}) {
      t.dir("s");
      host::sparse_file(t.path("s/" + std::to_string(i) + m), (int64_t{24} << 20) + i);
    }
  }
  for (int i = 0; i < 50; ++i) t.file("m/" + std::to_string(i % 25) + (i < 25 ? "a" : "b"),
                                      std::to_string(i % 25));
  const std::string plain = host::scan_doc({t.root()});
  {
    host::Scan quiet({t.root()});
    ASSERT_GT(quiet.id(), 0);
    char* none = zandle_scan_results(quiet.id());
    if (!none) EXPECT_STREQ(zandle_last_error(), "results not ready (progress must be 100)");
    zandle_free_string(none);
  }
  const char* kWords[] = {"walk", "partial", "contents", "confirm", "results"};
  host::Scan scan({t.root()}, "{\"status\":true}");
  ASSERT_GT(scan.id(), 0);
  int last_stage = 0, statuses = 0;
  int64_t last_files = 0, last_bytes = 0;
  std::string finished;
  while (true) {
    const int progress = zandle_scan_progress(scan.id());
    char* text = zandle_scan_results(scan.id());
    ASSERT_NE(text, nullptr) << zandle_last_error();
    const std::string doc = text;
    zandle_free_string(text);
    if (doc.rfind("{\"running\":true,", 0) != 0) {
      finished = doc;
      break;
    }
    ++statuses;
    yyjson_doc* d = yyjson_read(doc.data(), doc.size(), 0);
    ASSERT_NE(d, nullptr) << doc;
    yyjson_val* root = yyjson_doc_get_root(d);
    const char* word = yyjson_get_str(yyjson_obj_get(root, "stage"));
    int stage = -1;
    for (int k = 0; k < 5; ++k) {
      if (word && std::strcmp(word, kWords[k]) == 0) stage = k;
    }
    EXPECT_GE(stage, last_stage) << doc;
    EXPECT_GE(yyjson_get_int(yyjson_obj_get(root, "progress")), progress) << doc;
    const int64_t files = yyjson_get_sint(yyjson_obj_get(root, "files_done"));
    const int64_t bytes = yyjson_get_sint(yyjson_obj_get(root, "bytes_done"));
    if (stage == last_stage) {
      EXPECT_GE(files, last_files) << doc;
      EXPECT_GE(bytes, last_bytes) << doc;
    }
    yyjson_val* files_total = yyjson_obj_get(root, "files_total");
    yyjson_val* bytes_total = yyjson_obj_get(root, "bytes_total");
    if (stage == 0) {
      EXPECT_TRUE(yyjson_is_null(files_total)) << doc;
      EXPECT_TRUE(yyjson_is_null(bytes_total)) << doc;
    } else if (yyjson_is_int(files_total)) {
      EXPECT_LE(files, yyjson_get_sint(files_total)) << doc;
      EXPECT_LE(bytes, yyjson_get_sint(bytes_total)) << doc;
    }
    EXPECT_EQ(yyjson_obj_size(yyjson_obj_get(root, "stage_ns")), 5u) << doc;
    yyjson_doc_free(d);
    last_stage = stage;
    last_files = files;
    last_bytes = bytes;
  }
  EXPECT_GT(statuses, 0);
  ASSERT_EQ(zandle_scan_progress(scan.id()), 100);
  // the plain document, with "stage_ns" last
  const size_t at = finished.rfind(",\"stage_ns\":{\"walk\":");
  ASSERT_NE(at, std::string::npos) << finished;
  EXPECT_EQ(finished.substr(0, at) + "}", plain);
  EXPECT_EQ(finished.find('}', at) + 2, finished.size()) << finished;
}

TEST(Results, RemovedFileLeavesTheDocument) {
  TempTree t;
  t.file("a", kTen);
  t.file("b", kTen);
  host::Scan scan({t.root()});
  ASSERT_EQ(host::wait_end(scan.id()), 100);
  char* before = zandle_scan_results(scan.id());
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(zandle_delete_file(t.path("b").c_str()), 1) << zandle_last_error();
  EXPECT_FALSE(t.exists("b"));
  char* after = zandle_scan_results(scan.id());
  ASSERT_NE(after, nullptr);
  EXPECT_STREQ(after, before);
  EXPECT_EQ(std::string(after), host::doc({{kTen, {t.path("a"), t.path("b")}}}, 2));
  zandle_free_string(before);
  zandle_free_string(after);
}

}  // namespace
