#pragma once
// Folders and files that hold a person's work (the database, keys, tokens,
// artifacts) are for their owner alone: folders 0700, files 0600. Other
// users of the same machine must not read tasks, conversations or sealed
// tokens just because a folder was made with the usual 0755.
#include <string>

#include "pkg/base/result.hpp"

namespace murvo::base {

struct PrivateDir {
  bool Made = false;  // it did not exist and was created now
  unsigned Mode = 0;  // its permission bits as found (0700 when made now)
  // Group or others have some access (read, write or search).
  bool OpenToOthers() const { return (Mode & 077) != 0; }
};

// Creates the folder and every missing parent with mode 0700, whatever the
// umask; an existing folder is left as it is and reported with its mode.
Result<PrivateDir> MakePrivateDir(const std::string& path);

// Sets an existing file or folder to mode when group or others have any
// access to it; answers the bits it had then, 0 when nothing was changed (it
// was private already, or it does not exist).
Result<unsigned> Tighten(const std::string& path, unsigned mode);

// Permission bits as the four octal digits people read ("0755").
std::string ModeText(unsigned mode);

}  // namespace murvo::base
