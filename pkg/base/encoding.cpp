/*
 * Thin wrappers over OpenSSL's comparison and digest calls that take string views.
 */
#include "pkg/base/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace murvo::base {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may carry null pointers, so they are settled before CRYPTO_memcmp gets one.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SHA256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace murvo::base
