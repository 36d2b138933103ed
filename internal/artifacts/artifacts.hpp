#pragma once
// The bytes of step artifacts (screenshots, traces, files a step handed back
// with their content), kept as plain files under one root directory:
// root / safe name of the step run id / safe name of the artifact. The
// Artifact record stores the path that Put returns as its URI.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"

namespace murvo::artifacts {

// The largest artifact accepted, in bytes (exactly this many is accepted).
inline constexpr size_t kMaxBytes = 4194304;

// An open stored file; closed when destroyed.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads up to n bytes into buf; 0 at the end of the file.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads everything, but stops once more than limit bytes were read (the
  // caller sees limit + 1 bytes and knows the file is larger).
  base::Result<std::string> ReadAtMost(size_t limit);
  int Fd() const { return fd_; }

 private:
  int fd_;
};

class Store {
 public:
  virtual ~Store() = default;
  // Opens a stored file for reading. A path that leads out of the store,
  // lexically or through a symbolic link, is refused.
  virtual base::Result<std::unique_ptr<Reader>> Open(std::string_view path) = 0;
  // Opens the file of that name in the step run's own folder, wherever the
  // name's directories point: for records this server did not write itself.
  virtual base::Result<std::unique_ptr<Reader>> OpenOfStepRun(std::string_view stepRunID, std::string_view name) = 0;
  // Writes the bytes (replacing an existing file of the same name) and
  // returns the full path of the file.
  virtual base::Result<std::string> Put(std::string_view stepRunID, std::string_view name, std::string_view bytes) = 0;
};

// The file-system store; holds its root directory only.
class FSStore : public Store {
 public:
  explicit FSStore(std::string root) : root_(std::move(root)) {}
  base::Result<std::unique_ptr<Reader>> Open(std::string_view path) override;
  base::Result<std::unique_ptr<Reader>> OpenOfStepRun(std::string_view stepRunID, std::string_view name) override;
  base::Result<std::string> Put(std::string_view stepRunID, std::string_view name, std::string_view bytes) override;
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// Creates the root with its parents (mode 0700) and returns a store over it.
// Folders of the store are made 0700 and its files 0600.
base::Result<std::shared_ptr<FSStore>> NewFSStore(std::string root);

// A store that an earlier server left open to other users (its root with
// group or other bits): every folder becomes 0700 and every file 0600. Answers
// how many entries changed; 0 for a private or missing store.
base::Result<size_t> TightenStore(const std::string& root);

// The last element of the trimmed path; "artifact-" and 16 hexadecimal digits
// of its SHA-256 in place of an empty element, "." or anything starting "..".
std::string SafeName(std::string_view name);

}  // namespace murvo::artifacts
