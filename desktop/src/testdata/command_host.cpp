// fenwy-command-host: the desktop's real command table behind a websocket,
// for browser tests that stand in for the shell's window. It listens on
// loopback only and takes a connection only with the key made at start; it
// prints its address (with the key) on its first line and serves until its
// standard input closes. The drive commands get the shell's state objects;
// the run cache lives in a folder of its own (FENWY_COMMAND_HOST_DATA, else
// a fresh one under /tmp), and app runs and preview servers end with the host.
//
// Messages from the page: {"id": n, "cmd": name, "args": {...}}.
// Answers: {"id": n, "ok": true, "value": ...} or {"id": n, "ok": false,
// "error": text}. Events to every connection: {"event": name, "payload": ...}.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/commands.hpp"
#include "desktop/src/lib/podman_setup.hpp"
#include "desktop/src/lib/state.hpp"
#include "pkg/base/random.hpp"
#include "pkg/web/web.hpp"

namespace {

using fenwy::json;
namespace web = murvo::web;

// Forwards every event to the connections open at the time.
class SocketsHandle : public fenwy::AppHandle {
 public:
  bool emit(const std::string& event, const json& payload) override {
    const std::string text = json{{"event", event}, {"payload", payload}}.dump();
    std::lock_guard lk(mu_);
    for (const auto& ws : sockets_) (void)ws->WriteText(text);
    return true;
  }
  void add(std::shared_ptr<web::WebSocket> ws) {
    std::lock_guard lk(mu_);
    sockets_.insert(std::move(ws));
  }
  void remove(const web::WebSocket* ws) {
    std::lock_guard lk(mu_);
    std::erase_if(sockets_, [ws](const auto& s) { return s.get() == ws; });
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<web::WebSocket>> sockets_;
};

bool same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

// An optional argument names the server's data folder (pairing_info reads
// the server's certificate there).
int main(int argc, char** argv) {
  const std::string key = murvo::base::RandomHex(16);
  fenwy::StateRegistry reg;
  reg.Manage(std::make_shared<fenwy::PodmanSetup>());
  std::string data;
  if (const char* d = std::getenv("FENWY_COMMAND_HOST_DATA"); d && *d) {
    data = d;
  } else {
    char tmpl[] = "/tmp/fenwy-command-host-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      std::cerr << "command host: cannot make a data folder\n";
      return 1;
    }
    data = tmpl;
  }
  std::filesystem::create_directories(data);
  reg.Manage(std::make_shared<fenwy::PreviewServers>());
  reg.Manage(std::make_shared<fenwy::AppRuns>((std::filesystem::path(data) / "run-cache.json").string()));
  reg.Manage(std::make_shared<fenwy::KnownDrives>());
  if (argc > 1) reg.Manage(std::make_shared<fenwy::ServerState>("", argv[1]));
  auto handle = std::make_shared<SocketsHandle>();
  fenwy::Dispatcher dispatcher(reg, handle, fenwy::CommandEnv{});

  web::App app;
  auto socket = web::WebSocketRoute([&](web::Ctx&, std::shared_ptr<web::WebSocket> ws) {
    handle->add(ws);
    std::weak_ptr<web::WebSocket> weak = ws;
    return web::WebSocketCallbacks{
        .OnMessage =
            [&dispatcher, weak](web::WebSocket::Message msg) {
              auto m = json::parse(msg.Data, nullptr, false);
              if (m.is_discarded() || !m.is_object() || !m.contains("id") || !m.value("cmd", json()).is_string()) return;
              const json id = m["id"];
              auto answer = [weak, id](fenwy::Outcome o) {
                auto ws = weak.lock();
                if (!ws) return;
                json a{{"id", id}, {"ok", o.ok}};
                if (o.ok) a["value"] = o.value;
                else a["error"] = o.error;
                (void)ws->WriteText(a.dump());
              };
              const std::string cmd = m["cmd"].get<std::string>();
              const json args = m.value("args", json::object());
              if (!dispatcher.dispatch(cmd, args.is_object() ? args : json::object(), answer)) {
                answer(fenwy::Outcome::Err("unknown command " + cmd));
              }
            },
        .OnClose = [handle, raw = ws.get()](int) { handle->remove(raw); },
    };
  });
  app.Get("/bridge", [&key, socket](web::Ctx& c) {
    if (!same(c.Query("key"), key)) {
      c.SendStatus(403);
      return;
    }
    socket(c);
  });

  auto ln = web::Listen("127.0.0.1", "0");
  if (!ln) {
    std::cerr << "command host: cannot listen: " << ln.error().What() << "\n";
    return 1;
  }
  const int port = ln->Port();
  std::jthread serving([&] { (void)app.Serve(std::move(*ln)); });
  std::cout << "ws://127.0.0.1:" << port << "/bridge?key=" << key << std::endl;
  // The test ends the host by closing its input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  reg.Try<fenwy::AppRuns>()->stop_all();
  fenwy::stop_all_previews(*reg.Try<fenwy::PreviewServers>());
  (void)app.Shutdown();
  return 0;
}
