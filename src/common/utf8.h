#pragma once

// Minimal UTF-8 decoding shared by the JSON writer, the sanitizer and Quote.
// The rules are the strict ones of RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF. An invalid or truncated sequence decodes as one
// replacement character that consumes exactly one byte, so the bytes that
// follow are looked at again (the same rule Go's decoder uses).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostra::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed, at least 1 for non-empty input
  bool valid;        // false: an invalid byte (rune is kRuneError, size 1)
};

// Decodes the sequence at the start of `s` (which must not be empty).
inline Decoded DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  const Decoded bad{kRuneError, 1, false};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < need + 1) return bad;
  const unsigned char b1 = b(1);
  if (b1 < lo || b1 > hi) return bad;
  r = (r << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i <= need; ++i) {
    const unsigned char bi = b(i);
    if (bi < 0x80 || bi > 0xBF) return bad;
    r = (r << 6) | (bi & 0x3F);
  }
  return {r, need + 1, true};
}

// Appends the UTF-8 encoding of `r` (which must be a valid scalar value).
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace ostra::utf8
