// The results reader and the escape of names that are not UTF-8.
#include <gtest/gtest.h>

#include "results.h"

namespace {

using zandle_actions::decode_escaped_path;
using zandle_actions::encode_escaped_path;
using zandle_actions::parse_results;

// The raw strings join into one JSON text, so \" and \n reach the reader as JSON escapes and must
// come back as a real quote and a real newline in the second path.
TEST(ResultsReader, ReadsTheLibraryDocument) {
  auto r = parse_results(
      R"({"groups":[{"hash":"00000000000000ff","size":3,"files":["/a/x","/a/\"q\"\n"]}],)"
      R"("wasted_bytes":3,"scanned_files":7,"skipped":[{"path":"/a/s","reason":"symlink"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(r->groups[0].hash, "00000000000000ff");
  EXPECT_EQ(r->groups[0].size, 3);
  EXPECT_EQ(r->groups[0].files, (std::vector<std::string>{"/a/x", "/a/\"q\"\n"}));
  EXPECT_EQ(r->wasted_bytes, 3);
  EXPECT_EQ(r->scanned_files, 7);
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].path, "/a/s");
  EXPECT_EQ(r->skipped[0].reason, "symlink");
}

// The "facts" list runs parallel to "files", and "escaped" holds indexes into "files": 1 marks the
// path ending in \xFF. A skipped entry carries its mark as a boolean of its own instead.
TEST(ResultsReader, ReadsFactsMarksAndRoots) {
  auto r = parse_results(
      R"({"groups":[{"hash":"00000000000000ff","size":3,"files":["/a/x","/a/\\xFF"],)"
      R"("escaped":[1],"facts":[)"
      R"({"dev":2049,"ino":12,"nlink":1,"size":3,"mtime_ns":-5,"ctime_ns":7,"mode":33188,"uid":1000,"gid":100},)"
      R"({"dev":2049,"ino":18446744073709551615,"nlink":2,"size":3,"mtime_ns":1,"ctime_ns":2,"mode":33152,"uid":0,"gid":0}]}],)"
      R"("wasted_bytes":3,"scanned_files":2,)"
      R"("skipped":[{"path":"/a/s","reason":"symlink"},{"path":"/a/\\xFE","reason":"exclude","escaped":true}],)"
      R"("roots":["/a","/b"]})");
  ASSERT_TRUE(r);
  const auto& g = r->groups.at(0);
  EXPECT_EQ(g.escaped, (std::vector<size_t>{1}));
  ASSERT_EQ(g.facts.size(), 2u);
  EXPECT_EQ(g.facts[0].dev, 2049u);
  EXPECT_EQ(g.facts[0].ino, 12u);
  // Times are signed: a file dated before 1970 has a negative mtime.
  EXPECT_EQ(g.facts[0].mtime_ns, -5);
  EXPECT_EQ(g.facts[0].ctime_ns, 7);
  EXPECT_EQ(g.facts[0].mode, 33188u);
  EXPECT_EQ(g.facts[0].uid, 1000u);
  EXPECT_EQ(g.facts[0].gid, 100u);
  // 18446744073709551615 is 2^64 - 1. Reading it through a signed 64-bit integer or a double would
  // change it, and the inode would no longer match its file.
  EXPECT_EQ(g.facts[1].ino, UINT64_MAX);  // the whole range of an inode number
  EXPECT_EQ(g.facts[1].nlink, 2u);
  ASSERT_EQ(r->skipped.size(), 2u);
  // This entry has no "escaped" member, which reads as false.
  EXPECT_FALSE(r->skipped[0].escaped);
  EXPECT_TRUE(r->skipped[1].escaped);
  EXPECT_EQ(r->roots, (std::vector<std::string>{"/a", "/b"}));
  // Without them: nothing.
  auto plain = parse_results(R"({"groups":[{"hash":"1","size":1,"files":["/x","/y"]}]})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->groups[0].facts.empty());
  EXPECT_TRUE(plain->groups[0].escaped.empty());
  EXPECT_TRUE(plain->roots.empty());
}

TEST(ResultsReader, ReadsAValueAtATimeAsAWholeDocumentReads) {
  // Spaces where a writer other than the library puts them, a member the
  // reader does not know, a second "groups" (the first counts), and a group
  // larger than the reader's pool.
  std::string big = R"({"hash":"b","size":1,"files":[)";
  // The first path goes in without a comma before it, the other 19999 with one.
  for (int i = 0; i < 20000; ++i) big += (i ? ",\"/m/" : "\"/m/") + std::to_string(i) + "\"";
  big += "]}";
  // The unknown member holds "]" and "}" inside strings, so skipping it by counting brackets
  // without regard to strings would end too early. If the last "groups" counted, the result would
  // have no groups instead of two.
  auto r = parse_results(" {\n \"other\": {\"x\": [1, \"]\", {\"}\": 2}]},\n"
                         " \"groups\" : [ {\"hash\": \"a\", \"size\": 2, \"files\": [\"/x\", \"/y\"]} , " +
                         big + " ] ,\n \"groups\": [],\n \"wasted_bytes\": 9, \"skipped\": [ ] } \n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->groups.size(), 2u);
  EXPECT_EQ(r->groups[0].files, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(r->groups[1].files.size(), 20000u);
  // The last path shows that the long list arrived whole and in order.
  EXPECT_EQ(r->groups[1].files[19999], "/m/19999");
  EXPECT_EQ(r->wasted_bytes, 9);
}

// The texts fail in different ways: the wrong top-level type, text after the closing brace, a
// trailing or missing comma, an open string, a broken literal, a missing colon and a raw byte that
// is not UTF-8.
TEST(ResultsReader, RefusesWhatIsNoDocument) {
  for (const char* text : {"", "[]", "{", "{\"groups\":[}", "nul", "{\"groups\":[]} x",
                           "{\"groups\":[{\"hash\":1}],}", "{\"groups\":[{]}", "{\"groups\":[1 2]}",
                           "{\"groups\":[\"open]}", "{\"wasted_bytes\":tru}", "{\"a\" 1}",
                           "{\"groups\":[{\"files\":[\"\xff\"]}]}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_results(text));
  }
  auto empty = parse_results("{}");  // an object with nothing known in it
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->groups.empty());
}

TEST(EscapedPaths, DecodeAndEncode) {
  // The literal "\xff" "b" is split because a C++ hex escape would otherwise take the b as a
  // further digit.
  struct Row {
    const char* escaped;
    std::string raw;
  } rows[] = {
      {"plain/ä", "plain/ä"},
      {"a\\xFFb", "a\xff" "b"},
      {"a\\xc0\\xAF", "a\xc0\xaf"},  // an overlong pair: two bytes, either case
      {"back\\\\slash", "back\\slash"},
      {"lit\\\\xFF", "lit\\xFF"},  // an escaped backslash before "xFF" is not a byte
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.escaped);
    EXPECT_EQ(decode_escaped_path(row.escaped), row.raw);
    // The encoder's text is not compared with the row's: a row may spell its hex digits in lower
    // case, while the encoder writes \xFF in upper case. What has to hold is that decoding gives
    // back the same bytes.
    EXPECT_EQ(decode_escaped_path(encode_escaped_path(row.raw)), row.raw);
  }
  // Not an escape: kept as written.
  EXPECT_EQ(decode_escaped_path("a\\x4"), "a\\x4");
  EXPECT_EQ(decode_escaped_path("a\\q"), "a\\q");
  EXPECT_EQ(encode_escaped_path("a\xff"), "a\\xFF");
}

}  // namespace
