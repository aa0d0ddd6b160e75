#include "common/json.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <iterator>
#include <string>

#include "common/json_append.h"
#include "common/utf8.h"

namespace ostra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Deepest nesting of arrays and objects ParseJson accepts. The writer and the
// value model recurse, so a hostile document must not be allowed to go deep.
constexpr int kMaxParseDepth = 512;

// Counts the bytes the writer would append, in place of a string: the same
// code measures a document and writes it, so the two cannot disagree.
struct SizeSink {
  std::size_t n = 0;
  void push_back(char /*c*/) { ++n; }
  SizeSink& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
  void append(std::string_view s) { n += s.size(); }
};

template <typename Out>
void AppendUnicodeEscape(Out& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

template <typename Out>
void WriteString(Out& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(d.rune));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // fmt's "{}" writes the shortest digits that read back to v, either plain
  // (123.5, 0.001) or with an exponent (1e+16, 1.5e-05) by thresholds of its
  // own; only the digits and the decimal exponent are taken from it.
  // (Floating-point std::to_chars is missing from Apple's libc++ before
  // macOS 13.3.)
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), "{}", v);
  std::string_view text(buf.data(), buf.size());
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // v = 0.<digits> * 10^point
  std::string digits;
  int point = 0;
  bool seen_point = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      seen_point = true;
    } else {
      digits.push_back(text[i]);
      if (!seen_point) ++point;
    }
  }
  if (i < text.size()) {  // e[+-]ddd
    ++i;
    const bool neg_exp = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    int exp = 0;
    for (; i < text.size(); ++i) exp = exp * 10 + (text[i] - '0');
    point += neg_exp ? -exp : exp;
  }
  std::size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  point -= static_cast<int>(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) {  // zero
    out.push_back('0');
    return;
  }
  const int ndigits = static_cast<int>(digits.size());
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    // d.ddde-7, d.ddde+21: the exponent without leading zeros.
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    const int exp = point - 1;
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // Plain decimal from the same digits, never the exact binary value of a
  // large number (999999999999999900000, not 999999999999999868928).
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// A number's text is short: measured by writing it.
void AppendNumber(std::string& out, double v) { AppendDouble(out, v); }
void AppendNumber(SizeSink& out, double v) {
  std::string text;
  AppendDouble(text, v);
  out += text;
}

template <typename Out, typename J>
void WriteValue(Out& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendNumber(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      WriteString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        WriteValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, it.key());
        out.push_back(':');
        WriteValue(out, it.value());
      }
      out.push_back('}');
      return;
    }
  }
  out += "null";
}

template <typename J>
std::string WriteJsonImpl(const J& value) {
  std::string out;
  try {
    WriteValue(out, value);
  } catch (...) {
    // Only allocation can fail here; give back what JSON can always carry.
    return "null";
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits of a \uXXXX escape starting at text[pos] (the
// backslash); -1 when it is not one.
int ReadUnicodeEscape(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = pos + 2; k < pos + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Checks the nesting depth and replaces escapes of unpaired surrogates
// (\ud800 alone), which the parser would reject, with \ufffd as a lenient
// decoder does. Returns false when the document nests too deeply.
bool PrepareForParse(std::string& text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxParseDepth) return false;
      } else if (c == ']' || c == '}') {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int v = ReadUnicodeEscape(text, i);
      if (v < 0) {
        ++i;  // skip the escaped character
        continue;
      }
      if (v >= 0xD800 && v <= 0xDBFF) {
        const int low = ReadUnicodeEscape(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;  // a proper pair
          continue;
        }
        text.replace(i + 2, 4, "fffd");
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        text.replace(i + 2, 4, "fffd");
      }
      i += 5;
    }
  }
  return true;
}

template <typename J>
Result<J> ParseImpl(std::string_view text) {
  try {
    std::string clean = SanitizeUtf8(text);
    if (!PrepareForParse(clean)) {
      return Failf("exceeded max depth of {} nested arrays and objects", kMaxParseDepth);
    }
    return J::parse(clean.begin(), clean.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("unknown JSON parse failure");
  }
}

Json ToDoubles(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return Json(static_cast<double>(v.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return Json(static_cast<double>(v.get<std::uint64_t>()));
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(ToDoubles(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToDoubles(it.value());
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

std::string WriteJson(const Json& value) { return WriteJsonImpl(value); }
std::string WriteJson(const OrderedJson& value) { return WriteJsonImpl(value); }

void AppendJson(std::string& out, const OrderedJson& value) {
  const std::size_t start = out.size();
  try {
    WriteValue(out, value);
  } catch (...) {
    out.resize(start);
    out += "null";
  }
}

void AppendJsonString(std::string& out, std::string_view text) { WriteString(out, text); }

std::size_t JsonSize(const OrderedJson& value) {
  SizeSink size;
  WriteValue(size, value);
  return size.n;
}

std::string FormatJsonNumber(double value) {
  std::string out;
  AppendDouble(out, value);
  return out;
}

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(bytes.substr(i));
    if (d.valid) {
      out.append(bytes.substr(i, d.size));
    } else {
      utf8::AppendRune(out, utf8::kRuneError);
    }
    i += d.size;
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) { return ParseImpl<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return ParseImpl<OrderedJson>(text); }

const char* JsonKindName(Json::value_t kind) {
  switch (kind) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

Json NumbersAsDoubles(const Json& value) {
  try {
    return ToDoubles(value);
  } catch (...) {
    return value;
  }
}

}  // namespace ostra
