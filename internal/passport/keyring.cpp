/*
 * Keeps one Ed25519 key per organisation and signs and verifies with it. Key, Sign and Verify all
 * go through load, which takes the key from memory, or else from the settings table, making and
 * storing a sealed seed when there is no row. Signatures leave Sign as Base64, the form Verify
 * expects.
 */
#include <openssl/evp.h>

#include "internal/passport/store.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"

namespace murvo::passport {

namespace {
// Shared by several failures below: a value that is not sealed, does not open to 32 bytes, or is
// refused by OpenSSL.
const base::Error ErrUnreadable = base::Error::Sentinel("passport signing key is unreadable on this machine");
}

// Owns pkey and frees it with the last shared_ptr. Pass it by pointer only: a copied Loaded would
// free the same key twice.
struct Keyring::Loaded {
  std::string raw;  // seed and public key, 64 bytes
  EVP_PKEY* pkey = nullptr;
  ~Loaded() { EVP_PKEY_free(pkey); }
};

Keyring::Keyring(std::shared_ptr<orm::DB> db, creds::SealerPtr sealer) : db_(std::move(db)), sealer_(std::move(sealer)) {}
Keyring::~Keyring() = default;

base::Result<std::shared_ptr<Keyring::Loaded>> Keyring::load(const base::Context& ctx, const std::string& orgID) {
  // Held through the database work too, so two threads using this keyring cannot both make a seed
  // for one organisation.
  std::lock_guard lock(mu_);
  // A key already in memory is returned without reading its row again.
  if (auto it = keys_.find(orgID); it != keys_.end()) return it->second;
  // A seed is never kept in the clear: without a sealer there are no keys.
  if (!sealer_) return base::Failf("passport signing keys need a sealer on this server");
  if (!db_) return base::Failf("read signing key: no database");
  // Used twice: before making a key and after storing one.
  auto readRow = [&]() {
    return db_->ScanValue<std::string>(ctx, "SELECT value FROM settings WHERE org_id = ? AND user_id = ? AND key = ?",
                                       {orgID, "", kSigningKeySetting});
  };
  auto row = readRow();
  if (!row) return base::Fail(base::Wrap(row.error(), "read signing key"));
  if (!*row) {
    std::string seed;
    try {
      // An Ed25519 private key is a 32-byte seed. A throwing random source is turned into an error
      // result.
      seed = base::RandomBytes(32);
    } catch (const std::exception& e) {
      return base::Failf("make signing key: {}", e.what());
    }
    auto sealed = sealer_->Seal(base::Base64Encode(seed));
    if (!sealed) return base::Fail(base::Wrap(sealed.error(), "store signing key"));
    domain::Setting s{.OrgID = orgID, .UserID = "", .Key = kSigningKeySetting, .Value = *sealed};
    // Whether the row went in or was ignored does not matter, because the read below fetches
    // whichever key is stored.
    if (auto ins = db_->InsertOrIgnore(ctx, s); !ins) {
      return base::Fail(base::Wrap(ins.error(), "store signing key"));
    }
    // Another process may have stored its key first: the stored row wins.
    row = readRow();
    if (!row) return base::Fail(base::Wrap(row.error(), "read signing key"));
    if (!*row) return base::Failf("read signing key: the stored key vanished");
  }
  // Only a sealed value that opens is a key; a value stored in the clear is refused.
  std::string stored = **row;
  if (!stored.starts_with(creds::kSealedPrefix)) return base::Fail(ErrUnreadable);
  // A seed made just now takes this path too, so it is used only after its stored form has been
  // opened again.
  auto seed = base::Base64Decode(sealer_->Open(stored));
  if (!seed || seed->size() != 32) return base::Fail(ErrUnreadable);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(seed->data()), 32);
  if (!pkey) return base::Fail(ErrUnreadable);
  // From here loaded owns pkey, so the early return below frees it.
  auto loaded = std::make_shared<Loaded>();
  loaded->pkey = pkey;
  unsigned char pub[32];
  size_t publen = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pkey, pub, &publen) != 1 || publen != 32) return base::Fail(ErrUnreadable);
  loaded->raw = *seed + std::string(reinterpret_cast<const char*>(pub), 32);
  // Cached only after all checks have passed; a failed load is tried again on the next call.
  keys_[orgID] = loaded;
  return loaded;
}

base::Result<std::string> Keyring::Key(const base::Context& ctx, const std::string& orgID) {
  auto k = load(ctx, orgID);
  if (!k) return base::Fail(k.error());
  return (*k)->raw;
}

base::Result<std::string> Keyring::Sign(const base::Context& ctx, const std::string& orgID, std::string_view data) {
  auto k = load(ctx, orgID);
  if (!k) return base::Fail(k.error());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return base::Failf("sign: out of memory");
  unsigned char sig[64];
  size_t siglen = sizeof sig;
  // Ed25519 hashes internally, so no digest is named, and OpenSSL signs the whole message in one
  // call. The shared_ptr k keeps pkey alive although mu_ is no longer held.
  bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, (*k)->pkey) == 1 &&
            EVP_DigestSign(md, sig, &siglen, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || siglen != 64) return base::Failf("sign: ed25519 signing failed");
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), siglen));
}

// Any failure, including one in load, reads as false. Since load makes missing keys, a first call
// for an organisation can store one.
bool Keyring::Verify(const base::Context& ctx, const std::string& orgID, std::string_view data, std::string_view sig) {
  auto k = load(ctx, orgID);
  if (!k) return false;
  auto raw = base::Base64Decode(sig);
  // An Ed25519 signature is exactly 64 bytes, so other lengths are turned down before OpenSSL is
  // called.
  if (!raw || raw->size() != 64) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return false;
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, (*k)->pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace murvo::passport
