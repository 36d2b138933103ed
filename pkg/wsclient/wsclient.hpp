#pragma once
// A websocket client for text messages (the browser's debugging protocol is
// its user). Messages arrive on the client's own thread through the message
// callback, in order; Send may be called from any thread and queues the
// message, so a slow peer never blocks the sender past the queue.
//
//   auto ws = wsclient::Client::Dial(ctx, "ws://127.0.0.1:9222/devtools/browser/x",
//                                    [](std::string msg) { ... }, [](const base::Error& why) { ... });
//   if (!ws) return ws.error();
//   (*ws)->Send(R"({"id":1,"method":"Target.getTargets"})");
//   (*ws)->Close();   // the close callback runs once, also when the peer ends
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::wsclient {

struct Options {
  // Largest message accepted; a larger one ends the connection.
  size_t MaxMessage = 64 << 20;
  // Connecting and the opening handshake together.
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(10)};
};

using MessageFunc = std::function<void(std::string message)>;
using CloseFunc = std::function<void(const base::Error& why)>;

class Client {
 public:
  struct Impl;
  // Connects to a "ws://" address (no TLS) and starts reading. The callbacks
  // run on the client's thread; they may call Send but must not destroy the
  // client.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& url,
                                                    MessageFunc on_message, CloseFunc on_close,
                                                    Options opts = {});
  ~Client();  // closes, and waits for the client's thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues a text message; an error once the connection has ended.
  base::Status Send(std::string text);
  // Ends the connection (a close frame, then the socket); idempotent.
  void Close();
  bool Closed() const;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Splits "ws://host:port/path" into its parts; port defaults to 80.
struct Address {
  std::string Host;
  std::string Port;
  std::string Target;  // path and query, "/" when empty
};
base::Result<Address> ParseAddress(const std::string& url);

}  // namespace murvo::wsclient
