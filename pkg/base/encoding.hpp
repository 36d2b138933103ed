#pragma once
// Byte encodings and digests shared by the token, sealing and signing code.
#include <optional>
#include <string>
#include <string_view>

namespace murvo::base {

// Standard base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Reads standard base64 with padding; nullopt on any character outside the
// alphabet or a wrong length.
std::optional<std::string> Base64Decode(std::string_view text);

// URL-safe base64 without padding, as JWTs and JWKs write it.
std::string Base64URLEncode(std::string_view bytes);
// Reads URL-safe base64 without padding; nullopt on a padding character, a
// character outside the alphabet or an impossible length.
std::optional<std::string> Base64URLDecode(std::string_view text);

// Compares two secrets in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The 32-byte SHA-256 digest of data.
std::string SHA256(std::string_view data);

}  // namespace murvo::base
