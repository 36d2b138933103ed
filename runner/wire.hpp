#pragma once
// The runner's side of its standard streams: events and host calls out on
// standard output, replies, cancel requests and directions in on standard
// input, free text on standard error.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/result.hpp"
#include "pkg/contract/contract.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::runner {

// The answer to one host call; for a streamed answer the pieces joined.
struct HostAnswer {
  int64_t status = 0;
  std::string content_type;
  std::string body;
  std::string error;  // the server's error text, or why no answer came
};

class Wire {
 public:
  struct Handlers {
    std::function<void(const contract::Cancel&)> on_cancel;
    std::function<void(const contract::DirectiveDelivery&)> on_directive;
    // The input closed: no more replies can come.
    std::function<void()> on_closed;
  };

  Wire(int in_fd, int out_fd, int err_fd);
  ~Wire();  // stops the input thread
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Reads the first line, the start record.
  base::Result<contract::StepStart> ReadStart();
  // Starts the thread that reads the rest of the input.
  void Start(Handlers h);
  // Ends the input thread, also while it waits for input, and joins it. No
  // handler runs after it returns; open host calls end without an answer.
  void Stop();

  // One event line; safe from any thread, lines never interleave.
  void Emit(std::string_view type, const std::string& payload_json);
  // One line of free text on standard error.
  void Log(std::string_view text);

  // Sends a host call and waits for its answer, or for ctx to end.
  HostAnswer Call(const base::Context& ctx, contract::HostCall call);

  uint64_t UnknownReplies() const { return unknown_replies_; }

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<contract::HostReply> replies;
    bool closed = false;
  };
  void ReadLoop();
  long ReadInput(char* buf, size_t n);
  void WriteLine(int fd, const std::string& line);
  void Deliver(contract::HostReply r);

  int in_fd_, out_fd_, err_fd_;
  int wake_fd_;  // eventfd that Stop signals to end a wait for input
  std::atomic<bool> stopping_{false};
  std::mutex out_mu_, err_mu_;
  contract::LineReader reader_;
  Handlers handlers_;
  std::jthread reader_thread_;

  std::mutex calls_mu_;
  std::map<std::string, std::shared_ptr<Pending>> calls_;
  bool input_closed_ = false;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<uint64_t> unknown_replies_{0};
};

}  // namespace murvo::runner
