#pragma once
// The small commands that tell the interface how to reach the local server
// and hand addresses and drive folders to the person's own programs.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/state.hpp"
#include "pkg/base/result.hpp"

namespace fenwy {

// Hands one address to the browser (the platform's opener by default).
using Opener = std::function<murvo::base::Status(const std::string& address)>;
Opener default_opener();

// {ip, lan, name, port, fp}: fp is the pin of the server's TLS key, read
// from its certificate in data_dir ("" when there is none yet).
nlohmann::ordered_json pairing_info(const std::string& data_dir);
// The outbound IPv4 address, "" when there is no route.
std::string outbound_ip();
bool lan_from(const std::optional<std::string>& listen_host);

bool is_local_picker_link(const std::string& url);
bool is_google_sign_in_link(const std::string& url);
bool is_connection_state(const std::string& state);

// Each answers nothing or the error text.
murvo::base::Status open_connect(const std::string& service, const std::optional<std::string>& state,
                                 const std::optional<std::string>& url, const Opener& open);
murvo::base::Status open_preview(int port, const Opener& open);
murvo::base::Status open_in_terminal(const std::string& path, KnownDrives& drives);
murvo::base::Status reveal_in_finder(const std::string& path, KnownDrives& drives);

// Replaces the registered roots with the absolute ones among paths.
void register_drive_paths(const std::vector<std::string>& paths, KnownDrives& drives);
// Absolute, and (canonicalised, or as given) equal to or under a registered
// root by whole path components.
bool is_drive_path(const std::string& path, KnownDrives& drives);

}  // namespace fenwy
