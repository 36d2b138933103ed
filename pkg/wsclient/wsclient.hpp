#pragma once
// A websocket client over "ws://" and "wss://" (TLS, the peer's certificate
// checked against the system's roots). Two ways to take messages:
//
// - with a message callback (the browser's debugging protocol): messages
//   arrive on the client's own thread, in order;
//
//   auto ws = wsclient::Client::Dial(ctx, "ws://127.0.0.1:9222/devtools/browser/x",
//                                    [](std::string msg) { ... }, [](const base::Error& why) { ... });
//   (*ws)->Send(R"({"id":1,"method":"Target.getTargets"})");
//   (*ws)->Close();   // the close callback runs once, also when the peer ends
//
// - without one, pulled by Receive (a relayed byte stream): the client reads
//   ahead at most Options::ReadAhead bytes, so a slow taker slows the peer
//   down instead of filling memory.
//
//   auto ws = wsclient::Client::Dial(ctx, "wss://worker/api/v1/x", nullptr, nullptr,
//                                    {.Headers = {{"Authorization", "Bearer " + token}}});
//   auto m = (*ws)->Receive();   // text or binary, or the end's error
//
// Send may be called from any thread and queues the message; Write waits
// while more than Options::WriteBehind bytes are queued.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::wsclient {

enum class MessageType { Text, Binary };

struct Message {
  MessageType Type = MessageType::Text;
  std::string Data;
};

struct Options {
  // Largest message accepted; a larger one ends the connection.
  size_t MaxMessage = 64 << 20;
  // Connecting, the TLS handshake and the opening handshake together.
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(10)};
  // Extra request headers of the opening handshake.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Pull mode: received bytes held for Receive before reading pauses.
  size_t ReadAhead = 1 << 20;
  // Queued outgoing bytes beyond which Write waits, and for how long at
  // most: a peer that takes nothing for that long ends the connection.
  size_t WriteBehind = 1 << 20;
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};
  // Sizes of the socket's read buffer and of the frames written (zero: the
  // library's defaults).
  size_t ReadBuffer = 0;
  size_t WriteBuffer = 0;
  // "wss": a PEM file of the roots to trust instead of the system's.
  std::string CAFile;
};

using MessageFunc = std::function<void(std::string message)>;
using CloseFunc = std::function<void(const base::Error& why)>;

// Identity of a refused opening handshake: the peer answered with an HTTP
// status other than 101. RefusedStatus gives that status line.
extern const base::Error ErrHandshakeRefused;
// The peer's status line ("401 Unauthorized") when err is a refused opening
// handshake; empty otherwise.
std::string RefusedStatus(const base::Error& err);

class Client {
 public:
  struct Impl;
  // Connects and starts reading. on_message null: pull mode (Receive). The
  // callbacks run on the client's thread; they may call Send but must not
  // destroy the client.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& url,
                                                    MessageFunc on_message, CloseFunc on_close,
                                                    Options opts = {});
  ~Client();  // closes, and waits for the client's thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues a text (Send) or binary message; an error once the connection has ended.
  base::Status Send(std::string text);
  base::Status SendBinary(std::string data);
  // Queues a message, first waiting while the queue is over Options::WriteBehind
  // (at most Options::WriteTimeout, then the connection ends).
  base::Status Write(MessageType type, std::string_view data);
  // Pull mode: the next message, or the connection's end ("websocket: close
  // 1011: reason" when the peer closed with a frame).
  base::Result<Message> Receive();
  // Ends the connection (a close frame, then the socket); idempotent.
  void Close();
  // Ends the connection at once, without a close frame.
  void Abort();
  bool Closed() const;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Splits "ws://host:port/path" or "wss://…" into its parts; the port
// defaults to 80 and 443.
struct Address {
  bool TLS = false;
  std::string Host;
  std::string Port;
  std::string Target;  // path and query, "/" when empty
};
base::Result<Address> ParseAddress(const std::string& url);

}  // namespace murvo::wsclient
