#pragma once
// JSON Web Tokens (compact JWS) and JSON Web Keys on OpenSSL 3.
//
// Verification: ES256 (P-256, raw r||s signatures), RS256 and HS256/384/512.
// A token's "alg" must fit the kind of key its key function returns, so an
// HMAC token can never be checked against a public key (algorithm confusion),
// and "none" is never accepted. Signing: HS256/384/512 and RS256.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"

struct evp_pkey_st;

namespace murvo::jwt {

// Failures a caller may want to tell apart (all wrapped into the error Parse returns).
extern const base::Error ErrTokenMalformed;         // "token is malformed"
extern const base::Error ErrTokenUnverifiable;      // "token is unverifiable"
extern const base::Error ErrTokenSignatureInvalid;  // "token signature is invalid"
extern const base::Error ErrTokenExpired;           // "token is expired"
extern const base::Error ErrTokenNotValidYet;       // "token is not valid yet"
extern const base::Error ErrTokenInvalidClaims;     // "token has invalid claims"

enum class KeyKind { EC, RSA };

// A public key for signature checks: an ECDSA P-256 key or an RSA key.
class PublicKey {
 public:
  KeyKind Kind() const { return kind_; }
  evp_pkey_st* pkey() const { return pkey_.get(); }

  PublicKey(std::shared_ptr<evp_pkey_st> pkey, KeyKind kind) : pkey_(std::move(pkey)), kind_(kind) {}

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
  KeyKind kind_;
};

// An RSA private key for RS256 signing.
class RSAPrivateKey {
 public:
  evp_pkey_st* pkey() const { return pkey_.get(); }
  explicit RSAPrivateKey(std::shared_ptr<evp_pkey_st> pkey) : pkey_(std::move(pkey)) {}

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
};

// The P-256 point (x, y) given as big-endian bytes of 1 to 32 bytes each.
// Errors: "invalid P-256 coordinate length", "invalid P-256 public key: %w".
base::Result<PublicKey> ECDSAP256PublicKey(std::string_view x, std::string_view y);
// The RSA key of big-endian modulus and exponent bytes.
base::Result<PublicKey> RSAPublicKey(std::string_view modulus, std::string_view exponent);
// A PEM private key (PKCS#1 "RSA PRIVATE KEY" or PKCS#8 "PRIVATE KEY") that must be RSA.
base::Result<RSAPrivateKey> ParseRSAPrivateKeyPEM(std::string_view pem);

// One member of a key set, every field as the JWK's text member.
struct JWK {
  std::string Kty, Kid, Use, Alg, N, E, Crv, X, Y;
};
struct JWKS {
  std::vector<JWK> Keys;
};
// Reads a key-set document {"keys": [...]}; other members are ignored.
base::Result<JWKS> ParseJWKS(std::string_view body);
// The public key of an "EC" (P-256) or "RSA" JWK. "alg" is not consulted.
base::Result<PublicKey> ParseJWK(const JWK& jwk);
base::Result<PublicKey> ParseECPublicKey(const JWK& jwk);
base::Result<PublicKey> ParseRSAPublicKey(const JWK& jwk);

// The secret of an HMAC token.
struct HMACKey {
  std::string Secret;
};
using Key = std::variant<PublicKey, HMACKey>;

// A parsed token. Header and Claims are the decoded JSON objects.
struct Token {
  nlohmann::json Header;
  nlohmann::json Claims;
  std::string SigningInput;  // "header.claims" as received
  std::string Signature;     // decoded signature bytes

  // The header's "alg" and "kid" when they are texts, else "".
  std::string Alg() const;
  std::string Kid() const;
};

// Chooses the verification key for a token after its header and claims were
// decoded; an error refuses the token.
using Keyfunc = std::function<base::Result<Key>(const Token&)>;

struct ParseOptions {
  // When not empty, the token's "alg" must be one of these.
  std::vector<std::string> ValidMethods;
  // The instant "exp" and "nbf" are checked against; the zero time means now.
  base::Time Now;
};

// Decodes a compact token, verifies its signature with the key from keyfunc
// and checks "exp" (must lie after now) and "nbf" (must not lie after now),
// without leeway. "iat" is not checked.
base::Result<Token> Parse(std::string_view compact, const Keyfunc& keyfunc, const ParseOptions& opts = {});

// Compact HS256/HS384/HS512 token of the claims with header {"alg", "typ": "JWT"}.
base::Result<std::string> SignHMAC(std::string_view alg, const nlohmann::ordered_json& claims,
                                   std::string_view secret);
// Compact RS256 token; the header carries "kid" when one is given.
base::Result<std::string> SignRS256(const nlohmann::ordered_json& claims, const RSAPrivateKey& key,
                                    std::string_view kid = "");

}  // namespace murvo::jwt
