#pragma once
// The pipes to a child process (Process::Stdin, Stdout and Stderr), apart from
// proc.hpp so that starting and waiting for a process needs no byte-stream
// interfaces.
#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>

#include "pkg/base/io.hpp"
#include "pkg/base/result.hpp"

namespace murvo::proc {

// One end of a pipe to a child. Close may be called from any thread, also
// while another thread is blocked in Read or Write on it; that call then
// returns base::ErrClosedPipe.
class PipeEnd : public base::Conn {
 public:
  explicit PipeEnd(int fd);
  ~PipeEnd() override;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Write(std::string_view data) override;
  base::Status Close() override;
  // The descriptor, for an owner that polls several pipes itself.
  int RawFd() const { return fd_; }

 private:
  bool enter();
  void leave();
  std::mutex mu_;
  std::condition_variable cv_;
  int fd_;
  int wake_;  // eventfd that interrupts blocked calls at Close
  int busy_ = 0;
  bool closed_ = false;
};

}  // namespace murvo::proc
