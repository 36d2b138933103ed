#pragma once
// Base64 in its two common alphabets. Needs nothing but the standard library,
// so the statically linked runner compiles it as well as the server.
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

}  // namespace murvo::base
