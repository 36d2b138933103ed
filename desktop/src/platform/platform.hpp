#pragma once
// What fenwy needs of the person's machine, behind one small layer: the
// per-user data and log folders, the credential store, the computer's name
// and memory, and handing addresses and folders to the person's own programs.
// This is the Linux implementation (XDG folders, a 0600 file store,
// xdg-open, the terminal emulator found on PATH).
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/result.hpp"

namespace fenwy::platform {

// The application identifier (reverse-DNS) that names the data and log
// folders and the credential store's service.
extern const char* const kIdentifier;

// $XDG_DATA_HOME (else ~/.local/share) / identifier; none without a home.
std::optional<std::string> app_data_dir();
// $XDG_STATE_HOME (else ~/.local/state) / identifier / "logs".
std::optional<std::string> app_log_dir();

// One secret per (service, account), kept in a file readable by its owner
// only. Errors carry the store's own error text.
class CredentialStore {
 public:
  // The store of this user's application data folder.
  static murvo::base::Result<CredentialStore> Open(const std::string& service, const std::string& account);
  // A store in a folder of the caller's choosing (tests).
  static murvo::base::Result<CredentialStore> OpenIn(const std::string& dir, const std::string& service,
                                                     const std::string& account);
  // The secret; an error when there is none or it cannot be read.
  murvo::base::Result<std::string> Read() const;
  // Creates or replaces the secret (written to a fresh 0600 file, then renamed).
  murvo::base::Status Write(const std::string& secret) const;
  murvo::base::Status Delete() const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The computer's name ("" when it cannot be read).
std::string computer_name();
// Physical memory in bytes, or none.
std::optional<uint64_t> host_memory_bytes();

// Hands an address to the person's browser; the error is the system's text
// when the opener cannot be started. Its exit status is not looked at.
murvo::base::Status open_in_browser_program(const std::string& address);
// Opens a terminal window in the folder.
murvo::base::Status open_terminal(const std::string& folder);
// Shows the file or folder in the file manager.
murvo::base::Status reveal(const std::string& path);

}  // namespace fenwy::platform
