// The control calls on open, finished, failed and unknown scans, the last
// error they leave, and the 32-slot table seen from outside.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "abi_support.h"
#include "zandle.h"

namespace {

using host::Scan;
using zandle_test::TempTree;

// Copies the text, so the value outlives later calls that change the last error.
std::string err() { return zandle_last_error(); }

// Leaves a known failure text behind.
void make_error() {
  ASSERT_EQ(zandle_scan_progress(0), -1);
  ASSERT_EQ(err(), "invalid scan_id");
}

// Each step plants a known error first, so an empty text afterwards shows that the call under test
// cleared it rather than finding it clear.
TEST(LastError, ClearedByEverySucceedingCall) {
  TempTree t;
  t.file("r/a", "0123456789");
  t.file("r/b", "0123456789");
  const std::string dirs = host::dirs({t.path("r")});

  make_error();
  Scan scan(zandle_scan_start(dirs.c_str(), nullptr));
  ASSERT_GT(scan.id(), 0);
  EXPECT_EQ(err(), "") << "scan start";

  make_error();
  EXPECT_GE(zandle_scan_progress(scan.id()), 0);
  EXPECT_EQ(err(), "") << "progress of a running or finished scan";

  // Waiting comes before make_error because a successful poll would itself clear the planted text.
  ASSERT_EQ(host::wait_end(scan.id()), 100);
  make_error();
  char* doc = zandle_scan_results(scan.id());
  EXPECT_NE(doc, nullptr);
  // Freed before the error is read, which relies on zandle_free_string leaving the last error
  // alone; the next test checks that.
  zandle_free_string(doc);
  EXPECT_EQ(err(), "") << "results";

  make_error();
  EXPECT_EQ(zandle_cancel(scan.id()), 0);
  EXPECT_EQ(err(), "") << "cancel";

  make_error();
  EXPECT_EQ(zandle_delete_file(t.path("r/b").c_str()), 1);
  EXPECT_EQ(err(), "") << "delete";

  make_error();
  // release() sets the holder's id to -1, so its destructor does not close the scan a second time.
  EXPECT_EQ(zandle_scan_close(scan.release()), 0);
  EXPECT_EQ(err(), "") << "close";
}

TEST(LastError, LeftAloneByLastErrorAndFreeString) {
  make_error();
  const char* first = zandle_last_error();
  // On two const char pointers EXPECT_EQ compares addresses, not characters.
  EXPECT_EQ(zandle_last_error(), first) << "one text, one address";
  zandle_free_string(nullptr);
  // A plain malloc block is handed over, so the library has to release strings in a way that
  // matches malloc.
  zandle_free_string(std::malloc(16));
  EXPECT_EQ(err(), "invalid scan_id");
}

TEST(Control, UnknownIdentifiers) {
  TempTree t;
  t.file("r/a", "x");
  Scan finished({t.path("r")});
  ASSERT_EQ(host::wait_end(finished.id()), 100);
  const int closed = finished.release();
  ASSERT_EQ(zandle_scan_close(closed), 0);

  // Covers zero, negatives, both int limits, an id that was valid until its close, and one well
  // beyond those given out so far.
  const int ids[] = {0, -1, INT_MIN, INT_MAX, closed, closed + 1000};
  for (int id : ids) {
    SCOPED_TRACE("id " + std::to_string(id));
    EXPECT_EQ(zandle_scan_progress(id), -1);
    EXPECT_EQ(err(), "invalid scan_id");
    EXPECT_EQ(zandle_scan_results(id), nullptr);
    EXPECT_EQ(err(), "invalid scan_id");
    EXPECT_EQ(zandle_cancel(id), -1);
    EXPECT_EQ(err(), "invalid scan_id");
    EXPECT_EQ(zandle_scan_close(id), -1);
    EXPECT_EQ(err(), "invalid scan_id");
  }
}

TEST(Control, AcceptsNewIdentifierAtOnce) {
  TempTree t;
  Scan scan({t.root()});
  int p = zandle_scan_progress(scan.id());
  // The scan may be at any stage by now, even finished, so a range is accepted; -1 would mean the
  // new id is not yet known.
  EXPECT_TRUE(p == 0 || p == 1 || p >= 40) << p;
  EXPECT_EQ(err(), "");
}

TEST(Control, ResultsOnlyAt100) {
  TempTree t;
  // Two files of equal size have to be hashed to be told apart, and at this size the scan stays at
  // 95 long enough for the checks below.
  host::sparse_file(t.path("h1"), host::kHuge);
  host::sparse_file(t.path("h2"), host::kHuge);
  Scan scan({t.root()});
  ASSERT_EQ(host::wait_progress(scan.id(), [](int p) { return p >= 95; }), 95);

  EXPECT_EQ(zandle_scan_results(scan.id()), nullptr) << "still hashing";
  EXPECT_EQ(err(), "results not ready (progress must be 100)");

  ASSERT_EQ(zandle_cancel(scan.id()), 0);
  // A cancel that returns 0 is not taken as the end of the scan; polling goes on until progress
  // turns negative.
  ASSERT_EQ(host::wait_end(scan.id()), -1);
  for (int round = 0; round < 2; ++round) {
    // the failure text comes back with every poll
    EXPECT_EQ(zandle_scan_progress(scan.id()), -1);
    EXPECT_EQ(err(), "cancelled");
  }
  EXPECT_EQ(zandle_scan_results(scan.id()), nullptr) << "cancelled";
  // The refused results call replaces "cancelled" with its own text, although the scan itself
  // remains failed.
  EXPECT_EQ(err(), "results not ready (progress must be 100)");
  EXPECT_EQ(zandle_cancel(scan.id()), 0) << "a second cancel";
  EXPECT_EQ(zandle_scan_progress(scan.id()), -1);
}

TEST(Control, CancelOfFinishedScanChangesNothing) {
  TempTree t;
  t.file("a", "0123456789");
  t.file("b", "0123456789");
  Scan scan({t.root()});
  ASSERT_EQ(host::wait_end(scan.id()), 100);
  char* before = zandle_scan_results(scan.id());
  ASSERT_NE(before, nullptr);

  EXPECT_EQ(zandle_cancel(scan.id()), 0);
  EXPECT_EQ(zandle_cancel(scan.id()), 0);
  EXPECT_EQ(zandle_scan_progress(scan.id()), 100);
  EXPECT_EQ(err(), "");
  char* after = zandle_scan_results(scan.id());
  ASSERT_NE(after, nullptr);
  // Both copies are alive here, so differing addresses cannot be hidden by reuse of a freed block.
  // EXPECT_NE compares the pointers, EXPECT_STREQ the characters.
  EXPECT_NE(after, before) << "each call hands out its own copy";
  EXPECT_STREQ(after, before);
  EXPECT_STREQ(before, host::doc({{"0123456789", {t.path("a"), t.path("b")}}}, 2).c_str());
  zandle_free_string(before);
  zandle_free_string(after);
}

TEST(Control, ThirtyThreeConcurrentScans) {
  TempTree t;
  t.file("a", "x");
  const std::string dirs = host::dirs({t.root()});
  std::vector<int> ids;
  for (int i = 0; i < 32; ++i) {
    int id = zandle_scan_start(dirs.c_str(), nullptr);
    ASSERT_GT(id, 0) << "start " << i << ": " << err();
    // Consecutive ids hold only while nothing else in the process starts scans.
    if (!ids.empty()) EXPECT_EQ(id, ids.back() + 1);
    ids.push_back(id);
  }
  // Refused before either text is read, and without using up an identifier.
  EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), -1);
  EXPECT_EQ(err(), "too many concurrent scans");
  // Both texts are malformed, yet the error is still the full table.
  EXPECT_EQ(zandle_scan_start("not json", "{"), -1);
  EXPECT_EQ(err(), "too many concurrent scans");
  // A NULL list is the exception: it is reported ahead of the full table.
  EXPECT_EQ(zandle_scan_start(nullptr, nullptr), -1);
  EXPECT_EQ(err(), "NULL dirs_json");

  // Finished scans keep their slots until closed.
  for (int id : ids) EXPECT_EQ(host::wait_end(id), 100);
  EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), -1);
  EXPECT_EQ(err(), "too many concurrent scans");

  ASSERT_EQ(zandle_scan_close(ids[5]), 0);
  int again = zandle_scan_start(dirs.c_str(), nullptr);
  // If the 32 ids ran from 40 to 71, this one must be 72: the four refused starts took no number,
  // and the closed id is not handed out again.
  EXPECT_EQ(again, ids.back() + 1);
  // Puts the new id in place of the closed one, so the last loop closes 32 open scans and expects
  // 0 from each.
  ids[5] = again;
  for (int id : ids) EXPECT_EQ(zandle_scan_close(id), 0);
}

}  // namespace
