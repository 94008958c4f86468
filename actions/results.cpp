#include "results.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/escape.h"
#include "base/utf8.h"

namespace zandle_actions {
namespace {

struct DocFree {
  void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};

std::string str_of(yyjson_val* v) {
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

int64_t int_of(yyjson_val* v) { return yyjson_is_int(v) ? yyjson_get_sint(v) : 0; }

uint64_t uint_of(yyjson_val* v) { return yyjson_is_uint(v) ? yyjson_get_uint(v) : 0; }

// A group's "facts": one object per member. Empty for anything else.
std::vector<FileFacts> facts_of(yyjson_val* list) {
  std::vector<FileFacts> out;
  if (!yyjson_is_arr(list)) return out;
  out.reserve(yyjson_arr_size(list));
  yyjson_val* o;
  yyjson_arr_iter it = yyjson_arr_iter_with(list);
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

// The lists are reserved at their final length: a doubled list of a
// million paths would hold up to twice what it needs while it grows.
std::optional<Results> results_of(yyjson_doc* doc) {
  if (!doc) return std::nullopt;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) return std::nullopt;
  Results r;
  yyjson_val* g;
  yyjson_val* group_list = yyjson_obj_get(root, "groups");
  r.groups.reserve(yyjson_arr_size(group_list));
  yyjson_arr_iter groups = yyjson_arr_iter_with(group_list);
  while ((g = yyjson_arr_iter_next(&groups))) {
    Group group;
    group.hash = str_of(yyjson_obj_get(g, "hash"));
    group.size = int_of(yyjson_obj_get(g, "size"));
    yyjson_val* f;
    yyjson_val* file_list = yyjson_obj_get(g, "files");
    group.files.reserve(yyjson_arr_size(file_list));
    yyjson_arr_iter files = yyjson_arr_iter_with(file_list);
    while ((f = yyjson_arr_iter_next(&files))) group.files.push_back(str_of(f));
    group.facts = facts_of(yyjson_obj_get(g, "facts"));
    yyjson_val* e;
    yyjson_arr_iter escaped = yyjson_arr_iter_with(yyjson_obj_get(g, "escaped"));
    while ((e = yyjson_arr_iter_next(&escaped))) {
      if (yyjson_is_uint(e)) group.escaped.push_back(static_cast<size_t>(yyjson_get_uint(e)));
    }
    r.groups.push_back(std::move(group));
  }
  r.wasted_bytes = int_of(yyjson_obj_get(root, "wasted_bytes"));
  r.scanned_files = int_of(yyjson_obj_get(root, "scanned_files"));
  yyjson_val* s;
  yyjson_val* skip_list = yyjson_obj_get(root, "skipped");
  r.skipped.reserve(yyjson_arr_size(skip_list));
  yyjson_arr_iter skipped = yyjson_arr_iter_with(skip_list);
  while ((s = yyjson_arr_iter_next(&skipped))) {
    r.skipped.push_back({str_of(yyjson_obj_get(s, "path")), str_of(yyjson_obj_get(s, "reason")),
                         yyjson_get_bool(yyjson_obj_get(s, "escaped"))});
  }
  yyjson_val* p;
  yyjson_arr_iter roots = yyjson_arr_iter_with(yyjson_obj_get(root, "roots"));
  while ((p = yyjson_arr_iter_next(&roots))) r.roots.push_back(str_of(p));
  if (yyjson_val* cache = yyjson_obj_get(root, "cache")) {
    if (char* text = yyjson_val_write(cache, 0, nullptr)) {
      r.cache_json = text;
      std::free(text);
    }
    r.cache_warning = str_of(yyjson_obj_get(cache, "warning"));
  }
  return r;
}

}  // namespace

std::optional<Results> parse_results(std::string_view json) {
  std::unique_ptr<yyjson_doc, DocFree> doc(
      yyjson_read_opts(const_cast<char*>(json.data()), json.size(), 0, nullptr, nullptr));
  return results_of(doc.get());
}

std::optional<Results> parse_results(const char* text, size_t len, void (*release)(void*)) {
  std::unique_ptr<yyjson_doc, DocFree> doc(
      yyjson_read_opts(const_cast<char*>(text), len, 0, nullptr, nullptr));
  release(const_cast<char*>(text));
  return results_of(doc.get());
}

size_t utf8_char_len(std::string_view s, size_t i) { return zandle_base::utf8_char_len(s, i); }

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string decode_escaped_path(std::string_view escaped) {
  return zandle_base::decode_escaped_path(escaped);
}

std::string encode_escaped_path(std::string_view raw) { return zandle_base::escape_path(raw); }

}  // namespace zandle_actions
