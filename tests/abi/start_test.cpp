// Decoding of a scan request: the texts that are refused and why, and every
// option with its odd values.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "abi_support.h"
#include "zandle.h"

namespace {

using host::Skip;
using host::Want;
using zandle_test::TempTree;

struct Refused {
  const char* dirs;
  const char* options;
  const char* error;
};

// A root that exists nowhere: requests that get past decoding start a scan
// of nothing, so the table rows never do.
const Refused kRefused[] = {
    {nullptr, nullptr, "NULL dirs_json"},
    {nullptr, "{", "NULL dirs_json"},  // the null text is judged before the options
    {"", nullptr, "dirs_json required"},
    {"", "", "dirs_json required"},
    {"", "{", "invalid options_json"},  // the options are judged before the directories
    {"", "[]", "options_json must be object"},
    {"not json", "{", "invalid options_json"},
    {"[\"x\"]", " null", "options_json must be object"},  // read, and null is no object
    {"[\"x\"]", "[]", "options_json must be object"},
    {"[\"x\"]", "1", "options_json must be object"},
    {"[\"x\"]", "\"min_size\"", "options_json must be object"},
    {"[\"x\"]", "{\"min_size\":1,}", "invalid options_json"},  // trailing comma
    {"[\"x\"]", "{\"min_size\":NaN}", "invalid options_json"},
    {"[\"x\"]", "{/* note */}", "invalid options_json"},
    {"[\"x\"]", "\xEF\xBB\xBF{}", "invalid options_json"},  // byte order mark
    {"[\"x\"]", "{} {}", "invalid options_json"},           // text after the value
    {"[\"x\"]", "{\"exclude\":[\"\xFF\"]}", "invalid options_json"},  // not UTF-8
    {"[\"x\"]", "NULL", "invalid options_json"},  // only the exact text null means none
    // The filter options refuse what they cannot take, instead of ignoring it.
    {"[\"x\"]", "{\"max_size\":-1}", "max_size must be non-negative integer"},
    {"[\"x\"]", "{\"max_size\":-9223372036854775808}", "max_size must be non-negative integer"},
    {"[\"x\"]", "{\"max_size\":1.0}", "max_size must be non-negative integer"},
    {"[\"x\"]", "{\"max_size\":18446744073709551616}", "max_size must be non-negative integer"},
    {"[\"x\"]", "{\"max_size\":\"1G\"}", "max_size must be non-negative integer"},
    {"[\"x\"]", "{\"max_size\":null}", "max_size must be non-negative integer"},
    {"[\"x\"]", "{\"max_size\":-1,\"max_size\":5}", "max_size must be non-negative integer"},
    {"", "{\"max_size\":true}", "max_size must be non-negative integer"},  // options first
    {"[\"x\"]", "{\"one_file_system\":1}", "one_file_system must be boolean"},
    {"[\"x\"]", "{\"one_file_system\":\"true\"}", "one_file_system must be boolean"},
    {"[\"x\"]", "{\"one_file_system\":null}", "one_file_system must be boolean"},
    {"[\"x\"]", "{\"include\":\"*.txt\"}", "include must be array of strings"},
    {"[\"x\"]", "{\"include\":[\"*.txt\",1]}", "include must be array of strings"},
    {"[\"x\"]", "{\"include\":[[\"*.txt\"]]}", "include must be array of strings"},
    {"[\"x\"]", "{\"include\":{}}", "include must be array of strings"},
    {"[\"x\"]", "{\"report_unreadable\":1}", "report_unreadable must be boolean"},
    {"[\"x\"]", "{\"report_unreadable\":[]}", "report_unreadable must be boolean"},
    {"[\"x\"]", "{\"non_utf8_names\":\"Escape\"}", "non_utf8_names must be \"skip\" or \"escape\""},
    {"[\"x\"]", "{\"non_utf8_names\":\"\"}", "non_utf8_names must be \"skip\" or \"escape\""},
    {"[\"x\"]", "{\"non_utf8_names\":\"escape\\u0000\"}",  // the whole string counts
     "non_utf8_names must be \"skip\" or \"escape\""},
    {"[\"x\"]", "{\"non_utf8_names\":true}", "non_utf8_names must be \"skip\" or \"escape\""},
    {"[\"x\"]", "{\"non_utf8_names\":\"Mark\"}", "non_utf8_names must be \"skip\" or \"escape\""},
    {"[\"x\"]", "{\"escaped_roots\":1}", "escaped_roots must be boolean"},
    {"[\"x\"]", "{\"escaped_roots\":\"true\"}", "escaped_roots must be boolean"},
    {"[\"x\"]", "{\"escaped_roots\":null}", "escaped_roots must be boolean"},
    {"[\"x\"]", "{\"exclude_glob\":\"*.txt\"}", "exclude_glob must be array of strings"},
    {"[\"x\"]", "{\"exclude_glob\":[\"*.txt\",null]}", "exclude_glob must be array of strings"},
    {"[\"x\"]", "{\"exclude_glob\":[[\"*.txt\"]]}", "exclude_glob must be array of strings"},
    {"[\"x\"]", "{\"exclude_glob\":{}}", "exclude_glob must be array of strings"},
    {"[\"x\"]", "{\"skip_hidden\":1}", "skip_hidden must be boolean"},
    {"[\"x\"]", "{\"skip_hidden\":\"yes\"}", "skip_hidden must be boolean"},
    {"[\"x\"]", "{\"max_depth\":0}", "max_depth must be positive integer"},
    {"[\"x\"]", "{\"max_depth\":-1}", "max_depth must be positive integer"},
    {"[\"x\"]", "{\"max_depth\":-9223372036854775808}", "max_depth must be positive integer"},
    {"[\"x\"]", "{\"max_depth\":1.0}", "max_depth must be positive integer"},
    {"[\"x\"]", "{\"max_depth\":18446744073709551616}", "max_depth must be positive integer"},
    {"[\"x\"]", "{\"max_depth\":\"2\"}", "max_depth must be positive integer"},
    {"[\"x\"]", "{\"max_depth\":true}", "max_depth must be positive integer"},
    {"[\"x\"]", "{\"max_depth\":0,\"max_depth\":2}", "max_depth must be positive integer"},
    {"", "{\"max_depth\":0}", "max_depth must be positive integer"},  // options first
    // escaped roots must be in the escaped form: a backslash is doubled, or
    // starts \xHH naming a byte other than 0
    {"[\"a\\\\qb\"]", "{\"escaped_roots\":true}", "invalid escaped root in dirs_json"},
    {"[\"a\\\\\"]", "{\"escaped_roots\":true}", "invalid escaped root in dirs_json"},
    {"[\"\\\\x4\"]", "{\"escaped_roots\":true}", "invalid escaped root in dirs_json"},
    {"[\"\\\\xG0\"]", "{\"escaped_roots\":true}", "invalid escaped root in dirs_json"},
    {"[\"\\\\x00\"]", "{\"escaped_roots\":true}", "invalid escaped root in dirs_json"},
    {"[\"ok\",\"\\\\\\\\\\\\\"]", "{\"escaped_roots\":true}", "invalid escaped root in dirs_json"},
    {"[1,\"\"]", "{\"escaped_roots\":true}", "no valid directories"},
    {"[\"x\"]", "{\"file_facts\":1}", "file_facts must be boolean"},
    {"[\"x\"]", "{\"file_facts\":\"true\"}", "file_facts must be boolean"},
    {"[\"x\"]", "{\"file_facts\":null}", "file_facts must be boolean"},
    {"[\"x\"]", "{\"summary_only\":0}", "summary_only must be boolean"},
    {"[\"x\"]", "{\"status\":\"yes\"}", "status must be boolean"},
    {"not json", nullptr, "invalid dirs_json"},
    {"[\"x\",]", nullptr, "invalid dirs_json"},
    {"[\"\xC0\xAF\"]", nullptr, "invalid dirs_json"},  // overlong form
    {"[\"x\"] x", nullptr, "invalid dirs_json"},
    {"[\"\\uD800\"]", nullptr, "invalid dirs_json"},  // a lone surrogate
    {"[\"a\tb\"]", nullptr, "invalid dirs_json"},     // a raw control character
    {" ", nullptr, "invalid dirs_json"},
    {"\"x\"", nullptr, "dirs_json must be array"},
    {"{\"x\":1}", nullptr, "dirs_json must be array"},
    {"null", nullptr, "dirs_json must be array"},
    {"[]", nullptr, "dirs_json empty"},
    {"[1,\"\"]", "{}", "no valid directories"},
    {"[[\"x\"],{\"x\":\"x\"},null,true,2.5]", nullptr, "no valid directories"},
    {"[\"\\u0000x\"]", nullptr, "no valid directories"},  // an escaped NUL ends the path
};

TEST(Start, RefusedRequests) {
  for (const Refused& row : kRefused) {
    SCOPED_TRACE(std::string("dirs ") + (row.dirs ? row.dirs : "NULL") + " options " +
                 (row.options ? row.options : "NULL"));
    int id = zandle_scan_start(row.dirs, row.options);
    EXPECT_EQ(id, -1);
    EXPECT_STREQ(zandle_last_error(), row.error);
    if (id > 0) zandle_scan_close(id);
  }
}

TEST(Start, MissingRootScansToNothing) {
  TempTree t;
  const std::string missing = t.path("missing");
  const char* kOptions[] = {
      nullptr, "", "null", "{}", " {\"unknown\":[1,{}]} ",
      // every filter option at a value that filters nothing
      "{\"max_size\":9223372036854775807,\"one_file_system\":false,\"include\":[],"
      "\"report_unreadable\":false,\"non_utf8_names\":\"skip\"}",
      "{\"max_size\":18446744073709551615}",    // clamped like the other sizes
      "{\"max_size\":5,\"max_size\":-1}",       // only the first member counts
      "{\"include\":[\"*\"],\"non_utf8_names\":\"escape\",\"one_file_system\":true}",
      // the walk's later options at values that filter nothing
      "{\"non_utf8_names\":\"mark\",\"escaped_roots\":false,\"exclude_glob\":[],"
      "\"skip_hidden\":false,\"max_depth\":9223372036854775807}",
      "{\"max_depth\":18446744073709551615,\"skip_hidden\":true,\"exclude_glob\":[\"*\"]}",
      "{\"max_depth\":1,\"max_depth\":0}",  // only the first member counts
  };
  for (const char* options : kOptions) {
    SCOPED_TRACE(options ? options : "NULL");
    EXPECT_EQ(host::scan_doc({missing}, options),
              host::doc({}, 0, {{missing, "root_missing"}}));
  }
}

TEST(Start, ElementsThatAreNoPathsArePassedOver) {
  TempTree t;
  t.file("r/a", "0123456789");
  t.file("r/b", "0123456789");
  const std::string r = t.path("r");
  // Non-strings and empty strings are passed over; an escaped NUL ends the
  // path, so the text before it is the root.
  const std::string dirs = "[1,\"\",[\"x\"],\"" + r + "\\u0000tail\",null]";
  zandle_test::ScanOutcome o = zandle_test::run_scan(dirs, nullptr);
  ASSERT_EQ(o.progress, 100) << dirs << ": " << o.error;
  EXPECT_EQ(o.results, host::doc({{"0123456789", {r + "/a", r + "/b"}}}, 2));
}

// A tree that shows the minimum size: two empty files and two of ten bytes,
// each a root of its own so that the skip order is the request order.
class MinSize : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.file("r1/e", "");
    t_.file("r2/e", "");
    t_.file("r3/a", kTen);
    t_.file("r4/b", kTen);
  }
  std::vector<std::string> roots() const {
    return {t_.path("r1"), t_.path("r2"), t_.path("r3"), t_.path("r4")};
  }
  enum Kind { kAll, kDefault, kNone };
  std::string want(Kind k) const {
    const std::string e1 = t_.path("r1/e"), e2 = t_.path("r2/e");
    const std::string a = t_.path("r3/a"), b = t_.path("r4/b");
    switch (k) {
      case kAll:
        return host::doc({{"", {e1, e2}}, {kTen, {a, b}}}, 4);
      case kDefault:
        return host::doc({{kTen, {a, b}}}, 2, {{e1, "below_min_size"}, {e2, "below_min_size"}});
      case kNone:
        return host::doc({}, 0,
                        {{e1, "below_min_size"},
                         {e2, "below_min_size"},
                         {a, "below_min_size"},
                         {b, "below_min_size"}});
    }
    return {};
  }
  static constexpr const char* kTen = "0123456789";
  TempTree t_;
};

TEST_F(MinSize, Values) {
  struct Row {
    const char* options;
    Kind want;
  };
  const Row kRows[] = {
      {nullptr, kDefault},
      {"", kDefault},
      {"null", kDefault},
      {"{\"min_size\":0}", kAll},
      {"{\"min_size\":-1}", kAll},
      {"{\"min_size\":-9223372036854775808}", kAll},
      {"{\"min_size\":0.0}", kDefault},  // a real number is not an integer
      {"{\"min_size\":0e0}", kDefault},
      {"{\"min_size\":\"0\"}", kDefault},
      {"{\"min_size\":null}", kDefault},
      {"{\"min_size\":false}", kDefault},
      {"{\"min_size\":[0]}", kDefault},
      {"{\"min_size\":\"0\",\"min_size\":0}", kDefault},  // only the first member counts
      {"{\"min_size\":0,\"min_size\":5}", kAll},
      {"{\"Min_size\":0}", kDefault},  // keys are compared exactly
      {"{\"min_size\":10}", kDefault},
      {"{\"min_size\":11}", kNone},
      {"{\"min_size\":9223372036854775807}", kNone},
      {"{\"min_size\":9223372036854775808}", kNone},   // clamped, not wrapped negative
      {"{\"min_size\":18446744073709551615}", kNone},  // likewise
      {"{\"min_size\":18446744073709551616}", kDefault},  // beyond 64 bits: a real number
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.options ? row.options : "NULL");
    EXPECT_EQ(host::scan_doc(roots(), row.options), want(row.want));
  }
}

TEST(Options, FollowSymlinks) {
  TempTree t;
  t.file("r/a", "0123456789");
  t.file("outside/b", "0123456789");
  t.symlink("../outside/b", "r/l");
  const std::string a = t.path("r/a"), l = t.path("r/l");
  const std::string on = host::doc({{"0123456789", {a, l}}}, 2);
  const std::string off = host::doc({}, 1, {{l, "symlink"}});
  struct Row {
    const char* options;
    bool follow;
  };
  const Row kRows[] = {
      {nullptr, false},
      {"{\"follow_symlinks\":true}", true},
      {"{\"follow_symlinks\":false}", false},
      {"{\"follow_symlinks\":1}", true},
      {"{\"follow_symlinks\":-1}", true},
      {"{\"follow_symlinks\":4294967296}", true},  // any non-zero integer, whatever its width
      {"{\"follow_symlinks\":18446744073709551615}", true},
      {"{\"follow_symlinks\":-9223372036854775808}", true},
      {"{\"follow_symlinks\":0}", false},
      {"{\"follow_symlinks\":-0}", false},
      {"{\"follow_symlinks\":\"yes\"}", false},
      {"{\"follow_symlinks\":1.0}", false},  // a real number is not an integer
      {"{\"follow_symlinks\":null}", false},
      {"{\"follow_symlinks\":[true]}", false},
      {"{\"follow_symlinks\":\"x\",\"follow_symlinks\":true}", false},  // first member counts
      {"{\"follow_symlinks\":true,\"follow_symlinks\":false}", true},
      {"{\"Follow_symlinks\":true}", false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.options ? row.options : "NULL");
    EXPECT_EQ(host::scan_doc({t.path("r")}, row.options), row.follow ? on : off);
  }
}

TEST(Options, MaxFilesOnRootFiles) {
  // Root files are taken in request order, so the limit decides exactly which.
  TempTree t;
  std::vector<std::string> roots;
  for (int i = 1; i <= 4; ++i) {
    roots.push_back(t.path("f" + std::to_string(i)));
    t.file("f" + std::to_string(i), "0123456789");
  }
  struct Row {
    const char* options;
    size_t collected;
  };
  const Row kRows[] = {
      {nullptr, 4},
      {"{\"max_files\":0}", 4},
      {"{\"max_files\":-1}", 4},
      {"{\"max_files\":-9223372036854775808}", 4},
      {"{\"max_files\":1}", 1},
      {"{\"max_files\":2}", 2},
      {"{\"max_files\":3}", 3},
      {"{\"max_files\":5}", 4},
      {"{\"max_files\":2147483648}", 4},  // 2^31: a limit, not a negative 32-bit value
      {"{\"max_files\":4294967296}", 4},  // 2^32 means 2^32 files, not none
      {"{\"max_files\":4294967298}", 4},  // 2^32 + 2 is not 2
      {"{\"max_files\":9223372036854775807}", 4},
      {"{\"max_files\":18446744073709551615}", 4},  // clamped to the largest limit
      {"{\"max_files\":\"2\"}", 4},
      {"{\"max_files\":2.0}", 4},
      {"{\"max_files\":\"1\",\"max_files\":1}", 4},  // only the first member counts
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.options ? row.options : "NULL");
    std::vector<std::string> members(roots.begin(), roots.begin() + row.collected);
    std::vector<Want> groups;
    if (members.size() >= 2) groups.push_back({"0123456789", members});
    EXPECT_EQ(host::scan_doc(roots, row.options), host::doc(groups, row.collected));
  }
}

TEST(Options, ThreadsLeaveTheDocumentAlone) {
  TempTree t;
  // groups of several sizes, above and below 64 KiB, and same-size files
  // that differ early, late, or not at all
  for (int g = 0; g < 6; ++g) {
    const size_t size = g % 2 ? 70000 + g : 100 + g;
    for (int m = 0; m < 3; ++m) {
      t.file_random("d" + std::to_string(m) + "/g" + std::to_string(g), size, g);
    }
    t.file_random("d3/late" + std::to_string(g), size, g, {size - 1});
    t.file_random("d3/early" + std::to_string(g), size, g, {0});
  }
  const std::string want = host::scan_doc({t.root()}, "{\"threads\":1}");
  EXPECT_EQ(host::parse(want).groups.size(), 6u);
  const char* kOptions[] = {
      nullptr,
      "{\"threads\":0}",  // one per online processor
      "{\"threads\":2}",
      "{\"threads\":8}",
      "{\"threads\":64}",
      "{\"threads\":1000}",  // capped
      "{\"threads\":-3}",    // out of range: default
      "{\"threads\":\"4\"}",
      "{\"threads\":2.5}",
      "{\"threads\":4294967298}",
  };
  for (const char* options : kOptions) {
    SCOPED_TRACE(options ? options : "NULL");
    EXPECT_EQ(host::scan_doc({t.root()}, options), want);
  }
}

}  // namespace

namespace {

// Roots are registered for the guarded delete however many a request names
// and in whatever order the requests come: every one of them admits what is
// below it, and nothing that merely shares its name's beginning.
TEST(Start, ManyRootsRegistered) {
  TempTree t;
  constexpr int kRoots = 3000;
  std::vector<std::string> first, second;
  const std::vector<int> kProbed = {0, 1, 2, 17, 999, 1000, 2998, 2999};
  for (int i = 0; i < kRoots; ++i) {
    const std::string d = "d" + std::to_string(i);
    if (std::find(kProbed.begin(), kProbed.end(), i) != kProbed.end()) {
      t.file(d + "/f", "0123456789");
    } else {
      t.dir(d);
    }
    // the even ones in one request, backwards; the odd ones and every
    // even one again, spelled otherwise, in a second
    (i % 2 ? second : first).push_back(i % 2 ? t.root() + "/./" + d : t.path(d));
    if (i % 2 == 0) second.push_back(t.path(d) + "/");
  }
  t.file("d1x/f", "0123456789");  // shares the beginning of d1, d10, ...
  t.file("d17/sub/g", "0123456789");
  std::reverse(first.begin(), first.end());
  for (const auto* roots : {&first, &second}) {
    zandle_test::ScanOutcome o =
        zandle_test::run_scan(host::dirs(*roots), "{\"min_size\":100}");
    ASSERT_EQ(o.progress, 100) << o.error;
  }
  for (int i : kProbed) {
    const std::string f = t.path("d" + std::to_string(i) + "/f");
    EXPECT_EQ(zandle_delete_file(f.c_str()), 1) << f << ": " << zandle_last_error();
  }
  EXPECT_EQ(zandle_delete_file(t.path("d17/sub/g").c_str()), 1) << zandle_last_error();
  EXPECT_EQ(zandle_delete_file(t.path("d1x/f").c_str()), 0);
  EXPECT_STREQ(zandle_last_error(), "refused: outside scanned roots");
}

}  // namespace
