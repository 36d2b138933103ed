/*
 * Decides whether granted scopes cover a request, which tools need a passport, and whether a
 * generic tool call reaches a connected service by another way. Register fills a registry's list
 * and also a process-wide list of prefixes that Governed reads. Bypass reduces a call's target to
 * normalised text, then searches it for the hosts and programs of each connected integration.
 */
#include "internal/passport/scopes.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pkg/base/text.hpp"

namespace murvo::passport {

bool Covers(const std::vector<std::string>& granted, std::string_view scope) {
  for (const auto& g : granted) {
    if (g == scope) return true;
    // Only a final "*" is special. A bare "*" leaves an empty prefix, which begins any scope.
    if (!g.empty() && g.back() == '*' && scope.starts_with(std::string_view(g).substr(0, g.size() - 1))) return true;
  }
  return false;
}

// A child's own "*" is compared as plain text: parent "a.*" covers child "a.b.*", but not the
// other way round. An empty child list gives true.
bool Narrows(const std::vector<std::string>& parent, const std::vector<std::string>& child) {
  return std::all_of(child.begin(), child.end(), [&](const std::string& s) { return Covers(parent, s); });
}

std::string Service(std::string_view scope) {
  auto dot = scope.find('.');
  return std::string(dot == std::string_view::npos ? scope : scope.substr(0, dot));
}

namespace {

// Shared by all Registry objects, with its own mutex because Governed has no registry to lock.
struct GovernedList {
  std::shared_mutex mu;
  std::vector<std::string> prefixes{"github.", "google."};
};

GovernedList& governed() {
  static GovernedList g;
  return g;
}

void addGoverned(const std::string& prefix) {
  auto& g = governed();
  std::unique_lock lock(g.mu);
  // Searching and adding under one exclusive lock keeps a repeated registration from adding a
  // prefix twice.
  if (std::find(g.prefixes.begin(), g.prefixes.end(), prefix) == g.prefixes.end()) g.prefixes.push_back(prefix);
}

std::vector<std::string> targetsOf(const Integration& in, const base::Context& ctx, const std::string& orgID) {
  // Once set, Targets decides alone: an empty result does not fall back to Hosts.
  if (in.Targets) return in.Targets(ctx, orgID);
  return in.Hosts;
}

bool isConnected(const Integration& in, const base::Context& ctx, const std::string& orgID) {
  // Calling an empty std::function throws, so a missing probe is tested first and counts as not
  // connected.
  return in.Connected && in.Connected(ctx, orgID);
}

const std::vector<std::string_view> kBypassTools = {"browse", "fetch", "shell", "type"};

}  // namespace

bool Governed(std::string_view tool) {
  auto& g = governed();
  std::shared_lock lock(g.mu);
  for (const auto& p : g.prefixes) {
    if (tool.starts_with(p)) return true;
  }
  return false;
}

void Registry::Register(Integration in) {
  std::unique_lock lock(mu_);
  // Must be built before the moves below, which leave in.Service unspecified.
  std::string prefix = in.Service + ".";
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Integration& e) { return e.Service == in.Service; });
  if (it != list_.end()) {
    *it = std::move(in);
  } else {
    list_.push_back(std::move(in));
  }
  addGoverned(prefix);
}

std::vector<Integration> Registry::Connected(const base::Context& ctx, const std::string& orgID) const {
  std::shared_lock lock(mu_);
  // The probes run while mu_ is held, so they must not call Register on this registry. Returning
  // copies lets callers run Targets after the lock is released.
  std::vector<Integration> out;
  for (const auto& in : list_) {
    if (isConnected(in, ctx, orgID)) out.push_back(in);
  }
  return out;
}

std::vector<std::string> Registry::BlockedHosts(const base::Context& ctx, const std::string& orgID) const {
  std::vector<std::string> out;
  for (const auto& in : Connected(ctx, orgID)) {
    auto t = targetsOf(in, ctx, orgID);
    out.insert(out.end(), t.begin(), t.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Integration> Registry::Bypass(const base::Context& ctx, const std::string& orgID, std::string_view tool,
                                            std::string_view targetJSON) const {
  if (std::find(kBypassTools.begin(), kBypassTools.end(), tool) == kBypassTools.end()) return std::nullopt;
  std::string text = detail::normalise(detail::targetText(targetJSON));
  if (text.empty()) return std::nullopt;
  // Integrations are tried in registration order, hosts before programs in each, so an earlier
  // program match wins over a later host match.
  for (const auto& in : Connected(ctx, orgID)) {
    for (const auto& t : targetsOf(in, ctx, orgID)) {
      if (detail::hostIn(text, t)) return in;
    }
    if (tool == "shell") {
      for (const auto& cli : in.CLIs) {
        if (detail::cliIn(text, cli)) return in;
      }
    }
  }
  return std::nullopt;
}

Registry& Integrations() {
  static Registry r;
  return r;
}

namespace detail {

namespace {

void walk(const nlohmann::json& v, std::string& out) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
    out += ' ';
  } else if (v.is_array() || v.is_object()) {
    // Iterating a JSON object yields its values, so key names are not collected; numbers, booleans
    // and nulls add nothing.
    for (const auto& e : v) walk(e, out);
  }
}

}  // namespace

std::string targetText(std::string_view targetJSON) {
  // The false turns off exceptions; bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(targetJSON, nullptr, false);
  if (j.is_discarded()) return std::string(targetJSON);
  std::string out;
  walk(j, out);
  return out;
}

std::string normalise(std::string_view text) {
  static const RE2 remote(R"(@([a-z0-9.-]+\.[a-z]{2,}):)");
  std::string s = base::ToLower(text);
  RE2::GlobalReplace(&s, remote, R"(@\1/)");
  return s;
}

bool hostIn(std::string_view text, std::string_view target) {
  // One compiled pattern per distinct target for the life of the process.
  static std::shared_mutex mu;
  static std::map<std::string, std::shared_ptr<const RE2>, std::less<>> patterns;
  std::shared_ptr<const RE2> re;
  {
    std::shared_lock lock(mu);
    if (auto it = patterns.find(target); it != patterns.end()) re = it->second;
  }
  // Compiled without holding the lock. Two threads may build the same pattern, and both then use
  // the one stored first.
  if (!re) {
    std::string t = base::ToLower(target);
    std::string host = t, path;
    if (auto slash = t.find('/'); slash != std::string::npos) {
      host = t.substr(0, slash);
      path = t.substr(slash + 1);
    }
    // The host must start at a boundary or after whole labels: "docs.example.com" is found in
    // "api.docs.example.com" but not in "notdocs.example.com".
    std::string pat = "(^|[^a-z0-9-])([a-z0-9-]+\\.)*" + RE2::QuoteMeta(host);
    if (!path.empty()) {
      // The path must end here as well: "acme" matches "acme/app" and "acme?x=1", but not
      // "acme-corp" or "acme.io".
      pat += "/" + RE2::QuoteMeta(path) + "($|[^a-z0-9_.-])";
    } else {
      pat += "($|[^a-z0-9-])";
    }
    auto built = std::make_shared<const RE2>(pat);
    std::unique_lock lock(mu);
    re = patterns.emplace(std::string(target), built).first->second;  // the first stored wins
  }
  return re->ok() && RE2::PartialMatch(text, *re);
}

// The program must stand as a word of its own, at the start or after a space or one of ; & | (
// characters. Bypass passes lower-cased text while program is matched as given, so programs should
// be listed in lower case.
bool cliIn(std::string_view text, std::string_view program) {
  RE2 re("(^|[;&|(\\s])" + RE2::QuoteMeta(program) + "(\\s|$)");
  return re.ok() && RE2::PartialMatch(text, re);
}

}  // namespace detail

}  // namespace murvo::passport
