#include "pkg/base/module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

namespace {

std::string named(const SystemLibrary& lib) { return std::string(lib.file) + " (package " + lib.package + ")"; }

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
constexpr const char* kTriplet = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
constexpr const char* kTriplet = "aarch64-linux-gnu";
#else
constexpr uint16_t kMachine = EM_NONE;  // not compared
constexpr const char* kTriplet = "";
#endif

enum class Kind { Missing, Ours, Other, Broken };

// What the file at path is to the dynamic loader: none (it looks on), a
// shared library of this machine's kind, one of another kind (which it
// passes over), or something else, which ends its search with an error.
Kind fileKind(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Kind::Missing;
  unsigned char head[64] = {0};
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  constexpr bool wide = sizeof(void*) == 8;
  const size_t need = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (n < static_cast<ssize_t>(need) || std::memcmp(head, ELFMAG, SELFMAG) != 0) return Kind::Broken;
  if (head[EI_CLASS] != (wide ? ELFCLASS64 : ELFCLASS32)) return Kind::Other;
  uint16_t type = 0, machine = 0;
  std::memcpy(&type, head + offsetof(Elf64_Ehdr, e_type), sizeof type);  // the same offsets in both classes
  std::memcpy(&machine, head + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  if (kMachine != EM_NONE && machine != kMachine) return Kind::Other;
  return type == ET_DYN ? Kind::Ours : Kind::Broken;
}

// The paths the loader's cache (ldconfig's /etc/ld.so.cache) holds for the
// file name, in its order: every entry's path is a text in the file that
// ends with "/" and the name.
std::vector<std::string> cachedPaths(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in("/etc/ld.so.cache", std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size <= 0 || size > (16 << 20)) return out;
  std::string data(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(data.data(), size);
  data.resize(static_cast<size_t>(in.gcount()));
  const std::string tail = "/" + file + std::string(1, '\0');
  for (size_t at = data.find(tail); at != std::string::npos; at = data.find(tail, at + 1)) {
    size_t start = data.rfind('\0', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string path = data.substr(start, at + tail.size() - 1 - start);
    if (path.starts_with('/')) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

void* OpenSystemLibrary(const SystemLibrary& lib, std::string& why) {
  void* h = ::dlopen(lib.file, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = ::dlerror();
    why = named(lib) + " could not be loaded: " + (err ? err : "no reason given");
  }
  return h;
}

void* SystemFunction(void* handle, const SystemLibrary& lib, const char* name, std::string& why) {
  void* fn = handle ? ::dlsym(handle, name) : nullptr;
  if (!fn) why = named(lib) + " has no " + name + "; it is older than this program needs";
  return fn;
}

std::string FindSystemLibrary(const SystemLibrary& lib) {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view dirs = env;
    while (!dirs.empty()) {
      size_t end = dirs.find_first_of(":;");
      std::string_view dir = dirs.substr(0, end);
      dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
      if (!dir.empty()) candidates.push_back(std::string(dir) + "/" + lib.file);
    }
  }
  for (auto& p : cachedPaths(lib.file)) candidates.push_back(std::move(p));
  // The system folders, the multiarch ones first (Debian's layout).
  for (const char* d : {"/lib/", "/usr/lib/"}) {
    if (!*kTriplet) break;
    std::string path = d;
    path.append(kTriplet).append("/").append(lib.file);
    candidates.push_back(std::move(path));
  }
  for (const char* d : {"/lib64/", "/usr/lib64/", "/lib/", "/usr/lib/"}) candidates.push_back(std::string(d).append(lib.file));
  for (const auto& path : candidates) {
    switch (fileKind(path)) {
      case Kind::Ours: return "";
      case Kind::Broken: return named(lib) + " at " + path + " is not a shared library";
      case Kind::Missing:
      case Kind::Other: break;
    }
  }
  return named(lib) + " could not be found";
}

}  // namespace murvo::base
