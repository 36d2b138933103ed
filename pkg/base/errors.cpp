/*
 * Builds sentinel and wrapped errors, and walks the cause chain to find a sentinel.
 */
#include "pkg/base/result.hpp"

namespace murvo::base {

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  // The allocation's address is the identity; the value 0 is never read.
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Wrap(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameIdentity(target)) return true;
  }
  return false;
}

}  // namespace murvo::base
