#pragma once
// The TLS side of the server's port, for server.cpp alone. A connection from
// a peer that must speak TLS is handed here as a bare socket; once its
// handshake is done the gate gives the server the plain end of a socket pair
// and carries the bytes between the two, so the HTTP and websocket code above
// never learns that TLS was there. Keeps the SSL headers in tls.cpp.
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace murvo::web::detail {

class TLSGate;

base::Result<std::shared_ptr<TLSGate>> NewTLSGate(const std::string& certFile, const std::string& keyFile);

// Takes fd (a connected TCP socket, non-blocking or not) on io. A peer whose
// first byte does not open a TLS handshake, or whose handshake fails or takes
// too long, is closed without a word. After the handshake, ready(plainFd) runs
// on io with one end of a socket pair that carries the decrypted stream.
void AdmitTLS(const std::shared_ptr<TLSGate>& gate, boost::asio::io_context& io, int fd,
              std::function<void(int plainFd)> ready);

// Stops every relay and handshake (their sockets close).
void StopTLS(const std::shared_ptr<TLSGate>& gate);

}  // namespace murvo::web::detail
