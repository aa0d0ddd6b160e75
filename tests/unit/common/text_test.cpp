#include "common/text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/xml.h"

namespace ostra {
namespace {

using namespace std::chrono_literals;

TEST(ShellQuote, MakesOneSingleQuotedWord) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("abc"), "'abc'");
  // A single quote cannot be escaped inside single quotes, so the word is closed, a
  // backslash-quoted quote is added and the word is reopened: it's becomes 'it', \' and 's' joined
  // together.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("''"), "''\\'''\\'''");
  EXPECT_EQ(ShellQuote("a \"b\" \\ $X `y`"), "'a \"b\" \\ $X `y`'");
}

using std::chrono::nanoseconds;

// Below one second a single unit with a trimmed fraction is used, so 1500ns gives 1.5µs. From one
// second on, hours, minutes and seconds are combined, and once a larger unit appears the smaller
// ones stay even when zero: 3600s is 1h0m0s. The minimum int64 row matters because its magnitude
// does not fit in int64_t, so plain negation would overflow; its last digit is 8 where the maximum
// has 7.
TEST(DurationText, MatchesGoDurationString) {
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {350ms, "350ms"},
      {350200us, "350.2ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {30s, "30s"},
      {1502ms, "1.502s"},
      {1000000001ns, "1.000000001s"},
      {60s, "1m0s"},
      {125s, "2m5s"},
      {3605s, "1h0m5s"},
      {3600s, "1h0m0s"},
      {100h + 2min + 3500ms, "100h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-90s, "-1m30s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count() << "ns";
}

TEST(Quote, MatchesGoStrconvQuote) {
  const struct {
    // A std::string rather than a char pointer, because one row starts with a NUL byte and needs
    // its explicit length of 3.
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\xff", R"("\xff")"},
      {"a\xc0\x80z", R"("a\xc0\x80z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\u00a0", R"("\u00a0")"},             // no-break space is not printable
      {"\u00ad", R"("\u00ad")"},             // soft hyphen (format character)
      {"\u2028", R"("\u2028")"},             // line separator
      {"\u200b", R"("\u200b")"},             // zero width space
      {"\ufeff", R"("\ufeff")"},             // byte order mark
      {"\U000E0001", R"("\U000e0001")"},     // language tag
      {"\U0010FFFF", R"("\U0010ffff")"},     // noncharacter, unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"<&>'", R"("<&>'")"},
      {"\u0377\u0378", "\"\u0377\\u0378\""},  // last assigned, first unassigned
      {"\u3000", R"("\u3000")"},              // ideographic space
      {"\ue000", R"("\ue000")"},              // private use
      {"\U000F0000", R"("\U000f0000")"},      // supplementary private use
      {"\u0300", "\"\u0300\""},               // combining mark is printable
      {"\U0001D400", "\"\U0001D400\""},       // mathematical bold capital A
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(ListText, SpaceSeparatedInBrackets) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a"}), "[a]");
  EXPECT_EQ(ListText({"a", "b", "c d"}), "[a b c d]");
  // Two empty items still produce one separator; items are not quoted, so "c d" above reads like
  // two.
  EXPECT_EQ(ListText({"", ""}), "[ ]");
}

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was unset is removed again, since an empty TZ is a different setting from
      // none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Nanoseconds are added to the seconds, so times before 1970 take a negative second and a positive
// fraction: -1 and 500000000 mean half a second before the epoch. The cast is needed where the
// system clock's tick is coarser than a nanosecond.
std::chrono::system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(unix_seconds) + nanoseconds(nanos)));
}

// 2023-11-14T22:13:20Z
constexpr int64_t kT = 1700000000;

TEST(Rfc3339, UtcWithFractionTrimmed) {
  const struct {
    int64_t secs, nanos;
    const char* text;
  } cases[] = {
      {kT, 0, "2023-11-14T22:13:20Z"},
      {kT, 500000000, "2023-11-14T22:13:20.5Z"},
      {kT, 123456789, "2023-11-14T22:13:20.123456789Z"},
      {kT, 120000000, "2023-11-14T22:13:20.12Z"},
      {kT, 1, "2023-11-14T22:13:20.000000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rfc3339Utc(At(c.secs, c.nanos)), c.text);
}

TEST(Rfc3339, LocalZoneOffsets) {
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(Rfc3339Local(At(kT, 250000000)), "2023-11-14T22:13:20.25Z");
  }
  {
    // POSIX TZ strings count west of Greenwich as positive.
    ScopedTz tz("XYZ-2");
    EXPECT_EQ(Rfc3339Local(At(kT)), "2023-11-15T00:13:20+02:00");
  }
  {
    ScopedTz tz("ABC+3:30");
    // 22:13:20 less 3:30 is 18:43:20, and 10 ns prints as eight decimals because the trailing zero
    // is dropped.
    EXPECT_EQ(Rfc3339Local(At(kT, 10)), "2023-11-14T18:43:20.00000001-03:30");
  }
  {
    ScopedTz tz("IST-5:30");
    EXPECT_EQ(Rfc3339Local(At(kT)), "2023-11-15T03:43:20+05:30");
  }
  // Named zones need the system's zone database, so this part is skipped where the file is absent.
  if (std::filesystem::exists("/usr/share/zoneinfo/Asia/Kolkata")) {
    ScopedTz tz("Asia/Kolkata");
    EXPECT_EQ(Rfc3339Local(At(kT)), "2023-11-15T03:43:20+05:30");
    // The fraction is dropped, not rounded: 999999999 ns still shows second 20.
    EXPECT_EQ(LogTimestamp(At(kT, 999999999)), "2023/11/15 03:43:20");
  }
}

TEST(LogTimestamp, LocalDateAndTime) {
  ScopedTz tz("UTC0");
  EXPECT_EQ(LogTimestamp(At(kT)), "2023/11/14 22:13:20");
  EXPECT_EQ(LogTimestamp(At(951782400 - 1)), "2000/02/28 23:59:59");
}

TEST(UnixTime, AgreesWithSystemClock) {
  const int64_t before = time(nullptr);
  const int64_t secs = UnixSeconds(*SystemClock());
  const int64_t millis = UnixMillis(*SystemClock());
  const int64_t after = time(nullptr);
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_GE(millis / 1000, before);
  EXPECT_LE(millis / 1000, after);
}

TEST(StringHelpers, Behave) {
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
  // Only ASCII letters change case; the two bytes of É pass through untouched.
  EXPECT_EQ(ToLower("AbC-\u00c9"), "abc-\u00c9");
  EXPECT_EQ(ToUpper("aBc-1"), "ABC-1");
  EXPECT_TRUE(Contains("hello world", "o w"));
  EXPECT_TRUE(Contains("x", ""));
  EXPECT_FALSE(Contains("hello", "hello!"));
  EXPECT_TRUE(StartsWith("prefix-rest", "prefix"));
  EXPECT_FALSE(StartsWith("pre", "prefix"));
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_EQ(Split("a,b,,c", ','), (std::vector<std::string>{"a", "b", "", "c"}));
  // Splitting gives one field more than there are separators, so empty input yields one empty
  // field, not an empty list.
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(Split(",", ','), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(Split("abc", ','), (std::vector<std::string>{"abc"}));
}

TEST(ClipForLog, KeepsShortTextAndCutsLongTextOnACharacterBoundary) {
  EXPECT_EQ(ClipForLog("abc", 3), "abc");
  EXPECT_EQ(ClipForLog("", 0), "");
  EXPECT_EQ(ClipForLog("abcdef", 4), "abcd\u2026[2 bytes cut]");
  // "\xc3\xa9" is one character: a cut inside it backs up before it.
  EXPECT_EQ(ClipForLog("ab\xc3\xa9z", 3), "ab\u2026[3 bytes cut]");
  // Without a limit argument kLogFieldMax applies: 256 kept of 1000 leaves 744 cut. The limit
  // covers the kept text only, so the marker comes on top, its ellipsis counting as three bytes.
  EXPECT_EQ(ClipForLog(std::string(1000, 'x')).size(), kLogFieldMax + std::string("\u2026[744 bytes cut]").size());
}

TEST(OutputCut, MarkerSaysWhatWasKeptAndDiscardedAndNeverSplitsACharacter) {
  const struct {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"fits", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"plain cut", "abcdef", 4, "abcd\n[output cut at 4 bytes: 2 more bytes discarded]"},
      // U+00E9 is two bytes, U+20AC three, U+1F600 four: a cut inside one
      // drops the whole character.
      {"inside a two-byte character", "ab\xc3\xa9z", 3, "ab\n[output cut at 2 bytes: 3 more bytes discarded]"},
      {"inside a three-byte character", "a\xe2\x82\xacz", 3, "a\n[output cut at 1 bytes: 4 more bytes discarded]"},
      {"inside a four-byte character", "\xf0\x9f\x98\x80!", 3, "\n[output cut at 0 bytes: 5 more bytes discarded]"},
      {"after a whole character", "\xe2\x82\xac\xe2\x82\xac", 3,
       "\xe2\x82\xac\n[output cut at 3 bytes: 3 more bytes discarded]"},
      // Bytes that are not UTF-8 are cut like any other byte.
      {"binary", std::string("\xff\xfe\x00\x01", 4), 2, "\xff\xfe\n[output cut at 2 bytes: 2 more bytes discarded]"},
  };
  for (const auto& c : cases) {
    // CapOutput edits its argument in place, and the table row is const.
    std::string text = c.text;
    CapOutput(text, c.max);
    EXPECT_EQ(text, c.want) << c.name;
  }
  // What a child's runner kept (already at the bound, the dropped bytes
  // gone): a character the bound split loses its start as well.
  std::string kept = "ok \xe2\x82";
  // The second argument is the number of bytes already dropped. Of the 5 bytes held, the last 2
  // are an unfinished character, so 3 stay and the count becomes 1000 + 2 = 1002.
  MarkOutputCut(kept, 1000);
  EXPECT_EQ(kept, "ok \n[output cut at 3 bytes: 1002 more bytes discarded]");
}

TEST(XmlEscape, EscapesMarkupCharactersOnly) {
  // Quotes stay as they are, so the result suits element text but not a quoted attribute value.
  EXPECT_EQ(XmlEscape("a&<>\"'b"), "a&amp;&lt;&gt;\"'b");
  EXPECT_EQ(XmlEscape(""), "");
  // Existing entities are escaped again, so text must pass through exactly once.
  EXPECT_EQ(XmlEscape("&amp;"), "&amp;amp;");
}

TEST(XmlUnescape, PredefinedEntitiesOnlyAndUndoesEscape) {
  EXPECT_EQ(XmlUnescape("a&amp;&lt;&gt;&quot;&apos;b"), "a&<>\"'b");
  EXPECT_EQ(XmlUnescape("&#60; &unknown; & &amp"), "&#60; &unknown; & &amp");
  EXPECT_EQ(XmlUnescape("&amp;amp;"), "&amp;");
  for (const char* text : {"", "plain", "a&<>\"'b", "&amp;", "&&&;;"}) EXPECT_EQ(XmlUnescape(XmlEscape(text)), text);
}

// Numbers without a name, including zero and negative ones, fall back to "signal" and the number.
TEST(SignalDescription, ConventionalNames) {
  const struct {
    int sig;
    const char* text;
  } cases[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGCHLD, "child exited"},
      {SIGSYS, "bad system call"},
      {0, "signal 0"},
      {77, "signal 77"},
      {-3, "signal -3"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignalDescription(c.sig), c.text) << c.sig;
}

}  // namespace
}  // namespace ostra
