// The escaped form of a name that is not UTF-8, as results documents and
// the hosts' texts (logs, requests) carry it: each byte that is not part of
// a well-formed UTF-8 character as "\xHH" (uppercase hexadecimal), each
// backslash doubled, everything else as it is. The form is always UTF-8 and
// decodes back to the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace zandle_base {

// Throws std::bad_alloc.
inline std::string escape_path(std::string_view raw) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size();) {
    const size_t n = utf8_char_len(raw, i);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(raw[i]);
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out.append(esc, 4);
      ++i;
    } else if (raw[i] == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

// The inverse: "\xHH" (two hexadecimal digits, either case) is that byte,
// "\\" one backslash; a backslash followed by anything else, or at the end,
// is kept as it is. Throws std::bad_alloc.
inline std::string decode_escaped_path(std::string_view escaped) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (c == '\\' && i + 3 < escaped.size() && escaped[i + 1] == 'x' &&
               hex(escaped[i + 2]) >= 0 && hex(escaped[i + 3]) >= 0) {
      out += static_cast<char>(hex(escaped[i + 2]) * 16 + hex(escaped[i + 3]));
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zandle_base
