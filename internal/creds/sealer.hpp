#pragma once
// Sealing of credentials kept in the database: AES-256-GCM under a 32-byte
// key of the machine or the deployment, so a copy of the database alone does
// not reveal them. A sealed value reads "mvseal1:" + base64(nonce | box | tag).
//
// The key is found once per sealer, at its first use: MURVO_SECRET_KEY
// (base64), else the keyring item "murvo-server"/"secret-key", else the file
// "secret.key" in the data directory; the last two are created with a fresh
// random key when absent. Sealers of one installation that start at the same
// moment end up with one key.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/creds/keyring.hpp"
#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::creds {

inline constexpr std::string_view kSealedPrefix = "mvseal1:";
inline constexpr const char* kKeyringService = "murvo-server";
inline constexpr const char* kKeyringAccount = "secret-key";
inline constexpr const char* kKeyFileName = "secret.key";

class Sealer {
 public:
  Sealer(std::string dir, logger::LoggerPtr log, KeyringPtr keyring);

  // The sealed text of value ("" for ""); an error when no key is available
  // (the caller then stores nothing).
  base::Result<std::string> Seal(std::string_view value);
  // The value of a stored text: unchanged without the marker, "" when a sealed
  // value does not open (another key, altered text) or no key is available.
  std::string Open(std::string_view stored);

  // Where the key came from: "env", "keychain" or "file"; "" without a key.
  std::string KeySource();

 private:
  void Resolve();
  base::Result<std::string> ResolveKey();

  std::once_flag once_;
  std::string dir_;
  logger::LoggerPtr log_;
  KeyringPtr keyring_;
  std::optional<std::string> key_;  // 32 bytes once resolved
  std::string source_;
  std::optional<base::Error> unavailable_;
};

using SealerPtr = std::shared_ptr<Sealer>;

// A sealer over the data directory with this machine's keyring.
SealerPtr NewSealer(std::string dir, logger::LoggerPtr log);
// The same with a given keyring; nullptr for a machine without one.
SealerPtr NewSealer(std::string dir, logger::LoggerPtr log, KeyringPtr keyring);

// Reads a key written as text: standard base64 first, URL-safe unpadded second.
// Errors: "not base64", "want 32 bytes, got %d".
base::Result<std::string> DecodeKey(std::string_view text);

}  // namespace murvo::creds
