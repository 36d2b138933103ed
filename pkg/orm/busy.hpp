#pragma once
// The one database error a caller may wait out.
#include "pkg/base/result.hpp"

namespace murvo::orm {

// SQLite's write lock stayed taken for the whole busy timeout: nothing was
// written, and the same write can be tried again. Compare with base::Is.
extern const base::Error ErrBusy;  // "database is busy"

}  // namespace murvo::orm
