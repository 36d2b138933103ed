#pragma once
// Sign-in to the maker's auth service for the interface, with the refresh
// token kept in the credential store and never handed to the page.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/commands.hpp"
#include "desktop/src/platform/platform.hpp"

namespace fenwy::auth {

inline constexpr const char* kUserAgent = "Murvo/0.1.0 (macOS desktop)";
inline constexpr const char* kAccount = "refresh_token";

struct Config {
  // The only address the session goes to (trailing "/" ignored).
  std::string pinned_base_url;
  // Opens the credential item; the platform's store by default.
  std::function<murvo::base::Result<platform::CredentialStore>()> open_store;
};
// The platform store of this user (dir "" ) or one in dir.
Config make_config(std::string pinned_base_url, const std::string& credential_dir = "");

Outcome auth_login(const Config& c, const std::string& base_url, const std::string& identifier,
                   const std::string& password);
Outcome auth_refresh(const Config& c, const std::string& base_url);
Outcome auth_logout(const Config& c, const std::string& base_url);
Outcome auth_switch_org(const Config& c, const std::string& base_url, const std::string& access_token,
                        const std::string& org_id);
bool auth_has_session(const Config& c);

// The refresh token of a reply's Set-Cookie values, if any.
std::optional<std::string> refresh_from_headers(const std::vector<std::string>& set_cookies);
// The names of the cookies set, joined by ", ", or "none".
std::string cookie_names(const std::vector<std::string>& set_cookies);
// {"error": {"message"}} or {"message"}, else fallback.
std::string error_message(const json& data, const std::string& fallback);
// "401 Unauthorized", "599 <unknown status code>".
std::string status_text(int code);

}  // namespace fenwy::auth
