/*
 * Starts a command in a process group of its own, collects its output up to a limit and reports
 * how it ended. One loop polls the merged output pipe, checks for a cancel or time-out and tries
 * to reap the child, until the pipe is done with and the child is reaped. A kill does not leave
 * the loop: output still in the pipe is read and the exit status collected afterwards. The bytes
 * read pass through a keeper that holds a head and a tail and joins them at the end.
 */
#include "runner/process.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pkg/base/context.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::runner {

namespace {

// Keeps the first and the last part of a long output.
struct OutputKeeper {
  size_t max;
  std::string head, tail;
  size_t total = 0;
  void Add(const char* p, size_t n) {
    total += n;
    size_t half = max / 2;
    if (head.size() < half) {
      size_t k = std::min(n, half - head.size());
      head.append(p, k);
      p += k;
      n -= k;
    }
    if (n == 0) return;
    tail.append(p, n);
    // An odd limit gives its spare byte to the tail: with max 5, the head gets 2 bytes and the
    // tail 3.
    if (tail.size() > max - half) tail.erase(0, tail.size() - (max - half));
  }
  std::string Text(bool& cut) const {
    cut = total > head.size() + tail.size();
    if (!cut) return head + tail;
    return head + "\n[... " + std::to_string(total - head.size() - tail.size()) +
           " bytes of output left out ...]\n" + tail;
  }
};

}  // namespace

ProcessResult RunProcess(const base::Context& ctx, const ProcessSpec& spec) {
  ProcessResult res;
  if (spec.argv.empty()) {
    res.start_error = "no command";
    return res;
  }
  proc::Command cmd{spec.argv[0], {spec.argv.begin() + 1, spec.argv.end()}, spec.env, spec.dir, true};
  proc::StartOptions so;
  so.StdoutPipe = true;
  so.StderrToStdout = true;
  so.ProcessGroup = true;
  auto started = proc::Process::Start(cmd, so);
  if (!started) {
    res.start_error = started.error().What();
    return res;
  }
  proc::Process& p = **started;
  const int out = p.Stdout()->RawFd();

  OutputKeeper keep{spec.max_output};
  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  bool open_pipe = true;
  bool killed = false;
  char buf[16384];
  bool reaped = false;
  // Setting the flag also stops the checks in the loop, so at most one of cancelled and timed_out
  // is set.
  auto kill_group = [&] {
    if (!killed) {
      p.KillGroup();
      killed = true;
    }
  };
  while (open_pipe || !reaped) {
    if (!killed) {
      if (ctx.Done()) {
        res.cancelled = true;
        kill_group();
      } else if (std::chrono::steady_clock::now() >= deadline) {
        res.timed_out = true;
        kill_group();
      }
    }
    if (open_pipe) {
      pollfd pfd{out, POLLIN, 0};
      // The 50 ms limit lets a silent command still be checked for a cancel or time-out.
      int pr = poll(&pfd, 1, 50);
      if (pr > 0) {
        ssize_t n = read(out, buf, sizeof buf);
        if (n > 0) {
          keep.Add(buf, static_cast<size_t>(n));
        } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          open_pipe = false;
        }
      }
    }
    if (!reaped) {
      if (p.TryWait()) {
        reaped = true;
        // Background children of the command may hold the pipe open; once
        // the command itself is gone, take what is there and end them.
        if (open_pipe) p.KillGroup();
      } else if (!open_pipe) {
        // The command closed its output but runs on: keep watching the
        // time-out and the cancel while it does.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (reaped && open_pipe) {
      // Drain what is left without waiting.
      for (;;) {
        pollfd pfd{out, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) break;
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        keep.Add(buf, static_cast<size_t>(n));
      }
      open_pipe = false;
    }
  }
  if (auto st = p.Exited()) {
    if (st->Signal != 0) {
      res.signal = st->Signal;
    } else {
      res.exit_code = st->Code;
      // A shell that can't find a command also ends with 127 but prints a message, so it keeps its
      // exit code and gets no start error.
      if (res.exit_code == 127 && keep.total == 0) res.start_error = "the command could not be started";
    }
  }
  res.output = keep.Text(res.output_cut);
  return res;
}

}  // namespace murvo::runner
