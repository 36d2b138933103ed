#pragma once
// The worker's VNC websocket seen as a byte stream, so the desktop relay can
// copy it like the stream of a local computer's VNC server.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"
#include "pkg/base/io.hpp"
#include "pkg/wsclient/wsclient.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::cloudplane {

// Reads hand out the payloads of the text and binary messages in order, one
// message at most per read; a write sends one binary message.
class wsStream : public base::Conn {
 public:
  explicit wsStream(std::unique_ptr<wsclient::Client> conn) : conn_(std::move(conn)) {}
  // One reader at a time.
  base::Result<size_t> Read(std::span<char> buf) override;
  // "desktop stream is closed" after Close.
  base::Status Write(std::string_view data) override;
  // Ends the connection at once, without a closing handshake; a second call does nothing.
  base::Status Close() override;

 private:
  std::unique_ptr<wsclient::Client> conn_;
  std::string rest_;  // of the last message, not yet read
  size_t restAt_ = 0;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

// base (trailing "/" removed) followed by path, as a websocket address:
// "http" becomes "ws", "https" "wss"; any other scheme but those fails.
base::Result<std::string> websocketURL(std::string_view base, std::string_view path);

// Dials the websocket at base and path with the bearer token: 20 s for the
// handshakes, 64 KiB buffers. A handshake the worker answered with a status
// fails with "worker refused the desktop stream: " and the status line.
base::Result<std::unique_ptr<base::Conn>> dialWorkerStream(const base::Context& ctx, std::string_view base,
                                                           std::string_view path, std::string_view token,
                                                           const std::string& caFile = "");

}  // namespace murvo::cloudplane
