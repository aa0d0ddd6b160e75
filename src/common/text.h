#pragma once

// Text forms shared by logs, errors and records.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostra {

// Duration text: "0s"; below one second one unit of ns, µs or ms with a decimal
// fraction as needed ("350ms", "1.5ms"); from one second on "1.502s", "1m0s",
// "2m5s", "1h0m5s". Negative durations carry a leading "-".
std::string DurationText(std::chrono::nanoseconds d);

// A string in double quotes with quotes, backslashes and control characters
// escaped by backslashes (\n, \t, \x01, \u00e9 is NOT escaped: printable UTF-8
// stays as is; invalid bytes are written as \x.. ).
std::string Quote(std::string_view s);

// A list as its elements separated by spaces inside square brackets: [a b].
std::string ListText(const std::vector<std::string>& items);

// RFC 3339 date-time in local time with up to nine fractional digits (trailing
// zeros and an all-zero fraction left out), zone as +hh:mm / -hh:mm or Z for UTC.
std::string Rfc3339Local(std::chrono::system_clock::time_point t);
// The same in UTC (always ends in Z).
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);
// The same for whole seconds, any four-digit year (certificates say 9999).
std::string Rfc3339Utc(std::chrono::sys_seconds t);

// "YYYY/MM/DD HH:MM:SS" in local time (service log prefix).
std::string LogTimestamp(std::chrono::system_clock::time_point t);

std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool Contains(std::string_view haystack, std::string_view needle);
bool StartsWith(std::string_view s, std::string_view prefix);
std::vector<std::string> Split(std::string_view s, char sep);

// A value as one single-quoted shell word: ' becomes '\'' inside '...'.
std::string ShellQuote(std::string_view value);

// Outside text (a peer's field, a frame's value, a tool's output) cut to at
// most `max` bytes for a log line: unchanged when it fits, else its first
// bytes up to a whole UTF-8 sequence followed by "…[N bytes cut]".
inline constexpr std::size_t kLogFieldMax = 256;
std::string ClipForLog(std::string_view s, std::size_t max = kLogFieldMax);

// Output of a child cut at a bound, as reported: `text` (what was kept) loses
// an incomplete UTF-8 sequence at its end and gets the marker
// "\n[output cut at K bytes: N more bytes discarded]" (K the bytes kept, N
// those discarded, the partial sequence included). In place when `text` has
// room for the marker (kCutMarkerRoom more bytes), else into a string of the
// exact size.
void MarkOutputCut(std::string& text, std::uint64_t dropped);
// The longest marker MarkOutputCut appends (two 20-digit counts).
inline constexpr std::size_t kCutMarkerRoom = 96;
// `text` cut to at most `max` bytes before whole UTF-8 sequences and marked as
// above; unchanged when it fits.
void CapOutput(std::string& text, std::size_t max);

// The conventional lower-case description of a signal ("killed", "terminated",
// "interrupt"), as a Go program would print it.
std::string SignalDescription(int signo);

}  // namespace ostra
