#pragma once
// Pack, telling what it sent: the drive archive of Pack (drive.hpp), with the
// SHA-256 (lower-case hex) of each file's content exactly as it was written,
// by its name in the archive. A file changed while the drive is packed is
// known as it went out, not as it is afterwards.
#include <map>
#include <string>
#include <string_view>

#include "internal/drive/drive.hpp"

namespace murvo::drive {

base::Status PackRecording(std::string_view root, base::Writer& out, std::map<std::string, std::string>& sent);

}  // namespace murvo::drive
