#pragma once
// The socket side of a websocket client, one implementation per transport
// (plain TCP, TLS) in units of their own, so that each compiles the
// websocket protocol over one stream type only and the client's logic
// compiles without Boost at all.
#include <functional>
#include <memory>
#include <string>

#include "pkg/wsclient/wsclient.hpp"

namespace murvo::wsclient::detail {

// One connection, driven by Run on the client's thread. Every other call is
// made on that thread (from posted work or a completion), except Post.
class Transport {
 public:
  virtual ~Transport() = default;
  // Runs the connection's work until Done has been called and nothing is pending.
  virtual void Run() = 0;
  // Runs fn on the connection's thread; safe from any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Lets Run return once the pending work completes.
  virtual void Done() = 0;

  // The next message; a failure says why the connection ended.
  virtual void Read(std::function<void(base::Result<Message>)> done) = 0;
  // data stays alive and unchanged until done runs.
  virtual void Write(MessageType type, const std::string& data, std::function<void(base::Status)> done) = 0;
  // The closing handshake, bounded in time; done runs in any case.
  virtual void Close(std::function<void()> done) = 0;
  // Closes the socket at once; pending operations fail.
  virtual void Abort() = 0;
  virtual bool IsOpen() const = 0;
};

// Connects, makes the TLS handshake for "wss" and the opening handshake.
base::Result<std::unique_ptr<Transport>> DialPlain(const base::Context& ctx, const std::string& url,
                                                   const Address& addr, const Options& opts);
base::Result<std::unique_ptr<Transport>> DialTLS(const base::Context& ctx, const std::string& url,
                                                 const Address& addr, const Options& opts);

// The error of a handshake the peer answered with status and reason.
base::Error Refused(const std::string& url, int status, std::string_view reason);

}  // namespace murvo::wsclient::detail
