// The results document, byte for byte, from hand-filled scan records.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dup_internal.h"

namespace {

using zandle::dup_build_results_json;
using zandle::dup_scan_slot;

// A scan record that frees what the builder left in it.
struct Slot {
  dup_scan_slot s;
  ~Slot() { zandle::free_scan_data(s); }
  void group(uint64_t hash, int64_t size, const std::vector<std::string>& files) {
    zandle::dup_group g{hash, size, {}};
    for (const auto& f : files) {
      g.files.push_back(s.file_paths.add_file(zandle::kNoDir, f.data(), f.size()));
    }
    s.groups.push_back(std::move(g));
  }
  void skip(std::string path, std::string reason) {
    s.skipped.push_back({std::move(path), std::move(reason)});
  }
  // The document as built, or "<failed>".
  std::string build() {
    if (dup_build_results_json(s) != 0) return "<failed>";
    return s.results_json ? s.results_json : "<null>";
  }
};

TEST(ResultsJson, EmptyRecord) {
  Slot slot;
  slot.s.scanned_files = 7;
  EXPECT_EQ(slot.build(), R"({"groups":[],"wasted_bytes":0,"scanned_files":7,"skipped":[]})");
}

TEST(ResultsJson, GroupsAndSkipsInRecordOrder) {
  Slot slot;
  slot.group(0x0123456789abcdefull, 5, {"r/b", "r/a", "r/c"});
  slot.group(0xfedcba9876543210ull, 3, {"r/z", "r/y"});
  slot.skip("r/sub", "opendir_failed");
  slot.skip("r/link", "symlink");
  slot.s.wasted_bytes = 13;
  slot.s.scanned_files = 9;
  EXPECT_EQ(slot.build(),
            R"({"groups":[)"
            R"({"hash":"0123456789abcdef","size":5,"files":["r/b","r/a","r/c"]},)"
            R"({"hash":"fedcba9876543210","size":3,"files":["r/z","r/y"]}],)"
            R"("wasted_bytes":13,"scanned_files":9,)"
            R"("skipped":[{"path":"r/sub","reason":"opendir_failed"},)"
            R"({"path":"r/link","reason":"symlink"}]})");
}

TEST(ResultsJson, HashIsSixteenLowercaseDigits) {
  struct Case { uint64_t hash; const char* want; };
  const Case kCases[] = {
      {0, "0000000000000000"},
      {1, "0000000000000001"},
      {0xABCDEFull, "0000000000abcdef"},
      {0x0fffffffffffffffull, "0fffffffffffffff"},  // just below 2^60
      {0x1000000000000000ull, "1000000000000000"},  // 2^60: the first needing no padding
      {UINT64_MAX, "ffffffffffffffff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Slot slot;
    slot.group(c.hash, 1, {"a", "b"});
    EXPECT_EQ(slot.build(), std::string(R"({"groups":[{"hash":")") + c.want +
                                R"(","size":1,"files":["a","b"]}],)"
                                R"("wasted_bytes":0,"scanned_files":0,"skipped":[]})");
  }
}

TEST(ResultsJson, IntegersAreSigned64Bit) {
  Slot slot;
  slot.group(2, INT64_MIN, {"a", "b"});
  slot.group(3, INT64_MAX, {"c", "d"});
  slot.s.wasted_bytes = INT64_MAX;
  slot.s.scanned_files = INT64_MIN;
  EXPECT_EQ(slot.build(),
            R"({"groups":[{"hash":"0000000000000002","size":-9223372036854775808,"files":["a","b"]},)"
            R"({"hash":"0000000000000003","size":9223372036854775807,"files":["c","d"]}],)"
            R"("wasted_bytes":9223372036854775807,"scanned_files":-9223372036854775808,)"
            R"("skipped":[]})");
}

// Each row is written both as a group member and as a skipped path.
TEST(ResultsJson, StringEscaping) {
  struct Case { const char* name; std::string raw; std::string written; };
  const Case kCases[] = {
      {"quote", "a\"b", R"(a\"b)"},
      {"backslash", "a\\b", R"(a\\b)"},
      {"backspace", "a\bb", R"(a\bb)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"form feed", "a\fb", R"(a\fb)"},
      {"carriage return", "a\rb", R"(a\rb)"},
      {"0x01", "a\x01" "b", R"(a\u0001b)"},
      {"0x0B", "a\x0B" "b", R"(a\u000Bb)"},  // vertical tab has no short form
      {"0x1B", "a\x1B" "b", R"(a\u001Bb)"},  // hex digits in upper case
      {"0x1F", "a\x1F" "b", R"(a\u001Fb)"},
      {"slash", "/r/a/b", "/r/a/b"},
      {"0x7F", "a\x7F" "b", "a\x7F" "b"},
      {"space", "a b", "a b"},
      {"accented", "caf\xC3\xA9 d\xC3\xA9j\xC3\xA0", "caf\xC3\xA9 d\xC3\xA9j\xC3\xA0"},
      {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // the last code point
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Slot slot;
    slot.group(0, 1, {c.raw, "x"});
    slot.skip(c.raw, "lstat_failed");
    EXPECT_EQ(slot.build(), R"({"groups":[{"hash":"0000000000000000","size":1,"files":[")" +
                                c.written +
                                R"(","x"]}],"wasted_bytes":0,"scanned_files":0,)"
                                R"("skipped":[{"path":")" +
                                c.written + R"(","reason":"lstat_failed"}]})");
  }
}

TEST(ResultsJson, IllFormedUtf8FailsAndKeepsTheOldText) {
  struct Case { const char* name; std::string bytes; };
  const Case kCases[] = {
      {"lone 0xFF", "a\xFF" "b"},
      {"overlong slash", "a\xC0\xAF" "b"},
      {"surrogate U+D800", "a\xED\xA0\x80" "b"},
      {"above U+10FFFF", "a\xF4\x90\x80\x80" "b"},
      {"lone continuation", "\x80"},
      {"lead byte cut by the end", "a\xC3"},
  };
  enum Place { kMember, kSkipPath };
  for (const auto& c : kCases) {
    for (Place place : {kMember, kSkipPath}) {
      SCOPED_TRACE(std::string(c.name) + (place == kMember ? " in a group" : " in skipped"));
      Slot slot;
      slot.group(1, 1, {"fine", place == kMember ? c.bytes : "fine too"});
      slot.skip(place == kSkipPath ? c.bytes : "ok", "name_not_utf8");
      char* before = strdup("earlier document");
      ASSERT_NE(before, nullptr);
      slot.s.results_json = before;
      EXPECT_EQ(dup_build_results_json(slot.s), -1);
      EXPECT_EQ(slot.s.results_json, before);
      EXPECT_STREQ(slot.s.results_json, "earlier document");
    }
  }
}

// The document is written without the JSON library, so it must give the
// library writer's exact bytes - its escapes, and no text at all for a
// string that is not well-formed UTF-8 - and agree with the walk's UTF-8
// check. All strings of up to two bytes over the bytes at the edges of the
// UTF-8 ranges and the bytes that are escaped, and three- and four-byte
// strings after each lead byte, as a skipped path and as a group member.
std::string library_document(const std::string& member, const std::string& skipped) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_val* groups = yyjson_mut_arr(d);
  yyjson_mut_obj_add_val(d, root, "groups", groups);
  yyjson_mut_val* g = yyjson_mut_obj(d);
  yyjson_mut_obj_add_strcpy(d, g, "hash", "00000000000000ff");
  yyjson_mut_obj_add_sint(d, g, "size", 3);
  yyjson_mut_val* files = yyjson_mut_arr(d);
  yyjson_mut_arr_add_strncpy(d, files, member.data(), member.size());
  yyjson_mut_arr_add_strcpy(d, files, "b");
  yyjson_mut_obj_add_val(d, g, "files", files);
  yyjson_mut_arr_append(groups, g);
  yyjson_mut_obj_add_sint(d, root, "wasted_bytes", 3);
  yyjson_mut_obj_add_sint(d, root, "scanned_files", 2);
  yyjson_mut_val* skips = yyjson_mut_arr(d);
  yyjson_mut_obj_add_val(d, root, "skipped", skips);
  yyjson_mut_val* sk = yyjson_mut_obj(d);
  yyjson_mut_obj_add_strncpy(d, sk, "path", skipped.data(), skipped.size());
  yyjson_mut_obj_add_strcpy(d, sk, "reason", "name_not_utf8");
  yyjson_mut_arr_append(skips, sk);
  char* text = yyjson_mut_write_opts(d, 0, nullptr, nullptr, nullptr);
  yyjson_mut_doc_free(d);
  std::string out = text ? text : "<none>";
  std::free(text);
  return out;
}

TEST(ResultsJson, BytesEqualTheJsonLibrarysWriter) {
  const unsigned char kEdges[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                  0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                  0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF, 0x01, 0x08, 0x09, 0x0A,
                                  0x0B, 0x0C, 0x0D, 0x1B, 0x1F, '"',  '\\', '/'};
  // every string of up to two of these bytes; longer ones only where a
  // lead byte asks for them, with continuation bytes at their range edges
  const unsigned char kCont[] = {0x41, 0x22, 0x0A, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  std::vector<std::string> strings = {""};
  for (unsigned char a : kEdges) {
    strings.push_back(std::string(1, static_cast<char>(a)));
    for (unsigned char b : kEdges) strings.push_back({static_cast<char>(a), static_cast<char>(b)});
    if (a < 0xE0 || a > 0xFF) continue;
    for (unsigned char b : kCont) {
      for (unsigned char c : kCont) {
        std::string three = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        strings.push_back(three);
        if (a < 0xF0) continue;
        for (unsigned char d : kCont) strings.push_back(three + static_cast<char>(d));
      }
    }
  }
  int mismatches = 0;
  for (size_t i = 0; i < strings.size() && mismatches < 10; ++i) {
    // the string in both places; the shorter ones also in each place alone
    const std::string& s = strings[i];
    const std::string& other = strings[(i * 7919) % strings.size()];
    std::vector<std::pair<std::string, std::string>> places = {{s, s}};
    if (s.size() < 4) places.insert(places.end(), {{s, "ok"}, {"ok", other}});
    for (const auto& [member, skipped] : places) {
      Slot slot;
      slot.group(0xff, 3, {member, "b"});
      slot.skip(skipped, "name_not_utf8");
      slot.s.wasted_bytes = 3;
      slot.s.scanned_files = 2;
      const std::string ours = dup_build_results_json(slot.s) == 0 ? slot.s.results_json : "<none>";
      if (ours != library_document(member, skipped)) {
        std::string hex;
        for (unsigned char b : member + "|" + skipped) {
          char buf[4];
          std::snprintf(buf, sizeof buf, " %02X", b);
          hex += buf;
        }
        ADD_FAILURE() << "bytes" << hex << ": ours " << ours << " library "
                      << library_document(member, skipped);
        ++mismatches;
      }
      const bool valid = zandle::dup_utf8_valid(member.data(), member.size()) &&
                         zandle::dup_utf8_valid(skipped.data(), skipped.size());
      EXPECT_EQ(ours != "<none>", valid);
    }
  }
}

// With "file_facts": each group's facts after its files, every field at
// its widest, and the roots after "skipped", written like the members.
TEST(ResultsJson, FactsAndRoots) {
  Slot slot;
  slot.s.file_facts = 1;
  slot.group(0xab, 4, {"r/a", "r/b"});
  zandle::dup_file_facts wide;
  wide.dev = UINT64_MAX;
  wide.ino = (uint64_t{1} << 63) + 5;  // above the signed range
  wide.nlink = 2;
  wide.size = 4;
  wide.mtime_ns = -1500000000;  // before the epoch
  wide.ctime_ns = INT64_MAX;
  wide.mode = 0100644;
  wide.uid = UINT32_MAX;
  wide.gid = 0;
  zandle::dup_file_facts plain;
  plain.dev = 2049;
  plain.ino = 12;
  plain.nlink = 1;
  plain.size = 4;
  plain.mtime_ns = 1700000000123456789;
  plain.ctime_ns = 1700000000987654321;
  plain.mode = 0100600;
  plain.uid = 1000;
  plain.gid = 100;
  slot.s.groups[0].facts = {wide, plain};
  slot.group(0xcd, 1, {"r/c", "r/d", "r/e"});
  slot.s.groups[1].facts.resize(3);
  slot.skip("r/x", "symlink");
  slot.s.roots = {{"r", true}, {"gone\"", true}, {"r", true}};
  slot.s.wasted_bytes = 6;
  slot.s.scanned_files = 5;
  const std::string zero =
      R"({"dev":0,"ino":0,"nlink":0,"size":0,"mtime_ns":0,"ctime_ns":0,"mode":0,"uid":0,"gid":0})";
  EXPECT_EQ(slot.build(),
            R"({"groups":[{"hash":"00000000000000ab","size":4,"files":["r/a","r/b"],"facts":[)"
            R"({"dev":18446744073709551615,"ino":9223372036854775813,"nlink":2,"size":4,)"
            R"("mtime_ns":-1500000000,"ctime_ns":9223372036854775807,"mode":33188,)"
            R"("uid":4294967295,"gid":0},)"
            R"({"dev":2049,"ino":12,"nlink":1,"size":4,"mtime_ns":1700000000123456789,)"
            R"("ctime_ns":1700000000987654321,"mode":33152,"uid":1000,"gid":100}]},)"
            R"({"hash":"00000000000000cd","size":1,"files":["r/c","r/d","r/e"],"facts":[)" +
                zero + "," + zero + "," + zero +
                R"(]}],"wasted_bytes":6,"scanned_files":5,)"
                R"("skipped":[{"path":"r/x","reason":"symlink"}],)"
                R"("roots":["r","gone\"","r"]})");
  // without the option the same record gives the document without them
  slot.s.file_facts = 0;
  EXPECT_EQ(slot.build(),
            R"({"groups":[{"hash":"00000000000000ab","size":4,"files":["r/a","r/b"]},)"
            R"({"hash":"00000000000000cd","size":1,"files":["r/c","r/d","r/e"]}],)"
            R"("wasted_bytes":6,"scanned_files":5,"skipped":[{"path":"r/x","reason":"symlink"}]})");
  // escaped names: the roots are written escaped like every other path
  slot.s.file_facts = 1;
  slot.s.escape_names = 1;
  slot.s.groups.clear();
  slot.s.skipped.clear();
  slot.s.roots = {{"a\\b", true}, {"c\xFF", true}};
  EXPECT_EQ(slot.build(), R"({"groups":[],"wasted_bytes":6,"scanned_files":5,"skipped":[],)"
                          R"("roots":["a\\\\b","c\\xFF"]})");
  // roots the request gave escaped are given back in that form, whatever
  // the names' mode
  slot.s.escape_names = zandle::dup_scan_options::kEscapeMarked;
  slot.s.escaped_roots = 1;
  EXPECT_EQ(slot.build(), R"({"groups":[],"wasted_bytes":6,"scanned_files":5,"skipped":[],)"
                          R"("roots":["a\\\\b","c\\xFF"]})");
  slot.s.escape_names = 0;
  EXPECT_EQ(slot.build(), R"({"groups":[],"wasted_bytes":6,"scanned_files":5,"skipped":[],)"
                          R"("roots":["a\\\\b","c\\xFF"]})");
}

// "summary_only": the totals in their order, the skips counted by reason
// in byte order; "status" adds the stage times at the end.
TEST(ResultsJson, Summary) {
  Slot slot;
  slot.s.summary_only = 1;
  slot.s.summary.groups = 2;
  slot.s.summary.duplicate_files = 5;
  slot.s.summary.wasted_bytes = 5000;
  slot.s.summary.listed_groups = 3;
  slot.s.wasted_bytes = 7000;
  slot.s.scanned_files = 40;
  EXPECT_EQ(slot.build(), R"({"groups":2,"duplicate_files":5,"wasted_bytes":5000,)"
                          R"("listed_groups":3,"listed_wasted_bytes":7000,"scanned_files":40,)"
                          R"("skipped":{}})");
  slot.skip("r/x", "symlink");
  slot.skip("r/e", "below_min_size");
  slot.skip("r/y", "symlink");
  slot.skip("r/\xFF", "name_not_utf8");  // never written: only counted
  slot.group(1, 2, {"never", "written"});
  slot.s.file_facts = 1;  // adds nothing to a summary
  slot.s.status = 1;
  slot.s.live.stage_ns[zandle::dup_scan_status::kWalk].store(11);
  slot.s.live.stage_ns[zandle::dup_scan_status::kPartial].store(22);
  slot.s.live.stage_ns[zandle::dup_scan_status::kConfirm].store(44);
  EXPECT_EQ(slot.build(), R"({"groups":2,"duplicate_files":5,"wasted_bytes":5000,)"
                          R"("listed_groups":3,"listed_wasted_bytes":7000,"scanned_files":40,)"
                          R"("skipped":{"below_min_size":1,"name_not_utf8":1,"symlink":2},)"
                          R"("stage_ns":{"walk":11,"partial":22,"contents":0,"confirm":44,)"
                          R"("results":0}})");
  // the whole document with "status": the same tail, last
  slot.s.summary_only = 0;
  slot.s.file_facts = 0;
  slot.s.skipped.clear();
  EXPECT_EQ(slot.build(),
            R"({"groups":[{"hash":"0000000000000001","size":2,"files":["never","written"]}],)"
            R"("wasted_bytes":7000,"scanned_files":40,"skipped":[],)"
            R"("stage_ns":{"walk":11,"partial":22,"contents":0,"confirm":44,"results":0}})");
}

// The status document of a running scan: the counters of its stage, an
// unknown total as null, the stage times.
TEST(ResultsJson, Status) {
  using zandle::dup_scan_status;
  Slot slot;
  slot.s.status = 1;
  auto status = [&](int progress) {
    char* text = zandle::dup_build_status_json(slot.s, progress);
    std::string out = text ? text : "<null>";
    std::free(text);
    return out;
  };
  EXPECT_EQ(status(0), R"({"running":true,"stage":"walk","progress":0,"files_done":0,)"
                       R"("files_total":null,"bytes_done":0,"bytes_total":null,)"
                       R"("stage_ns":{"walk":0,"partial":0,"contents":0,"confirm":0,)"
                       R"("results":0}})");
  dup_scan_status& live = slot.s.live;
  live.stage_ns[dup_scan_status::kWalk].store(1000);
  live.stage_ns[dup_scan_status::kPartial].store(2000);
  live.enter(dup_scan_status::kContents, 0);  // not timed: no running span
  live.totals(10, 1 << 20);
  live.done(4, 65536);
  live.done(1, 0);
  EXPECT_EQ(status(57), R"({"running":true,"stage":"contents","progress":57,"files_done":5,)"
                        R"("files_total":10,"bytes_done":65536,"bytes_total":1048576,)"
                        R"("stage_ns":{"walk":1000,"partial":2000,"contents":0,"confirm":0,)"
                        R"("results":0}})");
  // a running span counts up to now
  live.enter(dup_scan_status::kConfirm, zandle::dup_now_ns() - 5000000000);
  const std::string running = status(95);
  const size_t at = running.find("\"confirm\":");
  ASSERT_NE(at, std::string::npos) << running;
  EXPECT_GE(std::atoll(running.c_str() + at + 10), 5000000000) << running;
  live.leave(dup_scan_status::kConfirm, zandle::dup_now_ns());
  EXPECT_GE(live.stage_ns[dup_scan_status::kConfirm].load(), 5000000000);
}

TEST(ResultsJson, SecondBuildReplacesTheFirst) {
  Slot slot;
  slot.s.scanned_files = 1;
  ASSERT_EQ(slot.build(), R"({"groups":[],"wasted_bytes":0,"scanned_files":1,"skipped":[]})");
  slot.s.scanned_files = 2;
  slot.skip("p", "exclude");
  // the first text is freed (a leak would show in the sanitizer build)
  EXPECT_EQ(slot.build(), R"({"groups":[],"wasted_bytes":0,"scanned_files":2,)"
                          R"("skipped":[{"path":"p","reason":"exclude"}]})");
}

}  // namespace
