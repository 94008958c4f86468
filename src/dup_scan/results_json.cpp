// The results document: one minified JSON text built from a scan record's
// groups, totals and skip list.
//
// The text is written directly, in two passes: the first validates every
// string and adds up the exact length, the second fills one allocation of
// that length. The bytes are those of the JSON library's writer with no
// flags - the same member order, the same escapes (\" \\ \b \t \n \f \r,
// other control bytes as \u00XX in uppercase hex, "/" and 0x7F and UTF-8
// beyond ASCII raw), and no text at all when a string is not well-formed
// UTF-8 - but without holding a document of values beside the text, which
// for a large tree would double the memory a scan ends with.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dup_internal.h"

namespace zandle {
namespace {

// Counts (out == nullptr) or writes the document.
class Writer {
 public:
  explicit Writer(char* out) : out_(out) {}
  size_t size() const { return n_; }
  bool ok() const { return ok_; }

  void raw(const char* s) { raw_n(s, std::strlen(s)); }
  void integer(int64_t v) {
    char buf[24];
    raw_n(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%" PRId64, v)));
  }
  void unsigned_integer(uint64_t v) {
    char buf[24];
    raw_n(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%" PRIu64, v)));
  }
  void string(const char* s, size_t len) {
    if (!out_ && !dup_utf8_valid(s, len)) ok_ = false;
    put('"');
    size_t run = 0;  // bytes copied as they are, flushed before an escape
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++run;
        continue;
      }
      raw_n(s + i - run, run);
      run = 0;
      escape(c);
    }
    raw_n(s + len - run, run);
    put('"');
  }

 private:
  void put(char c) {
    if (out_) out_[n_] = c;
    ++n_;
  }
  void raw_n(const char* s, size_t len) {
    if (out_) std::memcpy(out_ + n_, s, len);
    n_ += len;
  }
  void escape(unsigned char c) {
    const char* two = nullptr;
    switch (c) {
      case '"': two = "\\\""; break;
      case '\\': two = "\\\\"; break;
      case 0x08: two = "\\b"; break;
      case 0x09: two = "\\t"; break;
      case 0x0A: two = "\\n"; break;
      case 0x0C: two = "\\f"; break;
      case 0x0D: two = "\\r"; break;
      default: break;
    }
    if (two) {
      raw_n(two, 2);
      return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    const char six[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    raw_n(six, 6);
  }

  char* out_;
  size_t n_ = 0;
  bool ok_ = true;
};

// A path, escaped first when the request asked for that; true when it was
// escaped under "non_utf8_names":"mark", which marks such paths.
bool write_path(const dup_scan_slot& slot, Writer& w, const char* p, size_t len) {
  if (!slot.escape_names || (slot.escape_names == dup_scan_options::kEscapeMarked &&
                             dup_utf8_valid(p, len))) {
    w.string(p, len);
    return false;
  }
  const std::string e = dup_escape_path(p, len);
  w.string(e.data(), e.size());
  return slot.escape_names == dup_scan_options::kEscapeMarked;
}

// {"dev":N,"ino":N,"nlink":N,"size":N,"mtime_ns":N,"ctime_ns":N,"mode":N,"uid":N,"gid":N}
void write_facts(Writer& w, const dup_file_facts& f) {
  w.raw("{\"dev\":");
  w.unsigned_integer(f.dev);
  w.raw(",\"ino\":");
  w.unsigned_integer(f.ino);
  w.raw(",\"nlink\":");
  w.unsigned_integer(f.nlink);
  w.raw(",\"size\":");
  w.integer(f.size);
  w.raw(",\"mtime_ns\":");
  w.integer(f.mtime_ns);
  w.raw(",\"ctime_ns\":");
  w.integer(f.ctime_ns);
  w.raw(",\"mode\":");
  w.unsigned_integer(f.mode);
  w.raw(",\"uid\":");
  w.unsigned_integer(f.uid);
  w.raw(",\"gid\":");
  w.unsigned_integer(f.gid);
  w.raw("}");
}

// What the request's cache did: only in a document of a request that named
// one.
void write_cache(const dup_cache_report& c, Writer& w) {
  w.raw(",\"cache\":{\"used\":");
  w.raw(c.used ? "true" : "false");
  w.raw(",\"files_reused\":");
  w.integer(c.files_reused);
  w.raw(",\"groups_reused\":");
  w.integer(c.groups_reused);
  w.raw(",\"files_recorded\":");
  w.integer(c.files_recorded);
  if (!c.warning.empty()) {
    w.raw(",\"warning\":");
    w.string(c.warning.data(), c.warning.size());
  }
  w.raw("}");
}

void write_document(const dup_scan_slot& slot, Writer& w) {
  std::string path;  // each member's whole path in turn
  std::vector<size_t> escaped;  // the members of a group written escaped
  w.raw("{\"groups\":[");
  bool first = true;
  for (const auto& g : slot.groups) {
    if (!first) w.raw(",");
    first = false;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(g.hash));
    w.raw("{\"hash\":\"");
    w.raw(hex);
    w.raw("\",\"size\":");
    w.integer(g.size);
    w.raw(",\"files\":[");
    escaped.clear();
    for (size_t k = 0; k < g.files.size(); ++k) {
      if (k) w.raw(",");
      slot.file_paths.path(g.files[k], &path);
      if (write_path(slot, w, path.data(), path.size())) escaped.push_back(k);
    }
    w.raw("]");
    if (!escaped.empty()) {
      w.raw(",\"escaped\":[");
      for (size_t k = 0; k < escaped.size(); ++k) {
        if (k) w.raw(",");
        w.integer(static_cast<int64_t>(escaped[k]));
      }
      w.raw("]");
    }
    if (slot.file_facts) {
      w.raw(",\"facts\":[");
      for (size_t k = 0; k < g.facts.size(); ++k) {
        if (k) w.raw(",");
        write_facts(w, g.facts[k]);
      }
      w.raw("]");
    }
    w.raw("}");
  }
  w.raw("],\"wasted_bytes\":");
  w.integer(slot.wasted_bytes);
  w.raw(",\"scanned_files\":");
  w.integer(slot.scanned_files);
  w.raw(",\"skipped\":[");
  first = true;
  for (const auto& s : slot.skipped) {
    if (!first) w.raw(",");
    first = false;
    w.raw("{\"path\":");
    const bool marked = write_path(slot, w, s.path.data(), s.path.size());
    w.raw(",\"reason\":");
    w.string(s.reason.data(), s.reason.size());
    w.raw(marked ? ",\"escaped\":true}" : "}");
  }
  w.raw("]");
  if (slot.file_facts) {
    // the roots as the request named them, so that a saved document says
    // where its files may be acted on
    w.raw(",\"roots\":[");
    first = true;
    for (const dup_root& r : slot.roots) {
      if (!first) w.raw(",");
      first = false;
      write_path(slot, w, r.path.data(), r.path.size());
    }
    w.raw("]");
  }
  if (!slot.cache_path.empty()) write_cache(slot.cache_report, w);
  w.raw("}");
}

}  // namespace

int dup_build_results_json(dup_scan_slot& slot) {
  Writer count(nullptr);
  char* text = nullptr;
  try {
    write_document(slot, count);
    if (!count.ok()) return -1;  // a string that is not well-formed UTF-8
    text = static_cast<char*>(std::malloc(count.size() + 1));
    if (!text) return -1;
    Writer fill(text);
    write_document(slot, fill);
    text[fill.size()] = '\0';
  } catch (const std::bad_alloc&) {  // an escaped path's copy
    std::free(text);
    return -1;
  }
  std::free(slot.results_json);
  slot.results_json = text;
  return 0;
}

}  // namespace zandle
