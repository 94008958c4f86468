// The path store: whole paths rebuilt from directory nodes and names, byte
// for byte as the walk spells them, and their order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dup_internal.h"

namespace {

using zandle::dup_dir_ref;
using zandle::dup_path_ref;
using zandle::dup_path_store;
using zandle::kNoDir;

// A file under a chain of directories: the root as spelled, then the names
// of the directories below it and the file's own name. An empty chain is a
// root file, whose name is its whole path.
struct Case {
  std::vector<std::string> dirs;
  std::string name;
  std::string path;
  std::string dir;  // the whole path of its directory; none for a root file
};

dup_path_ref add(dup_path_store& s, const Case& c) {
  dup_dir_ref d = kNoDir;
  for (const std::string& n : c.dirs) d = s.add_dir(d, n.data(), n.size());
  return s.add_file(d, c.name.data(), c.name.size());
}

const std::vector<Case> kCases = {
    {{"r"}, "a", "r/a", "r"},
    {{"/"}, "etc", "/etc", "/"},
    {{"/", "usr", "lib"}, "x.so", "/usr/lib/x.so", "/usr/lib"},
    {{"r/"}, "a", "r//a", "r/"},  // a root spelled with its slash keeps it
    {{"./r", "sub dir", "\xff\xfe"}, "f\n", "./r/sub dir/\xff\xfe/f\n",
     "./r/sub dir/\xff\xfe"},
    {{}, "r/loose", "r/loose", ""},
    {{}, "/abs/file", "/abs/file", ""},
};

TEST(PathStore, BuildsEachPathAsSpelled) {
  dup_path_store s;
  std::vector<dup_path_ref> refs;
  for (const Case& c : kCases) refs.push_back(add(s, c));
  std::string buf = "left over";
  for (size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(kCases[i].path);
    EXPECT_EQ(s.path(refs[i]), kCases[i].path);
    EXPECT_STREQ(s.path(refs[i], &buf), kCases[i].path.c_str());
    EXPECT_EQ(buf, kCases[i].path);
    EXPECT_STREQ(s.name(refs[i]), kCases[i].name.c_str());
    EXPECT_EQ(refs[i].dir == kNoDir, kCases[i].dirs.empty());
    if (refs[i].dir != kNoDir) {
      EXPECT_EQ(std::string(s.dir_path(refs[i].dir, &buf)), kCases[i].dir);
    }
  }
}

// compare is strcmp of the whole paths, within a directory and across.
TEST(PathStore, ComparesAsWholePaths) {
  dup_path_store s;
  std::vector<dup_path_ref> refs;
  for (const Case& c : kCases) refs.push_back(add(s, c));
  const dup_dir_ref r = s.add_dir(kNoDir, "r", 1);
  refs.push_back(s.add_file(r, "b", 1));
  refs.push_back(s.add_file(s.add_dir(r, "a", 1), "z", 1));  // "r/a/z" after "r/a"
  std::string a, b;
  for (dup_path_ref x : refs) {
    for (dup_path_ref y : refs) {
      const std::string px = s.path(x), py = s.path(y);
      SCOPED_TRACE(px + " vs " + py);
      const int want = std::strcmp(px.c_str(), py.c_str());
      const int got = s.compare(x, y, &a, &b);
      EXPECT_EQ(want < 0, got < 0);
      EXPECT_EQ(want == 0, got == 0);
    }
  }
}

TEST(PathStore, ClearEmptiesAndStaysUsable) {
  dup_path_store s;
  add(s, kCases[2]);
  EXPECT_EQ(s.dirs(), 3u);
  s.clear();
  EXPECT_EQ(s.dirs(), 0u);
  EXPECT_EQ(s.path(add(s, kCases[0])), "r/a");
}

}  // namespace
