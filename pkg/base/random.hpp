#pragma once
// Identifiers and secrets from the secure random source.
#include <cstddef>
#include <string>

namespace murvo::base {

// n random bytes from the operating system's secure source (aborts if it fails:
// a server without randomness must not hand out predictable secrets).
std::string RandomBytes(size_t n);
// 2*n lower-case hexadecimal characters from n random bytes.
std::string RandomHex(size_t n);
// A random (version 4) UUID in its canonical lower-case form.
std::string NewUUID();
// Lower-case hexadecimal form of bytes, high nibble first.
std::string HexEncode(std::string_view bytes);
// Uniform integer in [0, n) without modulo bias.
uint64_t RandomBelow(uint64_t n);

}  // namespace murvo::base
