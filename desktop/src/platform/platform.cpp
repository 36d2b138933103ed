/*
 * Finds the per-user data and log folders, keeps secrets in files, reads the machine's name and
 * memory, and starts desktop programs. Open goes through app_data_dir to OpenIn, which fixes the
 * path that Read, Write and Delete then use; the store object itself holds no secret. Browser,
 * terminal and file manager all start through spawn_detached, so callers learn of a failed start
 * but not of how the program ends.
 */
#include "desktop/src/platform/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/src/lib/toolpath.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/base/random.hpp"
#include "pkg/proc/proc.hpp"

#ifndef FENWY_IDENTIFIER
#define FENWY_IDENTIFIER "dev.murvos.fenwy"
#endif

namespace fenwy::platform {

namespace base = murvo::base;
namespace proc = murvo::proc;
namespace fs = std::filesystem;

const char* const kIdentifier = FENWY_IDENTIFIER;

namespace {

// Only an absolute value of the variable counts; an unset, empty or relative one falls back to
// HOME. With HOME=/home/u and no XDG_DATA_HOME, the data folder's base is /home/u/.local/share.
std::optional<std::string> xdg(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::string(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/" + fallback;
}

base::Error sys_error(int err) { return base::Error(std::strerror(err)); }

// Starts a program without waiting for it to end: openers and terminals may
// stay open for as long as the person uses them. A thread reaps it.
base::Status spawn_detached(const std::vector<std::string>& cmd, const std::string& dir = "") {
  const char* p = std::getenv("PATH");
  proc::Command c{look_path(cmd[0], p ? p : ""), {cmd.begin() + 1, cmd.end()}, {}, dir};
  auto started = proc::Process::Start(c, {});
  if (!started) {
    if (base::Is(started.error(), proc::ErrNotFound)) return base::Fail(sys_error(ENOENT));
    return base::Fail(started.error());
  }
  // The captured shared_ptr keeps the Process alive until Wait returns, long after this function
  // has.
  std::thread([child = std::shared_ptr<proc::Process>(std::move(*started))] { (void)child->Wait(); }).detach();
  return base::Ok();
}

}  // namespace

std::optional<std::string> app_data_dir() {
  auto d = xdg("XDG_DATA_HOME", ".local/share");
  if (!d) return std::nullopt;
  return *d + "/" + kIdentifier;
}

std::optional<std::string> app_log_dir() {
  auto d = xdg("XDG_STATE_HOME", ".local/state");
  if (!d) return std::nullopt;
  return *d + "/" + kIdentifier + "/logs";
}

base::Result<CredentialStore> CredentialStore::OpenIn(const std::string& dir, const std::string& service,
                                                      const std::string& account) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  ::chmod(dir.c_str(), 0700);
  CredentialStore s;
  // One file per item; the name is a digest so that no service or account
  // text can name a path.
  s.path_ = dir + "/" + base::HexEncode(base::SHA256(service + "\n" + account)).substr(0, 32) + ".secret";
  return s;
}

base::Result<CredentialStore> CredentialStore::Open(const std::string& service, const std::string& account) {
  auto d = app_data_dir();
  if (!d) return base::Fail(base::Error("no home folder"));
  return OpenIn(*d + "/credentials", service, account);
}

base::Result<std::string> CredentialStore::Read() const {
  // O_NOFOLLOW makes the open fail when the item's name is a symbolic link.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(errno == ENOENT ? base::Error("no stored item") : sys_error(errno));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return base::Fail(sys_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status CredentialStore::Write(const std::string& secret) const {
  // The temporary file lies in the item's own folder so that rename can replace it in one step: a
  // reader gets the old secret or the new one, not a part. O_EXCL refuses a name already taken.
  std::string tmp = path_ + ".tmp-" + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(sys_error(errno));
  size_t off = 0;
  while (off < secret.size()) {
    ssize_t n = ::write(fd, secret.data() + off, secret.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(sys_error(e));
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the item's name does not stand for data that
  // never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(sys_error(e));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(sys_error(e));
  }
  return base::Ok();
}

base::Status CredentialStore::Delete() const {
  if (::unlink(path_.c_str()) != 0) return base::Fail(sys_error(errno));
  return base::Ok();
}

std::string computer_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::optional<uint64_t> host_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  // Each turn takes a name, a number and a unit: "MemTotal: 16384 kB" gives 16777216 bytes. A line
  // without a unit would shift the triples, but MemTotal comes first.
  while (in >> key >> kb >> unit) {
    if (key == "MemTotal:") return kb * 1024;
  }
  return std::nullopt;
}

base::Status open_in_browser_program(const std::string& address) { return spawn_detached({"xdg-open", address}); }

base::Status open_terminal(const std::string& folder) {
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "";
  for (const char* term : {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"}) {
    // A result equal to the bare name counts as not found. The first terminal found is final: if
    // it fails to start, its error is returned and no other is tried.
    if (look_path(term, path) != term) return spawn_detached({term}, folder);
  }
  return base::Fail(base::Error("no terminal emulator found"));
}

base::Status reveal(const std::string& path) {
  // File managers have no common way to select one item; open its folder.
  std::error_code ec;
  // For a file /a/b.txt this opens /a; a missing path is treated the same way. A bare name has an
  // empty parent, so the path itself is passed on.
  std::string folder = fs::is_directory(path, ec) ? path : fs::path(path).parent_path().string();
  if (folder.empty()) folder = path;
  return spawn_detached({"xdg-open", folder});
}

}  // namespace fenwy::platform
