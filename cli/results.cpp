// Reading the library's results document. The document is small JSON of a
// fixed shape written by the library itself; a plain recursive reader keeps
// the tool a client of zandle.h and libzandle.so alone.
#include <cstdint>
#include <string>
#include <vector>

#include "report.h"

namespace zandle_cli {
namespace {

// One parsed JSON value. Its kind says which fields hold something: str for strings, items for
// arrays and objects, num for integers and, as 1 or 0, for booleans.
struct Value {
  enum class Kind { kNull, kBool, kInt, kOtherNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  int64_t num = 0;
  std::string str;
  std::vector<Value> items;      // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items

  // The first member with this key, or nullptr.
  const Value* get(const char* key) const {
    if (kind != Kind::kObject) return nullptr;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
  const std::vector<Value>& elements() const {
    // A static empty list, so the returned reference stays valid when the value is not an array.
    static const std::vector<Value> kNone;
    return kind == Kind::kArray ? items : kNone;
  }
};

// Recursive descent over the text with a single position, p_, which never passes the end. A method
// returns false at the first malformed input and the whole read then fails, so p_ need not be
// moved back and the value may be left half filled. The text is held by reference and must outlive
// the reader.
class Reader {
 public:
  explicit Reader(const std::string& text) : t_(text) {}

  bool document(Value& v) {
    if (!value(v, 0)) return false;
    space();
    // Only white space may follow the value; anything else makes the document invalid.
    return p_ == t_.size();
  }

 private:
  // Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The
  // outermost value has depth 0.
  static constexpr int kMaxDepth = 64;

  void space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) {
      ++p_;
    }
  }
  bool eat(char c) {
    space();
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    size_t n = std::char_traits<char>::length(w);
    // compare stops at the end of the text, so a cut-off "tru" is a mismatch and not a read past
    // the end. p_ moves only on a match.
    if (t_.compare(p_, n, w) != 0) return false;
    p_ += n;
    return true;
  }

  bool value(Value& v, int depth) {
    if (depth > kMaxDepth) return false;
    space();
    if (p_ >= t_.size()) return false;
    // The first character decides the type and is not consumed here; the method called for it does
    // that.
    switch (t_[p_]) {
      case '{': return object(v, depth);
      case '[': return array(v, depth);
      case '"': v.kind = Value::Kind::kString; return string(v.str);
      case 't': v.kind = Value::Kind::kBool; v.num = 1; return word("true");
      case 'f': v.kind = Value::Kind::kBool; return word("false");
      case 'n': return word("null");
      default: return number(v);
    }
  }

  bool object(Value& v, int depth) {
    v.kind = Value::Kind::kObject;
    ++p_;
    if (eat('}')) return true;
    // A comma must be followed by another member: in {"a":1,} the next key fails to parse, and the
    // document is refused.
    do {
      space();
      std::string key;
      if (!string(key) || !eat(':')) return false;
      v.keys.push_back(std::move(key));
      v.items.emplace_back();
      // The reference to the new item stays valid during the call, as the nested read grows only
      // that item's own lists.
      if (!value(v.items.back(), depth + 1)) return false;
    } while (eat(','));
    return eat('}');
  }

  bool array(Value& v, int depth) {
    v.kind = Value::Kind::kArray;
    ++p_;
    if (eat(']')) return true;
    do {
      v.items.emplace_back();
      // A trailing comma, as in [1,], fails here: the closing bracket falls through to number(),
      // which finds no digit.
      if (!value(v.items.back(), depth + 1)) return false;
    } while (eat(','));
    return eat(']');
  }

  // Reads the digits as an unsigned magnitude and applies the sign last. A fraction, an exponent
  // or a value beyond int64_t is still accepted as a number, but as kOtherNumber with num left at
  // 0.
  bool number(Value& v) {
    size_t start = p_;
    bool neg = p_ < t_.size() && t_[p_] == '-';
    if (neg) ++p_;
    uint64_t mag = 0;
    bool overflow = false;
    size_t digits = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') {
      auto d = static_cast<uint64_t>(t_[p_] - '0');
      // Tests before multiplying whether mag * 10 + d would pass UINT64_MAX, 18446744073709551615.
      // With mag 1844674407370955161 a 5 still fits and a 6 does not. Once set, overflow stays
      // set, though later digits are still consumed.
      overflow = overflow || mag > (UINT64_MAX - d) / 10;
      mag = mag * 10 + d;
      ++p_;
    }
    if (p_ == digits) return false;
    bool integral = true;
    while (p_ < t_.size() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E' ||
                              t_[p_] == '+' || t_[p_] == '-' ||
                              (t_[p_] >= '0' && t_[p_] <= '9'))) {
      integral = false;
      ++p_;
    }
    // The negative range reaches one further: -9223372036854775808 is an integer, while the same
    // digits without the sign are not.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (!integral || overflow || mag > limit) {
      v.kind = Value::Kind::kOtherNumber;
      return p_ > start;
    }
    v.kind = Value::Kind::kInt;
    // Negating the unsigned magnitude avoids signed overflow at 2^63, which has no positive
    // int64_t.
    v.num = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
  }

  bool hex4(uint32_t& out) {
    // Four characters must be left, so the loop needs no check of its own.
    if (p_ + 4 > t_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[p_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Splits a code point into UTF-8 bytes, six bits to each continuation byte. U+00E9 takes the
  // second branch: C0 | 3 is C3 and 80 | 29 is A9.
  static void put_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends the decoded text to out, so callers pass an empty string. Bytes other than a quote or
  // a backslash are copied unchanged, which lets UTF-8 through as it is. Reaching the end without
  // a closing quote is a failure.
  bool string(std::string& out) {
    if (p_ >= t_.size() || t_[p_] != '"') return false;
    ++p_;
    while (p_ < t_.size()) {
      char c = t_[p_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= t_.size()) return false;
      switch (t_[p_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair
            uint32_t lo;
            if (!word("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  const std::string& t_;
  size_t p_ = 0;
};

// This and the two helpers below accept the nullptr that get() returns for a missing key, and turn
// an absent or wrongly typed member into an empty value. That lets parse_results chain lookups
// without checks.
std::string str_of(const Value* v) {
  return v && v->kind == Value::Kind::kString ? v->str : std::string();
}

int64_t int_of(const Value* v) { return v && v->kind == Value::Kind::kInt ? v->num : 0; }

const std::vector<Value>& elements_of(const Value* v) {
  static const std::vector<Value> kNone;
  return v ? v->elements() : kNone;
}

}  // namespace

// Fails only when the text is not well-formed for the reader or its root is not an object; missing
// members become empty strings, zeros or empty lists. The totals are copied from the document, not
// computed from the groups, and same_file is not set here.
std::optional<Results> parse_results(const std::string& json) {
  Value root;
  if (!Reader(json).document(root) || root.kind != Value::Kind::kObject) return std::nullopt;
  Results r;
  for (const Value& g : elements_of(root.get("groups"))) {
    Group group;
    group.hash = str_of(g.get("hash"));
    group.size = int_of(g.get("size"));
    // An element that is not a string still adds an empty path, so the number of members stays
    // that of the document.
    for (const Value& f : elements_of(g.get("files"))) group.files.push_back(str_of(&f));
    r.groups.push_back(std::move(group));
  }
  r.wasted_bytes = int_of(root.get("wasted_bytes"));
  r.scanned_files = int_of(root.get("scanned_files"));
  for (const Value& s : elements_of(root.get("skipped"))) {
    r.skipped.push_back({str_of(s.get("path")), str_of(s.get("reason"))});
  }
  return r;
}

}  // namespace zandle_cli
