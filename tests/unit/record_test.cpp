// The last-error text and the emptying of a scan record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dup_internal.h"
#include "zandle.h"

namespace {

using zandle::dup_clear_error;
using zandle::dup_scan_slot;
using zandle::dup_set_error;

// Lengths on both sides of the limit show that the head of the text is kept. At 511 the closing
// 'E' is still there; at 512 only that 'E' is lost, so the result is 'S' followed by 510 'e'.
TEST(LastError, TextIsCutTo511Bytes) {
  const size_t kLengths[] = {0, 1, 510, 511, 512, 513, 1000};
  for (size_t len : kLengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    std::string text(len, 'e');
    if (len > 0) text[0] = 'S';  // mark both ends, to see which part is kept
    if (len > 1) text[len - 1] = 'E';
    dup_set_error("%s", text.c_str());
    const char* got = zandle_last_error();
    ASSERT_NE(got, nullptr);
    // substr stops at the end of a shorter text, so lengths up to 511 expect the text unchanged.
    EXPECT_EQ(std::string(got), text.substr(0, 511));
  }
}

TEST(LastError, FormatsItsArguments) {
  dup_set_error("%s %d %lld", "slot", 7, -1LL);
  EXPECT_STREQ(zandle_last_error(), "slot 7 -1");
  // a long formatted text is cut as well, not only a long argument
  dup_set_error("%0600d", 5);
  // The format pads 5 with zeros to 600 characters, so 89 of them must be cut.
  EXPECT_EQ(std::strlen(zandle_last_error()), 511u);
}

TEST(LastError, ClearLeavesTheEmptyStringAtOneAddress) {
  // Taken before any message is set here, so the last check compares the address across a set and
  // two clears.
  const char* first = zandle_last_error();
  ASSERT_NE(first, nullptr);
  dup_set_error("%s", "invalid scan_id");
  EXPECT_STREQ(zandle_last_error(), "invalid scan_id");
  dup_clear_error();
  ASSERT_NE(zandle_last_error(), nullptr);
  EXPECT_STREQ(zandle_last_error(), "");
  dup_clear_error();  // clearing twice is harmless
  EXPECT_STREQ(zandle_last_error(), "");
  EXPECT_EQ(zandle_last_error(), first);  // the library's own buffer, never a copy
}

// Checks only what free_scan_data must empty; options, state and error text are left to the
// callers.
void expect_emptied(const dup_scan_slot& s) {
  EXPECT_TRUE(s.roots.empty());
  EXPECT_TRUE(s.real_roots.empty());
  EXPECT_TRUE(s.excludes.empty());
  EXPECT_TRUE(s.files.empty());
  // An empty vector may still hold its memory, so clear() alone would not pass: the storage must
  // be given back.
  EXPECT_EQ(s.files.capacity(), 0u);
  EXPECT_TRUE(s.skipped.empty());
  EXPECT_TRUE(s.groups.empty());
  EXPECT_EQ(s.wasted_bytes, 0);
  EXPECT_EQ(s.scanned_files, 0);
  EXPECT_EQ(s.results_json, nullptr);
}

// The second call gets a record that was already emptied and must change nothing, including the
// defaults read below.
TEST(FreeScanData, EmptyRecordStaysEmpty) {
  dup_scan_slot s;
  zandle::free_scan_data(s);
  expect_emptied(s);
  zandle::free_scan_data(s);
  expect_emptied(s);
  EXPECT_EQ(s.min_size, 1);
  EXPECT_EQ(s.max_files, 0);
  EXPECT_EQ(s.error[0], '\0');
}

TEST(FreeScanData, EmptiesListsAndKeepsOptionsAndError) {
  dup_scan_slot s;
  s.in_use = 1;
  s.id = 42;
  s.progress.store(-1);
  s.cancel.store(1);
  s.roots = {{"r1", true}, {"r2", false}};
  s.real_roots = {"/r1"};
  s.excludes = {{true, "tmp"}, {false, ""}};  // an empty place: a non-string element
  // 5 and 9 differ from the defaults 1 and 0 that the test above reads, so a reset to defaults
  // would show.
  s.min_size = 5;
  s.follow_symlinks = 1;
  s.max_files = 9;
  s.threads = 4;
  s.files.resize(300);  // more than one growth step
  const zandle::dup_dir_ref r1 = s.file_paths.add_dir(zandle::kNoDir, "r1", 2);
  s.files[0].path = s.file_paths.add_file(r1, "a", 1);
  s.skipped = {{"r1/x", "symlink"}};
  s.groups = {{1, 2, {s.files[0].path, s.file_paths.add_file(r1, "b", 1)}}};
  // One group of two files of size 2 wastes one copy, 2 bytes.
  s.wasted_bytes = 2;
  s.scanned_files = 300;
  // Must come before the free, so that there is a results text to release and results_json has to
  // go back to null.
  ASSERT_EQ(zandle::dup_build_results_json(s), 0);
  std::strcpy(s.error, "walk failed");

  zandle::free_scan_data(s);
  expect_emptied(s);
  EXPECT_EQ(s.in_use, 1);
  EXPECT_EQ(s.id, 42);
  EXPECT_EQ(s.progress.load(), -1);
  EXPECT_EQ(s.cancel.load(), 1);
  EXPECT_EQ(s.min_size, 5);
  EXPECT_EQ(s.follow_symlinks, 1);
  EXPECT_EQ(s.max_files, 9);
  EXPECT_EQ(s.threads, 4);
  EXPECT_STREQ(s.error, "walk failed");
}

}  // namespace

namespace {

// No exception leaves an export: each is declared noexcept for C++ hosts.
static_assert(noexcept(zandle_scan_start(nullptr, nullptr)), "zandle_scan_start");
// noexcept does not evaluate its operand, so none of these calls runs; a lost noexcept stops the
// build.
static_assert(noexcept(zandle_scan_progress(0)), "zandle_scan_progress");
static_assert(noexcept(zandle_scan_results(0)), "zandle_scan_results");
static_assert(noexcept(zandle_cancel(0)), "zandle_cancel");
static_assert(noexcept(zandle_scan_close(0)), "zandle_scan_close");
static_assert(noexcept(zandle_free_string(nullptr)), "zandle_free_string");
static_assert(noexcept(zandle_last_error()), "zandle_last_error");
static_assert(noexcept(zandle_delete_file(nullptr)), "zandle_delete_file");

}  // namespace
