/*
 * Reads, checks and issues compact JWTs signed with HMAC, RS256 or, for checking alone, ES256, and
 * turns JWK members and PEM text into OpenSSL keys. Parse splits the text, decodes header and
 * claims, asks the caller's key function for a key, verifies the signature and then tests the time
 * claims. The JWK functions lead from ParseJWKS through ParseJWK to the two public key builders,
 * whose results a key function can return. Both signing functions share joinSigned, so what they
 * sign is the same encoded text they emit. OpenSSL's error queue is shared state, which the
 * helpers here empty after use.
 */
#include "pkg/jwt/jwt.hpp"

#include <cmath>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "pkg/base/base64.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::jwt {

// Sentinels tell callers which stage refused a token. Parse itself relies on this: it tests for
// ErrTokenSignatureInvalid to separate a mismatch from a key or algorithm problem.
const base::Error ErrTokenMalformed = base::Error::Sentinel("token is malformed");
const base::Error ErrTokenUnverifiable = base::Error::Sentinel("token is unverifiable");
const base::Error ErrTokenSignatureInvalid = base::Error::Sentinel("token signature is invalid");
const base::Error ErrTokenExpired = base::Error::Sentinel("token is expired");
const base::Error ErrTokenNotValidYet = base::Error::Sentinel("token is not valid yet");
const base::Error ErrTokenInvalidClaims = base::Error::Sentinel("token has invalid claims");

namespace {

using base::Error;
using base::Fail;
using base::Result;

// The most recent OpenSSL error as text, clearing the queue.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // Drops whatever else is queued, so that a later failure does not report leftovers from this
  // one.
  ERR_clear_error();
  return text;
}

// Takes over the caller's reference: EVP_PKEY_free runs when the last shared_ptr copy goes, so the
// raw pointer must not be freed elsewhere.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free); }

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Puts the sentinel's own text before the detail, as in "token is malformed: could not base64
// decode header".
std::unexpected<Error> wrap(const Error& sentinel, const std::string& detail) {
  return Fail(base::Wrapf(sentinel, "{}: {}", sentinel.What(), detail));
}

// A null result doubles as the test for "not an HMAC algorithm", which Parse and SignHMAC use
// before doing any work. Names match exactly, including case.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw MAC bytes, not base64: 32 of them for HS256, 64 for HS512. Signing and verifying
// both go through here, so the empty-secret rule holds for both.
Result<std::string> hmac(std::string_view alg, std::string_view secret, std::string_view input) {
  const EVP_MD* md = hmacDigest(alg);
  if (!md) return base::Failf("signing method {} is unavailable", alg);
  // An empty secret would let anyone mint tokens.
  if (secret.empty()) return base::Failf("key is invalid: empty HMAC secret");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, secret.data(), int(secret.size()), bytes(input), input.size(), out, &len)) {
    return base::Failf("hmac: {}", opensslError());
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// Checks a raw r||s ES256 signature: converted to the DER form OpenSSL reads.
bool verifyES256(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  // P-256 gives two 32-byte big-endian integers, r in bytes 0 to 31 and s in bytes 32 to 63. Any
  // other length, a DER signature included, is refused before the split.
  if (sig.size() != 64) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  if (!es) return false;
  BIGNUM* r = BN_bin2bn(bytes(sig), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(sig) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, so from then on freeing es frees them
  // too. On failure they still belong to this function and are freed one by one; BN_free accepts
  // null.
  if (!r || !s || !ECDSA_SIG_set0(es, r, s)) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return false;
  }
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (derLen <= 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compares with 1 because OpenSSL reports some errors as negative numbers, which would count as
  // true in a plain boolean test.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, size_t(derLen), bytes(input), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  // A failed verification leaves entries in the error queue; they are cleared because the caller
  // gets just a yes or no.
  ERR_clear_error();
  return ok;
}

bool verifyRS256(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is owned by ctx and goes with it, so it is not freed separately. The padding can be set
  // only after the init call has filled it in.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx, bytes(sig), sig.size(), bytes(input), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// KeyKind::EC alone does not tell the curve, so the group name is read from the key itself. A key
// that has no group name counts as not P-256.
bool isP256(EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(name, len) == "prime256v1";
}

// Verifies the signature of alg with key; the kind of key must fit the algorithm.
base::Status verify(std::string_view alg, const Key& key, std::string_view input, std::string_view sig) {
  if (alg.starts_with("HS")) {
    const auto* secret = std::get_if<HMACKey>(&key);
    // The key's type must match the algorithm family. A token whose header says HS256 while the
    // key function returns a PublicKey stops here, so public key material is not used as an HMAC
    // secret.
    if (!secret) return base::Failf("key is of invalid type: {} needs an HMAC secret", alg);
    auto want = hmac(alg, secret->Secret, input);
    if (!want) return Fail(want.error());
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // reveal how much of a guessed MAC was right.
    if (!base::ConstantTimeEqual(*want, sig)) return Fail(ErrTokenSignatureInvalid);
    return base::Ok();
  }
  const auto* pub = std::get_if<PublicKey>(&key);
  if (alg == "ES256") {
    if (!pub || pub->Kind() != KeyKind::EC || !isP256(pub->pkey())) {
      return base::Failf("key is of invalid type: ES256 needs a P-256 public key");
    }
    if (!verifyES256(pub->pkey(), input, sig)) return Fail(ErrTokenSignatureInvalid);
    return base::Ok();
  }
  if (alg == "RS256") {
    if (!pub || pub->Kind() != KeyKind::RSA) return base::Failf("key is of invalid type: RS256 needs an RSA public key");
    if (!verifyRS256(pub->pkey(), input, sig)) return Fail(ErrTokenSignatureInvalid);
    return base::Ok();
  }
  return base::Failf("signing method {} is unavailable", alg);
}

// A NumericDate claim: absent is fine, a number is seconds since the epoch
// (fractions cut to whole seconds), anything else is invalid.
base::Status checkTime(const nlohmann::json& claims, const char* name, const base::Time& now, bool isExp) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return base::Ok();
  if (!it->is_number()) return wrap(ErrTokenInvalidClaims, fmt::format("{} is invalid", name));
  double v = it->get<double>();
  if (!std::isfinite(v)) return wrap(ErrTokenInvalidClaims, fmt::format("{} is invalid", name));
  auto at = base::Time::FromUnix(int64_t(std::trunc(v)));
  const Error& sentinel = isExp ? ErrTokenExpired : ErrTokenNotValidYet;
  // The expiry instant itself is already too late, while the not-before instant is already good.
  // With exp 100, time 99 passes and 100 fails; with nbf 100, time 99 fails and 100 passes. An exp
  // of 100.9 was cut to 100 and behaves the same.
  const bool bad = isExp ? !now.Before(at) : now.Before(at);
  // The error is built on the expired or not-yet-valid sentinel; ErrTokenInvalidClaims contributes
  // its text.
  if (bad) return Fail(base::Wrap(sentinel, "{}", ErrTokenInvalidClaims.What()));
  return base::Ok();
}

// Parsing runs with exceptions off, so bad JSON comes back as a discarded value. Arrays and
// scalars are refused too, since later code looks members up by name.
Result<nlohmann::json> decodeSegment(std::string_view seg, const char* what) {
  auto raw = base::Base64URLDecode(seg);
  if (!raw) return wrap(ErrTokenMalformed, fmt::format("could not base64 decode {}", what));
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return wrap(ErrTokenMalformed, fmt::format("could not JSON decode {}", what));
  return j;
}

// Builds the exact text that gets signed; callers append a dot and the signature. ordered_json
// keeps members in insertion order, and the replace handler turns invalid UTF-8 into replacement
// characters where dump would otherwise throw.
std::string joinSigned(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims) {
  auto dump = [](const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  return base::Base64URLEncode(dump(header)) + "." + base::Base64URLEncode(dump(claims));
}

// A missing member and one of another type both give an empty string. A header with a numeric alg
// therefore reads as having no algorithm, and Parse refuses it.
std::string textMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string Token::Alg() const { return textMember(Header, "alg"); }
std::string Token::Kid() const { return textMember(Header, "kid"); }

// Takes big-endian coordinates of 1 to 32 bytes; shorter ones are accepted because leading zeros
// may have been dropped.
Result<PublicKey> ECDSAP256PublicKey(std::string_view x, std::string_view y) {
  if (x.empty() || x.size() > 32 || y.empty() || y.size() > 32) {
    return base::Failf("invalid P-256 coordinate length");
  }
  // Uncompressed point form: the byte 0x04, then 32 bytes of x, then 32 bytes of y. Short values
  // are padded on the left, so a 31-byte x starts at offset 2 and leaves offset 1 zero.
  std::string point(65, '\0');
  point[0] = 0x04;
  std::memcpy(point.data() + 1 + (32 - x.size()), x.data(), x.size());
  std::memcpy(point.data() + 33 + (32 - y.size()), y.data(), y.size());

  // The point must lie on the curve; oct2point checks that.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* p = group ? EC_POINT_new(group) : nullptr;
  bool onCurve = p && EC_POINT_oct2point(group, p, bytes(point), point.size(), nullptr) == 1;
  EC_POINT_free(p);
  EC_GROUP_free(group);
  if (!onCurve) return base::Failf("invalid P-256 public key: {}", opensslError());

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // Each step runs only if the ones before it succeeded. The pointers start out null and the free
  // functions accept null, so one cleanup path serves a stop at any stage.
  bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // The error text is taken before the cleanup calls, while the queue still describes the step
  // that failed.
  std::string err = ok ? "" : opensslError();
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) {
    EVP_PKEY_free(key);
    return base::Failf("invalid P-256 public key: {}", err);
  }
  return PublicKey(own(key), KeyKind::EC);
}

// Both arguments are big-endian unsigned integers, as a JWK carries them once decoded.
Result<PublicKey> RSAPublicKey(std::string_view modulus, std::string_view exponent) {
  BNPtr n(BN_bin2bn(bytes(modulus), int(modulus.size()), nullptr));
  BNPtr e(BN_bin2bn(bytes(exponent), int(exponent.size()), nullptr));
  if (!n || !e) return base::Failf("invalid RSA public key: {}", opensslError());
  // An empty string converts to zero, so an empty modulus or exponent ends here as well.
  if (BN_is_zero(n.get()) || BN_is_zero(e.get())) return base::Failf("invalid RSA public key: zero modulus or exponent");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The builder refers to n and e until the parameters are made, so both must outlive that call;
  // the BNPtr owners keep them until the function returns.
  bool ok = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  std::string err = ok ? "" : opensslError();
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) {
    EVP_PKEY_free(key);
    return base::Failf("invalid RSA public key: {}", err);
  }
  return PublicKey(own(key), KeyKind::RSA);
}

Result<RSAPrivateKey> ParseRSAPrivateKeyPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return base::Failf("read private key: {}", opensslError());
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return base::Failf("read private key: {}", opensslError());
  // Ownership is taken before the type check, so that a key of another type is released on the
  // early return.
  auto owned = own(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return base::Failf("read private key: not an RSA key");
  return RSAPrivateKey(owned);
}

// A set with "keys" absent or null is empty, not an error, but one malformed entry fails the whole
// set. Key types are not judged here: an entry with an unknown kty is kept, and ParseJWK refuses
// it when it is used.
Result<JWKS> ParseJWKS(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Failf("invalid JSON");
  if (!j.is_object()) return base::Failf("key set is not a JSON object");
  JWKS out;
  auto keys = j.find("keys");
  if (keys == j.end() || keys->is_null()) return out;
  if (!keys->is_array()) return base::Failf("\"keys\" is not an array");
  for (const auto& k : *keys) {
    if (!k.is_object()) return base::Failf("a key is not a JSON object");
    JWK jwk;
    std::pair<const char*, std::string*> fields[] = {{"kty", &jwk.Kty}, {"kid", &jwk.Kid}, {"use", &jwk.Use},
                                                     {"alg", &jwk.Alg}, {"n", &jwk.N},     {"e", &jwk.E},
                                                     {"crv", &jwk.Crv}, {"x", &jwk.X},     {"y", &jwk.Y}};
    for (auto& [name, dst] : fields) {
      auto it = k.find(name);
      // Absent and null members leave the field as an empty string, which is how later code
      // recognises a missing value.
      if (it == k.end() || it->is_null()) continue;
      if (!it->is_string()) return base::Failf("key member {} is not a string", base::Quote(name));
      *dst = it->get<std::string>();
    }
    out.Keys.push_back(std::move(jwk));
  }
  return out;
}

// A missing crv is taken as P-256; any other named curve is refused. Length and curve checks on
// the decoded coordinates are left to ECDSAP256PublicKey.
Result<PublicKey> ParseECPublicKey(const JWK& jwk) {
  if (!jwk.Crv.empty() && jwk.Crv != "P-256") return base::Failf("unsupported curve {}", jwk.Crv);
  auto x = base::Base64URLDecode(jwk.X);
  if (!x) return base::Failf("failed to decode x: illegal base64 data");
  auto y = base::Base64URLDecode(jwk.Y);
  if (!y) return base::Failf("failed to decode y: illegal base64 data");
  return ECDSAP256PublicKey(*x, *y);
}

Result<PublicKey> ParseRSAPublicKey(const JWK& jwk) {
  auto n = base::Base64URLDecode(jwk.N);
  if (!n) return base::Failf("failed to decode modulus: illegal base64 data");
  auto e = base::Base64URLDecode(jwk.E);
  if (!e) return base::Failf("failed to decode exponent: illegal base64 data");
  return RSAPublicKey(*n, *e);
}

// Only kty picks the parser, and it is case-sensitive. The use and alg members are not looked at,
// so a caller that cares about them must check them.
Result<PublicKey> ParseJWK(const JWK& jwk) {
  if (jwk.Kty == "EC") return ParseECPublicKey(jwk);
  if (jwk.Kty == "RSA") return ParseRSAPublicKey(jwk);
  return base::Failf("unsupported key type {}", base::Quote(jwk.Kty));
}

Result<Token> Parse(std::string_view compact, const Keyfunc& keyfunc, const ParseOptions& opts) {
  size_t d1 = compact.find('.');
  // When there is no first dot, d2 also becomes npos, so one test covers zero dots and one dot.
  // For "aa.bb.cc", d1 is 2 and d2 is 5: the claims are the 2 characters from offset 3, and the
  // signature starts at offset 6.
  size_t d2 = d1 == std::string_view::npos ? d1 : compact.find('.', d1 + 1);
  if (d2 == std::string_view::npos || compact.find('.', d2 + 1) != std::string_view::npos) {
    return wrap(ErrTokenMalformed, "token contains an invalid number of segments");
  }
  Token tok;
  auto header = decodeSegment(compact.substr(0, d1), "header");
  if (!header) return Fail(header.error());
  tok.Header = std::move(*header);
  auto claims = decodeSegment(compact.substr(d1 + 1, d2 - d1 - 1), "claims");
  if (!claims) return Fail(claims.error());
  tok.Claims = std::move(*claims);
  auto sig = base::Base64URLDecode(compact.substr(d2 + 1));
  if (!sig) return wrap(ErrTokenMalformed, "could not base64 decode signature");
  tok.Signature = std::move(*sig);
  // The signature covers the encoded text as received, "aa.bb" in that example. Encoding the
  // parsed JSON again could give different bytes and break verification.
  tok.SigningInput = std::string(compact.substr(0, d2));

  const std::string alg = tok.Alg();
  // An empty list means no restriction beyond the algorithms supported below.
  if (!opts.ValidMethods.empty()) {
    bool listed = false;
    for (const auto& m : opts.ValidMethods) listed = listed || m == alg;
    if (!listed) return wrap(ErrTokenSignatureInvalid, fmt::format("signing method {} is invalid", alg));
  }
  // "none" and anything we cannot check are refused before the key function runs.
  if (alg != "ES256" && alg != "RS256" && !hmacDigest(alg)) {
    return wrap(ErrTokenUnverifiable, fmt::format("signing method ({}) is unavailable", alg));
  }
  if (!keyfunc) return wrap(ErrTokenUnverifiable, "no key function");
  // The key function sees the token before its signature has been checked, so it may use the
  // header and claims to choose a key but not rely on them as proven.
  auto key = keyfunc(tok);
  if (!key) return Fail(base::Wrapf(ErrTokenUnverifiable, "{}: error while executing keyfunc: {}",
                                    ErrTokenUnverifiable.What(), key.error().What()));
  // The signature is settled before the time claims are read. A mismatch keeps its own sentinel,
  // while a wrong kind of key or an empty secret is reported as unverifiable.
  if (auto v = verify(alg, *key, tok.SigningInput, tok.Signature); !v) {
    if (base::Is(v.error(), ErrTokenSignatureInvalid)) return Fail(v.error());
    return Fail(base::Wrapf(ErrTokenUnverifiable, "{}: {}", ErrTokenUnverifiable.What(), v.error().What()));
  }
  // A zero Now means the current clock. It is read once, so exp and nbf are judged against the
  // same instant, with no leeway.
  const base::Time now = opts.Now.IsZero() ? base::Time::Now() : opts.Now;
  // exp comes first, so a token that fails both tests is reported as expired. Other claims, such
  // as issuer or audience, are returned in Claims for the caller to judge.
  if (auto s = checkTime(tok.Claims, "exp", now, true); !s) return Fail(s.error());
  if (auto s = checkTime(tok.Claims, "nbf", now, false); !s) return Fail(s.error());
  return tok;
}

// The algorithm is checked before anything is encoded; an empty secret fails later, inside hmac.
Result<std::string> SignHMAC(std::string_view alg, const nlohmann::ordered_json& claims, std::string_view secret) {
  if (!hmacDigest(alg)) return base::Failf("signing method {} is unavailable", alg);
  nlohmann::ordered_json header = {{"alg", std::string(alg)}, {"typ", "JWT"}};
  std::string input = joinSigned(header, claims);
  auto mac = hmac(alg, secret, input);
  if (!mac) return Fail(mac.error());
  return input + "." + base::Base64URLEncode(*mac);
}

Result<std::string> SignRS256(const nlohmann::ordered_json& claims, const RSAPrivateKey& key, std::string_view kid) {
  nlohmann::ordered_json header = {{"alg", "RS256"}};
  // The key id goes between alg and typ, and is left out altogether when empty, so that a verifier
  // does not look for a key with an empty name.
  if (!kid.empty()) header["kid"] = std::string(kid);
  header["typ"] = "JWT";
  std::string input = joinSigned(header, claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign call has no output buffer and just reports the space needed, 256
  // bytes for a 2048-bit key. The second call signs and sets len to the bytes written, hence the
  // second resize.
  bool ok = ctx && EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.pkey()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, bytes(input), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(input), input.size()) == 1;
    sig.resize(len);
  }
  std::string err = ok ? "" : opensslError();
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Failf("sign RS256: {}", err);
  return input + "." + base::Base64URLEncode(sig);
}

}  // namespace murvo::jwt
