/*
 * Keeps secrets as one flat JSON object in a file, each under the key "service/account". Lookups
 * read and parse the whole file without taking a lock. Add and Set both go through Change, which
 * prepares the folder and holds a file lock while ChangeLocked reads the store again, edits it in
 * memory and renames a new copy over the old one. Nothing is cached between calls, so a lookup
 * sees what other processes have written.
 */
#include "internal/creds/keyring.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"

namespace murvo::creds {

const base::Error ErrItemExists = base::Error::Sentinel("keyring item exists");

namespace {

namespace fs = std::filesystem;

base::Error SysError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

class FileKeyring final : public Keyring {
 public:
  explicit FileKeyring(std::string path) : path_(std::move(path)) {}

  base::Result<std::optional<std::string>> Find(std::string_view service, std::string_view account) override {
    auto items = Read();
    if (!items) return base::Fail(items.error());
    auto it = items->find(Name(service, account));
    if (it == items->end()) return std::optional<std::string>();
    if (!it->is_string()) return base::Failf("keyring {}: item is not text", path_);
    return std::optional<std::string>(it->get<std::string>());
  }

  base::Status Add(std::string_view service, std::string_view account, std::string_view secret) override {
    return Change(service, account, secret, false);
  }

  base::Status Set(std::string_view service, std::string_view account, std::string_view secret) override {
    return Change(service, account, secret, true);
  }

 private:
  static std::string Name(std::string_view service, std::string_view account) {
    return std::string(service) + "/" + std::string(account);
  }

  // The whole store; an absent file is an empty store.
  base::Result<nlohmann::json> Read() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Just a missing file counts as empty. If a permission error did too, ChangeLocked would go
      // on to write a store holding the new item alone over the existing ones.
      if (errno == ENOENT) return nlohmann::json::object();
      return base::Fail(SysError("keyring: cannot open", path_));
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return base::Fail(SysError("keyring: cannot read", path_));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // With exceptions off, bad input gives a discarded value instead of a throw. An empty file is
    // bad input as well, and so is valid JSON that is not an object, such as [].
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::Failf("keyring {}: not a keyring file", path_);
    return j;
  }

  base::Status Change(std::string_view service, std::string_view account, std::string_view secret, bool replace) {
    fs::path dir = fs::path(path_).parent_path();
    std::error_code ec;
    // The mode is set only on a folder made here; one that exists already keeps the mode it has.
    if (!dir.empty() && !fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return base::Failf("keyring: cannot create {}: {}", dir.string(), ec.message());
      ::chmod(dir.c_str(), 0700);
    }
    // The lock sits on a companion file because the store itself is replaced by rename: a lock on
    // the old file would not hold back a process that opens the new one.
    std::string lock_path = path_ + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return base::Fail(SysError("keyring: cannot open", lock_path));
    // Blocks until the present holder is done. A signal can end the wait early with EINTR, and
    // then the lock is asked for again.
    while (::flock(lock, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(lock);
        return base::Fail(SysError("keyring: cannot lock", lock_path));
      }
    }
    auto st = ChangeLocked(service, account, secret, replace);
    ::close(lock);  // releases the lock
    return st;
  }

  base::Status ChangeLocked(std::string_view service, std::string_view account, std::string_view secret,
                            bool replace) {
    // Read under the lock, so the edit starts from the last finished change. When two processes
    // add the same item, the second one finds it here and gets ErrItemExists.
    auto items = Read();
    if (!items) return base::Fail(items.error());
    std::string name = Name(service, account);
    if (!replace && items->contains(name)) return base::Fail(ErrItemExists);
    (*items)[name] = std::string(secret);
    std::string text = items->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Placed beside the store, since rename cannot cross file systems. O_EXCL below turns a name
    // clash into an error.
    std::string tmp = path_ + ".tmp-" + base::RandomHex(6);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(SysError("keyring: cannot create", tmp));
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Built before close and unlink, which could overwrite errno.
        auto err = SysError("keyring: cannot write", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return base::Fail(err);
      }
      // A write may take fewer bytes than it was given, so the loop goes on from the first byte
      // not yet written.
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      auto err = SysError("keyring: cannot write", tmp);
      ::unlink(tmp.c_str());
      return base::Fail(err);
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      auto err = SysError("keyring: cannot replace", path_);
      ::unlink(tmp.c_str());
      return base::Fail(err);
    }
    return base::Ok();
  }

  std::string path_;
};

}  // namespace

KeyringPtr NewFileKeyring(std::string path) { return std::make_shared<FileKeyring>(std::move(path)); }

KeyringPtr SystemKeyring() {
  std::string base;
  // An empty or relative value is passed over and HOME is tried. With HOME=/home/u alone the store
  // is /home/u/.local/share/murvos/keyring.json.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
    base = std::string(h) + "/.local/share";
  } else {
    return nullptr;
  }
  return NewFileKeyring(base + "/murvos/keyring.json");
}

}  // namespace murvo::creds
