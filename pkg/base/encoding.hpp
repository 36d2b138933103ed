#pragma once
// Byte encodings and digests shared by the token, sealing and signing code.
#include <string>
#include <string_view>

namespace murvo::base {

// Compares two secrets in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The 32-byte SHA-256 digest of data.
std::string SHA256(std::string_view data);

}  // namespace murvo::base
