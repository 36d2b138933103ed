/*
 * Carries host calls, events and log text over three descriptors and matches the replies that come
 * back to the callers waiting for them. Call files a Pending under a fresh id in calls_, writes
 * its line and sleeps; the input thread decodes incoming lines and Deliver queues a reply on the
 * Pending with the same id. ReadStart and the input thread pull from the same reader_, so
 * ReadStart has to finish before Start. When input ends, ReadLoop wakes the calls still open, and
 * later ones are refused at once.
 */
#include "runner/wire.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::runner {

using namespace contract;

// The reader pulls its bytes through ReadInput and holds this object's address, so the object must
// stay where it was built.
Wire::Wire(int in_fd, int out_fd, int err_fd)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      err_fd_(err_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)),
      reader_([this](char* buf, size_t n) { return ReadInput(buf, n); }) {}

Wire::~Wire() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// stopping_ is set before the eventfd is written, so a thread woken by it already sees the flag.
// The eventfd is not read back and stays readable, which makes a later poll return at once too. A
// second Stop, as from the destructor, finds nothing left to join.
void Wire::Stop() {
  stopping_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  // A handler runs on the input thread, and a thread cannot join itself; a Stop called from there
  // only signals.
  if (reader_thread_.joinable() && reader_thread_.get_id() != std::this_thread::get_id()) reader_thread_.join();
}

// Waits for input or for Stop; the server may keep the input open long after
// the runner is done with it.
long Wire::ReadInput(char* buf, size_t n) {
  for (;;) {
    if (stopping_) return -1;
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The stop is checked before the input, so bytes still waiting in the pipe are dropped once
    // Stop has been called. With one descriptor polled, the second revents keeps its initial 0.
    if (fds[1].revents != 0 || stopping_) return -1;
    // A hang-up also sets revents, so the read below runs and returns 0, the end of input.
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(in_fd_, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<long>(got);
  }
}

void Wire::WriteLine(int fd, const std::string& line) {
  // One write per line where the pipe takes it whole; the lock keeps lines
  // from different threads apart when it does not.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the server has gone; nothing more to do with this line
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// An event that cannot be encoded or is too long is logged and dropped; the caller is not told.
void Wire::Emit(std::string_view type, const std::string& payload_json) {
  auto enc = Encode(MakeEvent(type, payload_json));
  if (!enc) {
    Log(fmt::format("event {} not sent: {}", type, enc.error().What()));
    return;
  }
  std::string line = Line(*enc);
  if (line.size() > kMaxLineBytes) {
    Log(fmt::format("event {} not sent: {} bytes is over the line limit", type, line.size()));
    return;
  }
  std::lock_guard lk(out_mu_);
  WriteLine(out_fd_, line);
}

void Wire::Log(std::string_view text) {
  // Error output lines are read with a 64 KiB limit; keep well inside it.
  std::string line = base::ToValidUTF8(base::TruncateUTF8(text, 16384));
  // A newline inside the text would split one message into several lines for the reader of error
  // output.
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line = "murvo-runner: " + line + "\n";
  std::lock_guard lk(err_mu_);
  WriteLine(err_fd_, line);
}

Result<StepStart> Wire::ReadStart() {
  std::string line;
  for (;;) {
    switch (reader_.Read(line)) {
      case LineReader::Next::Line: {
        if (base::TrimSpace(line).empty()) continue;
        auto s = DecodeStepStart(line);
        if (!s) return base::Fail(base::Error("malformed start record: " + s.error().What()));
        return s;
      }
      case LineReader::Next::TooLong:
        return base::Failf("start record is longer than {} bytes", kMaxLineBytes);
      case LineReader::Next::End:
        return base::Failf("input closed before the start record");
      case LineReader::Next::Error:
        return base::Failf("reading the start record failed");
    }
  }
}

void Wire::Start(Handlers h) {
  handlers_ = std::move(h);
  reader_thread_ = std::jthread([this] { ReadLoop(); });
}

// The shared pointer keeps the Pending alive if its Call gives up between the lookup and the push.
// A reply that comes after its call was cancelled finds no entry and counts as unknown.
void Wire::Deliver(HostReply r) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(calls_mu_);
    auto it = calls_.find(r.id);
    if (it != calls_.end()) p = it->second;
  }
  if (!p) {
    ++unknown_replies_;
    Log("ignoring a reply for unknown host call id " + base::Quote(r.id));
    return;
  }
  std::lock_guard lk(p->mu);
  p->replies.push_back(std::move(r));
  p->cv.notify_all();
}

// Handlers run on this thread, the one that delivers replies, so a handler that waits in Call
// would hold up its own answer.
void Wire::ReadLoop() {
  std::string line;
  for (;;) {
    auto next = reader_.Read(line);
    if (next == LineReader::Next::End || next == LineReader::Next::Error) break;
    if (next == LineReader::Next::TooLong) {
      Log(fmt::format("skipping an input line longer than {} bytes", kMaxLineBytes));
      continue;
    }
    if (base::TrimSpace(line).empty()) continue;
    InputLine in = ClassifyInput(line);
    switch (in.kind) {
      case InputKind::Reply:
        Deliver(std::move(in.reply));
        break;
      case InputKind::Event:
        if (in.event.type == kEventCancel) {
          auto c = DecodeCancel(in.event.payload);
          // A cancel whose payload does not decode still cancels, with default fields; a malformed
          // directive is dropped instead.
          if (handlers_.on_cancel) handlers_.on_cancel(c ? *c : Cancel{});
        } else if (in.event.type == kEventDirective) {
          auto d = DecodeDirectiveDelivery(in.event.payload);
          if (!d) {
            Log("ignoring a malformed directive: " + d.error().What());
          } else if (handlers_.on_directive) {
            handlers_.on_directive(*d);
          }
        } else {
          Log("ignoring an input event of unknown type " + base::Quote(in.event.type));
        }
        break;
      case InputKind::Unknown:
        Log("ignoring an input line that is neither an event nor a host reply");
        break;
      case InputKind::Malformed:
        Log("ignoring a malformed input line: " + in.error);
        break;
    }
  }
  std::map<std::string, std::shared_ptr<Pending>> open;
  {
    // The flag and the swap share one lock: a Call either registered before it and is woken below,
    // or sees input_closed_ and returns. Split apart, a call could slip in between and wait for a
    // reply that cannot come.
    std::lock_guard lk(calls_mu_);
    input_closed_ = true;
    open.swap(calls_);
  }
  for (auto& [id, p] : open) {
    std::lock_guard lk(p->mu);
    p->closed = true;
    p->cv.notify_all();
  }
  if (handlers_.on_closed && !stopping_) handlers_.on_closed();
}

HostAnswer Wire::Call(const base::Context& ctx, HostCall call) {
  HostAnswer out;
  call.id = fmt::format("hc-{}", next_id_++);
  auto p = std::make_shared<Pending>();
  {
    // Registered before the line is written, since the reply may arrive before this thread starts
    // to wait.
    std::lock_guard lk(calls_mu_);
    if (input_closed_) {
      out.error = "the runner's input is closed";
      return out;
    }
    calls_[call.id] = p;
  }
  auto forget = [&] {
    std::lock_guard lk(calls_mu_);
    calls_.erase(call.id);
  };
  auto event = Encode(MakeEvent(kEventHostCall, Encode(call)));
  if (!event) {
    forget();
    out.error = event.error().What();
    return out;
  }
  std::string line = Line(*event);
  if (line.size() > kMaxLineBytes) {
    forget();
    out.error = fmt::format("host call of {} bytes is over the line limit", line.size());
    return out;
  }
  // Taking the lock before notifying keeps a cancellation from falling between the waiter's test
  // of ctx and its sleep, where the wake-up would be lost.
  auto wake = ctx.OnDone([p] {
    std::lock_guard lk(p->mu);
    p->cv.notify_all();
  });
  {
    std::lock_guard lk(out_mu_);
    WriteLine(out_fd_, line);
  }
  bool streaming = false;
  std::unique_lock lk(p->mu);
  for (;;) {
    p->cv.wait(lk, [&] { return !p->replies.empty() || p->closed || ctx.Done(); });
    // Queued replies are used up first, even after a cancel or a close; this branch is reached
    // when none is left.
    if (p->replies.empty()) {
      lk.unlock();
      forget();
      out.error = ctx.Done() ? "cancelled while waiting for the host" : "the runner's input closed";
      return out;
    }
    HostReply r = std::move(p->replies.front());
    p->replies.pop_front();
    if (r.chunk) {
      // One piece of a streamed body.
      if (!streaming) {
        streaming = true;
        out.status = r.status;
        if (r.headers) {
          auto it = r.headers->find("Content-Type");
          if (it != r.headers->end()) out.content_type = it->second;
        }
      }
      if (out.body.size() + r.body.size() > kMaxStreamBytes) {
        out.error = "streamed response exceeds the size limit";
      } else {
        out.body += r.body;
      }
      continue;
    }
    // The status of the first piece stands, and the closing reply's status counts only when no
    // piece came. Pieces "ab" and "cd" followed by done give the body "abcd". A reply with neither
    // mark is a whole answer by itself.
    if (r.done) {
      if (!r.error.empty()) out.error = r.error;
      if (!streaming) out.status = r.status;
    } else {
      out.status = r.status;
      out.body = std::move(r.body);
      out.error = std::move(r.error);
      if (r.headers) {
        auto it = r.headers->find("Content-Type");
        if (it != r.headers->end()) out.content_type = it->second;
      }
    }
    break;
  }
  // Released before forget takes calls_mu_, so the two locks are not held together here, as in
  // Deliver and ReadLoop, and no lock order can go wrong.
  lk.unlock();
  forget();
  return out;
}

}  // namespace murvo::runner
