/*
 * Creates owner-only folders, narrows the access of existing paths and prints permission bits.
 * System call failures become errors that name the operation, the path and the reason.
 */
#include "pkg/base/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "pkg/base/errors.hpp"

namespace murvo::base {

namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

Result<PrivateDir> MakePrivateDir(const std::string& path) {
  if (path.empty()) return Fail(Error("no folder named"));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
    return PrivateDir{.Made = false, .Mode = static_cast<unsigned>(st.st_mode & 07777)};
  }
  // Each missing folder from the top down, so parents made here are as
  // private as the folder itself.
  size_t at = 0;
  // For "/a/b" the parts are "/a", then "/a/b" once find returns npos, which also ends the loop.
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    std::string part = path.substr(0, at);
    if (part.empty() || part == "." || part == "..") continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      // The umask only takes bits away; a umask without owner bits would.
      ::chmod(part.c_str(), 0700);
      continue;
    }
    // The part may exist already or have been made by another process meanwhile. It may also be a
    // plain file, which a later mkdir or the final S_ISDIR check reports.
    if (errno == EEXIST) continue;
    return Fail(PathError("mkdir", part, errno));
  }
  // The mode is read back from the folder rather than assumed to be 0700.
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
  return PrivateDir{.Made = true, .Mode = static_cast<unsigned>(st.st_mode & 07777)};
}

Result<unsigned> Tighten(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0u;
    return Fail(PathError("stat", path, errno));
  }
  unsigned was = st.st_mode & 07777;
  // 0755 & 077 leaves 055, so the mode is changed; 0700 leaves 0, so even a differing owner-only
  // mode stays as it is.
  if ((was & 077) == 0) return 0u;
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return was;
}

std::string ModeText(unsigned mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace murvo::base
