/*
 * Builds JSON text and reads request bodies with yyjson. The writer appends to one string and
 * places the commas itself from a stack of flags, one per open container; it does not check
 * nesting, so each begin needs its end. On the reading side parse_body() checks the document and
 * its keys first, and the get_ functions then take typed members from its root. Those values live
 * inside the JsonDoc, which must outlive their use; strings are copied out.
 */
#include "json.h"

#include "results.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zandle_web {

// Runs before each key or value. In {"a":1,"b":2} the key a finds the flag true and clears it, 1
// follows a key and gets no comma, and b finds the flag false and gets one.
void JsonWriter::comma() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

JsonWriter& JsonWriter::begin_object() {
  // Before the push, so that the object counts as an element of its parent and not of itself.
  comma();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  // The parent's flag was cleared when this object began, so a following sibling gets its comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  comma();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  value(k);
  out_ += ':';
  // Set only after value(), whose own comma() would use it up.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  comma();
  out_ += zandle_actions::json_string(s);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
  comma();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t n) {
  comma();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  comma();
  // JSON has no NaN or infinity.
  if (!std::isfinite(d)) {
    out_ += "null";
    return *this;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", d);
  out_ += buf;
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  comma();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // The text goes in unchecked, so it must be one complete JSON value.
  comma();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::null() {
  comma();
  out_ += "null";
  return *this;
}

bool valid_utf8(std::string_view s) {
  // Must be tested here: the writer would escape a NUL, and yyjson accepts the escaped form.
  if (s.find('\0') != std::string_view::npos) return false;
  yyjson_read_err err;
  JsonWriter w;
  w.value(s);  // escapes only ASCII; the rest reaches yyjson's UTF-8 check as is
  // Without the in-situ flag yyjson leaves its input unchanged, which makes the const_cast
  // harmless.
  yyjson_doc* d = yyjson_read_opts(const_cast<char*>(w.text().data()), w.text().size(), 0,
                                   nullptr, &err);
  yyjson_doc_free(d);
  return d != nullptr;
}

void write_strings(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.value(s);
  w.end_array();
}

std::string json_error(std::string_view message) {
  JsonWriter w;
  w.begin_object().member("error", message).end_object();
  return w.take();
}

JsonDoc parse_body(const std::string& body, const std::vector<std::string_view>& allowed,
                   std::string& error) {
  yyjson_read_err err;
  JsonDoc doc(yyjson_read_opts(const_cast<char*>(body.data()), body.size(), 0, nullptr, &err));
  if (!doc) {
    error = "the body is not valid JSON: " + std::string(err.msg) + " at byte " +
            std::to_string(err.pos);
    return nullptr;
  }
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) {
    error = "the body must be a JSON object";
    return nullptr;
  }
  size_t idx, max;
  yyjson_val *k, *v;
  yyjson_obj_foreach(root, idx, max, k, v) {
    // Built with its length, so a key with a NUL inside does not match a shorter allowed name.
    std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
    bool known = false;
    for (auto a : allowed) known = known || a == name;
    if (!known) {
      error = "unknown key \"" + std::string(name) + "\"";
      return nullptr;
    }
  }
  // A key given twice is ambiguous: refuse it rather than pick one.
  for (auto a : allowed) {
    // Unknown keys were refused above, so counting the allowed names covers every key.
    // {"a":1,"a":2} gives n = 2.
    size_t n = 0;
    yyjson_obj_foreach(root, idx, max, k, v) {
      if (std::string_view(yyjson_get_str(k), yyjson_get_len(k)) == a) ++n;
    }
    if (n > 1) {
      error = "key \"" + std::string(a) + "\" given more than once";
      return nullptr;
    }
  }
  return doc;
}

namespace {

bool text_ok(yyjson_val* v) {
  // a NUL inside a string would cut a path short
  return std::memchr(yyjson_get_str(v), 0, yyjson_get_len(v)) == nullptr;
}

}  // namespace

bool get_string(yyjson_val* obj, const char* k, std::string& out, std::string& error) {
  yyjson_val* v = yyjson_obj_get(obj, k);
  if (!v || yyjson_is_null(v)) return true;
  // The type is tested first because text_ok() needs a string's pointer and length.
  if (!yyjson_is_str(v) || !text_ok(v)) {
    error = std::string("\"") + k + "\" must be a string";
    return false;
  }
  out.assign(yyjson_get_str(v), yyjson_get_len(v));
  return true;
}

bool get_bool(yyjson_val* obj, const char* k, bool& out, std::string& error) {
  yyjson_val* v = yyjson_obj_get(obj, k);
  if (!v || yyjson_is_null(v)) return true;
  // No conversion: 1 or "true" is refused.
  if (!yyjson_is_bool(v)) {
    error = std::string("\"") + k + "\" must be true or false";
    return false;
  }
  out = yyjson_get_bool(v);
  return true;
}

bool get_int(yyjson_val* obj, const char* k, int64_t lo, int64_t hi, std::optional<int64_t>& out,
             std::string& error) {
  yyjson_val* v = yyjson_obj_get(obj, k);
  if (!v || yyjson_is_null(v)) return true;
  bool ok = false;
  int64_t n = 0;
  // yyjson keeps negative integers as sint and the others as uint: -5 comes through here, 5
  // through the next branch. There the bound is checked before the cast, which could otherwise
  // turn a huge value negative. 1.0 is a real and is refused.
  if (yyjson_is_sint(v)) {
    n = yyjson_get_sint(v);
    ok = true;
  } else if (yyjson_is_uint(v) && yyjson_get_uint(v) <= static_cast<uint64_t>(INT64_MAX)) {
    n = static_cast<int64_t>(yyjson_get_uint(v));
    ok = true;
  }
  if (!ok || n < lo || n > hi) {
    error = std::string("\"") + k + "\" must be an integer from " + std::to_string(lo) + " to " +
            std::to_string(hi);
    return false;
  }
  out = n;
  return true;
}

bool get_strings(yyjson_val* obj, const char* k, std::vector<std::string>& out,
                 std::string& error) {
  yyjson_val* v = yyjson_obj_get(obj, k);
  if (!v || yyjson_is_null(v)) return true;
  bool ok = yyjson_is_arr(v);
  // Collected apart, so that a wrong element halfway leaves `out` untouched. An empty array does
  // empty `out`, unlike null.
  std::vector<std::string> items;
  if (ok) {
    size_t idx, max;
    yyjson_val* e;
    yyjson_arr_foreach(v, idx, max, e) {
      if (!yyjson_is_str(e) || !text_ok(e)) {
        ok = false;
        break;
      }
      items.emplace_back(yyjson_get_str(e), yyjson_get_len(e));
    }
  }
  if (!ok) {
    error = std::string("\"") + k + "\" must be an array of strings";
    return false;
  }
  out = std::move(items);
  return true;
}

}  // namespace zandle_web
