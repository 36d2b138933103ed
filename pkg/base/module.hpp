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
// The address of that name in an opened module or in a library it was
// linked with; nullptr when there is none.
void* ModuleSymbol(void* module, const char* name);
// Sets fn to the function of that name (as ModuleSymbol); false when none.
template <typename F>
bool FindFunction(void* module, const char* name, F& fn) {
  fn = reinterpret_cast<F>(ModuleSymbol(module, name));
  return fn != nullptr;
}

// A system library the program calls but does not link (so that a start does
// not load it), opened at its first use by its file name ("libcurl.so.4").
// It is a dependency of the installation, yet one that is missing or broken
// must not take the program down with every run it serves: what needs it
// fails, with a sentence that names the library and the package it comes
// from, and everything else goes on.
struct SystemLibrary {
  const char* file;     // "libcurl.so.4"
  const char* package;  // the Debian package that installs it: "libcurl4"
};
// The library's handle, or nullptr with why set to that sentence.
void* OpenSystemLibrary(const SystemLibrary& lib, std::string& why);
// The function of that name in an opened library, or nullptr with why set.
void* SystemFunction(void* handle, const SystemLibrary& lib, const char* name, std::string& why);
// For the start-up log, without loading the library: where the dynamic
// loader would look (LD_LIBRARY_PATH, its cache, the system folders), the
// first file of that name must be a shared library of this machine's kind.
// Empty when it is; otherwise the sentence of what is wrong.
std::string FindSystemLibrary(const SystemLibrary& lib);

}  // namespace murvo::base
