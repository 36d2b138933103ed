/*
 * Checks the Base64 codecs against fixed vectors, random round trips and malformed input, then the
 * constant-time comparison and the SHA-256 digest. The round trips alone would pass if encoder and
 * decoder shared a mistake, which the fixed vectors rule out.
 */
#include <gtest/gtest.h>

#include "pkg/base/base64.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/base/random.hpp"

using namespace murvo::base;

TEST(Encoding, Base64RoundTripsAndMatchesKnownVectors) {
  struct Case {
    std::string plain, std, url;
  };
  // The last row splits into the six-bit values 62, 63, 63, 62, so it covers both characters in
  // which the two alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.std);
    EXPECT_EQ(Base64URLEncode(c.plain), c.url);
    EXPECT_EQ(Base64Decode(c.std), c.plain);
    EXPECT_EQ(Base64URLDecode(c.url), c.plain);
  }
  // Lengths 0 to 39 meet each remainder modulo 3 many times, and so each padding case, as well as
  // the empty string.
  for (int n = 0; n < 40; ++n) {
    std::string b = RandomBytes(n);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(b)), b);
    EXPECT_EQ(Base64Decode(Base64Encode(b)), b);
  }
}

TEST(Encoding, Base64RefusesForeignCharactersAndBadLengths) {
  EXPECT_FALSE(Base64URLDecode("Zg=="));   // padding is not part of the URL form
  EXPECT_FALSE(Base64URLDecode("Zm9v+"));  // standard alphabet
  EXPECT_FALSE(Base64URLDecode("Z"));      // one character cannot hold a byte
  EXPECT_FALSE(Base64URLDecode("Zm 9v"));
  EXPECT_FALSE(Base64Decode("Zg="));       // wrong length
  EXPECT_FALSE(Base64Decode("Zm9-"));      // URL alphabet
  // Padding only at the end, and at most two characters of it.
  for (const char* bad : {"ab=c", "a===", "====", "Zg==Zm9v"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Encoding, ConstantTimeEqualAndDigest) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  // Only the last byte differs, so a comparison that stopped early would wrongly pass.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_EQ(HexEncode(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
