// The library's results document as hosts see it, and the decoding of the
// escaped form of names that are not UTF-8.
//
// Part of the host-side actions library (see actions.h): the CLI, the web
// server and the Python binding read the document through here, so that
// they all see the same groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandle_actions {

// One member's file as the library saw it when it read the bytes (fstat
// of the descriptor it read through): a group's "facts" in a document of a
// scan that asked for "file_facts".
struct FileFacts {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t mode = 0;  // st_mode: type and permissions
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// One group of files with identical content, members in the library's order.
struct Group {
  std::string hash;  // 16 lowercase hexadecimal digits
  int64_t size = 0;  // bytes of one member
  std::vector<std::string> files;
  // One per member when the document has "facts"; else empty. A Session
  // takes them as its records (and leaves this empty).
  std::vector<FileFacts> facts;
  // "escaped" (a scan with "non_utf8_names":"mark"): the indexes of the
  // members written in the escaped form, ascending; the others are as
  // they are.
  std::vector<size_t> escaped;
  // Filled by mark_hard_links (actions.h), empty until then: for each
  // member, the index of the first member that is the same file (device
  // and inode), its own index when there is none.
  std::vector<size_t> same_file;
};

// A path the scan passed over, with the library's reason word.
struct Skip {
  std::string path;
  std::string reason;
  bool escaped = false;  // "escaped":true: the path is in the escaped form
};

struct Results {
  std::vector<Group> groups;
  int64_t wasted_bytes = 0;  // as the library counts it: (members - 1) * size
  int64_t scanned_files = 0;
  std::vector<Skip> skipped;
  // Filled by mark_hard_links, -1 until then: the bytes wasted counting
  // the hard links of one file once.
  int64_t wasted_once = -1;
  // "roots" (a scan with "file_facts"): the roots as the request named them.
  std::vector<std::string> roots;
  // "stage_ns" (a scan with "status"): nanoseconds per stage, in the order
  // of kStageNames; empty when the document has none.
  std::vector<int64_t> stage_ns;
  // "cache" (a scan with a cache): the object as the library wrote it, and
  // its warning: why the cache was not used or not updated; "" none.
  std::string cache_json;
  std::string cache_warning;
};

// The stages of a scan as the library names them: "walk", "partial",
// "contents", "confirm", "results".
extern const char* const kStageNames[5];

// What a running scan's status document says (a scan with "status"): the
// stage, its files and bytes done and in all (-1: not known yet), and the
// time spent in each stage so far (kStageNames' order).
struct ScanStatus {
  std::string stage;
  int64_t files_done = 0, files_total = -1;
  int64_t bytes_done = 0, bytes_total = -1;
  std::vector<int64_t> stage_ns;
  // The time spent in the current stage so far; 0 when not known.
  int64_t stage_time_ns() const;
};

// Reads a status document. Empty when it is not one ("running" not true).
std::optional<ScanStatus> parse_status(std::string_view json);

// The totals a scan with "summary_only" gives instead of its groups: hard
// links of one file counted once, with what the full document would have
// listed (its groups, its path-counted "wasted_bytes") beside them.
struct Summary {
  int64_t groups = 0;
  int64_t duplicate_files = 0;
  int64_t wasted_bytes = 0;
  int64_t listed_groups = 0;
  int64_t listed_wasted_bytes = 0;
  int64_t scanned_files = 0;
  std::map<std::string, int64_t> skipped;  // reason -> paths
  std::vector<int64_t> stage_ns;           // as Results::stage_ns
  std::string cache_warning;               // as Results::cache_warning
};

// Reads a summary document; empty when it is not one.
std::optional<Summary> parse_summary(std::string_view json);

// Reads a results document (strict JSON). Empty when the text is not JSON or
// its root is not an object; members of an unexpected type read as empty or
// 0, as a missing member does. Paths are taken as written: decode them with
// decode_escaped_path when the scan asked for "non_utf8_names":"escape".
std::optional<Results> parse_results(std::string_view json);

// The same for a text of len bytes that release(text) frees: it is freed
// as soon as it has been read, before the results are built from what was
// read, so that a large document is not held beside its results. Freed on
// every way out.
std::optional<Results> parse_results(const char* text, size_t len, void (*release)(void*));

// Undoes the library's escape for names that are not well-formed UTF-8:
// "\xHH" (two hexadecimal digits, either case) is that byte, "\\" one
// backslash. A backslash followed by anything else, or at the end, is kept
// as it is.
std::string decode_escaped_path(std::string_view escaped);

// Every path of r as its raw bytes: the library writes a name that is not
// UTF-8 in its escaped form and marks it ("non_utf8_names":"mark"); those
// are decoded and their marks cleared, the others are already the bytes.
// (Results::roots, in the request's escaped form, stay.)
void decode_marked(Results& r);

// The inverse, for texts this library writes (the action log): bytes that
// are not part of well-formed UTF-8 become "\xHH" and a backslash "\\"; a
// well-formed name without a backslash comes back unchanged.
std::string encode_escaped_path(std::string_view raw);

// The length of the well-formed UTF-8 character that starts at s[i] (1 to
// 4 bytes), 0 when none does (an ill-formed or cut sequence).
size_t utf8_char_len(std::string_view s, size_t i);

// s as a JSON string, quotes included, escaped as the library escapes its
// documents: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00XX
// (uppercase), everything else as it is.
std::string json_string(std::string_view s);
// The same, added to the end of out.
void append_json_string(std::string& out, std::string_view s);

}  // namespace zandle_actions
