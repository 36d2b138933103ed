#pragma once
// Errors are values. An Error carries its full text (already including the
// text of any wrapped cause, as "%w" formatting does), the wrapped cause for
// inspection, and an identity so that sentinel errors can be recognised
// through any number of wrappings with Is().
//
// This header holds the value types only and stays free of the formatting
// library, so that headers declaring Result/Status APIs can include it
// cheaply. The formatted constructors (Errorf, Wrapf, Wrap, Failf) and the
// formatter for Error are in errors.hpp.
#include <expected>
#include <memory>
#include <string>
#include <utility>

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

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace murvo::base
