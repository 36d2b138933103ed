/*
 * Builds the provider's settings and derives from them the names, labels, paths and ssh arguments
 * used for its VMs. ConfigFromEnv collects raw values without insisting on any;
 * Config::withDefaults then requires a project and a zone and returns a completed copy, leaving
 * the original as it was. The text helpers map free-form ids to what instance names, labels and
 * file names accept, and reapable decides whether a VM may be removed. The functions share no
 * state.
 */
#include <fstream>
#include <sstream>

#include "internal/fleet/gce/gce.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/time.hpp"

namespace murvo::fleet::gce {

using base::Fail;
using base::Result;

SSHSettings SSHSettings::withDefaults() const {
  SSHSettings s = *this;
  if (s.User.empty()) s.User = "murvo";
  if (s.Socket.empty()) s.Socket = "/run/user/1001/podman/podman.sock";
  return s;
}

std::vector<std::string> SSHSettings::commandArgs(const std::string& host, const std::string& known_hosts,
                                                  const std::string& alias) const {
  // BatchMode and strict host key checking make ssh fail where it would otherwise wait for someone
  // to answer a prompt.
  std::vector<std::string> a{"-T", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=10", "-o", "BatchMode=yes"};
  if (!known_hosts.empty()) {
    // The VM's one stored key, filed under its name; the account's own
    // known-hosts files are neither read nor written.
    a.insert(a.end(), {"-o", "UserKnownHostsFile=" + known_hosts, "-o", "GlobalKnownHostsFile=/dev/null"});
    // The key is looked up under the alias and not the address, so it is still found when the VM's
    // address differs.
    if (!alias.empty()) a.insert(a.end(), {"-o", "HostKeyAlias=" + alias});
  }
  if (!KeyPath.empty()) a.insert(a.end(), {"-i", KeyPath, "-o", "IdentitiesOnly=yes"});
  // ssh keeps the first value it gets for an option, so extra arguments add to the settings above
  // but do not override them.
  a.insert(a.end(), ExtraArgs.begin(), ExtraArgs.end());
  a.push_back(User + "@" + host);
  return a;
}

Result<Config> Config::withDefaults() const {
  if (ProjectID.empty() || Zone.empty()) return base::Failf("gce: a project and a zone are required");
  Config c = *this;
  if (c.ImageFamily.empty()) c.ImageFamily = "murvo-desktop";
  if (c.ImageProject.empty()) c.ImageProject = c.ProjectID;
  if (c.Network.empty()) c.Network = "global/networks/murvo";
  if (c.Subnetwork.empty()) c.Subnetwork = "regions/" + region(c.Zone) + "/subnetworks/murvo";
  if (c.NetworkTag.empty()) c.NetworkTag = "murvo-computer";
  // Zero or a negative cap means the default, not "no limit".
  if (c.MaxVMsOrg <= 0) c.MaxVMsOrg = 3;
  if (c.MaxVMsProject <= 0) c.MaxVMsProject = 8;
  if (c.BootDiskGB == 0) c.BootDiskGB = 50;
  if (c.DriveRoot.empty()) c.DriveRoot = "/var/murvo/drives";
  if (c.Time.Scale < 1) c.Time.Scale = 1;
  c.SSH = c.SSH.withDefaults();
  return c;
}

// A non-empty entry in MachineTypes beats the built-in choice, and an unknown class gets
// e2-standard-4.
std::string Config::machineType(const std::string& cls) const {
  std::string type;
  if (auto it = MachineTypes.find(cls); it != MachineTypes.end() && !it->second.empty()) {
    type = it->second;
  } else if (cls == "base") {
    type = "e2-standard-2";
  } else if (cls == "desktop-heavy") {
    type = "e2-standard-8";
  } else {
    type = "e2-standard-4";
  }
  return "zones/" + Zone + "/machineTypes/" + type;
}

Config ConfigFromEnv(const Getenv& env, int max_vms_org, int max_vms_project) {
  auto get = [&](const char* k) { return env(k).value_or(""); };
  Config c;
  c.ProjectID = get("GOOGLE_CLOUD_PROJECT");
  c.Zone = get("GOOGLE_CLOUD_ZONE");
  c.ImageFamily = get("MURVO_GCE_IMAGE_FAMILY");
  c.ImageProject = get("MURVO_GCE_IMAGE_PROJECT");
  c.Network = get("MURVO_GCE_NETWORK");
  c.Subnetwork = get("MURVO_GCE_SUBNETWORK");
  c.ServiceAccount = get("MURVO_GCE_SERVICE_ACCOUNT");
  c.MaxVMsOrg = max_vms_org;
  c.MaxVMsProject = max_vms_project;
  c.SSH.User = get("MURVO_GCE_SSH_USER");
  c.SSH.KeyPath = get("MURVO_GCE_SSH_KEY");
  c.SSH.Socket = get("MURVO_GCE_PODMAN_SOCKET");
  // Splits on white space and knows no quoting, so a single argument cannot contain a space.
  std::istringstream words(get("MURVO_GCE_SSH_EXTRA_ARGS"));
  for (std::string w; words >> w;) c.SSH.ExtraArgs.push_back(w);
  c.APIURL = get("MURVO_GCE_API_URL");
  c.MetadataURL = get("MURVO_GCE_METADATA_URL");
  c.AccessToken = get("MURVO_GCE_ACCESS_TOKEN");
  c.CredentialsFile = get("GOOGLE_APPLICATION_CREDENTIALS");
  if (auto s = get("MURVO_GCE_TIME_SCALE"); !s.empty()) {
    try {
      // stoi throws on text without a leading number and on overflow, and both give 1. "0" is
      // raised to 1, and "5x" reads as 5.
      c.Time.Scale = std::max(1, std::stoi(s));
    } catch (...) {
      c.Time.Scale = 1;
    }
  }
  return c;
}

// Drops the last hyphen and what follows: "us-central1-a" gives "us-central1". A zone with no
// hyphen, or with only a leading one, comes back whole.
std::string region(const std::string& zone) {
  auto i = zone.rfind('-');
  if (i == std::string::npos || i == 0) return zone;
  return zone.substr(0, i);
}

namespace {
// Number of bytes of the UTF-8 character that begins with lead.
size_t charLen(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}
std::string mapChars(const std::string& s, bool keep_underscore) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Clipped to what is left, so a character cut off at the end of the string does not push i
    // past the end. A multi-byte character becomes one hyphen, not one per byte.
    size_t n = std::min(charLen(c), s.size() - i);
    if (n == 1 && (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (keep_underscore && c == '_'))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('-');
    }
    i += n;
  }
  return out;
}
}  // namespace

std::string instanceName(const std::string& id) {
  std::string s = "murvo-" + base::ToLower(std::string(base::TrimSpace(id)));
  s = mapChars(s, false);
  // Cut first, then stripped, because the cut may itself leave a hyphen at the end, which an
  // instance name must not have.
  if (s.size() > 63) s.resize(63);
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

// Labels may hold underscores and end in a hyphen, so neither is removed here as it is for
// instance names.
std::string labelValue(const std::string& s) {
  std::string out = mapChars(base::ToLower(s), true);
  if (out.size() > 63) out.resize(63);
  return out;
}

// A missing or unreadable file gives "" and not an error; the caller then has no key to send.
std::string sshPublicKey(const std::string& key_path) {
  if (key_path.empty()) return "";
  std::ifstream in(key_path + ".pub", std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "";
  return std::string(base::TrimSpace(ss.str()));
}

Result<std::string> socketForUID(const std::string& uid) {
  if (uid.empty()) return base::Failf("gce: empty uid");
  // Accepting digits alone keeps slashes and dots out of the path built below.
  for (char c : uid) {
    if (c < '0' || c > '9') return base::Failf("gce: not a uid: {}", base::Quote(uid));
  }
  return "/run/user/" + uid + "/podman/podman.sock";
}

std::string socketFileName(const std::string& host) {
  std::string out;
  for (char c : host) {
    bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    out.push_back(ok ? c : '-');
  }
  return out + ".sock";
}

// Doubt keeps the VM: one in use or with an unreadable creation time stays. An age exactly equal
// to the grace period is enough for removal.
bool reapable(const std::string& name, const std::string& created, const std::set<std::string>& active,
              std::chrono::seconds grace, base::Time now) {
  if (active.contains(name)) return false;
  auto t = base::ParseRFC3339(created);
  if (!t) return false;
  return now.Sub(*t) >= grace;
}

}  // namespace murvo::fleet::gce
