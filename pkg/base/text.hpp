#pragma once
// Text helpers that reproduce the formatting users see in messages: Go-style
// %q quoting, durations such as 2h0m0s, and UTF-8-safe cutting.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murvo::base {

using Duration = std::chrono::nanoseconds;

// Double-quoted text with backslash escapes, as Go's %q writes it: printable
// characters (non-ASCII included) stay, control characters and invalid bytes
// are escaped (\n, \t, \x00, \u00a0 ...).
std::string Quote(std::string_view s);

// Duration text as Go prints it: "0s", "1.5s", "1m30s", "2h0m0s", "1.5ms".
std::string FormatDuration(Duration d);
inline std::string FormatDuration(std::chrono::duration<double> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}
// Reads Go duration text ("90s", "1h30m", "1.5h", "-2m", "0"); nullopt when unreadable.
std::optional<Duration> ParseDuration(std::string_view s);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The longest prefix of s of at most n bytes that does not split a code point.
std::string_view TruncateUTF8(std::string_view s, size_t n);
// Decodes one code point at s[i]; returns the rune (or -1 when invalid) and its size.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, int32_t r);

// Small helpers shared by many parsers.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace murvo::base
