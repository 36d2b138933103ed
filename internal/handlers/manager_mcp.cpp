// The manager's workspace tools and the tools of the organisation's own MCP
// servers, the policy their calls go through, the texts of MCP replies and
// permission cards, and the workspace slash command.
//
// Only the project's own workspace service is trusted about which of its
// tools merely read: an organisation's server names its own tools and marks
// its own hints, so every call of one of its tools is put to the policy.
#include <regex>

#include <fmt/format.h>

#include "internal/gateway/authorizer.hpp"
#include "internal/handlers/gateway.hpp"
#include "internal/handlers/gateway_mcp.hpp"
#include "internal/handlers/manager.hpp"
#include "internal/integrations/quibra/quibra.hpp"
#include "internal/mcpservers/store.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

// A reply of exactly 12000 bytes reaches the model unchanged; from 12001 bytes on its long strings
// are clipped.
constexpr size_t kCondenseBytes = 12000;
// The cap for one string inside a reply that is being condensed. The cut falls on a character
// boundary, so slightly fewer bytes may stay.
constexpr size_t kClipBytes = 300;
// The cap for one argument's value on a permission card. Only the shown text is cut: the arguments
// kept for the call stay at full length.
constexpr size_t kDetailBytes = 600;
// The cap for a result shown by the slash command, which is read by a person and not by the model.
constexpr size_t kQuibraReplyBytes = 2000;

json emptySchema() { return json{{"type", "object"}, {"properties", json::object()}}; }

// A tool listed without a schema is offered as taking an object with no named properties, so its
// definition still carries an object schema.
json schemaOf(const quibra::Tool& t) { return t.InputSchema.is_null() ? emptySchema() : t.InputSchema; }

// quibraOutcomeText words a failure as the sequel to a person's permission. A call that ran
// without a card was never put to the person, so "Allowed, but the server returned an error" loses
// its first two words here. The success text begins with "Allowed and done" and passes through
// unchanged.
std::string dropAllowedBut(std::string text) {
  constexpr std::string_view prefix = "Allowed, but ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Takes the place of a server's tools when they cannot be listed. The run ignores its arguments
// and returns the text captured when the tool was built, so the model can explain the gap to the
// person.
managerTool statusTool(std::string name, std::string description, std::string text) {
  managerTool t;
  t.def.Function = router::ToolFunction{std::move(name), std::move(description), emptySchema()};
  t.run = [text = std::move(text)](const base::Context&, std::string_view) { return toolOutcome{.Text = text}; };
  return t;
}

}  // namespace

// Puts U+FFFD in place of invalid UTF-8, where the library's default dump would throw and end the
// turn. Object keys come out sorted and without added blanks, so equal objects give equal text.
std::string safeDump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The match covers the entire offered name, prefix included: the seven bytes of "quibra_" leave 57
// of the 64 for the workspace tool's own name.
bool validToolName(std::string_view name) {
  static const std::regex re("^[A-Za-z0-9_-]{1,64}$");
  return std::regex_match(name.begin(), name.end(), re);
}

// The name that policy rules and audit entries know a tool by: "x" of the workspace is "quibra.x",
// "x" of server "srv" is "mcp.srv.x". alwaysKey has to produce the same keys, or a remembered rule
// would not match the next call.
std::string managerPolicyKey(std::string_view server, std::string_view tool) {
  if (server == "quibra") return "quibra." + std::string(tool);
  return "mcp." + std::string(server) + "." + std::string(tool);
}

// Blank text counts as a call without arguments and gives an empty object. Text that is not JSON,
// and JSON of another kind such as [1] or null, gives nullopt, which callers answer in words
// without calling the server.
std::optional<json> mcpArgs(std::string_view args) {
  if (base::TrimSpaceUnicode(args).empty()) return json::object();
  json j = json::parse(args, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Reduces a JSON-RPC reply to the text worth reading. It tries the error object, then the
// non-empty text parts joined by line breaks, then the structured content, and falls back to the
// whole reply. Parts of other types are skipped: "a", an image, an empty text and "b" give a and b
// on two lines.
std::string mcpResultText(std::string_view reply) {
  std::string raw = base::ToValidUTF8(reply);
  json j = json::parse(reply, nullptr, false);
  if (j.is_discarded()) return raw;
  // An "error" member that is null counts as no error, and the result is read as usual.
  if (j.is_object() && j.contains("error") && !j["error"].is_null()) return "error: " + safeDump(j["error"]);
  std::string text;
  const json* result = j.is_object() && j.contains("result") ? &j["result"] : nullptr;
  if (result && result->is_object()) {
    if (auto c = result->find("content"); c != result->end() && c->is_array()) {
      for (const auto& part : *c) {
        // The json default lets a missing or non-string type compare as unequal; a string default
        // would throw on a type that is a number.
        if (!part.is_object() || part.value("type", json()) != "text") continue;
        auto t = part.find("text");
        if (t == part.end() || !t->is_string() || t->get_ref<const std::string&>().empty()) continue;
        if (!text.empty()) text += "\n";
        text += t->get<std::string>();
      }
    }
    if (text.empty()) {
      if (auto s = result->find("structuredContent"); s != result->end() && !s->is_null()) text = safeDump(*s);
    }
    // Comes after the fallback so that the prefix precedes whichever text was found. It also makes
    // the text non-empty, so a flagged result without content gives "error: " and not the raw
    // reply.
    if (auto e = result->find("isError"); e != result->end() && e->is_boolean() && e->get<bool>())
      text = "error: " + text;
  }
  if (text.empty()) return raw;
  return base::ToValidUTF8(text);
}

// Rebuilds the value with long strings cut at any depth. Keys, numbers and the shape stay, so ids
// in a clipped list can still be used to fetch one item. The stated remainder is counted in bytes:
// a 400-byte ASCII string keeps 300 and reports 100 more.
json clipStrings(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() <= kClipBytes) return v;
    auto kept = base::TruncateUTF8(s, kClipBytes);
    return std::string(kept) +
           fmt::format("… [{} more characters; get this item for the full text]", s.size() - kept.size());
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(clipStrings(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = clipStrings(it.value());
    return out;
  }
  return v;
}

// Clipping shortens strings only, so a reply made of a great many short values can remain above
// the limit. Text that is not JSON has no strings to pick out and is passed on whole.
std::string condenseForModel(std::string_view text) {
  if (text.size() <= kCondenseBytes) return std::string(text);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::string(text);
  return safeDump(clipStrings(j));
}

// Words the outcome of a call that may change something, so that the model cannot take a refusal
// by the server for success. The failure text is not condensed.
std::string quibraOutcomeText(std::string_view reply) {
  if (auto st = validateMCPResponse(reply); !st)
    return "Allowed, but the server returned an error, so this change did not happen: " + mcpResultText(reply);
  return "Allowed and done. Result:\n" + condenseForModel(mcpResultText(reply));
}

std::string humanizeTool(std::string_view name) {
  std::string out(name);
  for (auto& ch : out)
    if (ch == '_') ch = ' ';
  // Works on ASCII alone: a name that begins with a multi-byte character keeps it, since changing
  // one of its bytes would break the character.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Gives one "Name: value" line per argument for the card, or "" when there is nothing to show.
// Strings appear without quotes and other values as JSON, so {"n":3,"tags":["a","b"]} gives "N: 3"
// and then Tags with its array.
std::string argsDetail(std::string_view args) {
  json j = json::parse(args, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.empty()) return "";
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) {  // the object's keys are sorted
    std::string value = it->is_string() ? base::ToValidUTF8(it->get_ref<const std::string&>()) : safeDump(*it);
    // Line breaks become blanks, with CRLF counted as one, so an argument keeps to its own line.
    // permissionSummary splits the detail at line breaks, and a value holding one could otherwise
    // pass for another argument.
    std::string flat;
    for (size_t i = 0; i < value.size(); i++) {
      if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
      flat += (value[i] == '\n' || value[i] == '\r') ? ' ' : value[i];
    }
    if (flat.size() > kDetailBytes)
      flat = std::string(base::TruncateUTF8(flat, kDetailBytes)) + fmt::format("… ({} characters in all)", flat.size());
    if (!out.empty()) out += "\n";
    out += humanizeTool(it.key()) + ": " + flat;
  }
  return out;
}

std::string compactJSON(std::string_view args) {
  json j = json::parse(args, nullptr, false);
  if (j.is_discarded()) return std::string(base::TrimSpaceUnicode(args));
  return safeDump(j);
}

// Returns the decision with its reason. The tool lists run a call on "allow" alone and put any
// decision other than "deny" to the person, while the slash command stops on "deny" alone. Without
// an authorizer the answer is "ask", so changes remain possible but need a person.
std::pair<std::string, std::string> APIHandler::managerMCPPolicy(const base::Context& ctx, const std::string& orgID,
                                                                 const std::string& userID, const std::string& server,
                                                                 const std::string& tool, const json& args) const {
  if (!d_.mgr.authz) return {"ask", "no policy configured"};
  // Runs before Authorize, so that rules it puts in place already count for this call.
  if (d_.db) GatewayHandler(nullptr, d_.db, nullptr, nullptr, nullptr, nullptr).ensureShippedRules(ctx, orgID);
  // Written from the parsed arguments, so the model's text cannot add keys
  // that a rule reads.
  gateway::AuthRequest req{.OrgID = orgID,
                           .ActorKind = "manager",
                           .ActorID = userID,
                           .Tool = managerPolicyKey(server, tool),
                           .TargetJSON = safeDump(json{{"arguments", args}, {"server", server}, {"tool", tool}})};
  auto got = d_.mgr.authz->Authorize(ctx, req);
  // A check that could not be made refuses the call, unlike a missing policy, which asks.
  if (!got.ok()) return {"deny", "policy check failed"};
  return {got.Entry.Decision, got.Entry.Reason};
}

// Gives no tools when the workspace is off for this person and a single status tool when listing
// fails. Otherwise each tool with an allowed name is wrapped in a run that parses the arguments,
// consults the policy for changes and then either calls the workspace or hands back a request for
// permission.
std::vector<managerTool> APIHandler::quibraManagerTools(const base::Context& ctx, const std::string& orgID,
                                                        const std::string& userID) const {
  std::vector<managerTool> out;
  auto q = d_.mgr.quibra;
  if (!q || !q->EnabledFor(ctx, orgID, userID)) return out;
  auto listed = q->ListTools(ctx, orgID, userID);
  if (!listed) {
    out.push_back(statusTool("quibra_status", "Explains why Quibra tools are unavailable right now.",
                             base::Is(listed.error(), quibra::ErrNotConnected)
                                 ? "Pravik is not connected for this person. They can connect it in Settings → MCP "
                                   "servers."
                                 : "Pravik is unavailable: " + listed.error().What()));
    return out;
  }
  const bool canAlways = d_.mgr.authz != nullptr;
  for (const auto& t : *listed) {
    std::string name = "quibra_" + t.Name;
    // One tool with a bad name is left out here by itself; its neighbours are still offered.
    if (!validToolName(name)) {
      if (d_.log) d_.log->Warn("workspace tool not offered: its name is not allowed", {{"tool", base::ToValidUTF8(t.Name)}});
      continue;
    }
    managerTool mt;
    std::string desc = "[Pravik] " + base::ToValidUTF8(t.Description);
    if (!t.ReadOnly()) desc += " (Changes Pravik; the person may be asked for permission first.)";
    mt.def.Function = router::ToolFunction{name, desc, schemaOf(t)};
    // Runs when the model calls the tool, after this function has returned, so its data is
    // captured by value and the ctx parameter is that of the call. The handler is held as a plain
    // pointer and has to outlive the tool.
    mt.run = [this, q, orgID, userID, tool = t, canAlways](const base::Context& ctx, std::string_view raw) {
      auto args = mcpArgs(raw);
      if (!args) return toolOutcome{.Text = kNotJSONObject};
      std::string compact = safeDump(*args);
      if (!tool.ReadOnly()) {
        auto [decision, reason] = managerMCPPolicy(ctx, orgID, userID, "quibra", tool.Name, *args);
        if (decision == "deny") return toolOutcome{.Text = "Policy does not allow this: " + reason};
        // Nothing has been sent at this point. The compacted arguments travel with the request,
        // and executePermitted uses them if the person agrees.
        if (decision != "allow") {
          return toolOutcome{.Ask = permissionRequest{.Kind = "quibra",
                                                      .Tool = tool.Name,
                                                      .Title = humanizeTool(tool.Name) + " in Pravik",
                                                      .Detail = argsDetail(compact),
                                                      .Args = compact,
                                                      .CanAlways = canAlways}};
        }
      }
      auto reply = q->CallTool(ctx, orgID, userID, tool.Name, compact);
      if (!reply) return toolOutcome{.Text = "Pravik call failed: " + reply.error().What()};
      if (tool.ReadOnly()) return toolOutcome{.Text = condenseForModel(mcpResultText(*reply))};
      return toolOutcome{.Text = dropAllowedBut(quibraOutcomeText(*reply))};
    };
    out.push_back(std::move(mt));
  }
  return out;
}

// Collects the tools of the organisation's enabled servers. A server that cannot be listed leaves
// its status tool and the loop goes on, so one failing server does not take away the tools of the
// others.
std::vector<managerTool> APIHandler::customManagerTools(const base::Context& ctx, const std::string& orgID,
                                                        const std::string& userID) const {
  std::vector<managerTool> out;
  auto store = d_.mgr.servers;
  if (!store) return out;
  const bool canAlways = d_.mgr.authz != nullptr;
  for (const auto& s : store->List(ctx, orgID)) {
    if (!s.Enabled) continue;
    const std::string label = s.Label.empty() ? s.Name : s.Label;
    auto listed = store->ListTools(ctx, s);
    if (!listed) {
      out.push_back(statusTool(s.Name + "_status", fmt::format("Explains why {} tools are unavailable.", label),
                               fmt::format("{} is unavailable right now: {}", label, listed.error().What())));
      continue;
    }
    for (const auto& t : *listed) {
      managerTool mt;
      std::string desc = fmt::format("[{}] {}", label, base::ToValidUTF8(t.Description));
      if (!t.ReadOnly()) desc += " (Makes changes; the person may be asked for permission first.)";
      mt.def.Function = router::ToolFunction{mcpservers::AgentToolName(s.Name, t.Name), desc, schemaOf(t)};
      mt.run = [this, store, orgID, userID, server = s, label, tool = t, canAlways](const base::Context& ctx,
                                                                                 std::string_view raw) {
        auto args = mcpArgs(raw);
        if (!args) return toolOutcome{.Text = kNotJSONObject};
        std::string compact = safeDump(*args);
        // The server's own hints decide nothing here: every call is judged.
        auto [decision, reason] = managerMCPPolicy(ctx, orgID, userID, server.Name, tool.Name, *args);
        if (decision == "deny") return toolOutcome{.Text = "Policy does not allow this: " + reason};
        if (decision != "allow") {
          // The server's name goes along with the tool because executePermitted looks the server
          // up again when the answer arrives.
          return toolOutcome{.Ask = permissionRequest{.Kind = "mcp",
                                                      .Server = server.Name,
                                                      .Tool = tool.Name,
                                                      .Title = humanizeTool(tool.Name) + " in " + label,
                                                      .Detail = argsDetail(compact),
                                                      .Args = compact,
                                                      .CanAlways = canAlways}};
        }
        auto reply = store->CallTool(ctx, server, tool.Name, compact);
        if (!reply) return toolOutcome{.Text = label + " call failed: " + reply.error().What()};
        // The hint chooses only how the result is worded, after the policy has already let the
        // call through.
        if (tool.ReadOnly()) return toolOutcome{.Text = condenseForModel(mcpResultText(*reply))};
        return toolOutcome{.Text = dropAllowedBut(quibraOutcomeText(*reply))};
      };
      out.push_back(std::move(mt));
    }
  }
  return out;
}

// Runs one workspace tool straight from a typed line, without the model. The type stays "error"
// until the call has succeeded, so an early return needs to set only its text.
commandResult APIHandler::cmdQuibra(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                    const std::string& rest) const {
  commandResult r;
  r.Type = "error";
  auto q = d_.mgr.quibra;
  if (!q || !q->EnabledFor(ctx, orgID, userID)) {
    r.Text = "Pravik is not connected. Turn it on in Settings → MCP servers.";
    return r;
  }
  std::string_view line = base::TrimSpaceUnicode(rest);
  auto sp = line.find(' ');
  std::string tool(line.substr(0, sp));
  // The test for npos matters: npos + 1 wraps to 0, and a line such as "find" would be taken as
  // its own arguments.
  std::string argText(sp == std::string_view::npos ? std::string_view() : base::TrimSpaceUnicode(line.substr(sp + 1)));
  if (tool.empty()) {
    r.Text = "usage: /pravik <tool> <json arguments>";
    return r;
  }
  if (argText.empty()) argText = "{}";
  json args = json::parse(argText, nullptr, false);
  if (args.is_discarded()) {
    r.Text = "the arguments must be JSON";
    return r;
  }
  if (!q->IsReadOnly(ctx, orgID, userID, tool)) {
    // "ask" goes on too: the person issued this call themselves.
    auto [decision, reason] = managerMCPPolicy(ctx, orgID, userID, "quibra", tool, args);
    if (decision == "deny") {
      r.Text = "Policy does not allow this: " + reason;
      return r;
    }
  }
  auto reply = q->CallTool(ctx, orgID, userID, tool, safeDump(args));
  if (!reply) {
    r.Text = "Pravik call failed: " + reply.error().What();
    return r;
  }
  // A reply can arrive and still report a failure, so it is checked before anything is shown as
  // done.
  if (auto st = validateMCPResponse(*reply); !st) {
    r.Text = "Pravik: " + st.error().What();
    return r;
  }
  std::string text = mcpResultText(*reply);
  if (text.size() > kQuibraReplyBytes) text = std::string(base::TruncateUTF8(text, kQuibraReplyBytes)) + "…";
  r.Type = "reply";
  r.Text = fmt::format("Done — **{}** in Pravik.\n\n```\n{}\n```", base::ToValidUTF8(tool), text);
  return r;
}

}  // namespace murvo::handlers
