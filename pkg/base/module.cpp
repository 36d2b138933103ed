#include "pkg/base/module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <vector>

namespace murvo::base {

namespace {

std::string programDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

void* OpenModule(std::string_view name, std::string& why) {
  std::string dir = programDir(), file(name);
  std::vector<std::string> candidates = {dir + file, dir + "../lib/murvos/" + file};
  // Only a program that lives in the build tree looks there: an installed or
  // copied one never loads code from a path it was merely built under.
  constexpr std::string_view build = MURVO_BUILD_DIR "/";
  if (dir.starts_with(build)) candidates.push_back(std::string(MURVO_MODULE_DIR "/") + file);
  for (const auto& path : candidates) {
    if (::access(path.c_str(), R_OK) != 0) continue;
    if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    why = ::dlerror();
    return nullptr;
  }
  why = file + " is not installed beside the server";
  return nullptr;
}

void* ModuleSymbol(void* module, const char* name) { return ::dlsym(module, name); }

void* OpenSystemLibrary(const char* file) {
  void* h = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "%s could not be loaded: %s\n", file, ::dlerror());
    std::abort();
  }
  return h;
}

void* SystemFunction(void* lib, const char* file, const char* name) {
  void* fn = ::dlsym(lib, name);
  if (!fn) {
    std::fprintf(stderr, "%s has no %s\n", file, name);
    std::abort();
  }
  return fn;
}

}  // namespace murvo::base
