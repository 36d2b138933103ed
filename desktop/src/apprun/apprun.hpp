#pragma once
// App runs of drive folders: at most one podman container per folder, its
// output copied into the run's record and to the windows, a watcher that
// decides when the app is ready or has failed, stops, the use stamps of the
// per-run volumes in "run-cache.json", and the clean-up of volumes and of
// containers left over from earlier launches.
//
// A copy of an AppRuns handle shares the registry; every thread of a run
// holds one. The map's mutex is held only for one lookup or update, never
// while podman runs or an event is sent.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/src/detect/run_plan.hpp"
#include "desktop/src/lib/app_handle.hpp"
#include "pkg/base/result.hpp"

namespace fenwy::apprun {

using detect::Kind;
using detect::RunPlan;

enum class Status { Starting, Ready, Failed };
std::string_view status_name(Status s);

// The run as the interface sees it; "logs" only when asked for.
struct RunInfo {
  std::string path;
  Status status = Status::Starting;
  uint16_t port = 0;
  std::string label;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> logs;
  json to_json() const;
};

struct Stamp {
  std::string path;
  uint64_t last_used = 0;
  bool operator==(const Stamp&) const = default;
};
using Stamps = std::map<std::string, Stamp>;

inline constexpr std::string_view kLabel = "murvo.drive-run=1";
// The label that names the application whose run made a container: the
// label's value is owner_of() of that application's stamps file, which lies
// in its data folder. The start-up sweep takes only its own application's
// containers (and, of those without the label, only ones made before its
// start), so a second application on the same podman, or a test's, never
// loses a running app to it.
inline constexpr std::string_view kOwnerLabel = "murvo.drive-run.owner";
std::string owner_of(std::string_view cache_path);
// Whether a container podman says it made at createdUnixNano (as
// "{{.Created.UnixNano}}" prints) was surely made before the moment given; a
// stamp of whole seconds counts as the end of its second.
bool made_before(std::string_view createdUnixNano, std::chrono::system_clock::time_point moment);
inline constexpr size_t kMaxLogLines = 1000;
// Longer output lines are cut into pieces of at most this many bytes.
inline constexpr size_t kMaxLineBytes = 16 * 1024;
inline constexpr uint64_t kSharedCacheLimit = 5368709120ULL;
inline constexpr uint64_t kStaleAfter = 2592001;

// The image reference of an app kind ("" for the others): the registry host
// fixed at build time ("localhost": the images built by images/build.sh),
// the namespace "library" and the image.
std::string image_for(Kind k);

// "murvo-run-" and 16 hex digits of SipHash-1-3 (zero key) over the path and 0xFF.
std::string container_name(std::string_view folder);
uint64_t siphash13(std::string_view data);
std::string sh_join(const std::vector<std::string>& words);
// The "sh -c" script of a plan: venv, corepack, install, exec of the command.
std::string start_script(const RunPlan& plan);
std::string strip_ansi(std::string_view text);
bool answers_http(uint16_t port);
std::string stopped_text(int64_t code);

// Why the folder or the plan's root cannot be given to the container
// runtime's mount option, or nothing when they can.
std::optional<std::string> unmountable(std::string_view folder, std::string_view root);
// The podman arguments of a run (after "podman").
// With an owner, the container also carries kOwnerLabel with it as value.
std::vector<std::string> run_arguments(const std::string& folder, const RunPlan& plan, uint16_t host_port,
                                       const std::string& owner = "");

Stamps load_stamps(const std::string& file);
void save_stamps(const std::string& file, const Stamps& stamps);
std::optional<uint64_t> parse_size(std::string_view text);
std::map<std::string, uint64_t> volume_sizes(std::string_view df_output);

// The clocks of the watcher and of the stamps, replaceable in tests.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<uint64_t()> unix_seconds;  // default: the system clock, 0 before the epoch
  std::chrono::seconds ready_limit{900};
  // Each podman call of the start-up clean-up, and a start's probe of
  // podman, ends after this; a start waits for the clean-up at most
  // cleanup_wait, so a podman that does not answer never holds it for good.
  std::chrono::milliseconds podman_call_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds cleanup_wait{std::chrono::seconds(90)};
};

// A start's answer when the start-up clean-up is still waiting on podman.
inline constexpr std::string_view kPodmanNotAnswering =
    "Podman isn't answering. Check that it's running, then try again.";

class AppRuns {
 public:
  explicit AppRuns(std::string cache_path, Clock clock = {});

  const std::string& cache_path() const;

  // Starts the folder's app from the plan, or returns its run while it is
  // starting or ready. Waits for the start-up clean-up to finish first, at
  // most clock.cleanup_wait (then it fails with kPodmanNotAnswering).
  murvo::base::Result<RunInfo> start(std::shared_ptr<AppHandle> app, const std::string& folder, const RunPlan& plan);
  std::optional<RunInfo> info(const std::string& folder, bool with_logs) const;
  bool current(const std::string& folder, uint64_t generation) const;
  void set_status(const std::shared_ptr<AppHandle>& app, const std::string& folder, uint64_t generation, Status status,
                  std::optional<std::string> error) const;

  void stop(const std::string& folder) const;
  void stop_all() const;
  void touch(const std::string& volume, const std::string& folder) const;

  murvo::base::Status clear_cache(const std::string& folder) const;
  void sweep_leftovers() const;
  void prune() const;
  // The start-up thread's work: sweep, prune, then let starts go on.
  // hold_starts() is called before that thread is created.
  void hold_starts() const;
  void startup_cleanup() const;

  // Generation of the folder's entry (0: none); for tests.
  uint64_t generation(const std::string& folder) const;

  struct Shared;

 private:
  void follow_logs(std::shared_ptr<AppHandle> app, std::string folder, std::string name, uint64_t gen) const;
  void watch(std::shared_ptr<AppHandle> app, std::string folder, std::string name, uint16_t port, uint64_t gen) const;
  std::shared_ptr<Shared> s_;
};

// The container's exit code once it no longer runs (-1 when it is gone or
// unreadable), nothing while it runs or when podman cannot be asked.
std::optional<int64_t> exited(const std::string& name);
// `podman volume rm`; true when it removed the volume. A zero limit is none.
bool remove_volume(const std::string& volume, std::chrono::milliseconds limit = std::chrono::milliseconds(0));

}  // namespace fenwy::apprun
