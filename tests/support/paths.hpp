#pragma once
// The checkout and the build folder a test binary belongs to, found at run
// time from the binary's own path (it lies below the build folder, whose
// CMakeCache.txt names the checkout). Paths compiled into the tests instead
// made every test unit of one clone differ from another's, so a second
// clone's build could not take them from the compiler cache.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace murvo::testpaths {

namespace detail {

struct Dirs {
  std::filesystem::path build, source;
};

inline const Dirs& Found() {
  static const Dirs dirs = [] {
    Dirs d;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      std::ifstream cache(p / "CMakeCache.txt");
      if (!cache) continue;
      constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(cache, line);) {
        if (line.starts_with(key)) {
          d.build = p;
          d.source = line.substr(key.size());
          return d;
        }
      }
    }
    return d;
  }();
  return dirs;
}

}  // namespace detail

// A path below the checkout: Source("standins/compute-vm.sh").
inline std::string Source(std::string_view rel = {}) {
  const auto& root = detail::Found().source;
  return rel.empty() ? root.string() : (root / rel).string();
}

// A path below the build folder: Built("desktop/fenwy-preview").
inline std::string Built(std::string_view rel = {}) {
  const auto& root = detail::Found().build;
  return rel.empty() ? root.string() : (root / rel).string();
}

}  // namespace murvo::testpaths
