// The walk's check for well-formed UTF-8 (RFC 3629): names that fail it are
// skipped, so it must agree exactly with what the results writer accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dup_internal.h"

namespace {

using zandle::dup_utf8_valid;

bool valid(const std::string& s) { return dup_utf8_valid(s.data(), s.size()); }

std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char b : s) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", b);
    out += buf;
  }
  return out.empty() ? "(empty)" : out;
}

// An independent reading of the RFC: the lead byte's high bits give the
// length, the bits are decoded, then overlong forms, surrogates and values
// above U+10FFFF are refused.
bool reference_valid(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned b = p[i];
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string encode(uint32_t cp) {
  std::string s;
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
  return s;
}

TEST(Utf8Valid, Table) {
  struct Case { const char* name; std::string bytes; bool want; };
  const Case kCases[] = {
      {"empty", "", true},
      {"ascii", "plain/name.txt", true},
      {"NUL inside the length", std::string("a\0b", 3), true},  // U+0000 is a character
      {"DEL", "\x7F", true},
      {"U+0080", "\xC2\x80", true},
      {"U+07FF", "\xDF\xBF", true},
      {"U+0800", "\xE0\xA0\x80", true},
      {"U+D7FF", "\xED\x9F\xBF", true},  // last before the surrogates
      {"U+E000", "\xEE\x80\x80", true},  // first after them
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"accented", "d\xC3\xA9j\xC3\xA0 vu", true},
      {"lone continuation 0x80", "\x80", false},
      {"lone continuation 0xBF", "a\xBF", false},
      {"overlong C0 AF", "\xC0\xAF", false},
      {"overlong C1 BF", "\xC1\xBF", false},
      {"overlong E0 9F BF", "\xE0\x9F\xBF", false},
      {"overlong E0 80 AF", "\xE0\x80\xAF", false},
      {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", false},
      {"surrogate ED A0 80", "\xED\xA0\x80", false},
      {"surrogate ED BF BF", "\xED\xBF\xBF", false},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false},  // CESU-8, not UTF-8
      {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead F7", "\xF7\xBF\xBF\xBF", false},
      {"lead F8", "\xF8\x88\x80\x80\x80", false},
      {"lead FE", "\xFE", false},
      {"lead FF", "a\xFF" "b", false},
      {"two-byte lead at the end", "a\xC3", false},
      {"three-byte lead cut short", "\xE2\x82", false},
      {"four-byte lead cut short", "\xF0\x90\x80", false},
      {"lead followed by ascii", "\xC3" "A", false},
      {"lead followed by a lead", "\xE2\xE2\x82\xAC", false},
      {"NUL as a continuation", std::string("\xC3\0", 2), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + hex(c.bytes));
    EXPECT_EQ(valid(c.bytes), c.want);
    EXPECT_EQ(reference_valid(c.bytes), c.want);  // the table agrees with the reference
  }
  // the length counts, not a NUL: a cut inside a character is ill-formed
  EXPECT_FALSE(dup_utf8_valid("\xC3\xA9", 1));
  EXPECT_TRUE(dup_utf8_valid("\xC3\xA9\xFF", 2));
}

TEST(Utf8Valid, EveryCodePointAndNoSurrogate) {
  int bad = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF && bad < 10; ++cp) {
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (valid(encode(cp)) == surrogate) {
      ADD_FAILURE() << "U+" << std::hex << cp << ": " << hex(encode(cp));
      ++bad;
    }
  }
}

// All strings of up to two bytes, and of three and four bytes over the bytes
// at the edges of the ranges, against the reference.
TEST(Utf8Valid, AgreesWithTheReferenceOnShortStrings) {
  std::vector<std::string> strings = {""};
  for (int a = 0; a < 256; ++a) {
    strings.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      strings.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  const unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                  0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                  0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
  for (unsigned char a : kEdges) {
    for (unsigned char b : kEdges) {
      for (unsigned char c : kEdges) {
        std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        strings.push_back(three);
        for (unsigned char d : kEdges) strings.push_back(three + static_cast<char>(d));
      }
    }
  }
  int bad = 0;
  for (const auto& s : strings) {
    if (valid(s) != reference_valid(s)) {
      ADD_FAILURE() << hex(s) << ": reference says " << reference_valid(s);
      if (++bad >= 10) break;
    }
  }
}


// Roots a host passes escaped come back as the bytes they were: every short
// string without a NUL survives the escape and its decoding, and what is not
// in the escaped form is refused.
TEST(EscapedRoots, DecodeInvertsTheEscape) {
  std::string back;
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      for (const std::string& s : {std::string{static_cast<char>(a), static_cast<char>(b)},
                                   std::string{'\\', static_cast<char>(a), static_cast<char>(b)}}) {
        const std::string e = zandle::dup_escape_path(s.data(), s.size());
        ASSERT_TRUE(zandle::dup_unescape_path(e.data(), e.size(), &back)) << hex(s);
        EXPECT_EQ(back, s) << hex(s);
      }
    }
  }
  const char* const kRefused[] = {"\\", "a\\", "\\q", "\\x", "\\x4", "\\xG1", "\\x00", "\\\\\\"};
  for (const char* s : kRefused) {
    EXPECT_FALSE(zandle::dup_unescape_path(s, std::strlen(s), &back)) << s;
  }
  ASSERT_TRUE(zandle::dup_unescape_path("\\xc3\\xA9\\\\", 10, &back));
  EXPECT_EQ(back, "\xC3\xA9\\");
}

}  // namespace
