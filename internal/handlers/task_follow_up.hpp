#pragma once
// Small texts of a task's follow-up, shared with its tests.
#include <cstdint>
#include <string>
#include <string_view>

namespace murvo::handlers {

// "—" for 0 or less, else the digits with a comma between groups of three.
std::string formatTok(int64_t n);
// The trimmed text when it has at most max bytes; else its longest prefix of
// whole characters within max bytes, trimmed again, and "…".
std::string truncate(std::string_view text, size_t max);

}  // namespace murvo::handlers
