#pragma once
// libarchive as archive_loader.cpp opens it, for packing and unpacking.
#include <string>

namespace murvo::drive::detail {

// Loads libarchive at the first use. Empty when it and every function the
// drive code calls were found; otherwise the sentence of what is missing,
// and every pack and unpack fails with it.
const std::string& ArchiveLoadError();

}  // namespace murvo::drive::detail
