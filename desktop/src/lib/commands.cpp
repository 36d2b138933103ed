#include "desktop/src/lib/commands.hpp"

#include <map>
#include <thread>

#include "desktop/src/auth/auth.hpp"
#include "desktop/src/detect/detect.hpp"
#include "desktop/src/lib/drive_app.hpp"
#include "desktop/src/lib/podman_setup.hpp"
#include "desktop/src/lib/utility.hpp"

namespace fenwy {

namespace base = murvo::base;

namespace {

// Reads one call's arguments; the first that cannot be read names itself.
class Args {
 public:
  Args(const std::string& cmd, const json& a) : cmd_(cmd), a_(a.is_object() ? a : json::object()) {}

  std::optional<std::string> text(const char* key) {
    auto it = a_.find(key);
    if (it == a_.end() || !it->is_string()) return bad(key, "a string");
    return it->get<std::string>();
  }
  // Given (a string), not given (absent or null), or unreadable (error set).
  std::optional<std::string> optional_text(const char* key) {
    auto it = a_.find(key);
    if (it == a_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return bad(key, "a string or null");
    return it->get<std::string>();
  }
  std::optional<int> port(const char* key) {
    auto it = a_.find(key);
    if (it == a_.end() || !it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 65535) {
      bad(key, "a number from 0 to 65535");
      return std::nullopt;
    }
    return static_cast<int>(it->get<int64_t>());
  }
  std::optional<std::vector<std::string>> texts(const char* key) {
    auto it = a_.find(key);
    bool ok = it != a_.end() && it->is_array();
    if (ok)
      for (const auto& e : *it) ok = ok && e.is_string();
    if (!ok) {
      bad(key, "a list of strings");
      return std::nullopt;
    }
    return it->get<std::vector<std::string>>();
  }
  // A run plan object, decoded strictly; a plan that does not decode is refused here.
  std::optional<detect::RunPlan> plan(const char* key) {
    auto it = a_.find(key);
    if (it == a_.end() || !it->is_object()) return bad(key, "a run plan object");
    auto p = detect::decode(*it);
    if (!p) {
      if (error.empty()) error = "invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: " + p.error().What();
      return std::nullopt;
    }
    return *p;
  }
  template <typename T>
  std::shared_ptr<T> state(const StateRegistry& reg, const char* name) {
    auto s = reg.Try<T>();
    if (!s && error.empty()) error = "state not managed for command " + cmd_ + ": " + name;
    return s;
  }
  std::string error;

 private:
  std::nullopt_t bad(const char* key, const char* what) {
    if (error.empty()) error = "invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: expected " + what;
    return std::nullopt;
  }
  std::string cmd_;
  json a_;
};

Outcome from(const base::Status& s) { return s ? Outcome::Ok() : Outcome::Err(s.error().What()); }

Outcome not_a_drive() { return Outcome::Err("path is not a drive"); }

using Body = std::function<Outcome()>;
// Reads a call's arguments and gives the body to run, or null with args.error set.
using Prepare = std::function<Body(Args&, StateRegistry&, const std::shared_ptr<AppHandle>&, const CommandEnv&)>;

const std::map<std::string, Prepare>& table() {
  static const std::map<std::string, Prepare> t = {
      {"get_server_port",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto s = a.state<ServerState>(r, "ServerState");
         if (!s) return nullptr;
         return [s] { return Outcome::Ok(s->Port()); };
       }},
      {"pairing_info",
       [](Args&, StateRegistry& r, auto&, auto&) -> Body {
         // The data folder, when the server was started, holds the key the
         // phone is to pin; pairing_info never fails for want of it.
         std::string dir;
         if (auto s = r.Try<ServerState>()) dir = s->DataDir();
         return [dir] { return Outcome::Ok(pairing_info(dir)); };
       }},
      {"open_connect",
       [](Args& a, StateRegistry&, auto&, auto&) -> Body {
         auto service = a.text("service");
         auto state = a.optional_text("state");
         auto url = a.optional_text("url");
         if (!a.error.empty()) return nullptr;
         return [=] { return from(open_connect(*service, state, url, default_opener())); };
       }},
      {"open_preview",
       [](Args& a, StateRegistry&, auto&, auto&) -> Body {
         auto port = a.port("port");
         if (!port) return nullptr;
         return [p = *port] { return from(open_preview(p, default_opener())); };
       }},
      {"open_in_terminal",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] { return from(open_in_terminal(*path, *d)); };
       }},
      {"reveal_in_finder",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] { return from(reveal_in_finder(*path, *d)); };
       }},
      {"register_drive_paths",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto paths = a.texts("paths");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] {
           register_drive_paths(*paths, *d);
           return Outcome::Ok();
         };
       }},
      {"serve_drive",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto root = a.optional_text("root");
         auto servers = a.state<PreviewServers>(r, "PreviewServers");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] {
           auto port = serve_drive(*path, root, *servers, *d);
           return port ? Outcome::Ok(*port) : Outcome::Err(port.error().What());
         };
       }},
      {"drive_server_port",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto servers = a.state<PreviewServers>(r, "PreviewServers");
         if (!a.error.empty()) return nullptr;
         return [=] {
           auto port = drive_server_port(*path, *servers);
           return Outcome::Ok(port ? json(*port) : json(nullptr));
         };
       }},
      {"stop_serving_drive",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto servers = a.state<PreviewServers>(r, "PreviewServers");
         if (!a.error.empty()) return nullptr;
         return [=] {
           stop_serving_drive(*path, *servers);
           return Outcome::Ok();
         };
       }},
      {"detect_drive",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] {
           if (!is_drive_path(*path, *d)) return not_a_drive();
           return Outcome::Ok(detect::to_json(detect::detect(*path)));
         };
       }},
      {"drive_run_config",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] {
           auto c = drive_run_config(*path, *d);
           return c ? Outcome::Ok(*c) : Outcome::Err(c.error().What());
         };
       }},
      {"save_run_config",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto plan = a.plan("plan");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] { return from(save_run_config(*path, *plan, *d)); };
       }},
      {"clear_run_config",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] { return from(clear_run_config(*path, *d)); };
       }},
      {"run_drive",
       [](Args& a, StateRegistry& r, const std::shared_ptr<AppHandle>& app, auto&) -> Body {
         auto path = a.text("path");
         auto runs = a.state<AppRuns>(r, "AppRuns");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] {
           if (!is_drive_path(*path, *d)) return not_a_drive();
           auto info = runs->start(app, *path, detect::detect(*path));
           return info ? Outcome::Ok(info->to_json()) : Outcome::Err(info.error().What());
         };
       }},
      {"drive_run",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto runs = a.state<AppRuns>(r, "AppRuns");
         if (!a.error.empty()) return nullptr;
         return [=] {
           auto info = runs->info(*path, true);
           return Outcome::Ok(info ? info->to_json() : json(nullptr));
         };
       }},
      {"stop_drive_run",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto runs = a.state<AppRuns>(r, "AppRuns");
         if (!a.error.empty()) return nullptr;
         return [=] {
           runs->stop(*path);
           return Outcome::Ok();
         };
       }},
      {"clear_run_cache",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto path = a.text("path");
         auto runs = a.state<AppRuns>(r, "AppRuns");
         auto d = a.state<KnownDrives>(r, "KnownDrives");
         if (!a.error.empty()) return nullptr;
         return [=] {
           if (!is_drive_path(*path, *d)) return not_a_drive();
           return from(runs->clear_cache(*path));
         };
       }},
      {"auth_login",
       [](Args& a, StateRegistry&, auto&, const CommandEnv& e) -> Body {
         auto base = a.text("baseUrl");
         auto id = a.text("identifier");
         auto pw = a.text("password");
         if (!a.error.empty()) return nullptr;
         return [=] { return auth::auth_login(auth::make_config(e.auth_base_url, e.credential_dir), *base, *id, *pw); };
       }},
      {"auth_logout",
       [](Args& a, StateRegistry&, auto&, const CommandEnv& e) -> Body {
         auto base = a.text("baseUrl");
         if (!base) return nullptr;
         return [=] { return auth::auth_logout(auth::make_config(e.auth_base_url, e.credential_dir), *base); };
       }},
      {"auth_refresh",
       [](Args& a, StateRegistry&, auto&, const CommandEnv& e) -> Body {
         auto base = a.text("baseUrl");
         if (!base) return nullptr;
         return [=] { return auth::auth_refresh(auth::make_config(e.auth_base_url, e.credential_dir), *base); };
       }},
      {"auth_switch_org",
       [](Args& a, StateRegistry&, auto&, const CommandEnv& e) -> Body {
         auto base = a.text("baseUrl");
         auto token = a.text("accessToken");
         auto org = a.text("orgId");
         if (!a.error.empty()) return nullptr;
         return [=] {
           return auth::auth_switch_org(auth::make_config(e.auth_base_url, e.credential_dir), *base, *token, *org);
         };
       }},
      {"auth_has_session",
       [](Args&, StateRegistry&, auto&, const CommandEnv& e) -> Body {
         return [=] { return Outcome::Ok(auth::auth_has_session(auth::make_config(e.auth_base_url, e.credential_dir))); };
       }},
      {"podman_state", [](Args&, StateRegistry&, auto&, auto&) -> Body { return [] { return Outcome::Ok(podman_state().to_json()); }; }},
      {"podman_status", [](Args&, StateRegistry&, auto&, auto&) -> Body { return [] { return podman_status(); }; }},
      {"podman_start", [](Args&, StateRegistry&, auto&, auto&) -> Body { return [] { return podman_start(); }; }},
      {"podman_setup",
       [](Args& a, StateRegistry& r, const std::shared_ptr<AppHandle>& app, auto&) -> Body {
         auto remote = a.text("imageRemote");
         auto st = a.state<PodmanSetup>(r, "PodmanSetup");
         if (!a.error.empty()) return nullptr;
         return [=] { return podman_setup(st, app, *remote); };
       }},
      {"podman_setup_plan",
       [](Args& a, StateRegistry&, auto&, auto&) -> Body {
         auto remote = a.text("imageRemote");
         if (!remote) return nullptr;
         return [=] {
           json out = json::array();
           for (const auto& s : steps_for(podman_state(), *remote)) out.push_back(s.to_json());
           return Outcome::Ok(out);
         };
       }},
      {"podman_setup_cancel",
       [](Args& a, StateRegistry& r, auto&, auto&) -> Body {
         auto st = a.state<PodmanSetup>(r, "PodmanSetup");
         if (!st) return nullptr;
         return [=] { return podman_setup_cancel(*st); };
       }},
      {"podman_pull_image",
       [](Args& a, StateRegistry&, auto&, auto&) -> Body {
         auto remote = a.text("imageRemote");
         if (!remote) return nullptr;
         return [=] { return podman_pull_image(*remote); };
       }},
  };
  return t;
}

const std::set<std::string> kFramework = {
    "app|bundle_type", "app|identifier", "app|name", "app|version", "app|framework_version", "app|supports_multiple_windows",
    "app|register_listener", "app|remove_listener", "dialog|open", "event|emit", "event|emit_to", "event|listen",
    "event|unlisten", "image|from_bytes", "image|from_path", "image|rgba", "image|size", "menu|new", "menu|append",
    "menu|prepend", "menu|insert", "menu|remove", "menu|remove_at", "menu|items", "menu|get", "menu|popup",
    "menu|create_default", "menu|set_as_app_menu", "menu|set_as_window_menu", "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_windows_menu_for_nsapp", "menu|is_enabled", "menu|set_enabled", "menu|set_text", "menu|set_icon",
    "menu|is_checked", "menu|set_checked", "menu|set_accelerator", "notification|notify", "notification|show",
    "notification|batch", "notification|cancel", "notification|get_pending", "notification|get_active",
    "notification|remove_active", "notification|register_action_types", "notification|register_listener",
    "notification|create_channel", "notification|delete_channel", "notification|list_channels",
    "notification|is_permission_granted", "notification|request_permission", "notification|check_permissions",
    "notification|permission_state", "path|resolve", "path|resolve_directory", "path|normalize", "path|dirname",
    "path|extname", "path|basename", "path|is_absolute", "resources|close", "tray|new", "tray|get_by_id",
    "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template", "tray|set_icon_with_as_template",
    "tray|set_menu", "tray|set_show_menu_on_left_click", "tray|set_temp_dir_path", "tray|set_title",
    "tray|set_tooltip", "tray|set_visible", "webview|get_all_webviews", "webview|webview_position",
    "webview|webview_size", "webview|internal_toggle_devtools", "window|get_all_windows", "window|title",
    "window|theme", "window|scale_factor", "window|inner_position", "window|outer_position", "window|inner_size",
    "window|outer_size", "window|current_monitor", "window|primary_monitor", "window|available_monitors",
    "window|monitor_from_point", "window|cursor_position", "window|is_fullscreen", "window|is_minimized",
    "window|is_maximized", "window|is_focused", "window|is_decorated", "window|is_resizable", "window|is_maximizable",
    "window|is_minimizable", "window|is_closable", "window|is_visible", "window|is_enabled", "window|is_always_on_top",
    "window|activity_name", "window|scene_identifier", "window|internal_toggle_maximize", "window|start_dragging",
};

}  // namespace

bool permitted_framework_command(const std::string& name) { return kFramework.contains(name); }

const std::set<std::string>& command_names() {
  static const std::set<std::string> names = [] {
    std::set<std::string> n;
    for (const auto& [k, v] : table()) n.insert(k);
    return n;
  }();
  return names;
}

Dispatcher::Dispatcher(StateRegistry& reg, std::shared_ptr<AppHandle> app, CommandEnv env)
    : reg_(reg), app_(std::move(app)), env_(std::move(env)) {}

std::optional<std::string> repeated_key_error(const std::string& cmd, std::string_view message) {
  auto k = detect::repeated_key(message);
  if (!k) return std::nullopt;
  return "invalid args for command `" + cmd + "`: the key \"" + *k + "\" is given twice";
}

bool Dispatcher::dispatch(const std::string& name, const json& args, Reply reply) {
  if (name.find('|') != std::string::npos) {
    if (!permitted_framework_command(name)) return false;
    if (app_ && app_->framework(name, args, reply)) return true;
    reply(Outcome::Err(name + " is not available on this platform"));
    return true;
  }
  auto it = table().find(name);
  if (it == table().end()) return false;
  Args a(name, args);
  Body body = it->second(a, reg_, app_, env_);
  if (!body) {
    reply(Outcome::Err(a.error.empty() ? "invalid args for command " + name : a.error));
    return true;
  }
  // Commands wait on child processes and the network: never on the window's thread.
  std::thread([body = std::move(body), reply = std::move(reply)] { reply(body()); }).detach();
  return true;
}

}  // namespace fenwy
