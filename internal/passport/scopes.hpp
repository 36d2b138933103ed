#pragma once
// What the passport store, the policy decision point and the run engine share
// about scopes and connected services.
//
// A scope is plain text: the service, ".", an action, ":" and the resource
// ("github.repo.read:acme/app"). A granted scope ending in "*" covers every
// scope that begins with the text before the "*".
//
// The registry lists the outside services an organisation can connect. While
// a service is connected, a generic tool (browse, fetch, shell, type) whose
// target reaches that service's hosts or command-line programs is a bypass:
// the agent must use the service's own tools, which run under a passport.
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::passport {

// Whether the granted scopes cover the requested one: an equal entry, or a
// non-empty entry ending in "*" whose text before the "*" begins the scope.
bool Covers(const std::vector<std::string>& granted, std::string_view scope);
// True when every scope of the child is covered by the parent's grant.
bool Narrows(const std::vector<std::string>& parent, const std::vector<std::string>& child);
// The service of a scope: the text before the first "." (all of it without one).
std::string Service(std::string_view scope);

// Whether calls of this tool need a passport: its name begins with a governed
// prefix ("github.", "google." and every registered service followed by ".").
bool Governed(std::string_view tool);

// One connectable outside service as the gateway sees it.
struct Integration {
  std::string Service;  // scope and tool prefix ("github")
  std::string Name;     // display name ("GitHub")
  // Fixed targets: host names, each optionally followed by "/" and a path.
  std::vector<std::string> Hosts;
  // Targets computed per organisation; replaces Hosts when set.
  std::function<std::vector<std::string>(const base::Context&, const std::string& orgID)> Targets;
  // Command-line programs that reach the service.
  std::vector<std::string> CLIs;
  // Whether the organisation has connected it; without it, never connected.
  std::function<bool(const base::Context&, const std::string& orgID)> Connected;
};

class Registry {
 public:
  // Adds the integration, or replaces the one of the same service in its
  // place; either way its service becomes a governed prefix.
  void Register(Integration in);
  // The integrations connected for the organisation, in registration order.
  std::vector<Integration> Connected(const base::Context& ctx, const std::string& orgID) const;
  // The targets of every connected integration, sorted bytewise, duplicates kept.
  std::vector<std::string> BlockedHosts(const base::Context& ctx, const std::string& orgID) const;
  // The first connected integration that this call would reach around its own tools.
  std::optional<Integration> Bypass(const base::Context& ctx, const std::string& orgID, std::string_view tool,
                                    std::string_view targetJSON) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Integration> list_;
};

// The registry of the server process, filled by start-up before the listener opens.
Registry& Integrations();

// Internals, exposed for their tests.
namespace detail {
// The strings of a JSON target, each followed by one space (depth first);
// text that is not JSON is taken as it is.
std::string targetText(std::string_view targetJSON);
// Lower case, with "user@host.tld:owner/repo" remotes rewritten to "user@host.tld/owner/repo".
std::string normalise(std::string_view text);
bool hostIn(std::string_view text, std::string_view target);
bool cliIn(std::string_view text, std::string_view program);
}  // namespace detail

}  // namespace murvo::passport
