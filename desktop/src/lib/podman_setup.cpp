/*
 * Finds out what podman still lacks on this host and carries out the missing steps. podman_state
 * probes the tools, steps_for turns the result into an ordered list, and run_setup works through
 * that list on the detached thread started by podman_setup, reporting progress as events. The
 * setup and its cancellation meet in PodmanSetup, whose running flag, cancel flag and current
 * child each have their own mutex. Starting, status and image pulling are single blocking commands
 * that do not touch that shared state.
 */
#include "desktop/src/lib/podman_setup.hpp"

#include <algorithm>
#include <thread>

#include "desktop/src/lib/applog.hpp"
#include "desktop/src/platform/platform.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/proc.hpp"

namespace fenwy {

namespace base = murvo::base;

namespace {
// The fixed local names: podman_state looks for both of them, and images_for pairs each with the
// remote image to be tagged so.
constexpr const char* kBase = "murvo-base:latest";
constexpr const char* kDesktop = "murvo-desktop:latest";

// Command output may hold any bytes, and the JSON library throws when it serialises a string that
// is not valid UTF-8.
std::string text_of(const std::string& bytes) { return base::ToValidUTF8(bytes); }

// The error key is always present and is null when there is none. Events about the setup as a
// whole pass an empty key.
json event(const std::string& key, const std::string& status, const std::optional<std::string>& error) {
  json j;
  j["key"] = key;
  j["status"] = status;
  j["error"] = error ? json(*error) : json(nullptr);
  return j;
}
}  // namespace

bool containers_native() {
#ifdef __APPLE__
  return false;
#else
  return true;
#endif
}

json PodmanState::to_json() const {
  json j;
  j["installed"] = installed;
  j["version"] = version;
  j["machine_exists"] = machine_exists;
  j["machine_running"] = machine_running;
  j["image_present"] = image_present;
  j["ready"] = ready;
  j["brew"] = brew;
  j["host_memory_mb"] = host_memory_mb;
  j["native"] = native;
  return j;
}

json SetupStep::to_json() const {
  json j;
  j["key"] = key;
  j["commands"] = commands;
  j["display"] = display;
  j["automatable"] = automatable;
  return j;
}

// Expects lines of a name and a boolean and answers {exists, running}. "one false\ntwo true\n"
// gives {true, true}, since a single running machine is enough; blank output gives {false, false}.
std::pair<bool, bool> parse_machine_list(const std::string& out) {
  bool exists = false, running = false;
  size_t start = 0;
  std::string s = text_of(out);
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    std::string line(base::TrimSpace(std::string_view(s).substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (!line.empty()) {
      exists = true;
      if (base::ToLower(line).ends_with("true")) running = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {exists, running};
}

// brew and the host's memory are probed before podman itself, because steps_for needs them even
// when podman is absent and this function returns early.
PodmanState podman_state(bool native) {
  PodmanState s;
  s.native = native;
  if (auto b = capture({"brew", "--version"}); b && b->code == 0) s.brew = true;
  // The host's memory in MiB (what a podman machine would be sized from).
  if (auto m = platform::host_memory_bytes()) s.host_memory_mb = *m >> 20;
  auto v = podman({"--version"});
  if (!v || v->code != 0) return s;
  s.installed = true;
  s.version = std::string(base::TrimSpace(text_of(v->out)));
  if (native) {
    // No virtual machine between podman and its containers.
    s.machine_exists = s.machine_running = true;
  } else if (auto l = podman({"machine", "list", "--format", "{{.Name}} {{.Running}}"})) {
    std::tie(s.machine_exists, s.machine_running) = parse_machine_list(l->out);
  }
  // Both images are needed. If either is missing, image_present stays false and the image step
  // fetches the pair again.
  auto b = podman({"image", "exists", kBase});
  if (b && b->code == 0) {
    auto d = podman({"image", "exists", kDesktop});
    s.image_present = d && d->code == 0;
  }
  s.ready = s.machine_running && s.image_present;
  return s;
}

// Pairs each remote image with its local name. "host/team/murvo-base:2" also yields
// "host/team/murvo-desktop:2", with the tag kept. A name without a slash, or whose last part does
// not start with "murvo-base", yields the base pair alone.
std::vector<std::pair<std::string, std::string>> images_for(const std::string& remote) {
  std::vector<std::pair<std::string, std::string>> out{{remote, kBase}};
  auto slash = remote.rfind('/');
  if (slash == std::string::npos) return out;
  std::string last = remote.substr(slash + 1);
  if (!last.starts_with("murvo-base")) return out;
  last.replace(0, std::string("murvo-base").size(), "murvo-desktop");
  out.emplace_back(remote.substr(0, slash) + "/" + last, kDesktop);
  return out;
}

// The shown text joins the commands with " && " and is empty for a step without commands. It is
// built before the commands are moved away.
SetupStep step(std::string key, std::vector<Command> commands, bool automatable) {
  std::string display;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i) display += " && ";
    display += display_text(commands[i]);
  }
  return {std::move(key), std::move(commands), std::move(display), automatable};
}

// Half of the host's memory, held between 4096 and 16384 MiB: 6000 gives 4096, 24000 gives 12000
// and 65536 gives 16384. Zero means unknown and gives 8192.
uint64_t machine_memory_mb(uint64_t host) {
  if (host == 0) return 8192;
  return std::clamp<uint64_t>(host / 2, 4096, 16384);
}

// The order matters, as each step relies on those before it: podman has to be installed before a
// machine is made, and the machine has to run before images are pulled.
std::vector<SetupStep> steps_for(const PodmanState& s, const std::string& remote) {
  std::vector<SetupStep> out;
  // Without brew the step is still listed, but run_setup stops there and says that it has to be
  // done by hand.
  if (!s.installed) out.push_back(step("install", {{"brew", "install", "podman"}}, s.brew));
  // Where podman runs natively there is no machine to create or start.
  if (!s.native) {
    if (!s.machine_exists)
      out.push_back(step("machine",
                         {{"podman", "machine", "init", "--memory", std::to_string(machine_memory_mb(s.host_memory_mb))}},
                         true));
    if (!s.machine_running) out.push_back(step("start", {{"podman", "machine", "start"}}, true));
  }
  if (!s.image_present) {
    if (remote.empty()) {
      // With no remote image configured there is nothing to pull, so the step has no commands and
      // is marked as manual.
      out.push_back(step("image", {}, false));
    } else {
      std::vector<Command> cmds;
      for (const auto& [r, local] : images_for(remote)) {
        cmds.push_back({"podman", "pull", r});
        cmds.push_back({"podman", "tag", r, local});
      }
      out.push_back(step("image", std::move(cmds), true));
    }
  }
  return out;
}

// Returns an empty string on success and the reason otherwise. The state is probed once, at the
// start, so the steps are those missing at that moment.
std::string run_setup(PodmanSetup& st, AppHandle& app, const std::string& remote) {
  auto steps = steps_for(podman_state(), remote);
  // Holds pointers into `st`, which therefore has to outlive the run.
  RunControl ctl{&st.cancel_mu, &st.cancel, &st.child_mu, &st.current_child};
  for (const auto& s : steps) {
    {
      std::lock_guard lk(st.cancel_mu);
      if (st.cancel) return "cancelled";
    }
    if (!s.automatable) return s.key + " has to be done by hand";
    app.emit("podman-setup:step", event(s.key, "running", std::nullopt));
    for (const auto& cmd : s.commands) {
      auto r = run_command(
          cmd,
          [&](const std::string& line) {
            applog::info("podman setup: " + line);
            app.emit("podman-setup:log", json{{"key", s.key}, {"line", line}});
          },
          ctl);
      // The first failing command ends the whole setup, because later steps depend on it.
      if (!r) {
        app.emit("podman-setup:step", event(s.key, "failed", r.error().What()));
        return r.error().What();
      }
    }
    app.emit("podman-setup:step", event(s.key, "done", std::nullopt));
  }
  return "";
}

Outcome podman_setup(const std::shared_ptr<PodmanSetup>& st, const std::shared_ptr<AppHandle>& app,
                     const std::string& remote) {
  {
    // The flag is tested and set under one lock, so two calls at the same time cannot both start a
    // setup.
    std::lock_guard lk(st->running_mu);
    if (st->running) return Outcome::Err("setup is already running");
    st->running = true;
    std::lock_guard ck(st->cancel_mu);
    // Reset before the thread exists, so an earlier cancellation does not end this run, while one
    // that arrives after this call is kept.
    st->cancel = false;
  }
  // The thread is detached and outlives this call, so it holds its own shared pointers and a copy
  // of the remote name. The Ok returned below means only that setup has begun; its outcome comes
  // with podman-setup:done.
  std::thread([st, app, remote] {
    std::string err = run_setup(*st, *app, remote);
    {
      std::lock_guard lk(st->running_mu);
      st->running = false;
    }
    {
      std::lock_guard lk(st->child_mu);
      st->current_child.reset();
    }
    if (err.empty()) {
      applog::info("podman setup finished");
      app->emit("podman-setup:done", event("", "done", std::nullopt));
    } else {
      applog::warn("podman setup failed: " + err);
      app->emit("podman-setup:done", event("", "failed", err));
    }
  }).detach();
  return Outcome::Ok();
}

Outcome podman_setup_cancel(PodmanSetup& st) {
  {
    std::lock_guard lk(st.cancel_mu);
    // The flag is set before the child is killed, so that run_setup finds it at its next step. In
    // the reverse order another step could begin in between.
    st.cancel = true;
  }
  std::lock_guard lk(st.child_mu);
  // There may be no child at this moment, for instance before the first command.
  if (st.current_child) st.current_child->Kill();
  return Outcome::Ok();
}

namespace {
// A podman that could not be run and one that exits non-zero both become errors, the latter with
// its standard error as the text.
Outcome machine_command(const std::vector<std::string>& args, bool want_output) {
  auto r = podman(args);
  if (!r) return Outcome::Err(r.error().What());
  if (r->code != 0) return Outcome::Err(text_of(r->err));
  return Outcome::Ok(want_output ? json(text_of(r->out)) : json("started"));
}
}  // namespace

Outcome podman_start() {
  // Natively there is no machine to start: podman answering is the start.
  if (containers_native()) return machine_command({"info", "--format", "{{.Host.Arch}}"}, false);
  return machine_command({"machine", "start"}, false);
}

Outcome podman_status() {
  if (containers_native()) return machine_command({"info"}, true);
  return machine_command({"machine", "info"}, true);
}

Outcome podman_pull_image(const std::string& remote) {
  if (remote.empty()) return Outcome::Err("No remote image configured");
  // Each image is pulled and then tagged before the next one. A failure stops at once, so the base
  // image may already be updated when the desktop image fails.
  for (const auto& [r, local] : images_for(remote)) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"pull", r}, {"tag", r, local}}) {
      auto res = podman(args);
      if (!res) return Outcome::Err(res.error().What());
      if (res->code != 0) return Outcome::Err(text_of(res->err));
    }
  }
  return Outcome::Ok("Image updated");
}

}  // namespace fenwy
