// A scan in steps, through the eight exported functions only: the walk's
// histogram, the partial records, the confirm step's classes and digests,
// the checks of each file between steps, and every refusal of a request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "zandle.h"

namespace {

using zandle_test::json_array;
using zandle_test::TempTree;

// One step's scan, left open so that the next step can name it.
struct Step {
  // Stays negative when the start is refused, which is how close_all knows there is nothing to
  // close.
  int id = -1;
  std::string error;  // the start's last error, or the scan's when it failed
  // Empty when the step was refused, failed or gave no document.
  std::string doc;
};

// Starts a scan, polls it to its end and copies its document out. The scan is not closed here,
// because a later step names it by id in "from"; the caller hands it to close_all when done. A
// refused start gives a negative id, while a scan that fails later keeps its id and still has to
// be closed.
Step start_step(const std::string& dirs, const std::string& options) {
  Step s;
  s.id = zandle_scan_start(dirs.c_str(), options.c_str());
  if (s.id < 0) {
    s.error = zandle_last_error();
    return s;
  }
  // A steady clock, so that a change of the system time can neither cut the wait short nor stretch
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int p;
  // A negative progress means failure and 100 means done; 0 to 99 keeps polling.
  while ((p = zandle_scan_progress(s.id)) >= 0 && p < 100) {
    if (std::chrono::steady_clock::now() > deadline) {
      // ADD_FAILURE rather than an ASSERT macro, since those return without a value and cannot be
      // used in a function that returns a Step. After the break, p is below 100, so the step goes
      // out through the error branch below.
      ADD_FAILURE() << "step did not finish";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (p != 100) {
    s.error = zandle_last_error();
    return s;
  }
  char* text = zandle_scan_results(s.id);
  if (text) {
    // The text belongs to the caller: it is copied first and then given back through
    // zandle_free_string, not free().
    s.doc = text;
    zandle_free_string(text);
  }
  return s;
}

// Takes pointers because an initializer_list holds copies, and a Step carries a whole document.
// Refused steps, with id -1, may be passed too and are stepped over.
void close_all(std::initializer_list<const Step*> steps) {
  for (const Step* s : steps) {
    if (s->id > 0) zandle_scan_close(s->id);
  }
}

// A parsed document, freed with the object.
class Json {
 public:
  // Without the in-situ flag yyjson keeps its own copy of the strings, so the text may go away
  // after this. On bad JSON the test is marked failed but goes on: doc_ is null, and yyjson's
  // accessors then give null or zero for every key.
  explicit Json(const std::string& text) : doc_(yyjson_read(text.data(), text.size(), 0)) {
    EXPECT_NE(doc_, nullptr) << text;
  }
  ~Json() { yyjson_doc_free(doc_); }
  // A copy would free the same document twice.
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  yyjson_val* root() const { return yyjson_doc_get_root(doc_); }
  // Gives null for a missing key, which the yyjson getters accept. The value lives inside the
  // document, so it must not outlive this object.
  yyjson_val* operator[](const char* key) const { return yyjson_obj_get(root(), key); }

 private:
  yyjson_doc* doc_;
};

// Turns a missing or non-string value into "", since building a std::string from a null pointer is
// undefined.
std::string str(yyjson_val* v) { return yyjson_is_str(v) ? yyjson_get_str(v) : ""; }

// Decodes one unbroken run of base64. Empty text gives an empty result.
std::string unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts three bytes for each four characters, padding included, so the padding
  // has to be taken off afterwards. "TWE=" gives n = 3 and pad = 1, which leaves the two bytes
  // "Ma".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Reads width bytes, lowest first: 0x10 0x27 gives 0x10 + 0x27 * 256 = 10000. The caller makes
// sure that at + width stays within b and that width is at most 8. The step through unsigned char
// keeps bytes from 0x80 up from being sign-extended over the higher bits.
uint64_t le(const std::string& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// Unpacks "sizes" into size -> number of files. An entry is 16 bytes, the size and then the count,
// 8 bytes each; the loop bound keeps a broken tail from being read past its end.
std::map<int64_t, uint64_t> histogram(const std::string& walk_doc) {
  Json j(walk_doc);
  const std::string b = unbase64(str(j["sizes"]));
  EXPECT_EQ(b.size() % 16, 0u);
  std::map<int64_t, uint64_t> out;
  for (size_t at = 0; at + 16 <= b.size(); at += 16) {
    out[static_cast<int64_t>(le(b, at, 8))] = le(b, at + 8, 8);
  }
  return out;
}

// One entry of a partial document, 20 bytes when packed. The struct itself is usually padded to
// 24, so records() decodes field by field instead of copying memory over it.
struct Record {
  int64_t size;
  uint64_t hash;
  // The number by which a confirm request names the file in "sets" or "shared_sets".
  uint32_t id;
};

// Keeps the order of the document, so callers may compare records by position.
std::vector<Record> records(const std::string& partial_doc) {
  Json j(partial_doc);
  const std::string b = unbase64(str(j["records"]));
  EXPECT_EQ(b.size() % 20, 0u);
  std::vector<Record> out;
  for (size_t at = 0; at + 20 <= b.size(); at += 20) {
    out.push_back({static_cast<int64_t>(le(b, at, 8)), le(b, at + 8, 8),
                   static_cast<uint32_t>(le(b, at + 16, 4))});
  }
  return out;
}

// file id -> path, from a confirm document's classes
struct Class {
  // Tells which requested set the class was split from: two classes out of a single shared set
  // both carry 0.
  int64_t set;
  std::vector<uint32_t> ids;
  std::vector<std::string> files;
  // sha256 is empty when the document gives no digest.
  std::string hash, sha256;
  // How many entries "facts" has, not what they say; 0 when the document has no such array.
  size_t facts = 0;
};

// Copies everything out of the parsed document, because j frees it on return. A missing array
// counts as empty, so a class without ids or facts still comes through.
std::vector<Class> classes(const std::string& confirm_doc) {
  Json j(confirm_doc);
  std::vector<Class> out;
  size_t i, n;
  yyjson_val* c;
  yyjson_arr_foreach(j["classes"], i, n, c) {
    Class k;
    k.set = yyjson_get_sint(yyjson_obj_get(c, "set"));
    size_t a, m;
    yyjson_val* v;
    yyjson_arr_foreach(yyjson_obj_get(c, "ids"), a, m, v) {
      k.ids.push_back(static_cast<uint32_t>(yyjson_get_uint(v)));
    }
    yyjson_arr_foreach(yyjson_obj_get(c, "files"), a, m, v) k.files.push_back(str(v));
    k.hash = str(yyjson_obj_get(c, "hash"));
    k.sha256 = str(yyjson_obj_get(c, "sha256"));
    k.facts = yyjson_arr_size(yyjson_obj_get(c, "facts"));
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> skipped(const std::string& doc) {
  Json j(doc);
  std::vector<std::pair<std::string, std::string>> out;
  size_t i, n;
  yyjson_val* s;
  yyjson_arr_foreach(j["skipped"], i, n, s) {
    out.emplace_back(str(yyjson_obj_get(s, "path")), str(yyjson_obj_get(s, "reason")));
  }
  return out;
}

// The expected digest, worked out with OpenSSL from the bytes the test wrote, so it does not
// depend on the library under test.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

// Writes a JSON array for the request: {14, 200000} becomes "[14,200000]", and no values become
// "[]".
std::string ints(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

// Writes the nested form that "sets" and "shared_sets" take: {{0, 1}, {2}} becomes "[[0,1],[2]]".
std::string id_sets(const std::vector<std::vector<uint32_t>>& sets) {
  std::string out = "[";
  for (size_t i = 0; i < sets.size(); ++i) {
    out += i ? ",[" : "[";
    for (size_t k = 0; k < sets[i].size(); ++k) out += (k ? "," : "") + std::to_string(sets[i][k]);
    out += "]";
  }
  return out + "]";
}

// The sizes that occur twice or more in a histogram.
std::vector<int64_t> shared_sizes(const std::map<int64_t, uint64_t>& h) {
  // Comes out ascending, as the map is sorted. A size held by one file is dropped, since that file
  // can have no duplicate: {2:1, 4:2, 6:1} gives {4}.
  std::vector<int64_t> out;
  for (const auto& [size, n] : h) {
    if (n >= 2) out.push_back(size);
  }
  return out;
}

// Records grouped by (size, hash): the candidate sets.
std::vector<std::vector<uint32_t>> candidates(const std::vector<Record>& recs) {
  // Equal keys make files candidates, not duplicates: the hash covers just the start of a large
  // file, so the confirm step still has to compare them. Ids stay in record order, and a key with
  // a single file is dropped.
  std::map<std::pair<int64_t, uint64_t>, std::vector<uint32_t>> by;
  for (const Record& r : recs) by[{r.size, r.hash}].push_back(r.id);
  std::vector<std::vector<uint32_t>> out;
  for (auto& [k, ids] : by) {
    if (ids.size() >= 2) out.push_back(ids);
  }
  return out;
}

// Repeatable pseudo-random content: the same seed gives the same bytes on every run, and a shorter
// result is a prefix of a longer one.
std::string bytes_of(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // A xorshift state of zero would stay zero for good; the + 1 gives seed 0 a state of 1.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Bytes this process has read so far (read(2) and pread(2)).
uint64_t bytes_read() {
  // rchar also counts reads served from the page cache, so a second read of a cached file still
  // shows up.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

// All the cases share one walk and then one partial step. A refusal must therefore leave the named
// step usable, which the successful partial step in the middle proves.
TEST(StageRequest, RefusalsNameWhatWasWrong) {
  TempTree t;
  t.file("a", "x");
  const std::string dirs = json_array({t.root()});
  Step walk = start_step(dirs, R"({"stage":"walk"})");
  ASSERT_TRUE(walk.error.empty()) << walk.error;
  const std::string w = std::to_string(walk.id);
  struct Case {
    std::string options;
    const char* error;
  };
  // For "from" the cases try it missing, as a string, as 2147483648 (one past the largest 32-bit
  // int), and as the id of a walk where confirm needs a partial step.
  const Case cases[] = {
      {R"({"stage":"scan"})", "stage must be \"walk\", \"partial\" or \"confirm\""},
      {R"({"stage":1})", "stage must be \"walk\", \"partial\" or \"confirm\""},
      {R"({"stage":"partial"})", "from must be id of finished walk stage"},
      {R"({"stage":"partial","from":"1"})", "from must be id of finished walk stage"},
      {R"({"stage":"partial","from":2147483648})", "from must be id of finished walk stage"},
      {R"({"stage":"confirm","from":)" + w + "}", "from must be id of finished partial stage"},
      {R"({"stage":"partial","from":)" + w + R"(,"sizes":[-1]})",
       "sizes must be array of non-negative integers"},
      {R"({"stage":"partial","from":)" + w + R"(,"sizes":1})",
       "sizes must be array of non-negative integers"},
      {R"({"stage":"partial","from":)" + w + R"(,"sizes":[1.5]})",
       "sizes must be array of non-negative integers"},
      // the options are judged before the directories, whose entries a later step
      // does not use but whose form it still checks
      {R"({"stage":"nope"})", "stage must be \"walk\", \"partial\" or \"confirm\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The directories are valid here, so the message can come from the options alone.
    Step s = start_step(dirs, c.options);
    EXPECT_EQ(s.id, -1);
    EXPECT_EQ(s.error, c.error);
  }
  Step bad_dirs = start_step("{}", R"({"stage":"partial","from":)" + w + "}");
  // Here it is the other way round: the options are good, and "{}" is valid JSON but not an array.
  EXPECT_EQ(bad_dirs.error, "dirs_json must be array");
  // the refusals took nothing: the walk's files are still there to take
  Step partial = start_step("[]", R"({"stage":"partial","from":)" + w + R"(,"sizes":[1]})");
  // The walk found one file of one byte, so "sizes":[1] selects it and this step holds a single
  // record, with id 0.
  ASSERT_TRUE(partial.error.empty()) << partial.error;
  const std::string p = std::to_string(partial.id);
  // With id 0 as the one record, [[1]] names a file without a record, and 0 in both lists is a
  // duplicate across them, not within one. [0] fails for being flat instead of nested.
  const Case confirm_cases[] = {
      {R"({"stage":"confirm","from":)" + p + R"(,"sets":[0]})",
       "sets must be array of arrays of file ids"},
      {R"({"stage":"confirm","from":)" + p + R"(,"shared_sets":[[-1]]})",
       "shared_sets must be array of arrays of file ids"},
      {R"({"stage":"confirm","from":)" + p + R"(,"sets":[[1]]})", "file id 1 has no partial record"},
      {R"({"stage":"confirm","from":)" + p + R"(,"sets":[[0]],"shared_sets":[[0]]})",
       "file id 0 named twice"},
      {R"({"stage":"confirm","from":)" + p + R"(,"sha256":1})", "sha256 must be boolean"},
  };
  for (const Case& c : confirm_cases) {
    SCOPED_TRACE(c.options);
    Step s = start_step("[]", c.options);
    EXPECT_EQ(s.id, -1);
    EXPECT_EQ(s.error, c.error);
  }
  // a step's files are taken once: the walk cannot be named again
  Step again = start_step("[]", R"({"stage":"partial","from":)" + w + "}");
  // A walk whose files were taken is refused with the same words as an id that never was a walk.
  EXPECT_EQ(again.error, "from must be id of finished walk stage");
  // ... and the walk's own document is still there
  char* text = zandle_scan_results(walk.id);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(walk.doc, text);
  zandle_free_string(text);
  close_all({&walk, &partial});
}

TEST(StageRequest, OptionsOfStepsAloneChangeNothing) {
  TempTree t;
  t.file("a", "same");
  t.file("b", "same");
  const std::string dirs = json_array({t.root()});
  // Without "stage" the request is a plain scan, so the step options must be ignored rather than
  // judged, and the two documents must match exactly.
  const zandle_test::ScanOutcome plain = zandle_test::run_scan(dirs, "{}");
  const zandle_test::ScanOutcome with =
      zandle_test::run_scan(dirs, R"({"from":1,"sizes":[4],"sets":[[0,1]],"sha256":true})");
  EXPECT_EQ(plain.results, with.results);
}

TEST(WalkStep, HistogramSkipsAndRoots) {
  TempTree t;
  t.file("d/a", "1234");
  t.file("d/b", "5678");
  t.file("d/c", "123456");
  t.file("e/f", "12");
  t.symlink("a", "d/link");
  t.file("d/empty", "");
  const std::string dirs = json_array({t.path("d"), t.path("e")});
  Step walk = start_step(dirs, R"({"stage":"walk"})");
  ASSERT_TRUE(walk.error.empty()) << walk.error;
  Json j(walk.doc);
  // d/a, d/b, d/c and e/f; the link and the empty file are passed over and not counted.
  EXPECT_EQ(yyjson_get_sint(j["scanned_files"]), 4);
  EXPECT_EQ(str(j["stage"]), "walk");
  const std::map<int64_t, uint64_t> want = {{2, 1}, {4, 2}, {6, 1}};
  EXPECT_EQ(histogram(walk.doc), want);
  auto skips = skipped(walk.doc);
  // Put in a set so that the order in which entries were skipped does not matter.
  std::set<std::pair<std::string, std::string>> got(skips.begin(), skips.end());
  EXPECT_TRUE(got.count({t.path("d/link"), "symlink"}));
  EXPECT_TRUE(got.count({t.path("d/empty"), "below_min_size"}));
  EXPECT_EQ(yyjson_arr_size(j["roots"]), 2u);
  // the exact form of the document
  const std::string head = "{\"stage\":\"walk\",\"scanned_files\":4,\"sizes\":\"";
  // Compares the raw text, so a change in key order or spacing fails here even though the JSON
  // would still parse the same.
  EXPECT_EQ(walk.doc.compare(0, head.size(), head), 0) << walk.doc;
  close_all({&walk});
}

// The walk step lists directories ahead on its threads: the files, their
// ids (the walk's order) and what was passed over are the same on one
// thread as on eight.
TEST(WalkStep, TheSameOnOneThreadAndOnEight) {
  TempTree t;
  for (int d = 0; d < 40; ++d) {
    const std::string dir = "r/d" + std::to_string(d % 7) + "/e" + std::to_string(d) + "/";
    // Sizes run from 1 to 9 and repeat a lot, for example 1 + (4 * 3) % 9 = 4, so the partial step
    // has many shared sizes to work on.
    for (int f = 0; f < 6; ++f) t.file(dir + "f" + std::to_string(f), bytes_of(1 + (d * f) % 9, f));
    if (d % 5 == 0) t.symlink("f0", dir + "link");
    if (d % 8 == 0) t.file(dir + "empty", "");
    if (d % 3 == 0) t.dir(dir + "sub/deeper");
  }
  // r/d3 lies inside r and "none" does not exist, so overlapping and missing roots have to come
  // out alike on any thread count too.
  const std::string dirs = json_array({t.path("r"), t.path("r/d3"), t.path("none")});
  std::vector<std::string> walks, partials;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    const std::string n = std::to_string(threads);
    Step walk = start_step(dirs, R"({"stage":"walk","threads":)" + n + "}");
    ASSERT_TRUE(walk.error.empty()) << walk.error;
    Step partial = start_step("[]", R"({"stage":"partial","threads":)" + n + R"(,"from":)" +
                                        std::to_string(walk.id) + ",\"sizes\":" +
                                        ints(shared_sizes(histogram(walk.doc))) + "}");
    ASSERT_TRUE(partial.error.empty()) << partial.error;
    walks.push_back(walk.doc);
    partials.push_back(partial.doc);
    close_all({&walk, &partial});
  }
  // Whole documents are compared, so a difference in the order of skipped entries would fail as
  // well.
  EXPECT_EQ(walks[0], walks[1]);
  EXPECT_EQ(partials[0], partials[1]);  // the same ids for the same files
  Json j(walks[0]);
  // r/d3 is met twice, its files collected once; the empty files are not collected
  EXPECT_EQ(yyjson_get_sint(j["scanned_files"]), 240);
}

// The whole road on one machine: every group a plain scan finds, found by
// the steps, with the digests of their contents.
TEST(Steps, FindWhatAScanFinds) {
  TempTree t;
  // Longer than 64 KiB, so all three large files get the same partial hash and it takes the
  // confirm step to tell big3 apart.
  const std::string big = bytes_of(200000, 1);
  std::string last_differs = big;
  last_differs.back() ^= 1;  // same size and first 64 KiB, one byte apart at the end
  t.file("a/big1", big);
  t.file("b/big2", big);
  t.file("b/big3", last_differs);
  t.file("a/s1", "small and same");
  t.file("c/s2", "small and same");
  t.file("c/s3", "small and diff");  // same size, other bytes
  t.file("c/alone", "no other file has this size");
  t.hardlink("a/s1", "a/s1-link");
  const std::string dirs = json_array({t.root()});

  Step walk = start_step(dirs, R"({"stage":"walk","threads":4})");
  ASSERT_TRUE(walk.error.empty()) << walk.error;
  const std::vector<int64_t> sizes = shared_sizes(histogram(walk.doc));
  // Four names have 14 bytes (s1, its link, s2 and s3) and three have 200000; the file alone in
  // its size drops out.
  EXPECT_EQ(sizes, (std::vector<int64_t>{14, 200000}));
  Step partial = start_step(
      "[]", R"({"stage":"partial","threads":4,"from":)" + std::to_string(walk.id) + ",\"sizes\":" +
                ints(sizes) + "}");
  ASSERT_TRUE(partial.error.empty()) << partial.error;
  const std::vector<Record> recs = records(partial.doc);
  EXPECT_EQ(recs.size(), 7u);  // every file but the one alone in its size
  const auto sets = candidates(recs);
  // c/s3 shares its size with the small files but not its hash, so candidates() has already
  // dropped it.
  ASSERT_EQ(sets.size(), 2u);  // the three large files, the three small ones with their link
  Step confirm = start_step("[]", R"({"stage":"confirm","threads":4,"file_facts":true,"sha256":true,"from":)" +
                                      std::to_string(partial.id) + ",\"sets\":" + id_sets(sets) + "}");
  ASSERT_TRUE(confirm.error.empty()) << confirm.error;
  // Keyed by the set of paths, so neither the order of classes nor that of files within one
  // matters.
  std::map<std::set<std::string>, std::string> got;
  for (const Class& c : classes(confirm.doc)) {
    EXPECT_EQ(c.facts, c.files.size());
    got[std::set<std::string>(c.files.begin(), c.files.end())] = c.sha256;
  }
  // big3 is missing because a class of one file is not listed for "sets". The hard link is listed
  // as a member like any other name.
  const std::map<std::set<std::string>, std::string> want = {
      {{t.path("a/big1"), t.path("b/big2")}, sha256_hex(big)},
      {{t.path("a/s1"), t.path("a/s1-link"), t.path("c/s2")}, sha256_hex("small and same")},
  };
  EXPECT_EQ(got, want);
  // Being different is not a failure: big3 must not turn up as skipped.
  EXPECT_TRUE(skipped(confirm.doc).empty());
  close_all({&walk, &partial, &confirm});
}

// Shared sets list every class, single files too, each with the digest of
// its whole contents: that is what joins classes of different machines.
TEST(ConfirmStep, SharedSetsListEveryClassWithItsDigest) {
  TempTree t;
  const std::string x = bytes_of(100000, 2);
  std::string y = x;
  // Changes the last byte, far behind the first 64 KiB, so size and partial hash stay equal.
  y.back() ^= 0x40;
  t.file("x1", x);
  t.file("x2", x);
  t.file("y", y);
  Step walk = start_step(json_array({t.root()}), R"({"stage":"walk"})");
  Step partial = start_step("[]", R"({"stage":"partial","from":)" + std::to_string(walk.id) +
                                      ",\"sizes\":[100000]}");
  const auto recs = records(partial.doc);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].hash, recs[2].hash);  // the first 64 KiB alike
  std::vector<uint32_t> all;
  for (const Record& r : recs) all.push_back(r.id);
  // one shared set, and each file once more as a set of its own is refused
  Step confirm = start_step("[]", R"({"stage":"confirm","sha256":true,"from":)" +
                                      std::to_string(partial.id) + ",\"shared_sets\":" +
                                      id_sets({all}) + "}");
  ASSERT_TRUE(confirm.error.empty()) << confirm.error;
  const auto cs = classes(confirm.doc);
  ASSERT_EQ(cs.size(), 2u);
  // The classes have two files and one, so the count is enough to tell them apart.
  std::map<size_t, std::string> sha_by_count;
  for (const Class& c : cs) {
    EXPECT_EQ(c.set, 0);
    sha_by_count[c.files.size()] = c.sha256;
  }
  EXPECT_EQ(sha_by_count[2], sha256_hex(x));
  EXPECT_EQ(sha_by_count[1], sha256_hex(y));
  close_all({&walk, &partial, &confirm});
}

// More files than one pass reads: the passes' classes are joined by bytes.
TEST(ConfirmStep, WideSetsAreJoinedAcrossPasses) {
  TempTree t;
  const std::string a = bytes_of(5000, 3), b = bytes_of(5000, 4);
  std::vector<std::string> want_a, want_b;
  // Every third file gets b, which makes 15 of b and 30 of a, mixed throughout the name order so
  // that both contents recur from pass to pass.
  for (int i = 0; i < 45; ++i) {
    // Starting at 100 keeps the numbers at three digits, so sorting by name follows i.
    const std::string name = "f" + std::to_string(100 + i);
    t.file(name, i % 3 == 0 ? b : a);
    (i % 3 == 0 ? want_b : want_a).push_back(t.path(name));
  }
  Step walk = start_step(json_array({t.root()}), R"({"stage":"walk"})");
  Step partial = start_step("[]", R"({"stage":"partial","from":)" + std::to_string(walk.id) +
                                      ",\"sizes\":[5000]}");
  std::vector<uint32_t> ids;
  // Skips candidates() on purpose: at 5000 bytes the partial hashes would already part a from b,
  // and here the confirm step has to do it within one set.
  for (const Record& r : records(partial.doc)) ids.push_back(r.id);
  ASSERT_EQ(ids.size(), 45u);
  Step confirm = start_step("[]", R"({"stage":"confirm","from":)" + std::to_string(partial.id) +
                                      ",\"sets\":" + id_sets({ids}) + "}");
  ASSERT_TRUE(confirm.error.empty()) << confirm.error;
  std::set<std::set<std::string>> got;
  for (const Class& c : classes(confirm.doc)) got.insert({c.files.begin(), c.files.end()});
  const std::set<std::set<std::string>> want = {{want_a.begin(), want_a.end()},
                                                {want_b.begin(), want_b.end()}};
  EXPECT_EQ(got, want);
  close_all({&walk, &partial, &confirm});
}

TEST(PartialStep, OneReadPerInode) {
  TempTree t;
  t.file("f", bytes_of(65536, 5));
  for (int i = 0; i < 40; ++i) t.hardlink("f", "link" + std::to_string(i));
  Step walk = start_step(json_array({t.root()}), R"({"stage":"walk","threads":4})");
  // Taken after the walk has finished, so its reads are not counted; start_step returns once the
  // partial step is done, so that step's reads are.
  const uint64_t before = bytes_read();
  Step partial = start_step("[]", R"({"stage":"partial","threads":4,"from":)" +
                                      std::to_string(walk.id) + ",\"sizes\":[65536]}");
  const uint64_t read = bytes_read() - before;
  const auto recs = records(partial.doc);
  ASSERT_EQ(recs.size(), 41u);
  for (const Record& r : recs) EXPECT_EQ(r.hash, recs[0].hash);
  // One read is 65536 bytes and 41 would be 2686976. The limit of 196608 leaves room for small
  // reads on the side, such as /proc/self/io itself.
  EXPECT_LT(read, 3u * 65536) << "the 41 names of one inode were read more than once";
  close_all({&walk, &partial});
}

// Between two steps a file may change: the next step leaves it out and says
// so, and the rest go on.
TEST(Steps, AFileChangedBetweenStepsIsReadFailed) {
  TempTree t;
  t.file("a", "same bytes");
  t.file("b", "same bytes");
  t.file("c", "same bytes");
  t.file("d", "other size, same too");
  t.file("e", "other size, same too");
  Step walk = start_step(json_array({t.root()}), R"({"stage":"walk"})");
  // before the partial step: another size
  t.file("e", "longer now than when it was walked");
  Step partial = start_step("[]", R"({"stage":"partial","from":)" + std::to_string(walk.id) +
                                      ",\"sizes\":[10,20]}");
  EXPECT_EQ(skipped(partial.doc),
            (std::vector<std::pair<std::string, std::string>>{{t.path("e"), "read_failed"}}));
  // before the confirm step: the same size, written again
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Size and bytes are as before, so just the file's metadata can give the rewrite away. The pause
  // lets its times move on even where the file system's timestamps are coarse.
  t.file("b", "same bytes");
  const auto sets = candidates(records(partial.doc));
  Step confirm = start_step("[]", R"({"stage":"confirm","from":)" + std::to_string(partial.id) +
                                      ",\"sets\":" + id_sets(sets) + "}");
  const auto cs = classes(confirm.doc);
  // a, b and c went in as one set; losing b must not cost the other two their class.
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(std::set<std::string>(cs[0].files.begin(), cs[0].files.end()),
            (std::set<std::string>{t.path("a"), t.path("c")}));
  EXPECT_EQ(skipped(confirm.doc),
            (std::vector<std::pair<std::string, std::string>>{{t.path("b"), "read_failed"}}));
  close_all({&walk, &partial, &confirm});
}

TEST(Steps, PathsAreWrittenAsTheWalkAsked) {
  TempTree t;
  // The byte 0xFF never occurs in valid UTF-8, so this name cannot be put into JSON as it is.
  const std::string odd = std::string("odd\xff");
  t.file(odd, "content");
  t.file("plain", "content");
  Step walk = start_step(json_array({t.root()}), R"({"stage":"walk","non_utf8_names":"mark"})");
  ASSERT_TRUE(walk.error.empty()) << walk.error;
  Step partial = start_step("[]", R"({"stage":"partial","from":)" + std::to_string(walk.id) +
                                      ",\"sizes\":[7]}");
  const auto sets = candidates(records(partial.doc));
  // "non_utf8_names" is not repeated here; the confirm step has to follow the choice made in the
  // walk.
  Step confirm = start_step("[]", R"({"stage":"confirm","from":)" + std::to_string(partial.id) +
                                      ",\"sets\":" + id_sets(sets) + "}");
  ASSERT_TRUE(confirm.error.empty()) << confirm.error;
  // This C++ literal stands for odd\\xFF in the raw document, which a JSON parser reads as
  // odd\xFF.
  EXPECT_NE(confirm.doc.find("odd\\\\xFF"), std::string::npos) << confirm.doc;
  EXPECT_NE(confirm.doc.find("\"escaped\":["), std::string::npos) << confirm.doc;
  close_all({&walk, &partial, &confirm});
}

}  // namespace
