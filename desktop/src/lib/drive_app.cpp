#include "desktop/src/lib/drive_app.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/src/detect/detect.hpp"
#include "desktop/src/lib/utility.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace fenwy {

namespace base = murvo::base;
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens rel beneath dirfd with no link followed at all.
int open_no_links(int dirfd, const char* rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
    if (fd < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return static_cast<int>(fd);
  }
}

base::Error sys_error(int err) {
  if (err == ELOOP || err == EXDEV || err == ENOTDIR)
    return base::Error(".murvo in this drive is not a plain folder (it is a link or a file), so the run settings "
                       "were left alone.");
  return base::Error(std::strerror(err));
}

// The drive folder itself, opened at its real path.
base::Result<int> open_drive(const std::string& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return base::Fail(base::Error(std::strerror(ec.value())));
  int fd = ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error(std::strerror(errno)));
  return fd;
}

std::string normalise_root(std::string_view root) {
  std::string_view r = base::TrimSpace(root);
  while (r.starts_with('/')) r.remove_prefix(1);
  while (r.ends_with('/')) r.remove_suffix(1);
  return std::string(r);
}

}  // namespace

base::Result<nlohmann::ordered_json> drive_run_config(const std::string& path, KnownDrives& drives) {
  if (!is_drive_path(path, drives)) return base::Fail(base::Error("path is not a drive"));
  detect::RunPlan plan = detect::detect(path);
  std::error_code ec;
  bool custom = fs::is_regular_file(fs::path(path) / ".murvo" / "run.json", ec) && !plan.reasons.empty() &&
                plan.reasons.front().find(".murvo/run.json") != std::string::npos;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["plan"] = detect::to_json(plan);
  out["detected"] = detect::to_json(detect::detect_auto(path));
  out["custom"] = custom;
  return out;
}

base::Status save_run_config(const std::string& path, detect::RunPlan plan, KnownDrives& drives) {
  if (!is_drive_path(path, drives)) return base::Fail(base::Error("path is not a drive"));
  plan.root = normalise_root(plan.root);
  if (!detect::valid_root(plan.root)) return base::Fail(base::Error("The folder must be inside the drive."));
  std::error_code ec;
  if (!fs::is_directory(plan.root.empty() ? fs::path(path) : fs::path(path) / plan.root, ec))
    return base::Fail(base::Error("There is no folder called " + plan.root + " in this drive."));
  if (detect::is_app_kind(plan.kind) && (plan.command.empty() || !plan.port))
    return base::Fail(base::Error("An app needs a start command and a port."));
  plan.reasons.clear();

  auto drive = open_drive(path);
  if (!drive) return base::Fail(drive.error());
  Fd dfd(*drive);
  if (::mkdirat(dfd.get(), ".murvo", 0755) != 0 && errno != EEXIST) return base::Fail(sys_error(errno));
  Fd mfd(open_no_links(dfd.get(), ".murvo", O_PATH | O_DIRECTORY));
  if (!mfd.ok()) return base::Fail(sys_error(errno));
  // A new file renamed over run.json: a planted run.json link is replaced,
  // never written through, and a reader never sees half a file.
  std::string tmp = ".run.json." + base::NewUUID() + ".tmp";
  Fd out(::openat(mfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.ok()) return base::Fail(sys_error(errno));
  std::string text = detect::encode(plan, true) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(out.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::unlinkat(mfd.get(), tmp.c_str(), 0);
      return base::Fail(sys_error(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::renameat(mfd.get(), tmp.c_str(), mfd.get(), "run.json") != 0) {
    int err = errno;
    ::unlinkat(mfd.get(), tmp.c_str(), 0);
    return base::Fail(sys_error(err));
  }
  return base::Ok();
}

base::Status clear_run_config(const std::string& path, KnownDrives& drives) {
  if (!is_drive_path(path, drives)) return base::Fail(base::Error("path is not a drive"));
  auto drive = open_drive(path);
  if (!drive) return base::Fail(drive.error());
  Fd dfd(*drive);
  Fd mfd(open_no_links(dfd.get(), ".murvo", O_PATH | O_DIRECTORY));
  if (!mfd.ok()) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(sys_error(errno));
  }
  // unlinkat removes a link named run.json itself, never what it points to.
  if (::unlinkat(mfd.get(), "run.json", 0) != 0 && errno != ENOENT) return base::Fail(sys_error(errno));
  return base::Ok();
}

}  // namespace fenwy
