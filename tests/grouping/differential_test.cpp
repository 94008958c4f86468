// Random trees with every kind of case, scanned with each way of confirming
// duplicates and with several thread counts: the documents must be equal
// byte for byte, and must agree with groups computed here from the bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"
#include "dup_internal.h"

namespace {

using zandle_test::TempTree;

struct Mode {
  bool staged;
  int threads;
  // the bytes that partial reads may keep of small files, so that some
  // sets are compared in those bytes and others read again; -1: the default
  int64_t kept = -1;
};

const Mode kModes[] = {{true, 1}, {false, 1}, {false, 4}, {true, 3}, {false, 0},
                       {false, 2}, {false, 15}, {true, 15}, {false, 4, 0},
                       {false, 1, 9000}, {false, 15, 70000}};

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Builds a tree of groups, near-duplicates at the offsets that separate the
// stages, files that differ only in the last byte, hard links, and files
// nobody may read.
void build_tree(const TempTree& t, unsigned seed) {
  std::mt19937 rng(seed);
  const size_t sizes[] = {1, 100, 4096, 4097, 30000, 65535, 65536, 65537, 70000, 200000, 300001};
  int n = 0;
  auto name = [&](const char* kind) { return std::string("d") + std::to_string(rng() % 4) + "/" + kind + std::to_string(n++); };
  for (int g = 0; g < 14; ++g) {
    size_t size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
    std::string base = random_bytes(rng, size);
    int copies = 2 + static_cast<int>(rng() % 9);
    std::string first_copy;
    for (int c = 0; c < copies; ++c) {
      std::string copy = name("g");
      t.file(copy, base);
      if (c == 0) first_copy = copy;
    }
    // near-duplicates of this group's content
    std::vector<size_t> offsets = {0, size / 2, size - 1};
    if (size > 65536) offsets.push_back(65536);
    if (size > 65535) offsets.push_back(65535);
    // either side of the first read of a file of 64 KiB or less
    if (size > 4096 && size <= 65536) {
      offsets.push_back(4095);
      offsets.push_back(4096);
    }
    for (size_t off : offsets) {
      if (rng() % 2) continue;
      std::string v = base;
      v[off] = static_cast<char>(v[off] ^ 0x01);
      int k = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < k; ++c) t.file(name("v"), v);
    }
    if (rng() % 3 == 0) {
      std::string hl = name("h");
      t.file(hl, base);
      t.hardlink(hl, name("hl"));
    }
    if (rng() % 3 == 0) {
      std::string locked = name("u");
      t.file(locked, base);
      t.chmod(locked, 0);
    }
    if (rng() % 3 == 0) t.symlink(t.path(first_copy), name("l"));
  }
  // what the walk passes over, and links it may follow
  t.file("d0/empty", "");
  t.fifo("d1/fifo");
  t.symlink("../d2", "d0/up");
  t.symlink("nowhere", "d1/dangling");
  t.dir("d3/inner");
  t.symlink("../g0", "d3/inner/to-file");
}

// The groups a scan of root must find, computed from the bytes: every
// readable regular file of one byte or more (by its canonical path, links
// not followed), grouped by content. Returns what the document gets wrong,
// or "" when its groups are exactly these, each with the XXH64 and size of
// its content.
std::string check_against_bytes(const std::string& root, const std::string& document) {
  namespace fs = std::filesystem;
  std::map<std::string, std::set<std::string>> by_content;
  std::map<std::string, std::string> content_of;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string path = fs::canonical(it->path(), ec).string();
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;  // unreadable: its hashes cannot be taken
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) continue;  // below the default minimum size
    by_content[bytes].insert(path);
    content_of[path] = bytes;
  }
  std::set<std::set<std::string>> want;
  for (const auto& [bytes, paths] : by_content) {
    if (paths.size() >= 2) want.insert(paths);
  }

  yyjson_doc* doc = yyjson_read(document.data(), document.size(), 0);
  if (!doc) return "document is not JSON";
  std::string wrong;
  std::set<std::set<std::string>> got;
  yyjson_val* groups = yyjson_obj_get(yyjson_doc_get_root(doc), "groups");
  size_t gi, gmax;
  yyjson_val* g;
  yyjson_arr_foreach(groups, gi, gmax, g) {
    std::set<std::string> paths;
    size_t fi, fmax;
    yyjson_val* f;
    yyjson_arr_foreach(yyjson_obj_get(g, "files"), fi, fmax, f) {
      paths.insert(fs::canonical(yyjson_get_str(f), ec).string());
    }
    const std::string& bytes = content_of[*paths.begin()];
    const char* hash = yyjson_get_str(yyjson_obj_get(g, "hash"));
    if (!hash || hash != zandle_test::xxh64_hex(bytes)) wrong += "wrong hash for " + *paths.begin() + "\n";
    if (yyjson_get_sint(yyjson_obj_get(g, "size")) != static_cast<int64_t>(bytes.size())) {
      wrong += "wrong size for " + *paths.begin() + "\n";
    }
    got.insert(paths);
  }
  yyjson_doc_free(doc);
  for (const auto& w : want) {
    if (!got.count(w)) wrong += "group missing: " + *w.begin() + " and " + std::to_string(w.size() - 1) + " more\n";
  }
  for (const auto& h : got) {
    if (!want.count(h)) wrong += "group not of equal files: " + *h.begin() + " and " + std::to_string(h.size() - 1) + " more\n";
  }
  return wrong;
}

struct Arg {
  std::string root;
  std::string failure;
};

// Scans root in every way of confirming with the extra options (",key:value"
// pairs) and leaves the one document they all gave in *doc; false, with the
// reason on stderr, when a scan fails or two documents differ.
bool same_in_every_mode(const std::string& root, const std::string& extra, std::string* doc) {
  std::string first;
  for (const Mode& m : kModes) {
    zandle::dup_set_staged_grouping(m.staged);
    zandle::dup_set_kept_budget(m.kept);
    const std::string opts = "{\"threads\":" + std::to_string(m.threads) + extra + "}";
    auto out = zandle_test::run_scan(zandle_test::json_array({root}), opts.c_str());
    if (out.progress != 100) {
      fprintf(stderr, "scan failed: %s\n", out.error.c_str());
      zandle::dup_set_staged_grouping(false);
      zandle::dup_set_kept_budget(-1);
      return false;
    }
    if (first.empty()) {
      first = out.results;
    } else if (out.results != first) {
      fprintf(stderr, "documents differ (staged=%d threads=%d kept=%lld%s)\n%s\n%s\n",
              m.staged, m.threads, static_cast<long long>(m.kept), extra.c_str(), first.c_str(),
              out.results.c_str());
      zandle::dup_set_staged_grouping(false);
      zandle::dup_set_kept_budget(-1);
      return false;
    }
  }
  zandle::dup_set_staged_grouping(false);
  zandle::dup_set_kept_budget(-1);
  *doc = std::move(first);
  return true;
}

bool compare_modes_with(Arg* arg, const char* follow) {
  std::string first;
  if (!same_in_every_mode(arg->root, std::string(",\"follow_symlinks\":") + follow, &first)) {
    return false;
  }
  // following links reaches no file that is not reached without
  const std::string wrong = check_against_bytes(arg->root, first);
  if (!wrong.empty()) {
    fprintf(stderr, "follow=%s: the groups disagree with the bytes:\n%s", follow, wrong.c_str());
    return false;
  }
  return first.find("\"groups\":[{") != std::string::npos;
}

// What a document with "file_facts" gets wrong about its members' facts
// (each must be what stat(2) says of the member, which nothing changed
// since it was read), or "" when they are right.
std::string check_facts(const std::string& document) {
  yyjson_doc* doc = yyjson_read(document.data(), document.size(), 0);
  if (!doc) return "document is not JSON";
  std::string wrong;
  size_t gi, gmax;
  yyjson_val* g;
  yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), "groups"), gi, gmax, g) {
    yyjson_val* files = yyjson_obj_get(g, "files");
    yyjson_val* facts = yyjson_obj_get(g, "facts");
    if (yyjson_arr_size(facts) != yyjson_arr_size(files)) {
      wrong += "facts are not one per member\n";
      continue;
    }
    for (size_t k = 0; k < yyjson_arr_size(files); ++k) {
      const char* path = yyjson_get_str(yyjson_arr_get(files, k));
      yyjson_val* f = yyjson_arr_get(facts, k);
      struct stat st;
      if (stat(path, &st) != 0) {
        wrong += std::string("cannot stat ") + path + "\n";
        continue;
      }
      auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
      auto u = [&](const char* key) { return yyjson_get_uint(yyjson_obj_get(f, key)); };
      auto i = [&](const char* key) { return yyjson_get_sint(yyjson_obj_get(f, key)); };
      const bool same = u("dev") == st.st_dev && u("ino") == st.st_ino &&
                        u("nlink") == st.st_nlink && i("size") == st.st_size &&
                        i("mtime_ns") == ns(st.st_mtim) && i("ctime_ns") == ns(st.st_ctim) &&
                        u("mode") == st.st_mode && u("uid") == st.st_uid &&
                        u("gid") == st.st_gid && yyjson_obj_size(f) == 9;
      if (!same) wrong += std::string("wrong facts for ") + path + "\n";
    }
  }
  yyjson_doc_free(doc);
  return wrong;
}

// The document with "file_facts" is the plain one with each group's facts
// and the roots added, the same in every mode, and its facts are right.
bool facts_agree(const std::string& root, const std::string& extra, const std::string& plain) {
  std::string with;
  if (!same_in_every_mode(root, extra + ",\"file_facts\":true", &with)) return false;
  const std::string wrong = check_facts(with);
  if (!wrong.empty()) {
    fprintf(stderr, "the facts disagree with the files:\n%s", wrong.c_str());
    return false;
  }
  std::string stripped = with;
  for (size_t at; (at = stripped.find(",\"facts\":[")) != std::string::npos;) {
    stripped.erase(at, stripped.find("}]", at) + 2 - at);
  }
  const std::string roots = ",\"roots\":[" + zandle_test::json_string(root) + "]";
  const size_t at = stripped.rfind(roots);
  if (at == std::string::npos || at + roots.size() + 1 != stripped.size()) {
    fprintf(stderr, "no roots at the end:\n%s\n", with.c_str());
    return false;
  }
  stripped.erase(at, roots.size());
  if (stripped != plain) {
    fprintf(stderr, "not the plain document with facts:\n%s\n%s\n", plain.c_str(), with.c_str());
    return false;
  }
  return true;
}

bool compare_modes(void* p) {
  auto* arg = static_cast<Arg*>(p);
  for (const char* follow : {"false", "true"}) {
    if (!compare_modes_with(arg, follow)) return false;
  }
  std::string plain;
  return same_in_every_mode(arg->root, "", &plain) && facts_agree(arg->root, "", plain);
}

TEST(Grouping, EveryWayGivesTheSameDocument) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempTree t;
    build_tree(t, seed);
    Arg arg{t.root(), {}};
    // unprivileged, so that the unreadable files are really unreadable
    EXPECT_EQ(zandle_test::run_unprivileged(compare_modes, &arg), 0);
  }
}

// Files sharing their first 64 KiB, with whole-content hashes in an order
// that the exchange sort has to rearrange, and ties among them.
TEST(Grouping, MemberOrderFollowsTheFullHashSort) {
  TempTree t;
  std::mt19937 rng(99);
  std::string head = random_bytes(rng, 65536);
  std::string tails[3] = {random_bytes(rng, 1000), random_bytes(rng, 1000), random_bytes(rng, 1000)};
  const char* layout = "abcabcbca";
  for (int i = 0; layout[i]; ++i) {
    t.file(std::string("f") + static_cast<char>('0' + i), head + tails[layout[i] - 'a']);
  }
  std::string first;
  for (const Mode& m : kModes) {
    zandle::dup_set_staged_grouping(m.staged);
    std::string opts = "{\"threads\":" + std::to_string(m.threads) + "}";
    auto out = zandle_test::run_scan(zandle_test::json_array({t.root()}), opts.c_str());
    ASSERT_EQ(out.progress, 100) << out.error;
    if (first.empty()) first = out.results;
    EXPECT_EQ(out.results, first) << "staged=" << m.staged << " threads=" << m.threads;
  }
  zandle::dup_set_staged_grouping(false);
  EXPECT_EQ(check_against_bytes(t.root(), first), "");
  // three groups of three
  size_t groups = 0;
  for (size_t p = first.find("\"hash\""); p != std::string::npos; p = first.find("\"hash\"", p + 1)) ++groups;
  EXPECT_EQ(groups, 3u) << first;
}

}  // namespace

// Sets of large files, which the stage reads ahead on its idle threads: a
// pair equal, pairs that differ at the first byte, the middle, the last
// byte, a triple with one odd member, a wide equal set, members shorter or
// longer than their set's size, and members nobody may read. Every way of
// confirming gives the same document, and "report_unreadable" lists the
// same files.
bool large_sets_agree(void* p) {
  const auto* root = static_cast<const std::string*>(p);
  std::string first;
  if (!same_in_every_mode(*root, ",\"report_unreadable\":true", &first)) return false;
  const std::string wrong = check_against_bytes(*root, first);
  if (!wrong.empty()) {
    fprintf(stderr, "the groups disagree with the bytes:\n%s", wrong.c_str());
    return false;
  }
  return first.find("\"groups\":[{") != std::string::npos &&
         first.find("read_failed") != std::string::npos &&
         facts_agree(*root, ",\"report_unreadable\":true", first);
}

TEST(Grouping, LargeSetsGiveTheSameDocument) {
  constexpr size_t kLarge = (4 << 20) + 4099;  // read ahead, not a whole chunk at the end
  TempTree t;
  struct Set {
    const char* layout;  // one letter per file: equal letters, equal bytes
    size_t flip;         // where the letters after 'a' differ from 'a'
    size_t size;
  };
  const Set kSets[] = {
      {"aa", kLarge - 1, kLarge},
      {"ab", 0, kLarge + 1},
      {"ab", kLarge / 2, kLarge + 2},
      {"ab", kLarge - 1, kLarge + 3},
      {"aab", kLarge - 1, kLarge + 4},
      {"abab", 65536, kLarge + 5},
      {"aaaaaaaa", 0, kLarge + 6},
      {"aaa", 0, kLarge + 7},  // one cut, one more unreadable: below
  };
  unsigned seed = 1;
  for (const Set& s : kSets) {
    ++seed;
    for (size_t i = 0; s.layout[i]; ++i) {
      const int letter = s.layout[i] - 'a';
      t.file_random("s" + std::to_string(seed) + "/f" + std::to_string(i), s.size, seed,
                    letter ? std::vector<size_t>{s.flip} : std::vector<size_t>{});
    }
  }
  // a member of the last set cut to the first set's size (it joins that
  // set, unlike both of its members), and one nobody may read
  {
    const std::string cut = t.path("s" + std::to_string(seed) + "/f1");
    ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(kLarge)), 0);
    t.file_random("s" + std::to_string(seed) + "/f3", kLarge + 7, seed);
    t.chmod("s" + std::to_string(seed) + "/f3", 0);
  }
  std::string root = t.root();
  EXPECT_EQ(zandle_test::run_unprivileged(large_sets_agree, &root), 0);
}
