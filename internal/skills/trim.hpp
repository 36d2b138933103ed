#pragma once
// One definition of a helper several files of the module use, so that the
// files can also be compiled together in one unit.
#include <string>
#include <string_view>

#include "pkg/base/text.hpp"

namespace murvo::skills::detail {

inline std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace murvo::skills::detail
