#pragma once
// The input filter of the desktop VNC relay: it follows the viewer's side of
// the RFB protocol (RFC 6143) and lets the picture's messages through always,
// but keys, pointer, clipboard and screen changes only while the viewer holds
// the desktop. Anything it cannot follow ends the connection: a stream it
// misreads by one byte would let input slip past.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"

namespace murvo::handlers {

// Largest viewer message passed on.
inline constexpr int64_t kMaxRFBClientMessage = 1048576;

// The bytes to pass on now, and why the stream must end (on error, the bytes
// collected before the failure).
struct RFBFeedResult {
  std::string Out;
  base::Status Err;
};

// One per viewer connection, used by the one thread that reads the viewer.
class rfbInputFilter {
 public:
  explicit rfbInputFilter(std::function<bool()> allow) : allow_(std::move(allow)) {}

  RFBFeedResult Feed(std::string_view bytes);
  int phase() const { return phase_; }

 private:
  struct Unit {
    size_t n = 0;  // 0: not complete yet
    bool forward = false;
  };
  // The unit at the front of b (what is buffered and not yet consumed).
  base::Result<Unit> next(std::string_view b);

  std::function<bool()> allow_;
  std::string buf_;
  int phase_ = 0;  // 0 version, 1 security type, 2 auth response, 3 client init, 4 messages
};

struct RFBMessageSize {
  int64_t Length = 0;  // 0 while the bytes that give it are missing
  bool Input = false;
};
// The total length of the message that b starts with (at least one byte).
// Lengths are 64-bit: a clipboard length of -2^31 has no 32-bit magnitude.
base::Result<RFBMessageSize> rfbClientMessageSize(std::string_view b);

}  // namespace murvo::handlers
