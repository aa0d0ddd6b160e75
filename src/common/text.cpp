#include "common/text.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/utf8.h"

namespace ostra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the fraction digits of v (the last `prec` decimal digits) into the
// front of `buf` growing leftwards, trailing zeros left out, with a '.' when
// any digit was written. Returns the new write position and v / 10^prec.
std::pair<std::size_t, uint64_t> FmtFrac(char* buf, std::size_t w, uint64_t v, int prec) {
  // Stays true from the first non-zero digit on, which drops trailing zeros but keeps inner ones.
  // With v = 1500 and prec = 3 the digits come as 0, 0, 5: only "5" is written, then '.', and 1 is
  // returned for the whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

// Writes v in decimal so that it ends just before `w`, and returns the position of its first
// digit. Zero needs its own branch because the loop would write nothing for it. The caller must
// leave room to the left.
std::size_t FmtInt(char* buf, std::size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

struct Range {
  char32_t lo, hi;
};

// Must stay sorted by `lo` with no overlaps, since IsPrint searches it by bisection; `hi` is
// inclusive.
constexpr Range kPrintable[] = {
#include "common/printable_table.inc"
};

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r, so the one before it is the only range that can
  // hold r. If there is none before it, r lies below the whole table.
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                   [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  return r <= std::prev(it)->hi;
}

// Quote and backslash are tested first because both are printable and would otherwise go out bare.
// Of the rest, what is not printable gets a named escape if it has one, else the shortest hex form
// that fits: 0x1B becomes \x1b.
void AppendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 0xF]);
    out.push_back(kHex[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  }
}

// Splits t into whole seconds (floor) and the nanoseconds past them.
std::pair<time_t, long> SplitTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 need a step down. Half a second before
  // the epoch gives secs 0 and frac -500000000, which becomes -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return {static_cast<time_t>(secs), static_cast<long>(frac)};
}

// `tm` must already be in the zone that `offset_seconds` describes: the offset is only printed,
// never applied.
std::string FormatRfc3339(const struct tm& tm, long nanos, long offset_seconds) {
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // The test for zero also guarantees a non-zero digit, so stripping stops before the point:
  // 250000000 gives ".250000000", then ".25".
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    const char sign = offset_seconds < 0 ? '-' : '+';
    // Works on the magnitude so that quotient and remainder are both non-negative: -12600 gives
    // 210 minutes, printed as -03:30. Odd seconds in an offset are dropped.
    const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Builds the text right to left, unit first. The longest result, for INT64_MIN, is
// "-2562047h47m16.854775808s", 25 characters, so the buffer suffices.
std::string DurationText(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const int64_t v = d.count();
  const bool neg = v < 0;
  uint64_t u = static_cast<uint64_t>(v);
  if (neg) u = ~u + 1;  // two's complement negation, exact for INT64_MIN too

  // Below one second a single smaller unit is used, and `prec` is how many digits fall behind its
  // point: 1500 ns gives "1.5µs".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The second byte goes in first, because the buffer fills leftwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [nw, nu] = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, nw, nu);
  } else {
    buf[--w] = 's';
    auto [nw, nu] = FmtFrac(buf, w, u, 9);
    u = nu;
    w = FmtInt(buf, nw, u % 60);
    u /= 60;
    // Minutes and hours appear only when something is left for them, but a larger unit forces the
    // smaller ones out even at zero: 3600 s reads "1h0m0s". Hours are not split into days.
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid) {
      // The raw byte is kept as \xNN, so invalid input stays visible instead of turning into a
      // replacement character.
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    // The loop relies on a size of at least 1 for non-empty input; with 0 it would never end.
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// Items are not quoted, so {"a b"} and {"a", "b"} both give "[a b]": the result is for reading,
// not for splitting again.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = SplitTime(t);
  struct tm tm {};
  // localtime_r fails when the year does not fit; UTC with its 'Z' still names the right instant.
  if (localtime_r(&secs, &tm) == nullptr) return Rfc3339Utc(t);
  return FormatRfc3339(tm, nanos, tm.tm_gmtoff);
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = SplitTime(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return FormatRfc3339(tm, nanos, 0);
}

std::string Rfc3339Utc(std::chrono::sys_seconds t) {
  const auto secs = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return FormatRfc3339(tm, 0, 0);
}

// Local time to the second, with no zone in the text; the fraction is cut, not rounded.
std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = SplitTime(t);
  (void)nanos;
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string TrimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// `max` bounds the kept bytes, not the result, which grows by the notice. For the three bytes of
// "aé" and max 2, the byte at 2 is a continuation, so keep falls to 1 and the notice counts 2
// bytes.
std::string ClipForLog(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // Back up to the start of a UTF-8 sequence so the cut never splits one.
  std::size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  std::string out(s.substr(0, keep));
  out.append("\u2026[").append(std::to_string(s.size() - keep)).append(" bytes cut]");
  return out;
}

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length a UTF-8 lead byte announces; 1 for ASCII and for bytes that
// cannot start a sequence.
std::size_t SequenceLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF7) return 4;
  // Bytes from 0xF8 up also land here and count as 1.
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

void MarkOutputCut(std::string& text, std::uint64_t dropped) {
  // A sequence the cut split: its lead byte within the last three bytes,
  // announcing more bytes than follow it.
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if (IsContinuation(c)) continue;
    if (SequenceLength(c) > back) {
      text.resize(n - back);
      dropped += back;
    }
    break;
  }
  const std::string marker = "\n[output cut at " + std::to_string(text.size()) + " bytes: " + std::to_string(dropped) +
                             " more bytes discarded]";
  // A capture that kept room for it takes it in place (no second copy of a
  // megabyte); otherwise into a string of its exact size: appending to a
  // full one would double it.
  if (text.capacity() - text.size() >= marker.size()) {
    text.append(marker);
    return;
  }
  std::string marked;
  marked.reserve(text.size() + marker.size());
  marked.append(text).append(marker);
  text.swap(marked);
}

// The marker comes on top of `max`, so a second call with the same limit can cut the text again.
void CapOutput(std::string& text, std::size_t max) {
  if (text.size() <= max) return;
  std::size_t keep = max;
  while (keep > 0 && IsContinuation(static_cast<unsigned char>(text[keep]))) --keep;
  const std::uint64_t dropped = text.size() - keep;
  text.resize(keep);
  MarkOutputCut(text, dropped);
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 sequences pass
// through intact.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// substr clamps to the length of `s`, so a shorter `s` simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Empty fields are kept: n separators give n + 1 items, "a,,b" gives "a", "", "b", and an empty
// input gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string SignalDescription(int signo) {
  switch (signo) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGBUS:
      return "bus error";
    case SIGSEGV:
      return "segmentation fault";
    case SIGSYS:
      return "bad system call";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGURG:
      return "urgent I/O condition";
    case SIGCONT:
      return "continued";
    case SIGCHLD:
      return "child exited";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGIO:
      return "I/O possible";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
#if defined(__APPLE__)
    // The system's own wording on macOS.
    case SIGTRAP:
      return "trace/BPT trap";
    case SIGABRT:
      return "abort trap";
    case SIGEMT:
      return "EMT trap";
    case SIGSTOP:
      return "suspended (signal)";
    case SIGTSTP:
      return "suspended";
    case SIGXCPU:
      return "cputime limit exceeded";
    case SIGXFSZ:
      return "filesize limit exceeded";
    case SIGWINCH:
      return "window size changes";
    case SIGINFO:
      return "information request";
#else
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGWINCH:
      return "window changed";
#if defined(SIGSTKFLT)
    // Not every platform defines this signal or SIGPWR, hence the guards around their cases.
    case SIGSTKFLT:
      return "stack fault";
#endif
#if defined(SIGPWR)
    case SIGPWR:
      return "power failure";
#endif
#endif
    // Numbers without a case, real-time signals among them, still give a usable text, such as
    // "signal 0" for 0.
    default:
      return "signal " + std::to_string(signo);
  }
}

}  // namespace ostra
