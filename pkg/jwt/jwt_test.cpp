#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/jwt/jwt.hpp"
#include "tests/support/paths.hpp"

using namespace murvo;
using namespace murvo::jwt;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Keys and tokens made by the independent `jose` library (testdata/make_vectors.mjs).
const json& vectors() {
  static const json v = [] {
    std::ifstream in(murvo::testpaths::Source("pkg/jwt/testdata/vectors.json"));
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }();
  return v;
}

JWK jwkOf(const json& j) {
  JWK k;
  k.Kty = j.value("kty", "");
  k.Kid = j.value("kid", "");
  k.Use = j.value("use", "");
  k.Crv = j.value("crv", "");
  k.X = j.value("x", "");
  k.Y = j.value("y", "");
  k.N = j.value("n", "");
  k.E = j.value("e", "");
  return k;
}

PublicKey ecKey() { return *ParseJWK(jwkOf(vectors()["jwks"]["keys"][0])); }
PublicKey rsaKey() { return *ParseJWK(jwkOf(vectors()["jwks"]["keys"][1])); }

// Picks the key by kid, as the sign-in does.
Keyfunc byKid() {
  return [](const Token& t) -> base::Result<Key> {
    if (t.Kid() == "ec-1") return Key(ecKey());
    if (t.Kid() == "rsa-1") return Key(rsaKey());
    return base::Failf("key with kid {} not found", base::Quote(t.Kid()));
  };
}

ParseOptions at(int64_t unix, std::vector<std::string> methods = {"ES256", "RS256"}) {
  ParseOptions o;
  o.Now = base::Time::FromUnix(unix);
  o.ValidMethods = std::move(methods);
  return o;
}

std::string segment(const std::string& s) { return base::Base64URLEncode(s); }

}  // namespace

TEST(JWT, VerifiesTokensOfAnIndependentSigner) {
  for (const char* name : {"es256", "rs256"}) {
    SCOPED_TRACE(name);
    auto tok = Parse(vectors()[name].get<std::string>(), byKid(), at(1800000000));
    ASSERT_TRUE(tok) << tok.error().What();
    EXPECT_EQ(tok->Claims["sub"], "user-1");
    EXPECT_EQ(tok->Claims["email"], "ada@example.test");
  }
}

TEST(JWT, TimeWindowHasNoLeeway) {
  const std::string es = vectors()["es256"];
  struct Case {
    int64_t now;
    const base::Error* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {1699999999, &ErrTokenNotValidYet},  // one second before nbf
      {1700000000, nullptr},               // nbf itself has passed
      {1999999999, nullptr},
      {2000000000, &ErrTokenExpired},  // exp is the first refused second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto tok = Parse(es, byKid(), at(c.now));
    if (!c.want) {
      EXPECT_TRUE(tok) << tok.error().What();
    } else {
      ASSERT_FALSE(tok);
      EXPECT_TRUE(base::Is(tok.error(), *c.want)) << tok.error().What();
    }
  }
  // A time claim that is not a number is refused.
  auto mac = SignHMAC("HS256", ordered_json{{"exp", "soon"}}, "k");
  ASSERT_TRUE(mac);
  auto tok = Parse(*mac, [](const Token&) -> base::Result<Key> { return Key(HMACKey{"k"}); });
  ASSERT_FALSE(tok);
  EXPECT_TRUE(base::Is(tok.error(), ErrTokenInvalidClaims)) << tok.error().What();
}

TEST(JWT, RefusesForgeriesAndAlgorithmConfusion) {
  const std::string es = vectors()["es256"];
  const std::string rs = vectors()["rs256"];
  const std::string body = es.substr(es.find('.') + 1, es.rfind('.') - es.find('.') - 1);
  const std::string sigES = es.substr(es.rfind('.') + 1);

  // HS256 signed with the RSA key's modulus text as secret: the classic
  // confusion attack; the key function hands back the RSA public key.
  const std::string hsHeader = segment(R"({"alg":"HS256","kid":"rsa-1","typ":"JWT"})");
  std::string confused;
  {
    auto forged = SignHMAC("HS256", ordered_json::parse(vectors()["claims_json"].get<std::string>()),
                           vectors()["jwks"]["keys"][1]["n"].get<std::string>());
    ASSERT_TRUE(forged);
    confused = hsHeader + forged->substr(forged->find('.'));
  }
  struct Case {
    const char* name;
    std::string token;
    ParseOptions opts;
    const char* want;
  };
  const Case cases[] = {
      {"tampered claims", segment(R"({"alg":"ES256","kid":"ec-1","typ":"JWT"})") + "." +
                              segment(R"({"sub":"admin"})") + "." + sigES,
       at(1800000000), "signature is invalid"},
      {"none", segment(R"({"alg":"none","kid":"ec-1"})") + "." + body + ".", at(1800000000, {}), "(none) is unavailable"},
      {"none not listed", segment(R"({"alg":"none","kid":"ec-1"})") + "." + body + ".", at(1800000000), "signing method none is invalid"},
      {"HS256 against an RSA key", confused, at(1800000000, {}), "needs an HMAC secret"},
      {"ES256 header on an RSA signature",
       segment(R"({"alg":"ES256","kid":"rsa-1","typ":"JWT"})") + rs.substr(rs.find('.')), at(1800000000), "needs a P-256 public key"},
      {"RS256 header on an EC key", segment(R"({"alg":"RS256","kid":"ec-1","typ":"JWT"})") + es.substr(es.find('.')),
       at(1800000000), "needs an RSA public key"},
      {"two segments", es.substr(0, es.rfind('.')), at(1800000000), "number of segments"},
      {"four segments", es + ".x", at(1800000000), "number of segments"},
      {"padded signature", es + "=", at(1800000000), "decode signature"},
      {"header not JSON", segment("nope") + es.substr(es.find('.')), at(1800000000), "decode header"},
      {"unknown kid", segment(R"({"alg":"ES256","kid":"ec-9","typ":"JWT"})") + es.substr(es.find('.')),
       at(1800000000), "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tok = Parse(c.token, byKid(), c.opts);
    ASSERT_FALSE(tok);
    EXPECT_NE(tok.error().What().find(c.want), std::string::npos) << tok.error().What();
  }
  // Only the listed methods pass even when the key would fit.
  auto hs = Parse(vectors()["hs256"].get<std::string>(),
                  [](const Token&) -> base::Result<Key> { return Key(HMACKey{vectors()["hs_secret"]}); },
                  at(1800000000));
  EXPECT_FALSE(hs);
}

TEST(JWT, HMACTokensMatchTheIndependentSigner) {
  const auto claims = ordered_json::parse(vectors()["claims_json"].get<std::string>());
  const std::string secret = vectors()["hs_secret"];
  auto keyf = [secret](const Token&) -> base::Result<Key> { return Key(HMACKey{secret}); };
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    SCOPED_TRACE(alg);
    auto mine = SignHMAC(alg, claims, secret);
    ASSERT_TRUE(mine) << mine.error().What();
    EXPECT_EQ(*mine, vectors()[base::ToLower(alg)]);
    EXPECT_TRUE(Parse(*mine, keyf, at(1800000000, {"HS256", "HS384", "HS512"})));
    auto wrong = Parse(*mine, [](const Token&) -> base::Result<Key> { return Key(HMACKey{"other"}); },
                       at(1800000000, {}));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(base::Is(wrong.error(), ErrTokenSignatureInvalid)) << wrong.error().What();
    // An HMAC token against a public key is refused, whatever the secret was.
    EXPECT_FALSE(Parse(*mine, [](const Token&) -> base::Result<Key> { return Key(ecKey()); }, at(1800000000, {})));
  }
  EXPECT_FALSE(SignHMAC("HS256", claims, ""));
  EXPECT_FALSE(SignHMAC("HS1", claims, secret));
}

TEST(JWT, RS256SigningMatchesTheIndependentSigner) {
  auto key = ParseRSAPrivateKeyPEM(vectors()["rsa_private_pem"].get<std::string>());
  ASSERT_TRUE(key) << key.error().What();
  auto tok = SignRS256(ordered_json::parse(vectors()["claims_json"].get<std::string>()), *key, "rsa-1");
  ASSERT_TRUE(tok) << tok.error().What();
  // PKCS#1 v1.5 signatures are deterministic, so the tokens are equal byte for byte.
  EXPECT_EQ(*tok, vectors()["rs256"]);
  EXPECT_TRUE(Parse(*tok, byKid(), at(1800000000)));
  EXPECT_FALSE(ParseRSAPrivateKeyPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(JWT, ParsesKeysAndRefusesBadOnes) {
  const json ec = vectors()["jwks"]["keys"][0];
  const std::string x = *base::Base64URLDecode(ec["x"].get<std::string>());
  auto withEC = [&](auto mutate) {
    JWK k = jwkOf(ec);
    mutate(k);
    return k;
  };
  struct Case {
    const char* name;
    JWK jwk;
    std::string wantPrefix;  // "" means the key parses
  };
  const Case cases[] = {
      {"P-256", withEC([](JWK&) {}), ""},
      {"empty curve means P-256", withEC([](JWK& k) { k.Crv = ""; }), ""},
      {"P-384", withEC([](JWK& k) { k.Crv = "P-384"; }), "unsupported curve P-384"},
      {"x of 33 bytes", withEC([&](JWK& k) { k.X = base::Base64URLEncode(std::string(1, '\0') + x); }),
       "invalid P-256 coordinate length"},
      {"short x is padded, but off the curve", withEC([&](JWK& k) { k.X = base::Base64URLEncode(x.substr(1)); }),
       "invalid P-256 public key: "},
      {"x not base64", withEC([](JWK& k) { k.X = "a+b"; }), "failed to decode x: "},
      {"y not base64", withEC([](JWK& k) { k.Y = "a=="; }), "failed to decode y: "},
      {"oct", withEC([](JWK& k) { k.Kty = "oct"; }), "unsupported key type \"oct\""},
      {"RSA", jwkOf(vectors()["jwks"]["keys"][1]), ""},
      {"RSA modulus not base64", [] {
         JWK k = jwkOf(vectors()["jwks"]["keys"][1]);
         k.N = "**";
         return k;
       }(),
       "failed to decode modulus: "},
      {"RSA exponent not base64", [] {
         JWK k = jwkOf(vectors()["jwks"]["keys"][1]);
         k.E = "A=";
         return k;
       }(),
       "failed to decode exponent: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParseJWK(c.jwk);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(k) << k.error().What();
    } else {
      ASSERT_FALSE(k);
      EXPECT_TRUE(k.error().What().starts_with(c.wantPrefix)) << k.error().What();
    }
  }
}

TEST(JWT, ReadsKeySetDocuments) {
  auto set = ParseJWKS(R"({"keys":[{"kty":"EC","kid":"a","extra":1},{"kty":"RSA","kid":"b"}],"other":true})");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Keys.size(), 2u);
  EXPECT_EQ(set->Keys[1].Kid, "b");
  EXPECT_TRUE(ParseJWKS(R"({})"));
  EXPECT_FALSE(ParseJWKS("not json"));
  EXPECT_FALSE(ParseJWKS(R"({"keys":{}})"));
  EXPECT_FALSE(ParseJWKS(R"({"keys":[{"kid":5}]})"));
}
