/*
 * Encrypts and decrypts credential strings with one key that is looked up lazily and then kept for
 * the sealer's life. Seal, Open and KeySource reach the key through Resolve, which runs ResolveKey
 * a single time and stores either the key or the error. A bad environment value or a bad key file
 * ends the search, while a keyring problem only moves it on to the file. A failed lookup is not
 * tried again, so it takes a new sealer to pick up a key supplied later.
 */
#include "internal/creds/sealer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::creds {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKeySize = 32;
// Twelve bytes is the standard nonce length for GCM. With the tag, a sealed value is 28 bytes
// longer than its plain text before base64.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// A random key from the secure source, as stored: base64 text.
std::pair<std::string, std::string> NewKey() {
  std::string key = base::RandomBytes(kKeySize);
  return {key, base::Base64Encode(key)};
}

// Returns the content as it is, with the newline that ends a key file; the caller trims it before
// decoding.
base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("{}: {}", path, std::strerror(errno));
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return base::Failf("{}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Writes text to path only when path does not exist yet: the text goes to a
// private temporary file first and is then linked into place, which fails when
// another process was first. So a reader never sees a half-written key.
// Returns false when the file existed already.
base::Result<bool> CreateExclusive(const std::string& path, const std::string& text) {
  // Beside the target, since a hard link cannot cross file systems.
  std::string tmp = path + ".tmp-" + base::RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("{}: {}", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    off += static_cast<size_t>(n);
  }
  // Flushed before the link below gives the bytes their final name.
  bool written = off == text.size() && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(tmp.c_str());
    return base::Failf("{}: {}", tmp, std::strerror(e));
  }
  // Unlike rename, link refuses to replace an existing target. Replacing it would discard the key
  // of the process that came first, and values sealed under that key would no longer open.
  int rc = ::link(tmp.c_str(), path.c_str());
  e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  return base::Failf("{}: {}", path, std::strerror(e));
}

}  // namespace

base::Result<std::string> DecodeKey(std::string_view text) {
  auto key = base::Base64Decode(text);
  // The URL-safe alphabet has "-" and "_" where the standard one has "+" and "/", so a key pasted
  // in either form is accepted.
  if (!key) key = base::Base64URLDecode(text);
  if (!key) return base::Failf("not base64");
  if (key->size() != kKeySize) return base::Failf("want 32 bytes, got {}", key->size());
  return *key;
}

// A null logger becomes one that discards, so the methods log without a check. The keyring may
// stay null; the lookup tests for that.
Sealer::Sealer(std::string dir, logger::LoggerPtr log, KeyringPtr keyring)
    : dir_(std::move(dir)), log_(log ? std::move(log) : logger::Discard()), keyring_(std::move(keyring)) {}

SealerPtr NewSealer(std::string dir, logger::LoggerPtr log) {
  return NewSealer(std::move(dir), std::move(log), SystemKeyring());
}

SealerPtr NewSealer(std::string dir, logger::LoggerPtr log, KeyringPtr keyring) {
  return std::make_shared<Sealer>(std::move(dir), std::move(log), std::move(keyring));
}

base::Result<std::string> Sealer::ResolveKey() {
  // 1. The environment decides alone when it is set.
  if (const char* env = std::getenv("MURVO_SECRET_KEY")) {
    std::string_view v = base::TrimSpace(env);
    // A blank value counts as unset, and the search goes on to the keyring.
    if (!v.empty()) {
      auto key = DecodeKey(v);
      // Going on to the next source would seal new values under a different key from the one the
      // deployment meant to use.
      if (!key) return base::Fail(base::Error::Wrap("MURVO_SECRET_KEY: " + key.error().What(), key.error()));
      source_ = "env";
      return key;
    }
  }

  // 2. The keyring: an existing item is used, a missing one is created; only
  // a clear "no such item" leads to a new key, so a key is never replaced.
  auto from_keyring = [&]() -> base::Result<std::string> {
    // A failure in this lambda does not end the lookup: it is logged at debug level below and the
    // key file is tried instead.
    if (!keyring_) return base::Failf("no keyring on this machine");
    auto found = keyring_->Find(kKeyringService, kKeyringAccount);
    if (!found) return base::Fail(found.error());
    if (!*found) {
      auto [key, text] = NewKey();
      auto added = keyring_->Add(kKeyringService, kKeyringAccount, text);
      // The new key is used only once it is stored. A key known to this process alone would be
      // gone at exit, along with the values sealed under it.
      if (added) return key;
      if (!base::Is(added.error(), ErrItemExists)) return base::Fail(added.error());
      // Another sealer created it first: use theirs.
      found = keyring_->Find(kKeyringService, kKeyringAccount);
      if (!found) return base::Fail(found.error());
      if (!*found) return base::Failf("the keychain item vanished while it was created");
    }
    auto key = DecodeKey(base::TrimSpace(**found));
    if (!key) return base::Failf("the keychain item is not a 32-byte key");
    return key;
  };
  if (auto key = from_keyring()) {
    source_ = "keychain";
    return key;
  } else {
    log_->Debug("keychain unavailable for the sealing key", {{"error", key.error()}});
  }

  // 3. The key file of the data directory.
  if (base::TrimSpace(dir_).empty()) return base::Failf("no data directory for a key file");
  std::string path = (fs::path(dir_) / kKeyFileName).string();
  // Two rounds cover a lost race: the first finds no file, draws a key and learns from
  // CreateExclusive that another sealer was faster; the second finds that sealer's file and reads
  // it, dropping the key drawn here.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      auto text = ReadFile(path);
      if (!text) return base::Fail(text.error());
      auto key = DecodeKey(base::TrimSpace(*text));
      if (!key) return base::Fail(base::Error::Wrap(path + ": " + key.error().What(), key.error()));
      source_ = "file";
      return key;
    }
    // Only a file that is clearly absent leads to a new key; a file that cannot be examined is an
    // error.
    if (errno != ENOENT) return base::Failf("{}: {}", path, std::strerror(errno));
    std::error_code ec;
    // create_directories returns true only when it made the folder, so an existing data directory
    // keeps its mode.
    if (fs::create_directories(dir_, ec)) ::chmod(dir_.c_str(), 0700);
    if (ec) return base::Failf("{}: {}", dir_, ec.message());
    auto [key, text] = NewKey();
    auto created = CreateExclusive(path, text + "\n");
    if (!created) return base::Fail(created.error());
    if (*created) {
      source_ = "file";
      return key;
    }
    // Another sealer wrote the file first; read theirs on the next round.
  }
  return base::Failf("{}: key file could not be created", path);
}

void Sealer::Resolve() {
  // Threads that arrive during the first lookup wait for it to end. After that key_, source_ and
  // unavailable_ are no longer written, which is why the other methods read them without a lock.
  std::call_once(once_, [this] {
    auto key = ResolveKey();
    if (!key) {
      source_.clear();
      unavailable_ = key.error();
      log_->Warn("credential sealing unavailable", {{"error", key.error()}});
      return;
    }
    key_ = std::move(*key);
    log_->Info("credential sealing enabled", {{"key_source", source_}});
  });
}

std::string Sealer::KeySource() {
  Resolve();
  return source_;
}

base::Result<std::string> Sealer::Seal(std::string_view value) {
  // An empty value needs no key, so it succeeds even where sealing is unavailable.
  if (value.empty()) return std::string();
  Resolve();
  if (!key_) {
    return base::Fail(base::Error::Wrap("the value cannot be sealed: " + unavailable_->What(), *unavailable_));
  }
  // One buffer holds all three parts. For a 5-byte value it has 33 bytes: the nonce at 0 to 11,
  // the box at 12 to 16 and the tag at 17 to 32.
  std::string out(kNonceSize + value.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Each call needs a new nonce: using one twice under the same key breaks both the secrecy and
  // the integrity of GCM.
  if (RAND_bytes(bytes, kNonceSize) != 1) {
    log_->Warn("sealing nonce not drawn", {{"error", "the secure random source failed"}});
    return base::Failf("the value cannot be sealed: the secure random source failed");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The first init picks the cipher so that the nonce length can be set; the second supplies key
  // and nonce. GCM output is as long as its input and the final step adds no bytes, so the tag
  // goes right behind the box. It can be fetched only after that final step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_->data()), bytes) ==
                1 &&
            EVP_EncryptUpdate(ctx, bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(value.data()),
                              static_cast<int>(value.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, bytes + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + value.size()) == 1;
  // Accepts null, so a failed allocation of the context needs no branch of its own.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return base::Failf("the value cannot be sealed: encryption failed");
  return std::string(kSealedPrefix) + base::Base64Encode(out);
}

std::string Sealer::Open(std::string_view stored) {
  // Text without the marker is returned before the key is looked up, so reading old plain values
  // never creates a key.
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  Resolve();
  if (!key_) return "";
  auto raw = base::Base64Decode(stored.substr(kSealedPrefix.size()));
  if (!raw || raw->size() < kNonceSize) {
    log_->Warn("sealed credential is unreadable");
    return "";
  }
  // Keeps the subtraction for box from wrapping below zero. Inputs of 12 to 27 bytes end here.
  if (raw->size() < kNonceSize + kTagSize) {
    log_->Warn("sealed credential did not open under this machine's key");
    return "";
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  size_t box = raw->size() - kNonceSize - kTagSize;
  std::string plain(box, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The tag must be set before the final step, which compares it. Until that step succeeds the
  // bytes in plain are unverified, so they are returned only when the whole chain holds.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_->data()), bytes) ==
                1 &&
            EVP_DecryptUpdate(ctx, out, &len, bytes + kNonceSize, static_cast<int>(box)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(bytes + kNonceSize + box)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    log_->Warn("sealed credential did not open under this machine's key");
    return "";
  }
  return plain;
}

}  // namespace murvo::creds
