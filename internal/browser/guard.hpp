#pragma once
// The URL guard: whether an agent may reach a web address. Agents must not
// reach this machine, nor private or link-local networks, so every address
// the agent's browser loads and every address the egress fetch dials passes
// through here. Stateless; safe from any thread.
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "pkg/base/result.hpp"

namespace murvo::browser {

// No error when the address may be reached; otherwise the reason, worded for
// the agent. Only a parse failure ("not a url: ...") wraps another error.
base::Status CheckURL(std::string_view url);

// The blocked network that holds addr, judged as IPv4 when it is an
// IPv4-mapped IPv6 address; false for other families.
bool IsBlockedAddress(const sockaddr* addr);
// The same for an address in text form ("10.0.0.1", "fd12::1"); false for
// text that is no address.
bool IsBlockedAddress(std::string_view ip);
// The usual text form of an address (IPv4-mapped IPv6 addresses as IPv4).
std::string AddressText(const sockaddr* addr);

// The parts of an absolute URL that the guard looks at.
struct URLParts {
  std::string Scheme;    // as written; empty when the text has none
  std::string UserInfo;  // "name:password" before the '@', as written
  bool HasUserInfo = false;
  std::string Host;      // without port or IPv6 brackets
  std::string Port;      // empty when absent
  std::string Rest;      // path, query and fragment, as written
};

// Splits an address in the manner of a URL parser: an authority only follows
// "scheme://". Fails on control characters, blanks, a broken IPv6 literal or
// a port that is not decimal.
base::Result<URLParts> SplitURL(std::string_view url);

}  // namespace murvo::browser
