// Arbitrary bytes as file and directory names, through a scan into the
// results document.
//
// The input is up to 12 relative paths separated by NUL bytes; "/" separates
// the components of a path, a trailing "/" makes its last component a
// directory, otherwise a file. Empty, "." and ".." components are dropped
// and a component is cut to 255 bytes. Every file gets the same content, and
// so does one more file named "anchor", so that every collected file comes
// back in a single group. The scan must finish and its document must say
// exactly this: every file whose path is well-formed UTF-8 in the group, byte
// for byte; every entry whose own name is not (below directories whose names
// are) as a "name_not_utf8" skip entry, each offending byte replaced by
// U+FFFD; nothing from below such a directory; nothing else.
//
// The same tree is then scanned with "non_utf8_names":"escape": every file
// must be collected, nothing skipped, and each path in the group must decode
// (\xHH to its byte, a doubled backslash to one) to exactly the bytes of the
// name made, a well-formed path without a backslash being written as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zandle.h"

namespace {

constexpr size_t kMaxPaths = 12;
constexpr size_t kMaxComponents = 6;
constexpr size_t kNameMax = 255;
const std::string kContent = "the same bytes in every file\n";

// Length of the well-formed UTF-8 sequence (RFC 3629) that starts at s[i],
// or 0 when none does. Decodes the code point and rejects overlong forms,
// surrogates and values beyond U+10FFFF.
size_t utf8_len_at(const std::string& s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool utf8_ok(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string with_replacements(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len_at(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// The escape of the results undone; false for a text the library could not
// have written.
bool decode_escaped(const std::string& s, std::string* out) {
  out->clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // the library writes uppercase only
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      *out += '\\';
      ++i;
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x') return false;
    const int hi = hex(s[i + 2]), lo = hex(s[i + 3]);
    if (hi < 0 || lo < 0) return false;
    const std::string byte(1, static_cast<char>(hi * 16 + lo));
    // only bytes that cannot stand where they are are escaped
    if (utf8_ok(byte)) return false;
    *out += byte;
    i += 3;
  }
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t end = s.find(sep, pos);
    out.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Entry {
  std::vector<std::string> components;
  bool is_dir;
};

bool write_file(int dirfd, const std::string& name) {
  Fd f(openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (f.get() < 0) return false;
  return write(f.get(), kContent.data(), kContent.size()) == static_cast<ssize_t>(kContent.size());
}

// Creates what the input asks for below root; returns what now exists,
// keyed by relative path.
std::map<std::string, Entry> build(const std::string& root, const uint8_t* data, size_t size) {
  std::map<std::string, Entry> made;
  std::vector<std::string> paths = split(std::string(reinterpret_cast<const char*>(data), size), '\0');
  if (paths.size() > kMaxPaths) paths.resize(kMaxPaths);
  for (const std::string& p : paths) {
    std::vector<std::string> comps;
    for (std::string c : split(p, '/')) {
      if (c.empty() || c == "." || c == "..") continue;
      if (c.size() > kNameMax) c.resize(kNameMax);
      comps.push_back(c);
    }
    if (comps.size() > kMaxComponents) comps.resize(kMaxComponents);
    if (comps.empty()) continue;
    const bool last_is_dir = p.back() == '/';
    Fd dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> so_far;
    for (size_t k = 0; k < comps.size(); ++k) {
      const std::string& name = comps[k];
      so_far.push_back(name);
      std::string rel = so_far[0];
      for (size_t q = 1; q < so_far.size(); ++q) rel += "/" + so_far[q];
      const bool is_dir = k + 1 < comps.size() || last_is_dir;
      auto known = made.find(rel);
      if (known != made.end() && known->second.is_dir != is_dir) break;  // taken by the other kind
      if (is_dir) {
        if (known == made.end()) {
          if (mkdirat(dir.get(), name.c_str(), 0755) != 0) break;
          made[rel] = {so_far, true};
        }
        Fd next(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        FUZZ_CHECK(next.get() >= 0, "cannot open a directory just made");
        dir = std::move(next);
      } else if (known == made.end()) {
        if (write_file(dir.get(), name)) made[rel] = {so_far, false};
      }
    }
  }
  return made;
}

std::vector<std::string> strings_of(yyjson_val* arr, const char* key) {
  std::vector<std::string> out;
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(arr, i, n, v) {
    yyjson_val* s = key ? yyjson_obj_get(v, key) : v;
    out.emplace_back(yyjson_get_str(s), yyjson_get_len(s));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same root every time: a scan registers its root for the rest of the
  // process, and one new root per input would grow that list without end.
  static zandle_fuzz::ScratchDir scratch;
  const std::string root = scratch.path() + "/t";
  FUZZ_CHECK(utf8_ok(root) && root.find_first_of("\"\\") == std::string::npos,
             "temp directory %s cannot be written plainly into JSON", root.c_str());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  FUZZ_CHECK(mkdir(root.c_str(), 0755) == 0, "cannot make %s", root.c_str());
  {
    Fd r(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    FUZZ_CHECK(write_file(r.get(), "anchor"), "cannot write the anchor");
  }
  std::map<std::string, Entry> made = build(root, data, size);
  made["anchor"] = {{"anchor"}, false};

  std::vector<std::string> want_files, want_skipped;
  for (const auto& [rel, e] : made) {
    size_t bad = 0;
    while (bad < e.components.size() && utf8_ok(e.components[bad])) ++bad;
    if (bad == e.components.size()) {
      if (!e.is_dir) want_files.push_back(root + "/" + rel);
    } else if (bad + 1 == e.components.size()) {
      want_skipped.push_back(with_replacements(root + "/" + rel));
    }
  }
  std::sort(want_files.begin(), want_files.end());
  std::sort(want_skipped.begin(), want_skipped.end());

  std::string dirs = "[\"" + root + "\"]";
  int id = zandle_scan_start(dirs.c_str(), nullptr);
  FUZZ_CHECK(id > 0, "start failed: %s", zandle_last_error());
  int p = zandle_fuzz::wait_scan(id);
  FUZZ_CHECK(p == 100, "scan ended with %d: %s", p, zandle_last_error());
  char* text = zandle_scan_results(id);
  FUZZ_CHECK(text, "no results: %s", zandle_last_error());
  yyjson_doc* doc = zandle_fuzz::read_document(text);
  yyjson_val* top = yyjson_doc_get_root(doc);

  yyjson_val* groups = yyjson_obj_get(top, "groups");
  std::vector<std::string> got_files;
  if (want_files.size() >= 2) {
    FUZZ_CHECK(yyjson_arr_size(groups) == 1, "want one group: %s", text);
    yyjson_val* g = yyjson_arr_get_first(groups);
    FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(g, "size")) == static_cast<int64_t>(kContent.size()),
               "group size: %s", text);
    got_files = strings_of(yyjson_obj_get(g, "files"), nullptr);
  } else {
    FUZZ_CHECK(yyjson_arr_size(groups) == 0, "want no group: %s", text);
  }
  FUZZ_CHECK(got_files == want_files || want_files.size() < 2,
             "group members differ from the files made: %s", text);
  FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(top, "scanned_files")) ==
                 static_cast<int64_t>(want_files.size()),
             "scanned_files: want %zu: %s", want_files.size(), text);

  yyjson_val* skipped = yyjson_obj_get(top, "skipped");
  size_t i, n;
  yyjson_val* s;
  yyjson_arr_foreach(skipped, i, n, s) {
    FUZZ_CHECK(zandle_fuzz::str_of(yyjson_obj_get(s, "reason")) == "name_not_utf8",
               "unexpected skip reason: %s", text);
  }
  FUZZ_CHECK(strings_of(skipped, "path") == want_skipped,
             "skip entries differ from the names that are not UTF-8 (%zu wanted): %s",
             want_skipped.size(), text);

  yyjson_doc_free(doc);
  zandle_free_string(text);
  FUZZ_CHECK(zandle_scan_close(id) == 0, "close failed");

  // Escaped: every file, under its own bytes.
  std::vector<std::string> want_all;
  for (const auto& [rel, e] : made) {
    if (!e.is_dir) want_all.push_back(root + "/" + rel);
  }
  std::sort(want_all.begin(), want_all.end());
  id = zandle_scan_start(dirs.c_str(), "{\"non_utf8_names\":\"escape\"}");
  FUZZ_CHECK(id > 0, "escaped start failed: %s", zandle_last_error());
  p = zandle_fuzz::wait_scan(id);
  FUZZ_CHECK(p == 100, "escaped scan ended with %d: %s", p, zandle_last_error());
  text = zandle_scan_results(id);
  FUZZ_CHECK(text, "no escaped results: %s", zandle_last_error());
  doc = zandle_fuzz::read_document(text);
  top = yyjson_doc_get_root(doc);
  FUZZ_CHECK(yyjson_arr_size(yyjson_obj_get(top, "skipped")) == 0, "escaped: skips: %s", text);
  FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(top, "scanned_files")) ==
                 static_cast<int64_t>(want_all.size()),
             "escaped: scanned_files: want %zu: %s", want_all.size(), text);
  groups = yyjson_obj_get(top, "groups");
  FUZZ_CHECK(yyjson_arr_size(groups) == (want_all.size() >= 2 ? 1u : 0u),
             "escaped: group count: %s", text);
  if (want_all.size() >= 2) {
    std::vector<std::string> decoded;
    for (const std::string& w : strings_of(yyjson_obj_get(yyjson_arr_get_first(groups), "files"),
                                           nullptr)) {
      std::string raw;
      FUZZ_CHECK(decode_escaped(w, &raw), "escaped: not an escape the library writes: %s",
                 text);
      FUZZ_CHECK(!utf8_ok(raw) || raw.find('\\') != std::string::npos || raw == w,
                 "escaped: a well-formed path was changed: %s", text);
      decoded.push_back(raw);
    }
    std::sort(decoded.begin(), decoded.end());
    FUZZ_CHECK(decoded == want_all, "escaped: decoded paths differ from the files made: %s",
               text);
  }
  yyjson_doc_free(doc);
  zandle_free_string(text);
  FUZZ_CHECK(zandle_scan_close(id) == 0, "close failed");
  std::filesystem::remove_all(root, ec);
  return 0;
}
