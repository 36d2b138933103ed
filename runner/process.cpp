#include "runner/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.start_error = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls happen in between fork and exec.
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid < 0) {
    res.start_error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    if (devnull >= 0) close(devnull);
    return res;
  }
  if (pid == 0) {
    setpgid(0, 0);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(fds[1]);
  if (devnull >= 0) close(devnull);

  OutputKeeper keep{spec.max_output};
  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  bool open_pipe = true;
  bool killed = false;
  char buf[16384];
  int status = 0;
  bool reaped = false;
  auto kill_group = [&] {
    if (!killed) {
      kill(-pid, SIGKILL);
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
      pollfd pfd{fds[0], POLLIN, 0};
      int pr = poll(&pfd, 1, 50);
      if (pr > 0) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
          keep.Add(buf, static_cast<size_t>(n));
        } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          open_pipe = false;
        }
      }
    }
    if (!reaped) {
      pid_t w = waitpid(pid, &status, open_pipe ? WNOHANG : 0);
      if (w == pid) {
        reaped = true;
        // Background children of the command may hold the pipe open; once
        // the command itself is gone, take what is there and end them.
        if (open_pipe) {
          kill(-pid, SIGKILL);
        }
      } else if (!open_pipe && w < 0 && errno != EINTR) {
        reaped = true;
      } else if (!open_pipe && w == 0) {
        usleep(20000);
      }
    }
    if (reaped && open_pipe) {
      // Drain what is left without waiting.
      for (;;) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) break;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        keep.Add(buf, static_cast<size_t>(n));
      }
      open_pipe = false;
    }
  }
  close(fds[0]);
  if (reaped) {
    if (WIFEXITED(status)) {
      res.exit_code = WEXITSTATUS(status);
      if (res.exit_code == 127 && keep.total == 0) res.start_error = "the command could not be started";
    } else if (WIFSIGNALED(status)) {
      res.signal = WTERMSIG(status);
    }
  }
  res.output = keep.Text(res.output_cut);
  return res;
}

}  // namespace murvo::runner
