#include "desktop/src/lib/utility.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/src/platform/platform.hpp"
#include "pkg/base/text.hpp"
#include "pkg/web/tls.hpp"

namespace fenwy {

namespace base = murvo::base;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPickerPrefix = "http://127.0.0.1:8110/integrations/google/picker?s=";
constexpr std::string_view kGoogleAuthPrefix = "https://accounts.google.com/o/oauth2/v2/auth?";
constexpr std::string_view kGitHubInstall = "https://github.com/apps/fenwy-passport/installations/new";

// An address the server was configured with through the environment
// variable, when it is plain http on a loopback host with a port: the
// stand-ins of scripts/run and the tests. with_path allows a path after the
// port (letters, digits and "/._-~" only, so no query or fragment can ride
// along). Anything else, unset included, gives nothing.
std::optional<std::string> loopback_address(const char* variable, bool with_path) {
  const char* env = std::getenv(variable);
  std::string address(base::TrimSpace(env ? env : ""));
  while (!address.empty() && address.back() == '/') address.pop_back();
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (!address.starts_with(host)) continue;
    std::string_view rest = std::string_view(address).substr(host.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5) return std::nullopt;
    std::string_view path = rest.substr(digits);
    if (path.empty()) return address;
    if (!with_path || path.front() != '/') return std::nullopt;
    for (char c : path)
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("/._-~").find(c) == std::string_view::npos)
        return std::nullopt;
    return address;
  }
  return std::nullopt;
}

// The installation page, on the code host's web root that the server is
// given too (MURVO_GITHUB_WEB_URL) when that is a loopback address. Any
// other value keeps GitHub's own.
std::string github_install_page() {
  constexpr std::string_view kPath = "/apps/fenwy-passport/installations/new";
  if (auto root = loopback_address("MURVO_GITHUB_WEB_URL", false)) return *root + std::string(kPath);
  return std::string(kGitHubInstall);
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string canonical_or_given(const std::string& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c.string();
}

// a equals b, or lies under it by whole components.
bool within(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; bi != b.end(); ++bi, ++ai) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing "/" of the root
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}
}  // namespace

Opener default_opener() { return [](const std::string& a) { return platform::open_in_browser_program(a); }; }

std::string outbound_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // Any routable address serves: connecting a UDP socket only picks the
  // route; nothing is sent.
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
  }
  ::close(fd);
  return out;
}

bool lan_from(const std::optional<std::string>& h) {
  return h && !h->empty() && *h != "127.0.0.1" && *h != "localhost";
}

nlohmann::ordered_json pairing_info(const std::string& data_dir) {
  std::optional<std::string> host;
  if (const char* v = std::getenv("MURVO_LISTEN_HOST"); v && base::ValidUTF8(v)) host = v;
  nlohmann::ordered_json j;
  j["ip"] = outbound_ip();
  j["lan"] = lan_from(host);
  j["name"] = std::string(base::TrimSpace(base::ToValidUTF8(platform::computer_name())));
  j["port"] = 8110;
  std::string fp;
  if (!data_dir.empty()) {
    if (auto f = murvo::web::CertificateFingerprint((std::filesystem::path(data_dir) / murvo::web::kTLSCertName).string()))
      fp = *f;
  }
  j["fp"] = fp;
  return j;
}

bool is_local_picker_link(const std::string& url) {
  return url.size() == 83 && url.starts_with(kPickerPrefix) && all_hex(std::string_view(url).substr(kPickerPrefix.size()));
}

// Google's consent page, or the one the server is pointed at instead
// (MURVO_GOOGLE_AUTH_URL) when that is a loopback address: the server builds
// its sign-in links on that page, so without it no link it gives could open.
bool is_google_sign_in_link(const std::string& url) {
  if (url.find_first_of(" \"\r\n") != std::string::npos) return false;
  if (url.starts_with(kGoogleAuthPrefix)) return true;
  auto page = loopback_address("MURVO_GOOGLE_AUTH_URL", true);
  return page && url.starts_with(*page + "?");
}

bool is_connection_state(const std::string& s) { return s.size() == 32 && all_hex(s); }

base::Status open_in_browser(const std::string& address, const Opener& open) {
  auto r = open(address);
  if (!r) return base::Fail(base::Error("could not open the browser: " + r.error().What()));
  return base::Ok();
}

base::Status open_connect(const std::string& service, const std::optional<std::string>& state,
                          const std::optional<std::string>& url, const Opener& open) {
  if (service == "google-picker") {
    if (!url) return base::Fail(base::Error("missing picker link"));
    if (!is_local_picker_link(*url)) return base::Fail(base::Error("not a picker link"));
    return open_in_browser(*url, open);
  }
  if (service == "github") {
    if (!state) return open_in_browser(github_install_page(), open);
    if (!is_connection_state(*state)) return base::Fail(base::Error("invalid connection state"));
    std::string address = github_install_page();
    address.append("?state=").append(*state);
    return open_in_browser(address, open);
  }
  if (service == "google") {
    if (!url) return base::Fail(base::Error("missing Google sign-in link"));
    if (!is_google_sign_in_link(*url)) return base::Fail(base::Error("not a Google sign-in link"));
    return open_in_browser(*url, open);
  }
  return base::Fail(base::Error("unknown service " + service));
}

base::Status open_preview(int port, const Opener& open) {
  std::string address = "http://127.0.0.1:";
  address.append(std::to_string(port)).append("/");
  return open_in_browser(address, open);
}

void register_drive_paths(const std::vector<std::string>& paths, KnownDrives& drives) {
  std::vector<std::string> keep;
  for (const auto& p : paths)
    if (fs::path(p).is_absolute()) keep.push_back(p);
  std::lock_guard lk(drives.mu);
  drives.roots = std::move(keep);
}

bool is_drive_path(const std::string& path, KnownDrives& drives) {
  if (!fs::path(path).is_absolute()) return false;
  fs::path cand = canonical_or_given(path);
  std::lock_guard lk(drives.mu);
  for (const auto& root : drives.roots)
    if (within(cand, canonical_or_given(root))) return true;
  return false;
}

base::Status open_in_terminal(const std::string& path, KnownDrives& drives) {
  if (!is_drive_path(path, drives)) return base::Fail(base::Error("path is not a drive"));
  std::error_code ec;
  std::string folder = path;
  if (!fs::is_directory(path, ec)) {
    auto parent = fs::path(path).parent_path();
    if (!parent.empty()) folder = base::ToValidUTF8(parent.string());
  }
  return platform::open_terminal(folder);
}

base::Status reveal_in_finder(const std::string& path, KnownDrives& drives) {
  if (!is_drive_path(path, drives)) return base::Fail(base::Error("path is not a drive"));
  return platform::reveal(path);
}

}  // namespace fenwy
