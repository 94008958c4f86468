// JSON for the web interface's API: a writer that builds minified text, and
// strict readers of request bodies that name what was wrong.
#pragma once

#include <yyjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandle_web {

// Appends JSON to a string. Strings must be valid UTF-8 (every text the
// server writes comes from a yyjson-checked request or from the library's
// results document); bytes below 0x20, '"' and '\' are escaped.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(int64_t n);
  JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
  JsonWriter& value(uint64_t n);
  JsonWriter& value(double d);
  JsonWriter& value(bool b);
  JsonWriter& null();
  // A value written already as JSON (from yyjson).
  JsonWriter& raw(std::string_view json);
  template <class T>
  JsonWriter& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void comma();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// An array of the strings.
void write_strings(JsonWriter& w, const std::vector<std::string>& v);

// Well-formed UTF-8 without NUL.
bool valid_utf8(std::string_view s);

// {"error":"<message>"}
std::string json_error(std::string_view message);

struct DocFree {
  void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
using JsonDoc = std::unique_ptr<yyjson_doc, DocFree>;

// A request body: strict RFC 8259 JSON whose root is an object, with only
// the keys listed in `allowed`. On failure returns null and sets `error`.
JsonDoc parse_body(const std::string& body, const std::vector<std::string_view>& allowed,
                   std::string& error);

// Typed members of a request object. Each returns false and sets `error`
// naming the key when the member is present with a wrong type or range;
// a missing member (or null) leaves `out` as it is.
bool get_string(yyjson_val* obj, const char* k, std::string& out, std::string& error);
bool get_bool(yyjson_val* obj, const char* k, bool& out, std::string& error);
bool get_int(yyjson_val* obj, const char* k, int64_t lo, int64_t hi, std::optional<int64_t>& out,
             std::string& error);
bool get_strings(yyjson_val* obj, const char* k, std::vector<std::string>& out,
                 std::string& error);

}  // namespace zandle_web
