/*
 * Validates an organisation's MCP server entries, stores them as rows with sealed headers, and
 * speaks to the servers they name. Create turns user input into a row. Rows read back through Get
 * or List are then passed to ListTools and CallTool, which unseal the headers, open a session,
 * make one call and close it. ListTools also fills tools_, a map keyed by server ID and guarded by
 * mu_; IsReadOnly answers from it and Delete removes the entry.
 */
#include "internal/mcpservers/store.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include <re2/re2.h>

#include "internal/browser/guard.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::mcpservers {

// Get and SetEnabled return this when no row matches, and Delete passes it on from Get. Callers
// compare with base::Is.
const base::Error ErrNotFound = base::Error::Sentinel("no such MCP server");

namespace {

// One letter plus 1 to 31 more characters gives the 2 to 32 range. The static is compiled once, on
// the first call.
const RE2& NamePattern() {
  static const RE2 re("^[a-z][a-z0-9_]{1,31}$");
  return re;
}

const RE2& ToolPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{1,64}$");
  return re;
}

// Headers the transport sets itself; a configured one would break the
// exchange or take over the server's session.
bool ReservedHeader(std::string_view name) {
  for (const char* h : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Upgrade", "Mcp-Session-Id"}) {
    // Header names are case-insensitive in HTTP, so "host" has to match "Host".
    if (base::EqualFold(name, h)) return true;
  }
  return false;
}

// inet_pton gives 1 only for a well-formed address, so a host name yields false. Sixteen bytes
// hold an IPv6 address, the larger of the two.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The placeholders fix the order of the bound values: organisation first, then name. Create, Get
// and SetEnabled share it.
constexpr std::string_view kSelectByName = "WHERE org_id = ? AND name = ?";

}  // namespace

// Does not trim, so callers strip blanks first, as Create does.
base::Status ValidateName(std::string_view name) {
  if (!RE2::FullMatch(name, NamePattern())) {
    return base::Failf("the identifier must be 2–32 lowercase letters, digits or underscores, starting with a letter");
  }
  // The pattern alone would accept this name.
  if (name == "quibra") return base::Failf("{} is reserved for the built-in Quibra server", base::Quote(name));
  return base::Ok();
}

std::string AgentToolName(std::string_view server, std::string_view tool) {
  return std::string(server) + "_" + std::string(tool);
}

// A null client is replaced by a default one, so the methods can use client_ without checking it.
Store::Store(std::shared_ptr<orm::DB> db, creds::SealerPtr sealer, std::shared_ptr<mcphttp::Client> client)
    : db_(std::move(db)), sealer_(std::move(sealer)), client_(client ? std::move(client) : std::make_shared<mcphttp::Client>()) {}

base::Result<domain::MCPServer> Store::Create(const base::Context& ctx, const std::string& orgID,
                                              const std::string& userID, const NewServer& in) {
  std::string name(base::TrimSpace(in.Name));
  std::string url(base::TrimSpace(in.URL));
  if (auto st = ValidateName(name); !st) return base::Fail(st.error());

  auto parts = browser::SplitURL(url);
  std::string scheme = parts ? base::ToLower(parts->Scheme) : "";
  if (!parts || (scheme != "http" && scheme != "https") || parts->Host.empty() ||
      !url.substr(parts->Scheme.size()).starts_with("://")) {
    return base::Failf("the URL must be an http:// or https:// address");
  }
  // Credentials in the URL would be shown in every view and log line.
  if (parts->HasUserInfo) return base::Failf("the URL must not carry a user name or password; put credentials in a header");
  // Only IP literals and localhost are judged here. Other names are not resolved at this point; a
  // guarded client judges them when it dials.
  if (client_->Guarded()) {
    // A trailing dot names the same host, so "LocalHost." is cut to "LocalHost" before the
    // comparison.
    std::string host = parts->Host;
    while (host.ends_with(".")) host.pop_back();
    if (base::EqualFold(host, "localhost")) return base::Failf("localhost is not reachable from an agent's browser");
    if (IsIPLiteral(parts->Host) && browser::IsBlockedAddress(parts->Host)) {
      std::string ip = parts->Host;
      if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip = ip.substr(7);
      return base::Failf("{} resolves to {}, which is not reachable from an agent's browser", parts->Host, ip);
    }
  }

  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [rawName, value] : in.Headers) {
    std::string hn(base::TrimSpace(rawName));
    // An entry with a blank name is dropped without an error, whatever its value.
    if (hn.empty()) continue;
    // A line break in a name or value could start another header line. The value is tested before
    // it is trimmed, so a break at its end is refused too.
    bool bad = hn.find_first_of(" :\r\n\t") != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
               ReservedHeader(hn);
    if (bad) return base::Failf("header {} is not valid", base::Quote(hn));
    headers[hn] = std::string(base::TrimSpace(value));
  }

  auto n = db_->Count<domain::MCPServer>(ctx, kSelectByName, {orgID, name});
  if (n && *n > 0) return base::Failf("a server with the identifier {} already exists", base::Quote(name));

  std::string label(base::TrimSpace(in.Label));
  if (label.empty()) label = name;

  // Header values are credentials: without a sealing key nothing is stored.
  auto sealed = sealer_ ? sealer_->Seal(headers.dump()) : base::Result<std::string>(base::Fail(base::Errorf("no sealer")));
  // Covers both a missing sealer and a failed Seal, before anything is inserted.
  if (!sealed) return base::Fail(base::Wrap(sealed.error(), "could not save the server"));

  // HeadersJSON holds the sealed text, in the returned record as well, so it has to be read
  // through headersOf.
  domain::MCPServer rec{.ID = base::NewUUID(),
                        .OrgID = orgID,
                        .Name = name,
                        .Label = label,
                        .URL = url,
                        .HeadersJSON = *sealed,
                        .Enabled = true,
                        .CreatedBy = userID};
  if (auto st = db_->Insert(ctx, rec); !st) return base::Fail(base::Wrap(st.error(), "could not save the server"));
  return rec;
}

std::vector<domain::MCPServer> Store::List(const base::Context& ctx, const std::string& orgID) {
  // The id settles the order of rows with equal creation times.
  auto rows = db_->Select<domain::MCPServer>(ctx, "WHERE org_id = ? ORDER BY created_at ASC, id ASC", {orgID});
  return rows ? *rows : std::vector<domain::MCPServer>{};
}

std::vector<domain::MCPServer> Store::Enabled(const base::Context& ctx, const std::string& orgID) {
  auto all = List(ctx, orgID);
  std::erase_if(all, [](const domain::MCPServer& s) { return !s.Enabled; });
  return all;
}

// Two layers are unwrapped: the outer result reports a failed query, the inner one is empty when
// no row matched.
base::Result<domain::MCPServer> Store::Get(const base::Context& ctx, const std::string& orgID, const std::string& name) {
  auto row = db_->SelectOne<domain::MCPServer>(ctx, kSelectByName, {orgID, name});
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNotFound);
  return **row;
}

// Get comes first because both the row and the cache entry are removed by ID, while the caller
// knows only the name.
base::Status Store::Delete(const base::Context& ctx, const std::string& orgID, const std::string& name) {
  auto s = Get(ctx, orgID, name);
  if (!s) return base::Fail(s.error());
  auto n = db_->Delete<domain::MCPServer>(ctx, "WHERE id = ?", {s->ID});
  if (!n) return base::Fail(n.error());
  std::unique_lock lock(mu_);
  tools_.erase(s->ID);
  return base::Ok();
}

base::Status Store::SetEnabled(const base::Context& ctx, const std::string& orgID, const std::string& name, bool on) {
  auto n = db_->UpdateColumns<domain::MCPServer>(ctx, {{"enabled", on}}, kSelectByName, {orgID, name});
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

// Reverses the sealing done in Create. Parsing runs without exceptions, and text that is not a
// JSON object gives an empty map.
mcphttp::HeaderMap Store::headersOf(const domain::MCPServer& s) {
  mcphttp::HeaderMap out;
  std::string text = sealer_ ? sealer_->Open(s.HeadersJSON) : s.HeadersJSON;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    // One value that is not a string discards the headers already copied too.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

std::vector<std::string> Store::HeaderNames(const domain::MCPServer& s) {
  std::vector<std::string> names;
  for (const auto& [k, v] : headersOf(s)) names.push_back(k);
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::vector<Tool>> Store::ListTools(const base::Context& ctx, const domain::MCPServer& s) {
  auto session = client_->Open(ctx, s.URL, headersOf(s));
  if (!session) return base::Fail(session.error());
  auto reply = session->Call(ctx, "tools/list", nlohmann::json::object());
  // Closed before the reply is checked, so a failed call ends its session as well.
  session->Close(ctx);
  if (!reply) return base::Fail(reply.error());
  // Decoding can fail in two ways: the reply is unreadable, or it is readable and carries an error
  // from the server.
  std::optional<std::string> rpcErr;
  auto tools = quibra::DecodeToolList(*reply, &rpcErr);
  if (!tools) return base::Fail(base::Wrap(tools.error(), "unreadable tool list"));
  if (rpcErr) return base::Failf("tool list failed: {}", *rpcErr);
  std::vector<Tool> kept;
  for (auto& t : *tools) {
    // The limit applies to the joined name: on server "peer", a 60-character tool name gives 4 + 1
    // + 60 = 65 and is left out.
    if (!RE2::FullMatch(t.Name, ToolPattern()) || AgentToolName(s.Name, t.Name).size() > 64) continue;
    kept.push_back(std::move(t));
  }
  // Locked only after the network work, so a slow server does not hold up readers of the cache.
  std::unique_lock lock(mu_);
  tools_[s.ID] = kept;
  return kept;
}

bool Store::IsReadOnly(const base::Context& ctx, const domain::MCPServer& s, const std::string& tool) {
  std::optional<std::vector<Tool>> list;
  {
    // The list is copied and the lock released at the end of this block. ListTools locks the same
    // mutex exclusively, so calling it with this lock held would deadlock.
    std::shared_lock lock(mu_);
    if (auto it = tools_.find(s.ID); it != tools_.end()) list = it->second;
  }
  if (!list) {
    auto listed = ListTools(ctx, s);
    // A tool counts as read-only only when a list says so; a failed listing or an unlisted name
    // gives false.
    if (!listed) return false;
    list = std::move(*listed);
  }
  for (const auto& t : *list) {
    if (t.Name == tool) return t.ReadOnly();
  }
  return false;
}

base::Result<std::string> Store::CallTool(const base::Context& ctx, const domain::MCPServer& s, const std::string& tool,
                                          std::string_view args) {
  auto trimmed = base::TrimSpace(args);
  // Blank arguments become an empty object. Malformed JSON is refused before a session is opened.
  auto arguments = nlohmann::json::parse(trimmed.empty() ? std::string_view("{}") : trimmed, nullptr, false);
  if (arguments.is_discarded()) return base::Failf("arguments are not valid JSON");
  auto session = client_->Open(ctx, s.URL, headersOf(s));
  if (!session) return base::Fail(session.error());
  auto reply = session->Call(ctx, "tools/call", {{"name", tool}, {"arguments", arguments}});
  session->Close(ctx);
  // The reply is returned undecoded, so an error inside it is left to the caller.
  return reply;
}

}  // namespace murvo::mcpservers
