/*
 * Judges web addresses by the IP addresses they resolve to, against fixed tables of network
 * ranges. CheckURL has SplitURL take the text apart, filters on scheme and host, then resolves the
 * host and passes the results one by one to IsBlockedAddress, stopping at the first blocked one.
 * Both forms of IsBlockedAddress end in Blocked, which first looks for an IPv4 address inside an
 * IPv6 one and then consults the tables. The tables are parsed on first use and stay constant
 * after, so reading them needs no lock.
 */
#include "internal/browser/guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::browser {
namespace {

struct Net {
  int family;
  std::array<unsigned char, 16> prefix;
  int bits;
};

Net ParseNet(const char* cidr) {
  std::string text(cidr);
  auto slash = text.find('/');
  Net n{};
  n.bits = std::stoi(text.substr(slash + 1));
  std::string addr = text.substr(0, slash);
  if (addr.find(':') != std::string::npos) {
    n.family = AF_INET6;
    inet_pton(AF_INET6, addr.c_str(), n.prefix.data());
  } else {
    n.family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), n.prefix.data());
  }
  return n;
}

std::vector<Net> ParseNets(std::initializer_list<const char*> cidrs) {
  std::vector<Net> v;
  for (const char* c : cidrs) v.push_back(ParseNet(c));
  return v;
}

// The ranges the IANA special-purpose address registries mark as not
// globally reachable, and multicast: no agent has business there, and some
// (shared address space, benchmarking, translation for local use) reach
// carrier or lab networks behind the host, while a multicast group reaches
// whatever on the local network has joined it. The documentation ranges (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32) are left open: nothing is
// ever numbered there but hosts made up on purpose, which is what tests
// stand their outside pages on.
const std::vector<Net>& BlockedNets() {
  static const std::vector<Net> nets = ParseNets({
      // IPv4
      "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4",
      // IPv6 (IPv4-mapped and NAT64 addresses are judged by their IPv4 part,
      // 6to4 addresses by the IPv4 address they route to)
      "::1/128", "::/128", "64:ff9b:1::/48", "100::/64", "100:0:0:1::/64", "2001::/23", "3fff::/20", "5f00::/16",
      "fc00::/7", "fe80::/10", "ff00::/8",
  });
  return nets;
}

// The parts of the blocks above that the registries mark globally reachable.
const std::vector<Net>& ReachableNets() {
  static const std::vector<Net> nets = ParseNets({
      "192.0.0.9/32", "192.0.0.10/32", "2001:1::1/128", "2001:1::2/128", "2001:1::3/128", "2001:3::/32",
      "2001:4:112::/48", "2001:20::/28", "2001:30::/28",
  });
  return nets;
}

bool InNet(const Net& n, const unsigned char* bytes) {
  int full = n.bits / 8, rest = n.bits % 8;
  if (std::memcmp(n.prefix.data(), bytes, full) != 0) return false;
  // A /128 has full == 16, so going on would read past the end of both addresses.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (n.prefix[full] & mask) == (bytes[full] & mask);
}

// IPv4-mapped (::ffff:0:0/96) and the well-known NAT64 prefix (64:ff9b::/96):
// both carry an IPv4 address in their last four bytes.
bool CarriesIPv4(const unsigned char* a) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  return std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, nat64, 12) == 0;
}

// 6to4 (2002::/16): the next four bytes are the IPv4 address of the relay
// the packets are tunnelled to, so 2002:7f00:1:: ends up at 127.0.0.1.
bool Is6to4(const unsigned char* a) { return a[0] == 0x20 && a[1] == 0x02; }

bool Blocked(int family, const unsigned char* bytes) {
  // From here only the IPv4 ranges apply: 64:ff9b::7f00:1 is judged as 127.0.0.1.
  if (family == AF_INET6 && CarriesIPv4(bytes)) {
    family = AF_INET;
    bytes += 12;
  }
  // This can only add a refusal. When the embedded IPv4 address is not blocked, the 6to4 address
  // still goes through the IPv6 tables below. The recursion ends after one level because it passes
  // AF_INET.
  if (family == AF_INET6 && Is6to4(bytes) && Blocked(AF_INET, bytes + 2)) return true;
  for (const auto& n : ReachableNets()) {
    if (n.family == family && InNet(n, bytes)) return false;
  }
  for (const auto& n : BlockedNets()) {
    if (n.family == family && InNet(n, bytes)) return true;
  }
  return false;
}

bool ValidScheme(std::string_view s) {
  // The cast matters because isalpha is undefined for negative values, which a plain char above
  // 0x7f may have.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool IsBlockedAddress(const sockaddr* addr) {
  if (!addr) return false;
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return Blocked(AF_INET, reinterpret_cast<const unsigned char*>(&in->sin_addr));
  }
  if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return Blocked(AF_INET6, in6->sin6_addr.s6_addr);
  }
  return false;
}

bool IsBlockedAddress(std::string_view ip) {
  std::string s(ip);
  unsigned char buf[16];
  // inet_pton takes only four-part decimal IPv4, so a short form such as "0x7f.1" is no address
  // here; CheckURL catches those because getaddrinfo expands them first.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return Blocked(AF_INET, buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return Blocked(AF_INET6, buf);
  return false;
}

std::string AddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    // NAT64 addresses are shown as IPv4 too, matching how Blocked judges them; 6to4 addresses keep
    // their IPv6 form. A family other than these two yields an empty string.
    if (CarriesIPv4(a.s6_addr)) {
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

base::Result<URLParts> SplitURL(std::string_view url) {
  for (unsigned char c : url) {
    // Blanks at either end fail here as well, which is why CheckURL trims before it calls.
    if (c < 0x20 || c == 0x7f || c == ' ') return base::Failf("invalid character {} in URL", base::Quote(std::string(1, static_cast<char>(c))));
  }
  URLParts p;
  std::string_view rest = url;
  // Text before the first colon that is no valid scheme is not an error: Scheme stays empty and
  // the text is parsed on. Only a leading colon fails.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && ValidScheme(rest.substr(0, colon))) {
    p.Scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else if (colon == 0) {
    return base::Failf("missing protocol scheme");
  }
  if (!rest.starts_with("//")) {
    p.Rest = std::string(rest);
    return p;
  }
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  p.Rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // The last '@' separates the user info: in "a@b@host" the user info is "a@b" and the host is
  // "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.HasUserInfo = true;
    p.UserInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Failf("missing ']' in host");
    p.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Failf("invalid port {} after host", base::Quote(after));
      port = after.substr(1);
    }
    unsigned char buf[16];
    // A zone suffix such as "%eth0" is cut off for the check only, because inet_pton does not
    // accept one; p.Host keeps it.
    std::string host = p.Host.substr(0, p.Host.find('%'));
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return base::Failf("invalid IPv6 host {}", base::Quote(p.Host));
  } else {
    // Without a colon, npos makes substr keep the whole authority as the host. A bare trailing
    // colon, as in "host:", passes with an empty Port.
    auto colon = authority.rfind(':');
    p.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return base::Failf("invalid port {} after host", base::Quote(std::string(":") + std::string(port)));
  }
  p.Port = std::string(port);
  return p;
}

base::Status CheckURL(std::string_view raw) {
  auto parts = SplitURL(base::TrimSpace(raw));
  if (!parts) return base::Fail(base::Wrap(parts.error(), "not a url"));
  std::string scheme = base::ToLower(parts->Scheme);
  // Compared in lower case so "HTTPS" passes, while the refusal quotes the scheme as written.
  if (scheme != "http" && scheme != "https") {
    return base::Failf("scheme {} is not allowed; only http and https", base::Quote(parts->Scheme));
  }
  const std::string& host = parts->Host;
  if (host.empty()) return base::Failf("url has no host");
  if (base::EqualFold(host, "localhost")) return base::Failf("localhost is not reachable from an agent's browser");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return base::Failf("could not resolve {}", base::Quote(host));
  }
  // Frees the list on every way out, including the return inside the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  // One blocked address refuses the whole name, even if others are fine, since a connection could
  // go to any of them.
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (IsBlockedAddress(a->ai_addr)) {
      return base::Failf("{} resolves to {}, which is not reachable from an agent's browser", host,
                         AddressText(a->ai_addr));
    }
  }
  return base::Ok();
}

}  // namespace murvo::browser
