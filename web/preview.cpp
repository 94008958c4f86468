/*
 * Decides what preview a file may get and builds it as a Reply. open_member turns a path into a
 * descriptor, and only for a regular file still in the state recorded for it; read_preview works
 * on that descriptor and uses the path just for its extension. The extension gives a first guess
 * through preview_hint, then the bytes confirm it: an image needs a known signature or a picture
 * from make_picture, a text needs well-formed UTF-8. A guess that fails ends as {"kind":"none"}
 * with status 200, not as an error.
 */
#include "preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/dir.h"
#include "base/fd.h"
#include "base/path.h"
#include "paths.h"
#include "thumbs.h"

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

// Covers more than image_type knows: a TIFF, HEIC or AVIF has no signature there, so it can be
// shown only as a picture from make_picture, and with an empty kind it ends as "none".
bool is_image_ext(const std::string& e) {
  static const char* const images[] = {"png",  "jpg",  "jpeg", "gif",  "webp", "bmp", "ico",
                                       "tif",  "tiff", "heic", "heif", "avif"};
  for (const char* x : images) {
    if (e == x) return true;
  }
  return false;
}

// The image type its first bytes show, or nullptr.
const char* image_type(const std::string& b) {
  auto starts = [&](const char* m, size_t n) { return b.size() >= n && b.compare(0, n, m, n) == 0; };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (starts("\xff\xd8\xff", 3)) return "image/jpeg";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "image/gif";
  // RIFF is a container that WAV and AVI files use too, so bytes 8 to 11 must also say WEBP.
  if (b.size() >= 12 && starts("RIFF", 4) && b.compare(8, 4, "WEBP") == 0) return "image/webp";
  if (starts("BM", 2)) return "image/bmp";
  if (starts("\0\0\1\0", 4)) return "image/x-icon";
  return nullptr;
}

// The longest prefix of `s` that is well-formed UTF-8 without NUL, or
// npos when a bad sequence comes before its last 3 bytes (a cut character
// at the end of a read is fine).
size_t utf8_prefix(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\0') return std::string::npos;
    size_t n = za::utf8_char_len(s, i);
    // A UTF-8 character has at most 4 bytes, so one cut by the read leaves at most 3: in 8192
    // bytes, a bad sequence at 8189 ends the prefix there, while one at 8188 gives npos.
    if (n == 0) return s.size() - i <= 3 ? i : std::string::npos;
    i += n;
  }
  return i;
}

za::Identity identity_of(const struct stat& st) {
  za::Identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

bool is_recorded(const struct stat& st, const za::Identity& want) {
  return S_ISREG(st.st_mode) && identity_of(st).same_state(want);
}

}  // namespace

zandle_base::unique_fd open_member(const std::string& path, const std::vector<std::string>& roots,
                                   const za::Identity& want) {
  using zandle_base::unique_fd;
  // The longest matching root wins: with roots /a and /a/b, /a/b/c/x is walked as c/x from /a/b. A
  // root never matches itself.
  const std::string* root = nullptr;
  for (const auto& r : roots) {
    if (zandle_base::is_below(path, r) && path != r && (!root || r.size() > root->size())) root = &r;
  }
  if (!root || za::has_dotdot(path)) return unique_fd();
  // Below "/" there is no further slash to skip: /x must give x, where size() + 1 would start at 2
  // and lose the letter.
  std::string rel = *root == "/" ? path.substr(1) : path.substr(root->size() + 1);
  zandle_base::split_path sp(rel);
  if (sp.name.empty()) return unique_fd();
  unique_fd base(open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return unique_fd();
  unique_fd dir = zandle_base::open_dir_beneath(base.get(), sp.dir == "." ? "" : sp.dir);
  if (!dir) return unique_fd();
  // Looked at before anything is opened: a device, a fifo or a mount point
  // put at the name is never opened for real.
  struct stat st;
  if (fstatat(dir.get(), sp.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_recorded(st, want)) {
    return unique_fd();
  }
  unique_fd handle(openat(dir.get(), sp.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle || fstat(handle.get(), &st) != 0 || !is_recorded(st, want)) return unique_fd();
  // Opened again through the handle: the very file just looked at.
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", handle.get());
  unique_fd fd(open(proc, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    // no /proc: by name, right after the check above
    fd = unique_fd(openat(dir.get(), sp.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }
  // Checked a third time, on the descriptor that will be read, since the file may have changed or,
  // in the fallback by name, been replaced since the last look.
  if (!fd || fstat(fd.get(), &st) != 0 || !is_recorded(st, want)) return unique_fd();
  return fd;
}

// An unlisted or missing extension counts as text up to and including 4 MiB, so Makefile is tried
// and its bytes decide. An image is hinted at any size; read_preview applies its bound.
const char* preview_hint(const std::string& path, int64_t size) {
  static const char* const binary[] = {"gz",  "xz",  "zst", "bz2", "zip", "7z",  "tar", "iso",
                                       "mp3", "mp4", "mkv", "avi", "mov", "pdf", "so",  "o",
                                       "a",   "bin", "exe", "deb", "rpm", "jar", "pyc", "db"};
  std::string e = lower_ext(path);
  if (is_image_ext(e)) return "image";
  for (const char* x : binary) {
    if (e == x) return "";
  }
  return size <= kTextPreviewMax ? "text" : "";
}

Reply read_preview(int fd, const std::string& path, int64_t size, const std::string& kind) {
  std::string hint = preview_hint(path, size);
  if (hint == "image" && (kind == "thumb" || kind == "large")) {
    const bool large = kind == "large";
    auto pic = make_picture(fd, large ? 1280 : 224, large ? 400000 : 20000);
    if (pic) {
      Reply r{200, std::move(pic->bytes), "image/jpeg"};
      r.headers.emplace_back("X-Image-Width", std::to_string(pic->width));
      r.headers.emplace_back("X-Image-Height", std::to_string(pic->height));
      return r;
    }
    hint = "";  // no image after all: no preview
  }
  if (hint == "image" && size > kImagePreviewMax) hint = "";
  size_t want_bytes = hint == "image" ? static_cast<size_t>(size) : kTextPreviewRead;
  std::string data(want_bytes, '\0');
  size_t got = 0;
  while (got < want_bytes) {
    ssize_t n = read(fd, &data[got], want_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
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
    // There is more when lines remain after the 20th or the read stopped short of the file: 10000
    // bytes with 5 lines in the part read still give true, as only 8192 were read.
    bool more = pos < data.size() || static_cast<int64_t>(got) < size;
    data.resize(pos);
    w.member("kind", "text").member("text", data).member("more", more);
  }
  w.end_object();
  return ok_json(w.take());
}

}  // namespace zandle_web
