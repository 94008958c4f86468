/*
 * Turns the JSON texts of a scan into plain structs, and writes strings and paths back out in
 * escaped form. A results text goes through DocumentReader, which walks the root object itself and
 * hands yyjson one key, list element or member value at a time; small helpers copy what they need
 * into Results. Status and summary texts are parsed whole. A field of an unexpected type falls
 * back to a default instead of failing the parse, while malformed text gives nullopt. Paths are
 * kept as written, so decode_marked has to run before marked ones can serve as file names.
 */
#include "results.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/escape.h"
#include "base/utf8.h"

namespace zandle_actions {
namespace {

std::string str_of(yyjson_val* v) {
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

int64_t int_of(yyjson_val* v) { return yyjson_is_int(v) ? yyjson_get_sint(v) : 0; }

// yyjson does not count a negative number as a uint, so -1 reads as 0 here rather than wrapping to
// a huge id.
uint64_t uint_of(yyjson_val* v) { return yyjson_is_uint(v) ? yyjson_get_uint(v) : 0; }

// A group's "facts": one object per member. Empty for anything else.
std::vector<FileFacts> facts_of(yyjson_val* list) {
  std::vector<FileFacts> out;
  if (!yyjson_is_arr(list)) return out;
  out.reserve(yyjson_arr_size(list));
  yyjson_val* o;
  yyjson_arr_iter it = yyjson_arr_iter_with(list);
  // An element that is not an object still adds an all-zero entry, which keeps facts[i] lined up
  // with files[i].
  while ((o = yyjson_arr_iter_next(&it))) {
    FileFacts f;
    f.dev = uint_of(yyjson_obj_get(o, "dev"));
    f.ino = uint_of(yyjson_obj_get(o, "ino"));
    f.nlink = uint_of(yyjson_obj_get(o, "nlink"));
    f.size = int_of(yyjson_obj_get(o, "size"));
    f.mtime_ns = int_of(yyjson_obj_get(o, "mtime_ns"));
    f.ctime_ns = int_of(yyjson_obj_get(o, "ctime_ns"));
    f.mode = static_cast<uint32_t>(uint_of(yyjson_obj_get(o, "mode")));
    f.uid = static_cast<uint32_t>(uint_of(yyjson_obj_get(o, "uid")));
    f.gid = static_cast<uint32_t>(uint_of(yyjson_obj_get(o, "gid")));
    out.push_back(f);
  }
  return out;
}

// An object gives exactly five entries, with 0 for a stage it lacks; anything else gives an empty
// vector. Callers can so tell "no timings" from "no time spent".
std::vector<int64_t> stage_ns_of(yyjson_val* o) {
  std::vector<int64_t> out;
  if (!yyjson_is_obj(o)) return out;
  for (const char* name : kStageNames) out.push_back(int_of(yyjson_obj_get(o, name)));
  return out;
}

Group group_of(yyjson_val* g) {
  Group group;
  group.hash = str_of(yyjson_obj_get(g, "hash"));
  group.size = int_of(yyjson_obj_get(g, "size"));
  yyjson_val* f;
  yyjson_val* file_list = yyjson_obj_get(g, "files");
  group.files.reserve(yyjson_arr_size(file_list));
  // A member that is not a string is kept as an empty path: dropping it would shift the positions
  // that "facts" and "escaped" refer to.
  yyjson_arr_iter files = yyjson_arr_iter_with(file_list);
  while ((f = yyjson_arr_iter_next(&files))) group.files.push_back(str_of(f));
  group.facts = facts_of(yyjson_obj_get(g, "facts"));
  yyjson_val* e;
  yyjson_arr_iter escaped = yyjson_arr_iter_with(yyjson_obj_get(g, "escaped"));
  while ((e = yyjson_arr_iter_next(&escaped))) {
    // The index is not checked against files here; decode_marked does that before using it.
    if (yyjson_is_uint(e)) group.escaped.push_back(static_cast<size_t>(yyjson_get_uint(e)));
  }
  return group;
}

Skip skip_of(yyjson_val* s) {
  return {str_of(yyjson_obj_get(s, "path")), str_of(yyjson_obj_get(s, "reason")),
          yyjson_get_bool(yyjson_obj_get(s, "escaped"))};
}

// A results document read a value at a time: the members of its root
// object, and the elements of its lists one by one, each parsed as a JSON
// text of its own. A document of a million paths is then never one tree
// of values beside the results built from it (the tree of its facts alone
// is several times the text).
class DocumentReader {
 public:
  // pool_ keeps pointers into pool_buf_, a member of this same object, so a reader must stay where
  // it was constructed and not be copied or moved. The text is only viewed and has to outlive the
  // reader.
  explicit DocumentReader(std::string_view text) : t_(text) {
    yyjson_alc_pool_init(&pool_, pool_buf_, sizeof pool_buf_);
  }

  std::optional<Results> read() {
    Results r;
    // The first occurrence of a key wins. A repeated one fails its flag test and drops to the last
    // branch, where its value must still be valid JSON but is stored nowhere.
    bool seen_groups = false, seen_skipped = false, seen_roots = false;
    bool seen_wasted = false, seen_scanned = false, seen_cache = false;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (take('}')) return end() ? std::optional<Results>(std::move(r)) : std::nullopt;
    while (true) {
      std::optional<std::string> key = read_key();
      if (!key) return std::nullopt;
      bool ok;
      if (*key == "groups" && !seen_groups && at('[')) {
        seen_groups = true;
        ok = each_element([&r](yyjson_val* g) { r.groups.push_back(group_of(g)); });
      } else if (*key == "skipped" && !seen_skipped && at('[')) {
        seen_skipped = true;
        ok = each_element([&r](yyjson_val* s) { r.skipped.push_back(skip_of(s)); });
      } else if (*key == "roots" && !seen_roots && at('[')) {
        seen_roots = true;
        ok = each_element([&r](yyjson_val* p) { r.roots.push_back(str_of(p)); });
      } else if (*key == "stage_ns" && r.stage_ns.empty() && at('{')) {
        ok = one_value([&r](yyjson_val* v) { r.stage_ns = stage_ns_of(v); });
      } else if (*key == "cache" && !seen_cache && at('{')) {
        seen_cache = true;
        ok = one_value([&r](yyjson_val* cache) {
          // The object is written out again from its parsed form, without the spacing of the
          // source. yyjson allocates the text with malloc, so free releases it; if writing fails,
          // cache_json stays empty.
          if (char* text = yyjson_val_write(cache, 0, nullptr)) {
            r.cache_json = text;
            std::free(text);
          }
          r.cache_warning = str_of(yyjson_obj_get(cache, "warning"));
        });
      } else {
        // field has to be chosen before the flags below are updated, or the first "wasted_bytes"
        // would already count as a repeat. It stays null for unknown keys and for lists of the
        // wrong type, whose values are parsed and dropped.
        int64_t* field = nullptr;
        if (*key == "wasted_bytes" && !seen_wasted) field = &r.wasted_bytes;
        if (*key == "scanned_files" && !seen_scanned) field = &r.scanned_files;
        seen_wasted = seen_wasted || *key == "wasted_bytes";
        seen_scanned = seen_scanned || *key == "scanned_files";
        seen_groups = seen_groups || *key == "groups";
        seen_skipped = seen_skipped || *key == "skipped";
        seen_roots = seen_roots || *key == "roots";
        seen_cache = seen_cache || *key == "cache";
        ok = one_value([field](yyjson_val* v) {
          if (field) *field = int_of(v);
        });
      }
      if (!ok) return std::nullopt;
      skip_space();
      // After a comma the loop goes back to read_key, which insists on a quote, so a trailing
      // comma as in {"a":1,} is refused.
      if (take(',')) {
        skip_space();
        continue;
      }
      if (take('}')) break;
      return std::nullopt;
    }
    return end() ? std::optional<Results>(std::move(r)) : std::nullopt;
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }
  bool end() {
    skip_space();
    return i_ == t_.size();
  }

  // Past a string that starts at i_ (its quote); false when it never ends.
  bool pass_string() {
    ++i_;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Past one value of any kind; what it holds is judged when it is parsed.
  bool pass_value() {
    if (at('"')) return pass_string();
    if (at('{') || at('[')) {
      size_t depth = 0;
      while (i_ < t_.size()) {
        const char c = t_[i_];
        // Strings are passed whole so that brackets inside them are not counted.
        if (c == '"') {
          if (!pass_string()) return false;
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') ++depth;
        // The first byte is an opener, so depth is at least 1 before any decrement. {"a":[1]} runs
        // 1, 2, 1, 0 and stops after the last brace. The kinds are not matched here: [1} also
        // reaches 0, and the parser then refuses it.
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    const size_t start = i_;
    while (i_ < t_.size() && std::string_view(",}] \t\n\r").find(t_[i_]) == std::string_view::npos) {
      ++i_;
    }
    // Nothing consumed means no value, which is how [,1] and the end of [1,] are refused.
    return i_ > start;
  }

  // A key and its colon.
  std::optional<std::string> read_key() {
    if (!at('"')) return std::nullopt;
    const size_t start = i_;
    if (!pass_string()) return std::nullopt;
    std::optional<std::string> key;
    if (!parse(t_.substr(start, i_ - start), [&key](yyjson_val* v) { key = str_of(v); })) {
      return std::nullopt;
    }
    skip_space();
    if (!take(':')) return std::nullopt;
    skip_space();
    return key;
  }

  // The value at i_, parsed alone and handed to use.
  template <typename Use>
  bool one_value(Use&& use) {
    const size_t start = i_;
    return pass_value() && parse(t_.substr(start, i_ - start), use);
  }

  // Each element of the list at i_, parsed alone and handed to use.
  template <typename Use>
  bool each_element(Use&& use) {
    ++i_;  // the '['
    skip_space();
    if (take(']')) return true;
    while (true) {
      if (!one_value(use)) return false;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  // One JSON text, from a pool of the reader's own while it fits there.
  template <typename Use>
  bool parse(std::string_view text, Use&& use) {
    yyjson_read_err err;
    // Flags of 0 mean strict JSON and an input that yyjson does not modify, which is what makes
    // the const_cast permissible.
    yyjson_doc* doc =
        yyjson_read_opts(const_cast<char*>(text.data()), text.size(), 0, &pool_, &err);
    // Only a full pool leads to a second try, with the default allocator; a syntax error would
    // just fail again.
    if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
      doc = yyjson_read_opts(const_cast<char*>(text.data()), text.size(), 0, nullptr, nullptr);
    }
    if (!doc) return false;
    use(yyjson_doc_get_root(doc));
    // This hands the pool back for the next value, and ends the life of everything use was given,
    // so use must copy what it keeps.
    yyjson_doc_free(doc);
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
  yyjson_alc pool_;
  char pool_buf_[64 * 1024];
};

}  // namespace

// The order is a contract: stage_ns_of fills its vector in this order and stage_time_ns looks
// times up by the same index.
const char* const kStageNames[5] = {"walk", "partial", "contents", "confirm", "results"};

int64_t ScanStatus::stage_time_ns() const {
  // With stage "contents" and stage_ns {5, 7, 9, 0, 0} the match is at index 2 and the result 9.
  // An empty stage_ns or an unlisted stage name gives 0.
  for (size_t i = 0; i < stage_ns.size() && i < 5; ++i) {
    if (stage == kStageNames[i]) return stage_ns[i];
  }
  return 0;
}

std::optional<ScanStatus> parse_status(std::string_view json) {
  yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
  if (!doc) return std::nullopt;
  yyjson_val* root = yyjson_doc_get_root(doc);
  std::optional<ScanStatus> out;
  if (yyjson_get_bool(yyjson_obj_get(root, "running"))) {
    ScanStatus s;
    // The fallback differs by field: a missing total becomes -1, so that it cannot be mistaken for
    // a real total of 0.
    const auto count = [&](const char* key, int64_t unknown) {
      yyjson_val* v = yyjson_obj_get(root, key);
      return yyjson_is_int(v) ? yyjson_get_sint(v) : unknown;
    };
    s.stage = str_of(yyjson_obj_get(root, "stage"));
    s.files_done = count("files_done", 0);
    s.files_total = count("files_total", -1);
    s.bytes_done = count("bytes_done", 0);
    s.bytes_total = count("bytes_total", -1);
    s.stage_ns = stage_ns_of(yyjson_obj_get(root, "stage_ns"));
    out = std::move(s);
  }
  yyjson_doc_free(doc);
  return out;
}

std::optional<Summary> parse_summary(std::string_view json) {
  yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
  if (!doc) return std::nullopt;
  yyjson_val* root = yyjson_doc_get_root(doc);
  std::optional<Summary> out;
  if (yyjson_is_int(yyjson_obj_get(root, "groups"))) {  // a full document has a list
    Summary s;
    s.groups = int_of(yyjson_obj_get(root, "groups"));
    s.duplicate_files = int_of(yyjson_obj_get(root, "duplicate_files"));
    s.wasted_bytes = int_of(yyjson_obj_get(root, "wasted_bytes"));
    s.listed_groups = int_of(yyjson_obj_get(root, "listed_groups"));
    s.listed_wasted_bytes = int_of(yyjson_obj_get(root, "listed_wasted_bytes"));
    s.scanned_files = int_of(yyjson_obj_get(root, "scanned_files"));
    yyjson_val *key, *val;
    yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_obj_get(root, "skipped"));
    while ((key = yyjson_obj_iter_next(&it))) {
      // The iterator yields keys, and the value is looked up from its key. If a reason appears
      // twice, the later count replaces the earlier.
      val = yyjson_obj_iter_get_val(key);
      s.skipped[str_of(key)] = int_of(val);
    }
    s.stage_ns = stage_ns_of(yyjson_obj_get(root, "stage_ns"));
    s.cache_warning = str_of(yyjson_obj_get(yyjson_obj_get(root, "cache"), "warning"));
    out = std::move(s);
  }
  yyjson_doc_free(doc);
  return out;
}

std::optional<Results> parse_results(std::string_view json) {
  return DocumentReader(json).read();
}

std::optional<Results> parse_results(const char* text, size_t len, void (*release)(void*)) {
  // The guard releases the text when the function returns, with results, with nullopt or by an
  // exception. The reader views these bytes throughout read(), so they must not be released
  // sooner.
  struct Release {
    const char* text;
    void (*release)(void*);
    ~Release() { release(const_cast<char*>(text)); }
  } guard{text, release};
  return DocumentReader(std::string_view(text, len)).read();
}

size_t utf8_char_len(std::string_view s, size_t i) { return zandle_base::utf8_char_len(s, i); }

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // the start of the bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed, pass
    // for control characters and break UTF-8 names.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs. For a"b the quote at index 1 flushes a, run becomes 2, the
    // escape is added, and the append after the loop brings b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

std::string decode_escaped_path(std::string_view escaped) {
  return zandle_base::decode_escaped_path(escaped);
}

void decode_marked(Results& r) {
  for (auto& g : r.groups) {
    for (size_t i : g.escaped) {
      if (i < g.files.size()) g.files[i] = decode_escaped_path(g.files[i]);
    }
    // Clearing the marks makes a second call harmless. Decoding twice would change a name: a\\x41
    // becomes a\x41, and once more would make it aA.
    g.escaped.clear();
  }
  for (auto& s : r.skipped) {
    if (s.escaped) s.path = decode_escaped_path(s.path);
    s.escaped = false;
  }
}

std::string encode_escaped_path(std::string_view raw) { return zandle_base::escape_path(raw); }

}  // namespace zandle_actions
