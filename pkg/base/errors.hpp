#pragma once
// Errors are values. An Error carries its full text (already including the
// text of any wrapped cause, as "%w" formatting does), the wrapped cause for
// inspection, and an identity so that sentinel errors can be recognised
// through any number of wrappings with Is().
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace murvo::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A sentinel: an error with an identity of its own. Copies keep the identity.
  static Error Sentinel(std::string text);

  // Wraps cause under a new text. The new error matches every sentinel the
  // cause matches.
  static Error Wrap(std::string text, const Error& cause);

  const std::string& What() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  bool SameIdentity(const Error& other) const { return id_ && id_ == other.id_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> id_;
};

// Reports whether err or any error it wraps is the sentinel target.
bool Is(const Error& err, const Error& target);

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

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

}  // namespace murvo::base

template <>
struct fmt::formatter<murvo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const murvo::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
