#pragma once
// The formatted constructors of errors and the formatter for Error. The value
// types themselves (Error, Is, Result, Status, Fail, Ok) are in result.hpp,
// which this header includes; include this one where an error is built from a
// format or an Error is formatted.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/result.hpp"

namespace murvo::base {

// New error from a format, like fmt.Errorf without %w.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapped error: the format's result followed by nothing; the caller puts the
// cause's text where "%w" would stand, typically as "...: {}" with cause.What().
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Wrapped error in the usual "context: cause" form: the format's result, ": ",
// then the cause's text. Use Wrapf when the cause's text belongs elsewhere.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  text += ": ";
  text += cause.What();
  return Error::Wrap(std::move(text), cause);
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

}  // namespace murvo::base

template <>
struct fmt::formatter<murvo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const murvo::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
