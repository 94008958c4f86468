#include "preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "paths.h"

namespace zandle_web {

namespace za = zandle_actions;

namespace {

constexpr int64_t kImagePreviewMax = 16 << 20;
constexpr int64_t kTextPreviewMax = 4 << 20;
constexpr size_t kTextPreviewRead = 8192;
constexpr int kTextPreviewLines = 20;

std::string lower_ext(const std::string& path) {
  std::string name = name_of(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string e = name.substr(dot + 1);
  for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return e;
}


// The image type its first bytes show, or nullptr.
const char* image_type(const std::string& b) {
  auto starts = [&](const char* m, size_t n) { return b.size() >= n && b.compare(0, n, m, n) == 0; };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (starts("\xff\xd8\xff", 3)) return "image/jpeg";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "image/gif";
  if (b.size() >= 12 && starts("RIFF", 4) && b.compare(8, 4, "WEBP") == 0) return "image/webp";
  if (starts("BM", 2)) return "image/bmp";
  if (starts("\0\0\1\0", 4)) return "image/x-icon";
  return nullptr;
}


// The longest prefix of `s` that is well-formed UTF-8 without NUL, or
// npos when a bad sequence comes before its last 3 bytes (a cut character
// at the end of a read is fine).
size_t utf8_prefix(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c == 0) return std::string::npos;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return std::string::npos;
    if (i + len > n) return n - i <= 3 ? i : std::string::npos;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      if (d < lo || d > hi) return std::string::npos;
    }
    i += len;
  }
  return n;
}

}  // namespace

const char* preview_hint(const std::string& path, int64_t size) {
  static const char* const images[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "ico"};
  static const char* const binary[] = {"gz",  "xz",  "zst", "bz2", "zip", "7z",  "tar", "iso",
                                       "mp3", "mp4", "mkv", "avi", "mov", "pdf", "so",  "o",
                                       "a",   "bin", "exe", "deb", "rpm", "jar", "pyc", "db"};
  std::string e = lower_ext(path);
  for (const char* x : images) {
    if (e == x) return size <= kImagePreviewMax ? "image" : "";
  }
  for (const char* x : binary) {
    if (e == x) return "";
  }
  return size <= kTextPreviewMax ? "text" : "";
}

Reply read_preview(const std::string& path, const za::Identity& want, int64_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return error_reply(404, "cannot be opened");
  struct stat st;
  za::Identity now;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (same) {
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    now.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    same = now.same_state(want);
  }
  if (!same) {
    close(fd);
    return error_reply(404, "changed since the scan");
  }
  std::string hint = preview_hint(path, size);
  size_t want_bytes = hint == "image" ? static_cast<size_t>(size) : kTextPreviewRead;
  std::string data(want_bytes, '\0');
  size_t got = 0;
  while (got < want_bytes) {
    ssize_t n = read(fd, &data[got], want_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(got);
  if (hint == "image") {
    if (const char* type = image_type(data)) return Reply{200, std::move(data), type};
  }
  JsonWriter w;
  w.begin_object();
  size_t ok = hint == "text" ? utf8_prefix(data) : std::string::npos;
  if (ok == std::string::npos) {
    w.member("kind", "none");
  } else {
    data.resize(ok);
    size_t pos = 0;
    int lines = 0;
    while (lines < kTextPreviewLines && pos < data.size()) {
      size_t nl = data.find('\n', pos);
      pos = nl == std::string::npos ? data.size() : nl + 1;
      ++lines;
    }
    bool more = pos < data.size() || static_cast<int64_t>(got) < size;
    data.resize(pos);
    w.member("kind", "text").member("text", data).member("more", more);
  }
  w.end_object();
  return ok_json(w.take());
}


}  // namespace zandle_web
