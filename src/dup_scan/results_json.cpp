// The results document: one minified JSON text built from a scan record's
// groups, totals and skip list.
//
// The text is written directly, in one pass into one block that grows by
// doubling (a large block is the system's own mapping, which grows in place
// and holds only the pages written) and is cut to its length at the end;
// every string is validated as it is written. The bytes are those of the JSON library's writer with no
// flags - the same member order, the same escapes (\" \\ \b \t \n \f \r,
// other control bytes as \u00XX in uppercase hex, "/" and 0x7F and UTF-8
// beyond ASCII raw), and no text at all when a string is not well-formed
// UTF-8 - but without holding a document of values beside the text, which
// for a large tree would double the memory a scan ends with.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dup_internal.h"

namespace zandle {
namespace {

// Writes the text into a block of its own; ok() turns false for good when
// a string is not well-formed UTF-8 or memory runs out.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { std::free(out_); }
  bool ok() const { return ok_; }
  bool out_of_memory() const { return no_memory_; }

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
    if (!dup_utf8_valid(s, len)) ok_ = false;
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
  // The text, NUL-terminated, in a block the caller frees; null when a
  // string was not well-formed or memory ran out.
  char* release() {
    if (!ok_ || !room(1)) return nullptr;
    out_[n_] = '\0';
    char* text = out_;
    if (char* cut = static_cast<char*>(std::realloc(out_, n_ + 1))) text = cut;
    out_ = nullptr;
    return text;
  }

 private:
  bool room(size_t len) {
    if (!ok_) return false;
    if (cap_ - n_ >= len) return true;
    const size_t cap = std::max({cap_ * 2, n_ + len, size_t{4096}});
    char* grown = static_cast<char*>(std::realloc(out_, cap));
    if (!grown) {
      ok_ = false;
      no_memory_ = true;
      return false;
    }
    out_ = grown;
    cap_ = cap;
    return true;
  }
  void put(char c) {
    if (room(1)) out_[n_++] = c;
  }
  void raw_n(const char* s, size_t len) {
    if (len == 0 || !room(len)) return;
    std::memcpy(out_ + n_, s, len);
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

  char* out_ = nullptr;
  size_t n_ = 0, cap_ = 0;
  bool ok_ = true;
  bool no_memory_ = false;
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

// The time of each stage as a host's status names them, the running one up
// to `now`.
struct StageTimes {
  int64_t ns[dup_scan_status::kStages];
};

StageTimes stage_times(const dup_scan_slot& slot, int64_t now) {
  const dup_scan_status& live = slot.live;
  StageTimes t;
  for (int k = 0; k < dup_scan_status::kStages; ++k) {
    t.ns[k] = live.stage_ns[k].load(std::memory_order_relaxed);
  }
  const int64_t since = live.running_since.load(std::memory_order_relaxed);
  const int32_t stage = live.stage.load(std::memory_order_acquire);
  if (since && now > since && stage >= 0 && stage < dup_scan_status::kStages) {
    t.ns[stage] += now - since;
  }
  return t;
}

// "stage_ns":{"walk":N,"partial":N,"contents":N,"confirm":N,"results":N}
constexpr const char* kStageWords[dup_scan_status::kStages] = {"walk", "partial", "contents",
                                                               "confirm", "results"};
void write_stage_times(Writer& w, const StageTimes& t) {
  w.raw("\"stage_ns\":{");
  for (int k = 0; k < dup_scan_status::kStages; ++k) {
    if (k) w.raw(",");
    w.raw("\"");
    w.raw(kStageWords[k]);
    w.raw("\":");
    w.integer(t.ns[k]);
  }
  w.raw("}");
}

// The totals of a "summary_only" request, counted once per file.
void write_summary(const dup_scan_slot& slot, Writer& w) {
  const dup_summary& sum = slot.summary;
  w.raw("{\"groups\":");
  w.integer(sum.groups);
  w.raw(",\"duplicate_files\":");
  w.integer(sum.duplicate_files);
  w.raw(",\"wasted_bytes\":");
  w.integer(sum.wasted_bytes);
  w.raw(",\"listed_groups\":");
  w.integer(sum.listed_groups);
  w.raw(",\"listed_wasted_bytes\":");
  w.integer(slot.wasted_bytes);
  w.raw(",\"scanned_files\":");
  w.integer(slot.scanned_files);
  w.raw(",\"skipped\":{");
  std::map<std::string, int64_t> by_reason;
  for (const auto& k : slot.skipped) ++by_reason[k.reason];
  bool first = true;
  for (const auto& [reason, n] : by_reason) {
    if (!first) w.raw(",");
    first = false;
    w.string(reason.data(), reason.size());
    w.raw(":");
    w.integer(n);
  }
  w.raw("}");
}

void write_groups_and_skips(const dup_scan_slot& slot, Writer& w) {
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
      if (slot.escaped_roots) {
        // in the escaped form the request gave them in
        const std::string e = dup_escape_path(r.path.data(), r.path.size());
        w.string(e.data(), e.size());
      } else {
        write_path(slot, w, r.path.data(), r.path.size());
      }
    }
    w.raw("]");
  }
}

void write_document(const dup_scan_slot& slot, Writer& w, const StageTimes* times) {
  if (slot.summary_only) {
    write_summary(slot, w);
  } else {
    write_groups_and_skips(slot, w);
  }
  if (!slot.cache_path.empty()) write_cache(slot.cache_report, w);
  if (times) {
    w.raw(",");
    write_stage_times(w, *times);
  }
  w.raw("}");
}

// What a status shows, read once: the counters move meanwhile, and the
// text is written twice.
struct StatusSnapshot {
  int32_t progress, stage;
  int64_t files_done, files_total, bytes_done, bytes_total;
  StageTimes times;
};

StatusSnapshot snapshot(const dup_scan_slot& slot, int32_t progress) {
  const dup_scan_status& live = slot.live;
  StatusSnapshot s;
  s.progress = progress;
  while (true) {
    const uint32_t before = live.entering.load(std::memory_order_acquire);
    s.stage = live.stage.load(std::memory_order_relaxed);
    s.files_done = live.files_done.load(std::memory_order_relaxed);
    s.files_total = live.files_total.load(std::memory_order_relaxed);
    s.bytes_done = live.bytes_done.load(std::memory_order_relaxed);
    s.bytes_total = live.bytes_total.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before % 2 == 0 && live.entering.load(std::memory_order_relaxed) == before) break;
    std::this_thread::yield();
  }
  if (s.stage < 0 || s.stage >= dup_scan_status::kStages) s.stage = dup_scan_status::kWalk;
  // a total is set once the stage knows it: done never shows above it
  if (s.files_total >= 0 && s.files_done > s.files_total) s.files_done = s.files_total;
  if (s.bytes_total >= 0 && s.bytes_done > s.bytes_total) s.bytes_done = s.bytes_total;
  s.times = stage_times(slot, dup_now_ns());
  return s;
}

// {"running":true,"stage":"...","progress":P,"files_done":N,"files_total":N|null,
//  "bytes_done":N,"bytes_total":N|null,"stage_ns":{...}}
void write_status(Writer& w, const StatusSnapshot& s) {
  auto count = [&w](int64_t v) {
    if (v < 0) {
      w.raw("null");
    } else {
      w.integer(v);
    }
  };
  w.raw("{\"running\":true,\"stage\":\"");
  w.raw(kStageWords[s.stage]);
  w.raw("\",\"progress\":");
  w.integer(s.progress);
  w.raw(",\"files_done\":");
  count(s.files_done);
  w.raw(",\"files_total\":");
  count(s.files_total);
  w.raw(",\"bytes_done\":");
  count(s.bytes_done);
  w.raw(",\"bytes_total\":");
  count(s.bytes_total);
  w.raw(",");
  write_stage_times(w, s.times);
  w.raw("}");
}

// The text the write makes. Null when memory ran out or a string is not
// well-formed UTF-8.
template <typename Write>
char* written(Write&& write) {
  Writer w;
  write(w);
  return w.release();
}

}  // namespace

char* dup_build_status_json(const dup_scan_slot& slot, int32_t progress) {
  const StatusSnapshot snap = snapshot(slot, progress);
  return written([&](Writer& w) { write_status(w, snap); });
}

int dup_build_results_json(dup_scan_slot& slot) {
  // the time of the results stage is what it took before the document
  StageTimes times{};
  if (slot.status) times = stage_times(slot, dup_now_ns());
  const StageTimes* tail = slot.status ? &times : nullptr;
  char* text = nullptr;
  try {
    text = written([&](Writer& w) { write_document(slot, w, tail); });
  } catch (const std::bad_alloc&) {  // an escaped path's copy
    return -1;
  }
  if (!text) return -1;
  std::free(slot.results_json);
  slot.results_json = text;
  return 0;
}

}  // namespace zandle
