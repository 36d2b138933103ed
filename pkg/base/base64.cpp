/*
 * Turns bytes into base64 text and back by regrouping bits: three 8-bit bytes become four 6-bit
 * alphabet indexes, and the reverse. Both alphabets share one encoder and one decoder, told apart
 * by the alphabet string or the reverse table built from it. The public functions choose these and
 * settle the padding, since the shared decoder refuses "=" like any other unknown character.
 */
#include "pkg/base/base64.hpp"

#include <array>
#include <cstdint>

namespace murvo::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts stop a negative char from being sign-extended over its neighbours' bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int8_t, 256> table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  // -1 marks characters outside the alphabet; 0 could not, being the index of 'A'.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[uint8_t(alphabet[i])] = int8_t(i);
  return t;
}

// Decodes unpadded groups; a lone trailing character cannot carry a byte.
std::optional<std::string> decodeRaw(std::string_view in, const std::array<int8_t, 256>& t) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = t[uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      // "TQ" gives 19 and 16, so acc is 1232 with 12 bits; shifting right by 4 leaves 77, which is
      // 'M', and the last 4 bits are dropped.
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURL, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  static const auto t = table(kStd);
  if (text.size() % 4 != 0) return std::nullopt;
  // Strips two "=" at most, so a third stays in the text and fails the table lookup.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decodeRaw(text.substr(0, text.size() - pad), t);
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  static const auto t = table(kURL);
  return decodeRaw(text, t);
}

}  // namespace murvo::base
