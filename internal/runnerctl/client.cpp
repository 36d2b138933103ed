/*
 * Runs the murvo-runner program inside a fleet session and connects its three streams to the
 * server. Start blocks until the runner exits: it writes the start record to the runner's input,
 * turns output lines into step events or host calls, and echoes stderr. Cancel and SendDirective
 * come from other threads and reach the same input through stdin_, which mu_ guards, while the
 * mutex of the line writer keeps records whole. The in-memory pipes have no buffer, so each stream
 * needs a reader until its end, or the runner's writes would block.
 */
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/runnerctl/hostcall.hpp"
#include "internal/runnerctl/runnerctl.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/promptclock/promptclock.hpp"

namespace murvo::runnerctl {

using base::Fail;
using base::Ok;
using base::Status;

namespace {

// A pipe without a buffer of its own, like Go's io.Pipe: a write returns once
// readers have taken every byte of it, or fails when the read side closed
// first. Reads take straight from the pending write.
struct SyncPipe {
  std::mutex mu;
  std::condition_variable cv;
  // Points into the buffer of the caller that is blocked in Write, not at a copy. It is valid only
  // until that Write returns.
  const char* data = nullptr;
  size_t left = 0;
  // Set from the moment a write is published until its writer has cleaned up, so a second writer
  // cannot replace data and left in between.
  bool writing = false;
  bool read_closed = false, write_closed = false;
};

class SyncReader : public base::ReadCloser {
 public:
  explicit SyncReader(std::shared_ptr<SyncPipe> p) : p_(std::move(p)) {}
  ~SyncReader() override { Close(); }
  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock l(p_->mu);
    // Pending bytes are delivered even after the write side has closed; zero is returned only when
    // none are left. A 10-byte write read through a 4-byte buffer comes out as 4, 4 and 2, and
    // only the last read wakes the writer.
    p_->cv.wait(l, [&] { return p_->left > 0 || p_->write_closed || p_->read_closed; });
    if (p_->read_closed) return Fail(base::ErrClosedPipe);
    if (p_->left == 0) return size_t{0};
    size_t n = std::min(buf.size(), p_->left);
    std::copy_n(p_->data, n, buf.data());
    p_->data += n;
    p_->left -= n;
    if (p_->left == 0) p_->cv.notify_all();
    return n;
  }
  void Close() override {
    std::lock_guard g(p_->mu);
    p_->read_closed = true;
    p_->cv.notify_all();
  }

 private:
  std::shared_ptr<SyncPipe> p_;
};

class SyncWriter : public base::Writer {
 public:
  explicit SyncWriter(std::shared_ptr<SyncPipe> p) : p_(std::move(p)) {}
  ~SyncWriter() override { Close(); }
  Status Write(std::string_view d) override {
    std::unique_lock l(p_->mu);
    p_->cv.wait(l, [&] { return !p_->writing || p_->read_closed || p_->write_closed; });
    if (p_->read_closed || p_->write_closed) return Fail(base::ErrClosedPipe);
    // Readers wait for left to rise above zero, so an empty write has nothing to hand over and
    // returns at once.
    if (d.empty()) return Ok();
    p_->writing = true;
    p_->data = d.data();
    p_->left = d.size();
    p_->cv.notify_all();
    p_->cv.wait(l, [&] { return p_->left == 0 || p_->read_closed; });
    // Has to be read before left is reset below, which would make an abandoned write look
    // complete. A write that was only partly taken counts as failed.
    bool taken = p_->left == 0;
    p_->writing = false;
    p_->data = nullptr;
    p_->left = 0;
    p_->cv.notify_all();
    return taken ? Ok() : Fail(base::ErrClosedPipe);
  }
  void Close() {
    std::lock_guard g(p_->mu);
    p_->write_closed = true;
    p_->cv.notify_all();
  }

 private:
  std::shared_ptr<SyncPipe> p_;
};

struct PipePair {
  std::shared_ptr<SyncReader> r;
  std::shared_ptr<SyncWriter> w;
};
PipePair MakePipe() {
  auto p = std::make_shared<SyncPipe>();
  return {std::make_shared<SyncReader>(p), std::make_shared<SyncWriter>(p)};
}

// The returned reader keeps a reference to r, so r must outlive it. A failed read becomes -1, and
// the end of the stream stays 0.
contract::LineReader ReaderOf(base::Reader& r, size_t limit) {
  return contract::LineReader(
      [&r](char* buf, size_t n) -> long {
        auto got = r.Read(std::span<char>(buf, n));
        if (!got) return -1;
        return static_cast<long>(*got);
      },
      limit);
}

void Drain(base::Reader& r) {
  std::array<char, 32768> buf{};
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return;
  }
}

// One whole line on the server's standard output, not through the logger.
void Echo(std::string_view line) {
  std::string out = fmt::format("runnerctl stderr: {}\n", line);
  std::string_view rest = out;
  while (!rest.empty()) {
    // A write may take only part of the line, so the loop sends the rest. An interrupted call is
    // retried, and on other errors the remainder is dropped.
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// ---- EventChannel ----

bool EventChannel::Send(contract::StepEvent ev) {
  // Hands over one event at a time and returns only once it has been taken. Each event gets a
  // number: the third waits until taken_ reaches 3, so another sender's event cannot release it
  // early. Close ends both waits.
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !slot_ || closed_; });
  if (closed_) return false;
  slot_ = std::move(ev);
  uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(l, [&] { return taken_ >= mine || closed_; });
  return taken_ >= mine;
}

std::optional<contract::StepEvent> EventChannel::Recv() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return slot_.has_value() || closed_; });
  // The slot is checked rather than closed_, so an event placed before Close is still delivered
  // before the end is reported.
  if (!slot_) return std::nullopt;
  auto ev = std::move(*slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return ev;
}

void EventChannel::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- LineWriter ----

Status LineWriter::WriteLine(std::string_view encoded) {
  std::lock_guard g(mu_);
  return WriteLocked(encoded);
}

// The caller must hold mu_. Record and newline go out in a single write, so lines from different
// threads cannot mix.
Status LineWriter::WriteLocked(std::string_view encoded) {
  std::string line;
  line.reserve(encoded.size() + 1);
  line.append(encoded);
  line.push_back('\n');
  return w_->Write(line);
}

// ---- helpers ----

std::string routerPath(std::string_view configured) {
  auto s = configured.find("://");
  if (s == std::string_view::npos) return "";
  auto slash = configured.find('/', s + 3);
  if (slash == std::string_view::npos) return "";
  return std::string(configured.substr(slash));
}

std::string ChromePolicyScript(const std::vector<std::string>& hosts) {
  std::string script = "set -e\n";
  std::string policy;
  if (!hosts.empty()) {
    // The replace handler substitutes invalid UTF-8 in a host name, where the default would throw.
    policy = nlohmann::json{{"URLBlocklist", hosts}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The policy sits between single quotes in the script.
    std::erase(policy, '\'');
  }
  for (std::string_view dir : {"/etc/opt/chrome/policies/managed", "/etc/chromium/policies/managed"}) {
    // An empty list removes the file, so blocks from an earlier step in the same session do not
    // linger.
    if (hosts.empty()) {
      script += fmt::format("rm -f {}/fenwy-passports.json\n", dir);
    } else {
      script += fmt::format(
          "mkdir -p {0} && printf '%s' '{1}' > {0}/fenwy-passports.json && chmod 644 {0}/fenwy-passports.json\n", dir,
          policy);
    }
  }
  return script;
}

// The runner gets fixed host names for the gateway and the router, and only the path of the
// configured router address. The configured addresses go to the host caller in Start.
std::vector<std::string> RunnerEnv(const StepEnv& env) {
  return {
      "MURVO_TOKEN=" + env.StepToken,
      "MURVO_STEP_TOKEN=" + env.StepToken,
      fmt::format("MURVO_GATEWAY_URL=http://{}", contract::kGatewayHost),
      "QUENDEL_API_KEY=" + env.QuendelAPIKey,
      fmt::format("SMART_ROUTER_URL=http://{}{}", contract::kRouterHost, routerPath(env.RouterURL)),
      "MURVO_AGENT_ID=" + env.AgentID,
      "MURVO_TIMEZONE=" + promptclock::Zone(),
  };
}

// ---- Client ----

Client::Client(fleet::SessionPtr sess, std::string computer_id)
    : sess_(std::move(sess)), computer_id_(std::move(computer_id)) {}

Status Client::Start(const base::Context& ctx, const contract::StepStart& start, const StepEnv& env,
                     EventChannelPtr events) {
  // Declared before the first return, so that the channel is closed on every way out and a
  // receiver blocked in Recv wakes up.
  struct CloseEvents {
    EventChannelPtr ch;
    ~CloseEvents() {
      if (ch) ch->Close();
    }
  } close_events{events};
  if (!sess_) return base::Failf("no session to start the runner in");

  auto policy = sess_->Exec(ctx, {"sh", "-c", ChromePolicyScript(env.BlockedHosts)});
  if (!policy.ok() && env.Logger) env.Logger->Warn("browser policy not written", {{"error", policy.Err.error()}});

  fleet::ExecOptions opts{.Env = RunnerEnv(env)};
  std::string start_json = contract::Encode(start);

  auto in = MakePipe();
  auto out = MakePipe();
  auto err = MakePipe();
  std::promise<Status> exit_promise;
  auto exit_result = exit_promise.get_future();

  // Uses locals of Start by reference, so finish must join it before Start returns. Once the
  // runner has exited, closing the output pipes ends their readers, and closing the input releases
  // a writer still waiting on it.
  std::jthread process([&, sess = sess_] {
    Status st = sess->StreamExec(ctx, {"murvo-runner"}, opts, in.r, out.w.get(), err.w.get());
    out.w->Close();
    err.w->Close();
    // Every later write to the runner's input fails from here on.
    in.r->Close();
    exit_promise.set_value(std::move(st));
  });

  std::jthread stderr_echo([&] {
    auto lines = ReaderOf(*err.r, contract::kMaxStderrLineBytes);
    std::string line;
    while (lines.Read(line) == contract::LineReader::Next::Line) Echo(line);
    Drain(*err.r);
  });

  auto input = std::make_shared<LineWriter>(in.w);
  // Held until the start record is written, so that a cancel or a direction
  // sent meanwhile waits for it.
  std::unique_lock first_line(input->mu());
  {
    std::lock_guard g(mu_);
    stdin_ = input;
  }

  auto calls = newHostCaller(HostCallerOptions{.RouterURL = env.RouterURL,
                                               .GatewayURL = env.GatewayURL,
                                               .Input = input,
                                               .Browsers = env.Browsers,
                                               .RunID = env.RunID,
                                               .AgentID = env.AgentID,
                                               .Session = sess_,
                                               .DesktopKey = computer_id_,
                                               .Control = env.DesktopControl,
                                               .Logger = env.Logger,
                                               .Creds = env.Creds});
  // Host calls still running once the runner's output has ended are aborted.
  auto call_ctx = base::WithCancel(ctx);
  std::vector<std::jthread> call_threads;

  std::jthread output([&] {
    auto lines = ReaderOf(*out.r, contract::kMaxLineBytes);
    std::string line;
    while (lines.Read(line) == contract::LineReader::Next::Line) {
      auto ev = contract::DecodeStepEvent(line);
      if (!ev) continue;
      if (ev->type == contract::kEventHostCall) {
        auto call = contract::DecodeHostCall(ev->payload);
        if (!call) continue;
        // Each host call gets its own thread, so a slow one does not hold up the events behind it.
        // Only this thread adds to call_threads until it is joined.
        call_threads.emplace_back([calls, c = call_ctx.ctx, hc = std::move(*call)] { calls->serve(c, hc); });
        continue;
      }
      if (!events->Send(std::move(*ev))) break;
    }
    // The runner is never left blocked on a full output.
    Drain(*out.r);
  });

  // WriteLine would lock the mutex that first_line already holds, hence the locked variant.
  Status wrote = input->WriteLocked(start_json);
  first_line.unlock();

  // The order matters: output is joined first so that no new host calls appear, then the running
  // ones are cancelled and joined.
  auto finish = [&] {
    output.join();
    call_ctx.Cancel();
    for (auto& t : call_threads) t.join();
    in.w->Close();
    stderr_echo.join();
    process.join();
  };
  if (!wrote) {
    // A failed start closes the input and so also fails the write. The exit error is the cause and
    // is reported first; the write error is returned only if the runner exited cleanly.
    Status exited = exit_result.get();
    finish();
    if (!exited) return Fail(base::Wrap(exited.error(), "failed to start runner"));
    return Fail(base::Wrap(wrote.error(), "failed to write StepStart"));
  }
  Status exited = exit_result.get();
  finish();
  if (!exited) return Fail(base::Wrap(exited.error(), "runner exited with error"));
  return Ok();
}

Status Client::Cancel(const base::Context&, const contract::Cancel& c) {
  std::shared_ptr<LineWriter> in;
  {
    std::lock_guard g(mu_);
    in = stdin_;
  }
  // stdin_ is copied under mu_ and written to after its release, so a blocked write does not hold
  // mu_. It stays set after Start returns, and a late cancel then gets the closed pipe error.
  if (!in) return base::Failf("cannot cancel: runner not started");
  auto line = contract::Encode(contract::MakeEvent(contract::kEventCancel, contract::Encode(c)));
  if (!line) return Fail(line.error());
  return in->WriteLine(*line);
}

Status Client::SendDirective(const base::Context&, const contract::DirectiveDelivery& d) {
  std::shared_ptr<LineWriter> in;
  {
    std::lock_guard g(mu_);
    in = stdin_;
  }
  if (!in) return base::Failf("cannot send directive: runner not started");
  auto line = contract::Encode(contract::MakeEvent(contract::kEventDirective, contract::Encode(d)));
  if (!line) return Fail(line.error());
  return in->WriteLine(*line);
}

}  // namespace murvo::runnerctl
