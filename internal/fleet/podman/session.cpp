/*
 * Runs commands in a container, copies a file out of it and opens byte streams to its ports, by
 * starting the podman program for each operation. The streaming calls start a child, read its
 * stdout and stderr on separate threads so that neither pipe can fill and stall it, and wait for
 * it before they report. A copy arrives from podman as a tar stream, from which the first regular
 * file is unpacked by hand. Buffers and threads belong to a single call; calls on one session
 * share just its program, URL and container name.
 */
#include <array>
#include <cstring>
#include <thread>

#include "internal/fleet/podman/podman.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::fleet::podman {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// The "--url" pair has to come before the subcommand, as it is an option of podman itself; an
// empty url leaves it out, and podman then uses its default connection.
proc::Command Podman(const std::string& program, const std::string& url, std::vector<std::string> words) {
  proc::Command c{program, {}};
  if (!url.empty()) {
    c.Args.push_back("--url");
    c.Args.push_back(url);
  }
  c.Args.insert(c.Args.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  return c;
}

// Copies r into w (when w is set) until r ends; a failing writer stops the
// copying but not the draining, so the child never blocks on a full pipe.
void Pump(base::Reader& r, base::Writer* w) {
  std::array<char, 32 * 1024> buf{};
  bool writing = w != nullptr;
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return;
    if (writing && !w->Write(std::string_view(buf.data(), *n))) writing = false;
  }
}

// Reads exactly buf.size() bytes; false at a clean end before the first byte.
Result<bool> ReadFull(base::Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // A stream that ends between two headers is a normal end, while one that ends inside a block
      // is cut short; got tells the two apart.
      if (got == 0) return false;
      return base::Failf("unexpected EOF");
    }
    got += *n;
  }
  return true;
}

// Reads a numeric header field in either of tar's two forms. With the top bit of the first byte
// set, the other bits are a big-endian binary number, used for values too large for octal.
// Otherwise it is octal text padded with spaces or NULs: "00000001750" gives 1000. A field of
// padding alone gives 0, and any other character after the digits is an error.
Result<int64_t> TarNumber(const char* f, size_t len) {
  if (len > 0 && (static_cast<unsigned char>(f[0]) & 0x80)) {
    // base-256
    int64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
    for (size_t i = 1; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(f[i]);
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < len && (f[i] == ' ' || f[i] == '\0')) ++i;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) v = v * 8 + (f[i] - '0');
  for (; i < len; ++i) {
    if (f[i] != ' ' && f[i] != '\0') return base::Failf("archive/tar: invalid tar header");
  }
  return v;
}

// Kept as a named sentinel so that an archive without a regular file can be told apart from a
// damaged one.
const Error ErrNoFile = Error::Sentinel("archive holds no file");

// Writes the first regular file of a tar stream to out.
Status FirstTarFile(base::Reader& in, base::Writer& out) {
  std::array<char, 512> hdr{};
  std::array<char, 32 * 1024> buf{};
  for (;;) {
    auto ok = ReadFull(in, hdr);
    if (!ok) return Fail(base::Wrap(ok.error(), "read archive"));
    if (!*ok) return Fail(ErrNoFile);
    // A block of zeros marks the end of a tar archive. It must be caught before the checksum test,
    // where the stored sum would read as 0 but the computed one would be 256, from eight spaces,
    // and a proper end would look like a bad header.
    bool zero = std::all_of(hdr.begin(), hdr.end(), [](char c) { return c == 0; });
    if (zero) return Fail(ErrNoFile);
    auto sum = TarNumber(hdr.data() + 148, 8);
    int64_t want = 0;
    for (size_t i = 0; i < hdr.size(); ++i) {
      // The checksum covers the header as it was before the sum was filled in, so its own eight
      // bytes count as spaces. The other bytes are added as unsigned values.
      want += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(hdr[i]);
    }
    if (!sum || *sum != want) return base::Failf("read archive: archive/tar: invalid tar header");
    auto size = TarNumber(hdr.data() + 124, 12);
    if (!size || *size < 0) return base::Failf("read archive: archive/tar: invalid tar header");
    char flag = hdr[156];
    int64_t left = *size;
    // A NUL flag is the old form of '0'. Entries of other kinds, such as directories or extended
    // headers, have their body read and dropped so that the next header is found.
    bool regular = flag == '0' || flag == '\0';
    while (left > 0) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(left, buf.size()));
      auto n = in.Read(std::span<char>(buf.data(), chunk));
      if (!n) return Fail(base::Wrap(n.error(), "read archive"));
      if (*n == 0) return base::Failf("read archive: unexpected EOF");
      if (regular) {
        if (auto w = out.Write(std::string_view(buf.data(), *n)); !w) return w;
      }
      left -= static_cast<int64_t>(*n);
    }
    // Stops at the end of the data, with the padding and later entries still unread; CopyOut
    // drains them.
    if (regular) return Ok();
    // Skip the padding to the next header.
    size_t pad = static_cast<size_t>((512 - (*size % 512)) % 512);
    // Bodies fill whole 512-byte blocks: a size of 1000 leaves 488 bytes in the last block, so 24
    // are skipped, and a size of 1024 skips none.
    if (pad > 0) {
      auto p = ReadFull(in, std::span<char>(buf.data(), pad));
      if (!p || !*p) return base::Failf("read archive: unexpected EOF");
    }
  }
}

}  // namespace

// Stdout and stderr come back as one text, and the text is kept when the command fails, so a
// caller can read what it printed beside Err.
ExecResult Session::Exec(const base::Context& ctx, const std::vector<std::string>& cmd) {
  std::vector<std::string> words{"exec", Container};
  words.insert(words.end(), cmd.begin(), cmd.end());
  proc::RunOptions o;
  o.CombinedOutput = true;
  auto r = proc::Run(ctx, Podman(Program, URL, std::move(words)), o);
  ExecResult out{std::move(r.Stdout), Ok()};
  if (!r.ok()) out.Err = Fail(base::Wrap(r.Err.error(), "exec in {}", Container));
  return out;
}

// Keeps the two output streams apart and feeds in, when given, to the command's stdin. Either
// writer may be null, in which case that stream is read and dropped. The call returns after its
// threads have ended, because they use its locals and the caller's writers by reference.
Status Session::StreamExec(const base::Context& ctx, const std::vector<std::string>& cmd, const ExecOptions& opt,
                           std::shared_ptr<base::Reader> in, base::Writer* out, base::Writer* err) {
  std::vector<std::string> words{"exec", "-i"};
  for (const auto& e : opt.Env) {
    words.push_back("-e");
    words.push_back(e);
  }
  words.push_back(Container);
  words.insert(words.end(), cmd.begin(), cmd.end());
  proc::StartOptions so;
  so.StdinPipe = in != nullptr;
  so.StdoutPipe = true;
  so.StderrPipe = true;
  auto started = proc::Process::Start(Podman(Program, URL, std::move(words)), so);
  if (!started) return Fail(started.error());
  std::shared_ptr<proc::Process> p(std::move(*started));
  p->KillOnDone(ctx);
  std::jthread out_pump([&] { Pump(*p->Stdout(), out); });
  std::jthread err_pump([&] { Pump(*p->Stderr(), err); });
  std::jthread in_copier;
  if (in) {
    // Runs on its own thread so that a slow input does not hold up the output. Closing stdin at
    // the end of input is what lets a command such as cat see the end and exit.
    in_copier = std::jthread([&] {
      std::array<char, 32 * 1024> buf{};
      for (;;) {
        auto n = in->Read(buf);
        if (!n || *n == 0) break;
        if (!p->Stdin()->Write(std::string_view(buf.data(), *n))) break;
      }
      (void)p->Stdin()->Close();
    });
  }
  auto st = p->Wait();
  // Joined before returning, so output still in the pipes when the child exits reaches the
  // writers.
  out_pump.join();
  err_pump.join();
  // The command has gone: a copier still waiting for input ends, and one in
  // the middle of a write fails at once.
  if (auto* closable = dynamic_cast<base::ReadCloser*>(in.get())) closable->Close();
  if (p->Stdin()) (void)p->Stdin()->Close();
  // With a null in no thread was started, and joining such a jthread would throw.
  if (in_copier.joinable()) in_copier.join();
  return st;
}

// With "-" as target podman writes a tar stream to stdout. Bytes may already have reached out when
// an error is returned, so on failure its content is not to be used as a whole file.
Status Session::CopyOut(const base::Context& ctx, const std::string& path, base::Writer& out) {
  proc::StartOptions so;
  so.StdoutPipe = true;
  so.StderrPipe = true;
  auto started = proc::Process::Start(Podman(Program, URL, {"cp", Container + ":" + path, "-"}), so);
  if (!started) return Fail(base::Wrap(started.error(), "podman cp"));
  auto& p = **started;
  p.KillOnDone(ctx);
  base::SyncStringWriter errbuf;
  std::jthread err_pump([&] { Pump(*p.Stderr(), &errbuf); });
  Status copied = FirstTarFile(*p.Stdout(), out);
  // Reads what FirstTarFile left behind, on success or failure. Without it podman could block on a
  // full pipe and the wait below would not end.
  Pump(*p.Stdout(), nullptr);
  auto st = p.Wait();
  err_pump.join();
  // Podman's failure is told ahead of the unpacking result: a path that does not exist yields an
  // empty stream, and "archive holds no file" would hide the real cause.
  if (!st) {
    return Fail(base::Wrapf(st.error(), "podman cp {}: {}: {}", path, st.error().What(),
                            std::string(base::TrimSpace(errbuf.str()))));
  }
  return copied;
}

// Carries the connection over the stdin and stdout of nc running inside the container, so the port
// needs no publishing on the host. It also reaches servers that listen on the container's loopback
// alone, as x11vnc does when started with "-localhost". With "-q 0", nc quits as soon as its stdin
// ends.
Result<std::unique_ptr<base::Conn>> Session::DialPort(const base::Context&, int port) {
  // Not bound to the context: the stream lives until its owner closes it.
  return NewProcessConn(
      Podman(Program, URL, {"exec", "-i", Container, "nc", "-q", "0", "127.0.0.1", std::to_string(port)}));
}

Result<std::unique_ptr<base::Conn>> Session::DialVNC(const base::Context& ctx) { return DialPort(ctx, 5900); }

}  // namespace murvo::fleet::podman
