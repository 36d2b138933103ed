/*
 * Draws bytes from OpenSSL's generator and shapes them into hexadecimal text, UUIDs and bounded
 * integers, all through RandomBytes.
 */
#include "pkg/base/random.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/rand.h>

namespace murvo::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index before the digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // Leaves b[8] between 0x80 and 0xBF, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

uint64_t RandomBelow(uint64_t n) {
  if (n <= 1) return 0;
  // The largest usable multiple of n: for n = 10 the limit ends in 610, and the six values from
  // there to UINT64_MAX (ending in 615) are drawn again.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    std::string b = RandomBytes(8);
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    if (v < limit) return v % n;
  }
}

}  // namespace murvo::base
