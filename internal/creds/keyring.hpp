#pragma once
// The platform's store of secrets (the keychain of a desktop), behind a small
// interface so that the macOS keychain, a Linux secret service or the plain
// file store below can stand behind it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"

namespace murvo::creds {

// Add of an item that exists already.
extern const base::Error ErrItemExists;  // "keyring item exists"

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The secret of the item; nullopt when there is no such item. A store that
  // cannot be read is an error, never "no item", so that an existing secret is
  // never replaced by mistake.
  virtual base::Result<std::optional<std::string>> Find(std::string_view service, std::string_view account) = 0;
  // Creates the item; ErrItemExists when it exists (so two first users of a
  // fresh store end up with one secret).
  virtual base::Status Add(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Creates the item or replaces its secret.
  virtual base::Status Set(std::string_view service, std::string_view account, std::string_view secret) = 0;
};

using KeyringPtr = std::shared_ptr<Keyring>;

// A keyring kept in one JSON file (mode 0600, its folder 0700). Changes are
// made under an exclusive lock of a companion ".lock" file and written whole
// to a temporary file that then replaces the store, so concurrent processes
// never lose each other's items and never read half a file.
KeyringPtr NewFileKeyring(std::string path);

// The keyring of this machine's user: on Linux the file store "keyring.json"
// in the user's application data folder ($XDG_DATA_HOME/murvos, else
// ~/.local/share/murvos); nullptr when the user has no such folder.
KeyringPtr SystemKeyring();

}  // namespace murvo::creds
