/*
 * Builds the search path for child programs and runs commands in two ways. make turns an argument
 * list into a launchable command, resolving the program with look_path. capture hands it to
 * proc::Run and returns code and output at the end, while run_command starts the process itself
 * and drains both pipes on two threads. The running process sits in the caller's slot, where
 * another thread can kill it, and the caller's cancel flag is read after the wait. The path is
 * worked out anew on each call.
 */
#include "desktop/src/lib/toolpath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace fenwy {

namespace proc = murvo::proc;
namespace base = murvo::base;

const std::vector<std::string> kToolFolders = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/podman/bin",
                                               "/home/linuxbrew/.linuxbrew/bin"};

namespace {

// stat follows links, so a symlink to a folder counts as one.
bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty string gives one empty piece, so
// the callers skip empties themselves.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::optional<std::string> own_path() {
  const char* p = std::getenv("PATH");
  // A PATH that is not valid UTF-8 is dropped as a whole, as if unset.
  if (!p || !base::ValidUTF8(p)) return std::nullopt;
  return std::string(p);
}

// cmd must hold at least the program: at(0) throws on an empty list, before begin() + 1 is formed.
proc::Command make(const Command& cmd, bool tool_path_env) {
  proc::Command c;
  if (tool_path_env) {
    std::string tp = tool_path();
    c.Path = look_path(cmd.at(0), tp);
    c.Env = {"PATH=" + tp};
  } else {
    const char* p = std::getenv("PATH");
    c.Path = look_path(cmd.at(0), p ? p : "");
  }
  c.Args.assign(cmd.begin() + 1, cmd.end());
  return c;
}

// The system's text of a start failure, without the launcher's own wording.
std::string start_error(const base::Error& e) {
  if (base::Is(e, proc::ErrNotFound)) return std::strerror(ENOENT);
  // The cut is at the last ": ", so one inside the program's path stays out of the text.
  const std::string& w = e.What();
  // "fork/exec prog: text"
  if (auto i = w.rfind(": "); i != std::string::npos) return w.substr(i + 2);
  return w;
}

}  // namespace

std::string tool_path_from(const std::vector<std::string>& folders, const std::optional<std::string>& own) {
  std::vector<std::string> list;
  for (const auto& f : folders)
    if (is_dir(f)) list.push_back(f);
  if (own) {
    for (auto& part : split(*own, ':')) {
      if (part.empty()) continue;
      bool seen = false;
      for (const auto& l : list) seen = seen || l == part;
      if (!seen) list.push_back(std::move(part));
    }
  }
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ':';
    out += list[i];
  }
  return out;
}

std::string tool_path() { return tool_path_from(kToolFolders, own_path()); }

std::string look_path(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  for (const auto& dir : split(path, ':')) {
    if (dir.empty()) continue;
    std::string cand = dir + "/" + name;
    struct stat st{};
    // Folders can pass the X_OK check as well, hence the test for a regular file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return name;
}

std::string display_text(const Command& cmd) {
  std::string out;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i) out += ' ';
    out += cmd[i];
  }
  return out;
}

base::Result<Captured> capture(const Command& cmd, bool tool_path_env, std::chrono::milliseconds limit) {
  auto r = proc::Run(base::Background(), make(cmd, tool_path_env), {.Timeout = limit});
  // No status means the program never started. A non-zero exit is not an error here: it reaches
  // the caller in Captured::code.
  if (!r.Status) return base::Fail(base::Error(start_error(r.Err.error())));
  // Killed at the limit: what it wrote by then is not an answer.
  if (!r.ok() && base::Is(r.Err.error(), base::ErrDeadlineExceeded))
    return base::Fail(base::Error(cmd.at(0) + " did not answer within " + base::FormatDuration(base::Duration(limit))));
  return Captured{r.Status->Code, std::move(r.Stdout), std::move(r.Stderr)};
}

base::Result<Captured> podman(const std::vector<std::string>& args) {
  return podman(args, std::chrono::milliseconds(0));
}

base::Result<Captured> podman(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  Command cmd{"podman"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return capture(cmd, true, limit);
}

namespace {

// Reads one stream to its end, line by line, keeping the last five lines.
void read_lines(proc::PipeEnd* pipe, const LineHandler& on_line, std::deque<std::string>& tail) {
  std::string buf(8192, '\0');
  // Holds the bytes after the last newline until the next read, so UTF-8 is repaired on whole
  // lines only: reads of "ab" and "c\nd" deliver "abc" and keep "d".
  std::string pending;
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = base::ToValidUTF8(line);
    on_line(line);
    tail.push_back(std::move(line));
    if (tail.size() > 5) tail.pop_front();
  };
  while (true) {
    auto n = pipe->Read(buf);
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (size_t i; (i = pending.find('\n', start)) != std::string::npos; start = i + 1)
      deliver(pending.substr(start, i - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) deliver(std::move(pending));
}

}  // namespace

base::Status run_command(const Command& cmd, const LineHandler& on_line, const RunControl& ctl) {
  auto started = proc::Process::Start(make(cmd, true), {.StdoutPipe = true, .StderrPipe = true});
  if (!started) return base::Fail(base::Error(cmd.at(0) + ": " + start_error(started.error())));
  std::shared_ptr<proc::Process> p = std::move(*started);
  {
    std::lock_guard lk(*ctl.child_mu);
    *ctl.child = p;
  }
  std::deque<std::string> out_tail, err_tail;
  {
    // Both streams are read at once, since a child blocked on one full pipe could never finish the
    // other. The end of this block joins the threads, so the tails need no lock.
    std::jthread out([&] { read_lines(p->Stdout(), on_line, out_tail); });
    std::jthread err([&] { read_lines(p->Stderr(), on_line, err_tail); });
  }
  {
    std::lock_guard lk(*ctl.child_mu);
    // Cleared only while it still holds this process, so another occupant is left alone.
    if (*ctl.child == p) ctl.child->reset();
  }
  auto waited = p->Wait();
  bool cancelled;
  {
    std::lock_guard lk(*ctl.cancel_mu);
    cancelled = *ctl.cancel;
  }
  // Comes before the exit status, so a killed command reports the cancel and not its output tail.
  if (cancelled) return base::Fail(base::Error("cancelled"));
  auto st = p->Exited();
  if (!st) return base::Fail(waited ? base::Error("wait failed") : waited.error());
  if (st->Success()) return base::Ok();
  std::string joined;
  bool first = true;
  for (const auto* t : {&out_tail, &err_tail})
    for (const auto& l : *t) {
      if (!first) joined += '\n';
      joined += l;
      first = false;
    }
  // Output of nothing but white space counts as none.
  if (base::TrimSpace(joined).empty()) return base::Fail(base::Error("`" + display_text(cmd) + "` failed"));
  return base::Fail(base::Error(joined));
}

}  // namespace fenwy
