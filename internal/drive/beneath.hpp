#pragma once
// Opening files beneath a folder that others write into. Every lookup goes
// through openat2 with RESOLVE_BENEATH relative to the folder's descriptor,
// so neither ".." nor a symbolic link (absolute, or climbing out) can take it
// elsewhere; links that stay inside still work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/fd.hpp"
#include "pkg/base/result.hpp"

namespace murvo::base {
class Reader;
class Writer;
}

namespace murvo::drive::detail {

using base::Fd;


// The system's message, lower-cased first letter ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <message>", as file-system errors read.
base::Error PathError(std::string_view op, std::string_view path, int err);

// openat2(dirfd, rel, flags, mode) with RESOLVE_BENEATH; -1 with errno set.
// An empty rel or "." opens the folder itself.
int OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// Opens (O_PATH) the folder at the drive-relative path rel, creating missing
// folders on the way (0755) one level at a time, each checked beneath dirfd.
// Returns -1 with errno set (EXDEV or ELOOP when the way leads out).
int MkdirAllBeneath(int dirfd, std::string_view rel);

// The drive-relative parent folder and last element of a cleaned relative path.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view rel);

// Whether errno means "this lookup would have left the folder".
inline bool LeavesFolder(int err) { return err == EXDEV || err == ELOOP; }

// Whether text can reach a system call whole (no NUL byte that would cut it short).
inline bool SafeCString(std::string_view s) { return s.find('\0') == std::string_view::npos; }

}  // namespace murvo::drive::detail

namespace murvo::drive {
struct UnpackResult;

namespace detail {
// Called after each regular file is written: the entry name as the archive
// gives it, the drive-relative path, the bytes and the content's SHA-256.
using FileHook = std::function<void(const std::string& name, const std::string& rel, int64_t size,
                                    const std::string& digest)>;
// Unpack's reading, into root; with a hook, each file's digest is computed
// while it is written.
UnpackResult Extract(std::string_view root, base::Reader& in, const FileHook* hook);
// Lower-case hexadecimal of raw bytes.
std::string Hex(const unsigned char* p, size_t n);
}  // namespace detail

// The cleaned drive-relative form of rel ("." for the root itself), or
// ErrOutsideDrive; the lexical half of Resolve.
base::Result<std::string> ResolveRel(std::string_view root, std::string_view rel);
}  // namespace murvo::drive
