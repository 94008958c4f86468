// The three steps of a scan in steps, each the whole run of one scan's
// thread, read top to bottom:
//
//   walk     the roots' files, as a scan walks them; the document gives the
//            size histogram and what was passed over, and the file table
//            stays for the next step
//   partial  the files of the sizes asked for: XXH64 of their first 64 KiB,
//            one read per inode; the document gives compact records of them
//   confirm  each set of files asked for read in one lockstep pass; the
//            document gives its byte classes, with paths and facts, and
//            each class's SHA-256 when asked
//
// Every step checks each file again before it trusts what it reads: the
// partial step that it is still a regular file of its collected size, the
// confirm step that it is still the file the partial step read (device,
// inode, size, times). A file that fails is left out and listed as
// "read_failed".
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../dup_scan/thread_pool.h"
#include "dup_stage.h"
#include "zandle.h"

namespace zandle {
namespace {

// The widest set read in one pass; a wider one is read in passes of this
// many files, whose classes are then joined by comparing one member each.
constexpr size_t kPassWidth = 32;

constexpr const char* kCancelledText = "cancelled";
constexpr const char* kResultsFailedText = "results json failed";

class Cancelled {};  // a step found the scan's cancel flag set

// A document written as JSON text: the same escapes as the results
// document; a string that is not well-formed UTF-8 spoils the whole text.
class DocText {
 public:
  void raw(std::string_view s) { out_.append(s.data(), s.size()); }
  void num(int64_t v) {
    char b[24];
    out_.append(b, static_cast<size_t>(std::snprintf(b, sizeof b, "%" PRId64, v)));
  }
  void unum(uint64_t v) {
    char b[24];
    out_.append(b, static_cast<size_t>(std::snprintf(b, sizeof b, "%" PRIu64, v)));
  }
  void str(std::string_view s) {
    if (!dup_utf8_valid(s.data(), s.size())) ok_ = false;
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case 0x08: out_ += "\\b"; break;
        case 0x09: out_ += "\\t"; break;
        case 0x0A: out_ += "\\n"; break;
        case 0x0C: out_ += "\\f"; break;
        case 0x0D: out_ += "\\r"; break;
        default:
          if (c < 0x20) {
            static const char kHex[] = "0123456789ABCDEF";
            const char six[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out_.append(six, 6);
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }
  // A path written as the walk's request wants it; true when it was
  // written escaped under "non_utf8_names":"mark".
  bool path(std::string_view p, int32_t escape) {
    if (!escape || (escape == dup_scan_options::kEscapeMarked && dup_utf8_valid(p.data(), p.size()))) {
      str(p);
      return false;
    }
    str(dup_escape_path(p.data(), p.size()));
    return escape == dup_scan_options::kEscapeMarked;
  }
  // Into the record's results; false when the text is spoilt or memory
  // ran out.
  bool store(dup_scan_slot& slot) {
    if (!ok_) return false;
    char* text = static_cast<char*>(std::malloc(out_.size() + 1));
    if (!text) return false;
    std::memcpy(text, out_.data(), out_.size());
    text[out_.size()] = '\0';
    std::free(slot.results_json);
    slot.results_json = text;
    return true;
  }

 private:
  std::string out_;
  bool ok_ = true;
};

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::string base64(const std::string& bytes) {
  return dup_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void write_skipped(DocText& w, const std::vector<dup_skip_entry>& skipped, int32_t escape) {
  w.raw("\"skipped\":[");
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (i) w.raw(",");
    w.raw("{\"path\":");
    const bool marked = w.path(skipped[i].path, escape);
    w.raw(",\"reason\":");
    w.str(skipped[i].reason);
    w.raw(marked ? ",\"escaped\":true}" : "}");
  }
  w.raw("]");
}

// The files of ids that a step could not trust, as skip entries in byte
// order of their paths.
std::vector<dup_skip_entry> read_failures(const dup_stage_state& st, std::vector<uint32_t> ids) {
  std::vector<dup_skip_entry> out;
  out.reserve(ids.size());
  for (uint32_t id : ids) out.push_back({st.paths.path(st.files[id].path), reason::kReadFailed});
  std::sort(out.begin(), out.end(), [](const dup_skip_entry& a, const dup_skip_entry& b) {
    return std::strcmp(a.path.c_str(), b.path.c_str()) < 0;
  });
  return out;
}

void write_facts(DocText& w, const dup_file_facts& f) {
  w.raw("{\"dev\":");
  w.unum(f.dev);
  w.raw(",\"ino\":");
  w.unum(f.ino);
  w.raw(",\"nlink\":");
  w.unum(f.nlink);
  w.raw(",\"size\":");
  w.num(f.size);
  w.raw(",\"mtime_ns\":");
  w.num(f.mtime_ns);
  w.raw(",\"ctime_ns\":");
  w.num(f.ctime_ns);
  w.raw(",\"mode\":");
  w.unum(f.mode);
  w.raw(",\"uid\":");
  w.unum(f.uid);
  w.raw(",\"gid\":");
  w.unum(f.gid);
  w.raw("}");
}

dup_expect expect(const dup_file_entry& e) { return {e.size, e.via_link != 0}; }

bool same_file(const dup_file_facts& a, const dup_file_facts& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

void finish(dup_scan_slot& slot, const char* text) {
  std::snprintf(slot.error, sizeof slot.error, "%s", text);
  slot.progress.store(-1, std::memory_order_release);
}

// The document is in the record and the state ready for the next step:
// the scan has finished.
void finished(dup_scan_slot& slot, DocText& w, int32_t done) {
  slot.progress.store(ZANDLE_PROGRESS_RESULTS, std::memory_order_release);
  if (!w.store(slot)) return finish(slot, kResultsFailedText);
  slot.stage_state->done = done;
  slot.progress.store(ZANDLE_PROGRESS_DONE, std::memory_order_release);
}

// --- walk ---

void run_walk(dup_scan_slot& slot) {
  slot.progress.store(ZANDLE_PROGRESS_WALK, std::memory_order_release);
  const dup_status r = dup_walk_collect(slot);
  if (slot.cancelled()) return finish(slot, kCancelledText);
  if (r == dup_status::no_memory) return finish(slot, "walk failed");
  slot.scanned_files = static_cast<int64_t>(slot.files.size());
  slot.progress.store(ZANDLE_PROGRESS_GROUPING, std::memory_order_release);

  dup_stage_state& st = *slot.stage_state;
  st.files.swap(slot.files);
  st.paths.swap(slot.file_paths);
  st.escape_names = slot.escape_names;

  std::vector<int64_t> sizes(st.files.size());
  for (size_t i = 0; i < st.files.size(); ++i) sizes[i] = st.files[i].size;
  std::sort(sizes.begin(), sizes.end());
  std::string histogram;
  for (size_t b = 0; b < sizes.size();) {
    size_t e = b;
    while (e < sizes.size() && sizes[e] == sizes[b]) ++e;
    put_u64(histogram, static_cast<uint64_t>(sizes[b]));
    put_u64(histogram, e - b);
    b = e;
  }

  DocText w;
  w.raw("{\"stage\":\"walk\",\"scanned_files\":");
  w.num(slot.scanned_files);
  w.raw(",\"sizes\":");
  w.str(base64(histogram));
  w.raw(",");
  write_skipped(w, slot.skipped, st.escape_names);
  w.raw(",\"roots\":[");
  for (size_t i = 0; i < slot.roots.size(); ++i) {
    if (i) w.raw(",");
    w.path(slot.roots[i].path, st.escape_names);
  }
  w.raw("]}");
  finished(slot, w, dup_scan_options::kStageWalk);
}

// --- partial ---

// Which file first claimed each inode of more than one name: the others
// take its hash instead of reading the same bytes again.
class InodeClaims {
 public:
  // The wanted file that claimed (dev, ino) before k did, or k.
  size_t claim(uint64_t dev, uint64_t ino, size_t k) {
    Shard& s = shards_[(ino ^ (dev * 0x9E3779B97F4A7C15ull)) % kShards];
    std::lock_guard<std::mutex> lock(s.mu);
    return s.first.emplace(Key{dev, ino}, k).first->second;
  }

 private:
  struct Key {
    uint64_t dev, ino;
    bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.ino * 31 + k.dev; }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<Key, size_t, KeyHash> first;
  };
  static constexpr size_t kShards = 64;
  Shard shards_[kShards];
};

void run_partial(dup_scan_slot& slot) {
  slot.progress.store(ZANDLE_PROGRESS_GROUPING, std::memory_order_release);
  dup_stage_state& st = *slot.stage_state;
  const auto& files = st.files;

  // the files of the sizes asked for, in the walk's order, so that the
  // files of one directory come together and are opened relative to it
  std::vector<uint32_t> wanted;
  for (size_t id = 0; id < files.size(); ++id) {
    if (std::binary_search(st.sizes.begin(), st.sizes.end(), files[id].size)) {
      wanted.push_back(static_cast<uint32_t>(id));
    }
  }
  struct Segment {
    size_t begin, end;  // into wanted
  };
  std::vector<Segment> segments;
  constexpr size_t kSegmentMax = 64;
  for (size_t k = 0; k < wanted.size(); ++k) {
    const dup_dir_ref dir = files[wanted[k]].path.dir;
    if (!segments.empty() && dir != kNoDir &&
        files[wanted[segments.back().begin]].path.dir == dir &&
        segments.back().end - segments.back().begin < kSegmentMax) {
      segments.back().end = k + 1;
    } else {
      segments.push_back({k, k + 1});
    }
  }

  std::vector<uint64_t> hash(wanted.size(), 0);
  std::vector<unsigned char> ok(wanted.size(), 0);
  std::vector<dup_file_facts> facts(wanted.size());
  constexpr size_t kAlone = SIZE_MAX;
  std::vector<size_t> same_as(wanted.size(), kAlone);
  InodeClaims claims;
  std::atomic<bool> stop{false};
  {
    ThreadPool pool(slot.threads);
    pool.run(segments.size(), [&](size_t s, unsigned char* buf) {
      const Segment& seg = segments[s];
      std::string path;
      dup_fd dir;
      const dup_dir_ref dir_ref = files[wanted[seg.begin]].path.dir;
      if (dir_ref != kNoDir && seg.end - seg.begin > 1) {
        dir = dup_fd(open(st.paths.dir_path(dir_ref, &path), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      for (size_t k = seg.begin; k < seg.end; ++k) {
        if (stop.load(std::memory_order_relaxed) || slot.cancelled()) {
          stop.store(true, std::memory_order_relaxed);
          return;
        }
        const dup_file_entry& e = files[wanted[k]];
        const int at = dir ? dir.get() : AT_FDCWD;
        const char* name = dir ? st.paths.name(e.path) : st.paths.path(e.path, &path);
        struct stat sb;
        if (fstatat(at, name, &sb, e.via_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(sb.st_mode) || sb.st_size != e.size) {
          continue;  // not the file collected any more
        }
        if (sb.st_nlink > 1) {
          const size_t first = claims.claim(sb.st_dev, sb.st_ino, k);
          if (first != k) {
            same_as[k] = first;
            dup_facts_from_stat(sb, &facts[k]);
            continue;
          }
        }
        ok[k] = dup_hash_partial_at(at, name, e.size, &hash[k], buf, expect(e), &facts[k]) ==
                dup_status::ok;
      }
    });
  }
  if (stop.load() || slot.cancelled()) return finish(slot, kCancelledText);

  struct Record {
    int64_t size;
    uint64_t hash;
    uint32_t id;
  };
  std::vector<Record> records;
  std::vector<uint32_t> failed;
  st.read_at.assign(files.size(), dup_stage_state::kNotRead);
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (same_as[k] != kAlone) {
      ok[k] = ok[same_as[k]];
      hash[k] = hash[same_as[k]];
    }
    if (!ok[k]) {
      failed.push_back(wanted[k]);
      continue;
    }
    st.read_at[wanted[k]] = static_cast<uint32_t>(st.facts.size());
    st.facts.push_back(facts[k]);
    records.push_back({files[wanted[k]].size, hash[k], wanted[k]});
  }
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.size != b.size) return a.size < b.size;
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.id < b.id;
  });
  std::string bytes;
  bytes.reserve(records.size() * kPartialRecordBytes);
  for (const Record& r : records) {
    put_u64(bytes, static_cast<uint64_t>(r.size));
    put_u64(bytes, r.hash);
    put_u32(bytes, r.id);
  }

  DocText w;
  w.raw("{\"stage\":\"partial\",\"records\":");
  w.str(base64(bytes));
  w.raw(",");
  write_skipped(w, read_failures(st, std::move(failed)), st.escape_names);
  w.raw("}");
  finished(slot, w, dup_scan_options::kStagePartial);
}

// --- confirm ---

// One byte class of a set: its members as positions in the set, ascending.
struct ByteClass {
  std::vector<size_t> members;
  uint64_t hash = 0;   // the whole content's XXH64
  std::string sha;     // its SHA-256, when asked
  std::vector<dup_file_facts> facts;  // per member, from the confirm read
};

class Confirmer {
 public:
  Confirmer(dup_scan_slot& slot, std::vector<uint32_t> ids, bool shared)
      : slot_(slot), st_(*slot.stage_state), ids_(std::move(ids)), shared_(shared) {}

  // Throws Cancelled.
  void run(unsigned char* buf) {
    const size_t n = ids_.size();
    if (n == 0 || (!shared_ && n < 2)) return;
    std::vector<ByteClass> pieces;
    for (size_t b = 0; b < n; b += kPassWidth) read(b, std::min(n, b + kPassWidth), buf, pieces);
    join(pieces, buf);
  }
  std::vector<ByteClass>& classes() { return classes_; }
  std::vector<uint32_t>& failed() { return failed_; }

 private:
  // The files [b, e) of the set in one pass; a pass that finds no
  // descriptors left goes again in two halves.
  void read(size_t b, size_t e, unsigned char* buf, std::vector<ByteClass>& pieces) {
    const size_t m = e - b;
    std::vector<dup_pass_file> pf(m);
    std::vector<std::string> paths(m);
    std::vector<dup_file_facts> facts(m);
    for (size_t i = 0; i < m; ++i) {
      const dup_file_entry& f = st_.files[ids_[b + i]];
      pf[i] = {st_.paths.path(f.path, &paths[i]), f.size, 0, 0, -1, expect(f), 0, &facts[i]};
    }
    // A set read in more than one pass, or whose single files count, is
    // read to the end of every class.
    dup_sha256_classes* sha = nullptr;
    std::unique_ptr<dup_pass_digest> digest;
    if (slot_.sha256) {
      sha = new dup_sha256_classes;
      digest.reset(sha);
    } else if (shared_ || ids_.size() > kPassWidth) {
      digest.reset(new dup_read_to_end);
    }
    bool distinct = false;
    const dup_status r =
        dup_hash_compare_pass(pf.data(), m, &distinct, &slot_.cancel, buf, nullptr, nullptr,
                              digest.get());
    if (r == dup_status::cancelled) throw Cancelled();
    if (r == dup_status::no_fds) {
      if (m == 1) {
        failed_.push_back(ids_[b]);
        return;
      }
      read(b, b + m / 2, buf, pieces);
      read(b + m / 2, e, buf, pieces);
      return;
    }
    if (distinct) {  // every file unlike the others: no class, but what changed is said
      for (size_t i = 0; i < m; ++i) {
        const uint32_t id = ids_[b + i];
        if (pf[i].read_failed || !same_file(facts[i], st_.facts[st_.read_at[id]])) {
          failed_.push_back(id);
        }
      }
      return;
    }
    std::vector<size_t> piece_of;  // per class of the pass, into pieces
    const size_t first_piece = pieces.size();
    for (size_t i = 0; i < m; ++i) {
      const int32_t cls = pf[i].byte_class;
      const uint32_t id = ids_[b + i];
      const bool changed = pf[i].read_failed || !pf[i].full_ok || cls < 0 ||
                           !same_file(facts[i], st_.facts[st_.read_at[id]]);
      if (changed) {
        failed_.push_back(id);
        continue;
      }
      const size_t c = static_cast<size_t>(cls);
      if (piece_of.size() <= c) piece_of.resize(c + 1, SIZE_MAX);
      if (piece_of[c] == SIZE_MAX) {
        piece_of[c] = pieces.size();
        pieces.emplace_back();
        pieces.back().hash = pf[i].full_hash;
        if (sha) pieces.back().sha = sha->hex(cls);
      }
      ByteClass& bc = pieces[piece_of[c]];
      if (pf[i].full_hash != bc.hash) {  // grew while it was read
        failed_.push_back(id);
        continue;
      }
      bc.members.push_back(b + i);
      bc.facts.push_back(facts[i]);
    }
    // classes whose every member was left out
    pieces.erase(std::remove_if(pieces.begin() + static_cast<std::ptrdiff_t>(first_piece),
                                pieces.end(), [](const ByteClass& p) { return p.members.empty(); }),
                 pieces.end());
  }

  // The classes of the passes joined: a class equal to an earlier one
  // (the same hashes, and the bytes of one member of each) is part of it.
  void join(std::vector<ByteClass>& pieces, unsigned char* buf) {
    std::string a, b;
    for (ByteClass& p : pieces) {
      ByteClass* into = nullptr;
      for (ByteClass& c : classes_) {
        if (c.hash != p.hash || c.sha != p.sha) continue;
        const dup_file_entry& x = st_.files[ids_[c.members[0]]];
        const dup_file_entry& y = st_.files[ids_[p.members[0]]];
        int unreadable = 0;
        const dup_status r = dup_files_equal(st_.paths.path(x.path, &a), st_.paths.path(y.path, &b),
                                             x.size, &slot_.cancel, buf, expect(x), expect(y),
                                             &unreadable);
        if (r == dup_status::cancelled) throw Cancelled();
        if (r == dup_status::ok) {
          into = &c;
          break;
        }
      }
      if (!into) {
        classes_.push_back(std::move(p));
        continue;
      }
      for (size_t i = 0; i < p.members.size(); ++i) {
        into->members.push_back(p.members[i]);
        into->facts.push_back(p.facts[i]);
      }
    }
    if (!shared_) {
      classes_.erase(std::remove_if(classes_.begin(), classes_.end(),
                                    [](const ByteClass& c) { return c.members.size() < 2; }),
                     classes_.end());
    }
  }

  dup_scan_slot& slot_;
  dup_stage_state& st_;
  std::vector<uint32_t> ids_;
  bool shared_;
  std::vector<ByteClass> classes_;
  std::vector<uint32_t> failed_;
};

void write_class(DocText& w, const dup_scan_slot& slot, const dup_stage_state& st, size_t set,
                 const std::vector<uint32_t>& ids, const ByteClass& c) {
  w.raw("{\"set\":");
  w.num(static_cast<int64_t>(set));
  w.raw(",\"ids\":[");
  for (size_t i = 0; i < c.members.size(); ++i) {
    if (i) w.raw(",");
    w.unum(ids[c.members[i]]);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(c.hash));
  w.raw("],\"hash\":\"");
  w.raw(hex);
  w.raw("\",\"size\":");
  w.num(st.files[ids[c.members[0]]].size);
  w.raw(",\"files\":[");
  std::vector<size_t> escaped;
  std::string path;
  for (size_t i = 0; i < c.members.size(); ++i) {
    if (i) w.raw(",");
    st.paths.path(st.files[ids[c.members[i]]].path, &path);
    if (w.path(path, st.escape_names)) escaped.push_back(i);
  }
  w.raw("]");
  if (!escaped.empty()) {
    w.raw(",\"escaped\":[");
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (i) w.raw(",");
      w.num(static_cast<int64_t>(escaped[i]));
    }
    w.raw("]");
  }
  if (slot.file_facts) {
    w.raw(",\"facts\":[");
    for (size_t i = 0; i < c.facts.size(); ++i) {
      if (i) w.raw(",");
      write_facts(w, c.facts[i]);
    }
    w.raw("]");
  }
  if (slot.sha256) {
    w.raw(",\"sha256\":\"");
    w.raw(c.sha);
    w.raw("\"");
  }
  w.raw("}");
}

void run_confirm(dup_scan_slot& slot) {
  slot.progress.store(ZANDLE_PROGRESS_GROUPING, std::memory_order_release);
  dup_stage_state& st = *slot.stage_state;
  std::vector<Confirmer> sets;
  sets.reserve(st.sets.size());
  for (size_t k = 0; k < st.sets.size(); ++k) sets.emplace_back(slot, st.sets[k], k >= st.n_local);

  // the largest sets first, so that one large set does not end the step alone
  std::vector<size_t> order(st.sets.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  auto bytes = [&](size_t k) {
    return st.sets[k].empty() ? 0 : st.files[st.sets[k][0]].size * static_cast<int64_t>(st.sets[k].size());
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return bytes(a) > bytes(b); });
  std::atomic<bool> stop{false};
  {
    ThreadPool pool(slot.threads);
    pool.run(order.size(), [&](size_t j, unsigned char* buf) {
      if (stop.load(std::memory_order_relaxed)) return;
      try {
        sets[order[j]].run(buf);
      } catch (const Cancelled&) {
        stop.store(true, std::memory_order_relaxed);
      }
    });
  }
  if (stop.load() || slot.cancelled()) return finish(slot, kCancelledText);

  std::vector<uint32_t> failed;
  DocText w;
  w.raw("{\"stage\":\"confirm\",\"classes\":[");
  bool first = true;
  for (size_t k = 0; k < sets.size(); ++k) {
    for (const ByteClass& c : sets[k].classes()) {
      if (!first) w.raw(",");
      first = false;
      write_class(w, slot, st, k, st.sets[k], c);
    }
    failed.insert(failed.end(), sets[k].failed().begin(), sets[k].failed().end());
  }
  w.raw("],");
  write_skipped(w, read_failures(st, std::move(failed)), st.escape_names);
  w.raw("}");
  finished(slot, w, 0);  // the last step: nothing for another to take
}

void run_step(dup_scan_slot& slot) {
  switch (slot.stage) {
    case dup_scan_options::kStageWalk: return run_walk(slot);
    case dup_scan_options::kStagePartial: return run_partial(slot);
    default: return run_confirm(slot);
  }
}

}  // namespace

void* dup_stage_worker(void* arg) {
  auto* slot = static_cast<dup_scan_slot*>(arg);
  // an exception must not leave the thread: that would end the host
  try {
    run_step(*slot);
  } catch (const std::bad_alloc&) {
    finish(*slot, slot->cancelled() ? kCancelledText
                  : slot->stage == dup_scan_options::kStageWalk ? "walk failed"
                                                                : "grouping failed");
  } catch (...) {
    finish(*slot, "internal error");
  }
  return nullptr;
}

}  // namespace zandle
