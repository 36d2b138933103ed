#pragma once
// Container-runtime set-up: what is missing (the probe), the plan that fixes
// it, a run of the plan with live events and cancel, and three single
// actions. Where containers run natively (Linux) no podman machine is needed
// and none is planned; the machine steps stay for hosts that need one.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/lib/commands.hpp"
#include "desktop/src/lib/toolpath.hpp"

namespace fenwy {

struct PodmanState {
  bool installed = false;
  std::string version;
  bool machine_exists = false;
  bool machine_running = false;
  bool image_present = false;
  bool ready = false;
  bool brew = false;
  uint64_t host_memory_mb = 0;
  bool native = false;
  json to_json() const;
};

struct SetupStep {
  std::string key;
  std::vector<Command> commands;
  std::string display;
  bool automatable = false;
  json to_json() const;
};

// Whether this host runs containers without a virtual machine.
bool containers_native();

PodmanState podman_state(bool native = containers_native());
std::vector<SetupStep> steps_for(const PodmanState& s, const std::string& remote);
std::vector<std::pair<std::string, std::string>> images_for(const std::string& remote);
SetupStep step(std::string key, std::vector<Command> commands, bool automatable);
uint64_t machine_memory_mb(uint64_t host_memory_mb);
// Machine list output -> (exists, running).
std::pair<bool, bool> parse_machine_list(const std::string& out);

// Starts a run on a background thread; "setup is already running" while one runs.
Outcome podman_setup(const std::shared_ptr<PodmanSetup>& st, const std::shared_ptr<AppHandle>& app,
                     const std::string& remote);
Outcome podman_setup_cancel(PodmanSetup& st);
Outcome podman_start();
Outcome podman_status();
Outcome podman_pull_image(const std::string& remote);
// The run itself (podman_setup's thread); the error text, or "" on success.
std::string run_setup(PodmanSetup& st, AppHandle& app, const std::string& remote);

}  // namespace fenwy
