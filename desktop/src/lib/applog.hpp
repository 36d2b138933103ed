#pragma once
// The one application log: "Murvo.log" in the per-user log folder, level Info,
// rotated at 10000000 bytes with the three most recent rotated files kept.
// Safe to use from any thread; before install() every line is dropped.
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"

namespace fenwy::applog {

inline constexpr size_t kMaxFileBytes = 10000000;
inline constexpr size_t kRotatedFiles = 3;

// Opens <dir>/Murvo.log (creating dir) and makes it the log.
murvo::base::Status install(const std::string& dir);
std::string file_path(const std::string& dir);

void info(std::string_view line);
void warn(std::string_view line);
void error(std::string_view line);
void flush();

}  // namespace fenwy::applog
