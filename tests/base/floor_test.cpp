// The floor both libraries stand on, and their agreement on it: the
// library's escape of names that are not UTF-8 is the hosts' encoder, in
// its internals and in its documents, and decodes back to the bytes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/dir.h"
#include "base/escape.h"
#include "base/path.h"
#include "base/utf8.h"
#include "dup_internal.h"
#include "results.h"
#include "test_util.h"

namespace {

// Bytes that make escapes interesting: backslashes, an "x" and hex digits
// after them, lone continuation and lead bytes, and whole characters.
std::string random_bytes(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {
      "\\", "x", "F", "f", "0", "a", "/", "\x80", "\xBF", "\xC0", "\xC3", "\xE0", "\xED",
      "\xF0", "\xF4", "\xFF", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\xA0\x80"};
  // The upper bound of piece is inclusive and one past the last index. With 20 pieces p runs from
  // 0 to 20, and 20 means a random byte instead of a piece, so sequences outside the list turn up
  // as well.
  std::uniform_int_distribution<size_t> len(0, 24), piece(0, kPieces.size()), byte(0, 255);
  std::string s;
  for (size_t n = len(rng); n > 0; --n) {
    const size_t p = piece(rng);
    s += p < kPieces.size() ? kPieces[p] : std::string(1, static_cast<char>(byte(rng)));
  }
  return s;
}

TEST(FloorEscape, LibraryAndHostsAgreeOnRandomBytes) {
  // The fixed seed repeats the same sequence of cases, so the case number in a failure leads back
  // to the same input.
  std::mt19937 rng(20240521);
  for (int i = 0; i < 20000; ++i) {
    const std::string raw = random_bytes(rng);
    // The length is passed along because a random byte may be NUL.
    const std::string lib = zandle::dup_escape_path(raw.data(), raw.size());
    ASSERT_EQ(lib, zandle_actions::encode_escaped_path(raw)) << "case " << i;
    ASSERT_EQ(zandle_actions::decode_escaped_path(lib), raw) << "case " << i;
    // The escaped form has to be valid UTF-8 whatever the raw bytes were, or it could not stand in
    // a JSON document.
    ASSERT_TRUE(zandle_base::utf8_valid(lib)) << "case " << i;
    ASSERT_EQ(zandle::dup_utf8_valid(raw.data(), raw.size()), zandle_base::utf8_valid(raw));
  }
}

TEST(FloorEscape, DocumentPathsAreTheHostsEncoding) {
  zandle_test::TempTree t;
  // "bad\xFF" holds the byte itself, "lit\\xFF" a backslash and three characters. Both are legal
  // file names, and their escaped forms must stay distinct.
  const std::vector<std::string> names = {"plain", "back\\slash", "bad\xFF", "lit\\xFF",
                                          "mixed\xC3\xA9\xC3", "\xED\xA0\x80surrogate"};
  // Equal contents put the files into one group, so reading the first group is enough to see every
  // name.
  for (const auto& n : names) t.file(n, "same bytes\n");
  auto out = zandle_test::run_scan(zandle_test::json_array({t.root()}),
                                   R"({"non_utf8_names":"escape"})");
  ASSERT_EQ(out.progress, 100) << out.error;
  yyjson_doc* doc = yyjson_read(out.results.data(), out.results.size(), 0);
  ASSERT_TRUE(doc);
  std::vector<std::string> got;
  yyjson_val* g = yyjson_arr_get_first(yyjson_obj_get(yyjson_doc_get_root(doc), "groups"));
  ASSERT_TRUE(g);
  yyjson_val* f;
  yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(g, "files"));
  while ((f = yyjson_arr_iter_next(&it))) got.emplace_back(yyjson_get_str(f), yyjson_get_len(f));
  // The strings were copied out with their lengths before this; the yyjson values point into the
  // document and end with it.
  yyjson_doc_free(doc);
  ASSERT_EQ(got.size(), names.size());
  for (const auto& n : names) {
    SCOPED_TRACE(zandle_base::escape_path(n));
    const std::string want = zandle_actions::encode_escaped_path(t.path(n));
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end());
    EXPECT_EQ(zandle_actions::decode_escaped_path(want), t.path(n));
  }
}

// A length of 0 means that no valid character starts at the offset. C1 BF would spell U+007F in
// two bytes, E0 9F BF would spell U+07FF in three, ED A0 80 is U+D800, and F4 90 80 80 is
// U+110000, one past the last code point.
TEST(FloorUtf8, CharacterLengths) {
  struct Row {
    std::string s;
    size_t want;
  } rows[] = {
      {"a", 1},           {"\xC3\xA9", 2},     {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
      {"\xC1\xBF", 0},    // overlong
      {"\xE0\x9F\xBF", 0},  // overlong
      {"\xED\xA0\x80", 0},  // a surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xE2\x82", 0},      // cut short
      {"\x80", 0},          // a lone continuation byte
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(zandle_base::escape_path(r.s));
    EXPECT_EQ(zandle_base::utf8_char_len(r.s, 0), r.want);
    EXPECT_EQ(zandle_actions::utf8_char_len(r.s, 0), r.want);
  }
}

TEST(FloorPath, BelowAndAdmits) {
  struct Row {
    const char* path;
    const char* dir;
    bool below, admits;
  } rows[] = {
      {"/data/x/y", "/data", true, true},
      {"/data", "/data", true, true},
      {"/database/x", "/data", false, false},  // the next byte is no slash
      {"/data/x", "/data/", true, true},        // a trailing slash does not count
      {"/x", "/", true, false},                 // "/" holds every path, admits none
      {"/", "/", true, true},
      {"rel/a", "rel", true, true},             // as written: relative with relative
      {"rel", "/", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " in " + r.dir);
    EXPECT_EQ(zandle_base::is_below(r.path, r.dir), r.below);
    // root_admits is checked with roots that have no trailing slash, apart from "/" itself. The
    // "/data/" row therefore tests is_below alone.
    if (std::string(r.dir).back() != '/' || std::string(r.dir) == "/") {
      EXPECT_EQ(zandle_base::root_admits(r.dir, r.path), r.admits);
    }
  }
}

// A bare name gets "." as its directory, "/b" keeps the slash as its directory, and a trailing
// slash leaves the name empty.
TEST(FloorPath, SplitAndDotdot) {
  struct Row {
    const char* path;
    const char* dir;
    const char* name;
  } rows[] = {
      {"a/b", "a", "b"}, {"/b", "/", "b"}, {"b", ".", "b"}, {"a/", "a", ""}, {"/a/b/c", "/a/b", "c"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const zandle_base::split_path at(r.path);
    EXPECT_EQ(at.dir, r.dir);
    EXPECT_EQ(at.name, r.name);
  }
  // Two dots count when they form a whole component between slashes, not as part of a longer name
  // such as "a..b".
  for (const char* p : {"..", "a/..", "../a", "a/../b"}) EXPECT_TRUE(zandle_base::has_dotdot(p)) << p;
  for (const char* p : {"", "a..b", "...", "a/..b", "b../a", "."}) {
    EXPECT_FALSE(zandle_base::has_dotdot(p)) << p;
  }
}

TEST(FloorDir, OpensWithNoLinkOnTheWay) {
  zandle_test::TempTree t;
  t.dir("a/b");
  t.symlink(t.path("a"), "link");
  zandle_base::unique_fd root(open(t.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  EXPECT_TRUE(zandle_base::open_dir_beneath(root.get(), "a/b"));
  EXPECT_TRUE(zandle_base::open_dir_beneath(root.get(), ""));
  EXPECT_TRUE(zandle_base::open_dir_nofollow(t.path("a/b")));
  // A link is refused both on the way and as the last component, and the error tells the cases
  // apart: ELOOP for a link, ENOENT for a missing name, EXDEV for a path that leaves the root.
  struct Row {
    const char* rel;
    int err;
  } rows[] = {{"link/b", ELOOP}, {"link", ELOOP}, {"missing/b", ENOENT}, {"../x", EXDEV}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rel);
    // Cleared first, so that a value left by an earlier call cannot pass for this one's error.
    errno = 0;
    EXPECT_FALSE(zandle_base::open_dir_beneath(root.get(), r.rel));
    EXPECT_EQ(errno, r.err);
  }
  errno = 0;
  // The link is in the middle of the path. O_NOFOLLOW on a plain open covers the last component
  // alone and would let this one through.
  EXPECT_FALSE(zandle_base::open_dir_nofollow(t.path("link/b")));
  EXPECT_EQ(errno, ELOOP);
}

}  // namespace
