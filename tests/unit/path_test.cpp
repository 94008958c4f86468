// The path tests the guarded delete relies on: ".." components, and what a
// path itself is (a link, a directory).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dup_internal.h"
#include "test_util.h"

namespace {

using zandle::dup_path_has_dotdot;
using zandle::dup_path_is_dir;
using zandle::dup_path_is_symlink;
using zandle_test::TempTree;

// The definition: split at every "/" and look for a piece that is exactly "..".
bool has_dotdot_piece(const std::string& path) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                      : slash - start);
    if (piece == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

TEST(PathHasDotdot, Table) {
  struct Case { const char* path; int want; };
  const Case kCases[] = {
      {"", 0},
      {"..", 1},
      {"../a", 1},
      {"a/..", 1},
      {"a/../b", 1},
      {"/..", 1},
      {"/../", 1},
      {"//..//", 1},  // empty pieces around it do not hide it
      {"/data/x/../y", 1},
      {".", 0},
      {"./.", 0},
      {"...", 0},   // three dots are a name
      {"a/.../b", 0},
      {"a..b", 0},  // a name that merely contains two dots
      {"..a", 0},
      {"a..", 0},
      {"a/..b/c", 0},
      {"a/b../c", 0},
      {".. /a", 0},  // a space makes it another name
      {"/data/x/y", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.path + "\"");
    EXPECT_EQ(dup_path_has_dotdot(c.path), c.want);
    EXPECT_EQ(has_dotdot_piece(c.path), c.want == 1);  // the table agrees with the definition
  }
  EXPECT_EQ(dup_path_has_dotdot(nullptr), 1);
}

TEST(PathHasDotdot, AllShortStringsOfDotSlashAndLetter) {
  const char kAlphabet[] = {'.', '/', 'a'};
  std::vector<std::string> level = {""};
  int checked = 0;
  for (int len = 0; len <= 9; ++len) {
    std::vector<std::string> next;
    for (const auto& s : level) {
      ASSERT_EQ(dup_path_has_dotdot(s.c_str()), has_dotdot_piece(s) ? 1 : 0)
          << "\"" << s << "\"";
      ++checked;
      for (char c : kAlphabet) next.push_back(s + c);
    }
    level = std::move(next);
  }
  EXPECT_EQ(checked, (59049 - 1) / 2);  // 3^0 + ... + 3^9
}

// Rows name a path below the tree; nullptr is the null argument.
struct KindCase {
  const char* rel;
  int is_symlink;
  int is_dir;
};

void build_kinds(const TempTree& t) {
  t.file("file", "x");
  t.dir("dir");
  t.file("dir/inner", "y");
  t.symlink("file", "link_to_file");
  t.symlink("dir", "link_to_dir");
  t.symlink("missing", "dangling");
  t.symlink("link_to_dir", "link_to_link");
  t.fifo("fifo");
}

TEST(PathKind, LinksAndDirectories) {
  const KindCase kCases[] = {
      {"file", 0, 0},
      {"dir", 0, 1},
      {"link_to_file", 1, 0},
      {"link_to_dir", 1, 1},  // is_dir follows the link
      {"link_to_link", 1, 1},
      {"dangling", 1, 0},
      {"fifo", 0, 0},
      {"missing", 0, 0},
      {"link_to_dir/inner", 0, 0},  // a link on the way does not make the path a link
      {"link_to_dir/", 0, 1},       // a trailing slash resolves the link itself
      {"file/", 0, 0},              // not a directory: the status cannot be read
      {nullptr, 0, 0},
  };
  TempTree t;
  build_kinds(t);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rel ? c.rel : "(null)");
    std::string p = c.rel ? t.path(c.rel) : std::string();
    const char* arg = c.rel ? p.c_str() : nullptr;
    EXPECT_EQ(dup_path_is_symlink(arg), c.is_symlink);
    EXPECT_EQ(dup_path_is_dir(arg), c.is_dir);
  }
}

// Without search permission on the directory above, no status can be read:
// neither test says yes.
bool kinds_behind_locked_dir(void* arg) {
  const auto* t = static_cast<const TempTree*>(arg);
  // a link beside the locked directory proves the child reaches the tree
  bool ok = dup_path_is_symlink(t->path("open_link").c_str()) == 1;
  if (!ok) std::fprintf(stderr, "unprivileged: open_link not seen\n");
  for (const char* rel : {"locked/link_to_file", "locked/dir"}) {
    std::string p = t->path(rel);
    if (dup_path_is_symlink(p.c_str()) != 0 || dup_path_is_dir(p.c_str()) != 0) {
      std::fprintf(stderr, "unprivileged: %s answered yes\n", rel);
      ok = false;
    }
  }
  return ok;
}

TEST(PathKind, UnreadableStatusIsNo) {
  TempTree t;
  t.file("locked/file", "x");
  t.dir("locked/dir");
  t.symlink("file", "locked/link_to_file");
  t.symlink("locked", "open_link");
  t.chmod("locked", 0);
  if (geteuid() == 0) {
    // root still sees through the locked directory: the rows are what they claim
    ASSERT_EQ(dup_path_is_symlink(t.path("locked/link_to_file").c_str()), 1);
    ASSERT_EQ(dup_path_is_dir(t.path("locked/dir").c_str()), 1);
  }
  EXPECT_EQ(zandle_test::run_unprivileged(kinds_behind_locked_dir, &t), 0);
}

}  // namespace
