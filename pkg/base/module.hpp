#pragma once
// Shared modules of the server's own (the PDF reader, the PostgreSQL driver)
// that it loads on first use instead of at every start: each brings a score
// of libraries that a start that does not need them would map and bind.
#include <string>
#include <string_view>

namespace murvo::base {

// Opens the module of that file name, looked for beside the program (the
// build tree, and the server's folder), then in ../lib/murvos beside it (an
// installation). A program of this build tree (a test) also finds the
// modules where the build puts them. Answers the handle (dlopen's, never
// closed) or nullptr with why set.
void* OpenModule(std::string_view name, std::string& why);

}  // namespace murvo::base
