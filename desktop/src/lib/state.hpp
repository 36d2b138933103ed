#pragma once
// The state objects that the start-up registers and the commands share, found
// by their type. Each object guards its own content; the registry only hands
// out shared pointers to them.
#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "desktop/src/apprun/apprun.hpp"
#include "desktop/src/lib/preview.hpp"

namespace murvo::proc {
class Process;
}

namespace fenwy {

class StateRegistry {
 public:
  template <typename T>
  void Manage(std::shared_ptr<T> obj) {
    std::lock_guard lk(mu_);
    if (!objects_.contains(typeid(T))) order_.push_back(typeid(T).name());
    objects_[typeid(T)] = std::move(obj);
  }
  // The registered object of that type, or null.
  template <typename T>
  std::shared_ptr<T> Try() const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(typeid(T));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }
  // Type names in the order of their first registration.
  std::vector<std::string> Order() const {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::any> objects_;
  std::vector<std::string> order_;
};

// The server child. The slot is emptied by the stop at exit, so the stop runs
// at most once.
struct Sidecar {
  std::mutex mu;
  std::shared_ptr<murvo::proc::Process> child;
};

// The server's port as read from the port file at start, or "" when it never
// appeared. Set once.
class ServerState {
 public:
  // data_dir: the server's data folder, which holds its TLS certificate.
  explicit ServerState(std::string port, std::string data_dir = {})
      : port_(std::move(port)), data_dir_(std::move(data_dir)) {}
  std::string Port() const {
    std::lock_guard lk(mu_);
    return port_;
  }
  const std::string& DataDir() const { return data_dir_; }

 private:
  mutable std::mutex mu_;
  std::string port_;
  const std::string data_dir_;
};

// Container-runtime set-up: one run at a time, a cancel mark, and the command
// running now so that a cancel can kill it.
struct PodmanSetup {
  std::mutex running_mu;
  bool running = false;
  std::mutex cancel_mu;
  bool cancel = false;
  std::mutex child_mu;
  std::shared_ptr<murvo::proc::Process> current_child;
};

// Drive root folders that the interface registered; every command that takes
// a path of the person's disk accepts it only inside one of them.
struct KnownDrives {
  std::mutex mu;
  std::vector<std::string> roots;
};

// The registry of app runs of drive folders; the exit path stops them first.
using AppRuns = apprun::AppRuns;

}  // namespace fenwy
