// The manager's permission requests: a turn whose model asked for changes
// stops, stores its calls with the whole conversation, and shows the person a
// card. The person's answer is applied once: the one answer that moves the
// request out of "open" runs or refuses the calls and continues the turn.
#include <set>

#include <fmt/format.h>

#include "internal/handlers/gateway.hpp"
#include "internal/handlers/manager.hpp"
#include "internal/integrations/quibra/quibra.hpp"
#include "internal/mcpservers/store.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

// Counted from the creation of the request, with the limit included: an answer after exactly 30
// minutes still runs, one a second later finds it expired.
constexpr auto kAnswerWindow = std::chrono::minutes(30);

commandResult reply(std::string type, std::string text) {
  commandResult r;
  r.Type = std::move(type);
  r.Text = std::move(text);
  return r;
}

// Text that does not parse gives no steps, and entries that are not strings are dropped. The steps
// are only carried along for display in the reply, so damage here does not stop the answer.
std::vector<std::string> stepsFrom(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& s : j)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// Restores the calls a request stands for. A row whose list is missing, unreadable or without a
// usable entry is answered as one call built from the row's own columns, so the result has at
// least one element. Empty arguments become {} there.
std::vector<permittedCall> permissionCalls(const domain::ManagerPermission& row) {
  std::vector<permittedCall> out;
  json j = json::parse(row.CallsJSON, nullptr, false);
  if (j.is_array()) {
    for (const auto& c : j)
      if (auto call = permittedCallFrom(c)) out.push_back(std::move(*call));
  }
  if (!out.empty()) return out;
  out.push_back(permittedCall{.CallID = row.ToolCallID,
                              .Kind = row.Kind,
                              .Tool = row.Tool,
                              .Args = row.ArgsJSON.empty() ? "{}" : row.ArgsJSON,
                              .Title = row.Title,
                              .Detail = row.Detail,
                              .CanAlways = row.CanAlways});
  return out;
}

// The policy key of a call that "always allow" turns into a rule, or "".
std::string alwaysKey(const permittedCall& call) {
  // These keys equal the ones managerPolicyKey gives for the same tool. Other kinds, such as
  // task_control, have no key and therefore cannot become a standing rule.
  if (call.Kind == "quibra") return managerPolicyKey("quibra", call.Tool);
  if (call.Kind == "mcp") return "mcp." + call.Server + "." + call.Tool;
  return "";
}

}  // namespace

// Finds the rules that would stay in force despite "always allow" and describes them for the card.
// The result is null when there are none, which markPermission takes as nothing to add. Otherwise
// it holds the name and effect of the first such rule and a message joining the sentences for all
// of them.
json APIHandler::keptRulesOf(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                             const std::vector<permittedCall>& calls) const {
  if (!d_.db) return nullptr;
  json kept;
  std::string message;
  std::set<std::string> seen;
  for (const auto& call : calls) {
    const std::string key = alwaysKey(call);
    // Two calls of one tool share a key and are judged once, with the arguments of the first.
    if (key.empty() || !seen.insert(key).second) continue;
    // The next call as the manager's policy check puts it.
    json args = json::parse(call.Args, nullptr, false);
    if (args.is_discarded()) args = json::object();
    // The target has the same three members as in managerMCPPolicy, so a rule that reads the
    // arguments or the server sees here what it will see at the next call.
    const std::string server = call.Kind == "quibra" ? std::string("quibra") : call.Server;
    auto k = ruleKeptOverAllowAlways(
        *d_.db, d_.mgr.authz.get(), ctx,
        {.OrgID = orgID,
         .ActorKind = "manager",
         .ActorID = userID,
         .Tool = key,
         .TargetJSON = safeDump(json{{"arguments", args}, {"server", server}, {"tool", call.Tool}})});
    if (!k) continue;
    const std::string said = keptRuleSentence(*k, key);
    // Only the first kept rule gives the name and effect; later ones add to the message alone.
    if (kept.is_null()) kept = {{"name", k->rule.Name}, {"effect", k->rule.Effect}};
    message += (message.empty() ? "" : " ") + said;
  }
  if (kept.is_object()) kept["message"] = message;
  return kept;
}

// The stored form of a call, read back by permittedCallFrom. Arguments are nested as JSON and not
// as a string, and those that do not parse are stored as an empty object. Server and detail are
// left out when empty.
json permittedCallJSON(const permittedCall& c) {
  json j{{"call_id", c.CallID}, {"kind", c.Kind}, {"tool", c.Tool}, {"title", c.Title}, {"can_always", c.CanAlways}};
  if (!c.Server.empty()) j["server"] = c.Server;
  json args = json::parse(c.Args, nullptr, false);
  j["args"] = args.is_discarded() ? json::object() : args;
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  return j;
}

// Accepts any object: a missing or wrongly typed text member reads as "", and the check of the
// kind is left to executePermitted. Only a value that is not an object gives nullopt, which makes
// permissionCalls skip it.
std::optional<permittedCall> permittedCallFrom(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto str = [&j](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  permittedCall c{.CallID = str("call_id"),
                  .Kind = str("kind"),
                  .Server = str("server"),
                  .Tool = str("tool"),
                  .Title = str("title"),
                  .Detail = str("detail")};
  // An absent or null member leaves Args at the default of its type.
  if (auto a = j.find("args"); a != j.end() && !a->is_null()) c.Args = safeDump(*a);
  if (auto b = j.find("can_always"); b != j.end() && b->is_boolean()) c.CanAlways = b->get<bool>();
  return c;
}

// One call keeps its own title and detail. Several are counted in the title and numbered in the
// detail, with their lines indented by three blanks: a call A with "X: 1", a blank line and "Y: 2"
// followed by B gives "1. A", the two indented lines, an empty line and "2. B".
std::pair<std::string, std::string> permissionSummary(const std::vector<permittedCall>& calls) {
  if (calls.size() == 1) return {calls[0].Title, calls[0].Detail};
  bool workspace = !calls.empty();
  // One call of another kind is enough to drop the mention of the workspace from the title.
  for (const auto& c : calls) workspace = workspace && c.Kind == "quibra";
  std::string title = fmt::format("{} changes", calls.size()) + (workspace ? " in Pravik" : "");
  std::string detail;
  for (size_t i = 0; i < calls.size(); i++) {
    if (i) detail += "\n\n";
    detail += fmt::format("{}. {}", i + 1, calls[i].Title);
    std::string_view rest = calls[i].Detail;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!base::TrimSpaceUnicode(line).empty()) detail += "\n   " + std::string(line);
    }
  }
  return {title, detail};
}

// Stores the stopped turn and returns the card for it. The calls must not be empty, since the
// first one fills the row's own columns. The whole conversation goes into the row because the turn
// ends here, and answerPermission rebuilds it from there. No card is returned unless the row was
// written.
commandResult APIHandler::askPermission(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                        const std::vector<router::Message>& conv,
                                        const std::vector<std::string>& steps, const std::vector<permittedCall>& calls,
                                        const std::string& content) const {
  auto [title, detail] = permissionSummary(calls);
  bool canAlways = !calls.empty();
  json callsJSON = json::array();
  for (const auto& c : calls) {
    // One answer covers all the calls, so "always allow" is offered only when each of them can
    // take it.
    canAlways = canAlways && c.CanAlways;
    callsJSON.push_back(permittedCallJSON(c));
  }
  domain::ManagerPermission row{.ID = base::NewUUID(),
                                .OrgID = orgID,
                                .UserID = userID,
                                .Kind = calls.front().Kind,
                                .Tool = calls.front().Tool,
                                .ArgsJSON = calls.front().Args,
                                .Title = title,
                                .Detail = detail,
                                .CanAlways = canAlways,
                                .ToolCallID = calls.front().CallID,
                                .CallsJSON = safeDump(callsJSON),
                                .MessagesJSON = safeDump(messagesJSON(conv)),
                                .StepsJSON = safeDump(json(steps)),
                                .Status = "open",
                                .CreatedAt = now()};
  // A missing database is turned into a failed status, so both cases end in the same error reply.
  base::Status st = d_.db ? d_.db->Insert(ctx, row) : base::Fail(base::Error("no database"));
  if (!st) return reply("error", "I couldn't record the permission request: " + st.error().What());
  commandResult r;
  r.Type = "permission";
  r.Text = std::string(base::TrimSpaceUnicode(content));
  // The model often calls tools without saying anything, and a card needs some text above it.
  if (r.Text.empty()) r.Text = "I need your permission to continue.";
  r.Steps = steps;
  r.Permission = permissionView{.ID = row.ID, .Title = title, .Detail = detail, .CanAlways = canAlways, .Status = "open"};
  return r;
}

// Brings the card in the stored chat up to date, so that a reloaded conversation shows the answer.
// It changes the display only: the state that decides whether an answer counts is in the
// permission row, which is claimed before this is called.
void APIHandler::markPermission(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                const std::string& id, const std::string& status, const json& kept) const {
  if (!d_.db) return;
  // The LIKE is a coarse search inside the JSON text and can also hit a message that merely
  // mentions the id. The loop below therefore parses each row and compares the id of its
  // permission member.
  auto rows = d_.db->Select<domain::ManagerMessage>(ctx, "WHERE org_id = ? AND user_id = ? AND result_json LIKE ?",
                                                    {orgID, userID, "%" + id + "%"});
  if (!rows) return;
  for (const auto& m : *rows) {
    json j = json::parse(m.ResultJSON, nullptr, false);
    if (!j.is_object() || !j.contains("permission") || !j["permission"].is_object()) continue;
    auto& p = j["permission"];
    if (!p.contains("id") || p["id"] != id) continue;
    p["status"] = status;
    if (kept.is_object()) p["settings_rule_kept"] = kept;
    if (auto n = d_.db->UpdateColumns<domain::ManagerMessage>(ctx, {{"result_json", safeDump(j)}},
                                                              "WHERE id = ? AND org_id = ? AND user_id = ?",
                                                              {m.ID, orgID, userID});
        !n) {
      d_.log->Warn("permission card not updated", {{"error", n.error()}, {"message_id", m.ID}});
    }
  }
}

// Runs one approved call and words its outcome for the model. The connection is looked up afresh,
// because the person may have switched the workspace or a server off between the card and the
// answer. Every path returns text, so the stored tool call receives an answer even when nothing
// ran.
std::string APIHandler::executePermitted(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                         const permittedCall& call) const {
  if (call.Kind == "quibra") {
    auto q = d_.mgr.quibra;
    if (!q || !q->EnabledFor(ctx, orgID, userID)) return "Allowed, but Pravik is no longer connected, so nothing was changed.";
    auto got = q->CallTool(ctx, orgID, userID, call.Tool, call.Args);
    if (!got) return "Allowed, but the Pravik call failed, so nothing was changed: " + got.error().What();
    return quibraOutcomeText(*got);
  }
  // The list of actions is closed: another task action falls through to the text for an unknown
  // kind.
  if (call.Kind == "task_control" && (call.Tool == "pause" || call.Tool == "resume" || call.Tool == "stop")) {
    std::string id = argString(toolArgs(call.Args), "id");
    commandResult r = cmdControl(ctx, orgID, userID, call.Tool, {id}, commandContext{});
    if (r.Type == "error") return "Allowed, but it failed: " + r.Text;
    return "Allowed and done: " + r.Text;
  }
  if (call.Kind == "mcp") {
    auto store = d_.mgr.servers;
    // Without a store the lookup takes the value of a server that was not found, so one test below
    // covers both.
    auto server = store ? store->Get(ctx, orgID, call.Server) : base::Result<domain::MCPServer>(std::unexpected(mcpservers::ErrNotFound));
    if (!server || !server->Enabled)
      return "Allowed, but that MCP server is no longer connected, so nothing was changed.";
    auto got = store->CallTool(ctx, *server, call.Tool, call.Args);
    if (!got) return "Allowed, but the call failed, so nothing was changed: " + got.error().What();
    return quibraOutcomeText(*got);
  }
  return "Allowed, but this kind of action is not known, so nothing was changed.";
}

// Applies a person's answer to a stored request. The order is: check the word, load the row for
// this person, claim it in one UPDATE, bring the card up to date, run or refuse the calls, and let
// the model go on. A wrong answer word is turned away before the claim, so the request stays open
// for a proper one.
commandResult APIHandler::answerPermission(const base::Context& ctx, const std::string& orgID,
                                           const std::string& userID, const std::string& id,
                                           const std::string& answer, const commandContext& cc) const {
  std::string status;
  if (answer == "allow") status = "allowed";
  else if (answer == "allow_always") status = "always";
  else if (answer == "deny") status = "denied";
  else return reply("error", "answer must be allow, allow_always or deny");
  if (!d_.db) return reply("error", "That permission request was not found.");
  auto found = d_.db->SelectOne<domain::ManagerPermission>(ctx, "WHERE id = ? AND org_id = ? AND user_id = ?",
                                                           {id, orgID, userID});
  if (!found || !*found) return reply("error", "That permission request was not found.");
  domain::ManagerPermission row = std::move(**found);
  // Spares the write for a request already answered. It does not settle a race: two answers can
  // both read "open" here, and the UPDATE below decides between them.
  if (row.Status != "open") return reply("reply", "That was already answered.");

  // Claim and expiry are one change of an open row, so a late answer never
  // overwrites a request another answer has claimed; only the answer that
  // changed the row acts on it.
  const base::Time at = now();
  // created_at is compared with the present less 30 minutes: for an answer at 12:45, a request
  // made at 12:15 takes the chosen status and one made at 12:14 becomes "expired". The final
  // condition on "open" lets one answer change the row.
  auto changed = d_.db->Exec(ctx,
                             "UPDATE manager_permissions SET status = CASE WHEN created_at >= ? THEN ? ELSE ? END, "
                             "answered_at = ? WHERE id = ? AND org_id = ? AND user_id = ? AND status = ?",
                             {at.Add(-kAnswerWindow), status, "expired", at, row.ID, orgID, userID, "open"});
  if (!changed || *changed != 1) return reply("reply", "That was already answered.");
  // The database chose between the answer and "expired", so the outcome is read back before
  // anything acts on it.
  auto now_ = d_.db->ScanValue<std::string>(ctx, "SELECT status FROM manager_permissions WHERE id = ?", {row.ID});
  const std::string got = now_ && *now_ ? **now_ : status;
  const std::vector<permittedCall> calls = permissionCalls(row);
  // "Always allow" stores no rule where the tool's own rule stays (one the
  // person set in Settings): judged before any rule is stored, and said on
  // the card instead of "Always allowed", since the next call asks again.
  json kept = got == "always" && row.CanAlways ? keptRulesOf(ctx, orgID, userID, calls) : json();
  // Comes before the calls run and before the return for an expired request, so the card changes
  // in both cases.
  markPermission(ctx, orgID, userID, row.ID, got, kept);
  if (got == "expired") {
    return reply("reply",
                 "That request expired — things may have changed since. Ask me again and I'll pick it up.");
  }

  auto conv = messagesFrom(row.MessagesJSON);
  if (!conv || conv->empty()) return reply("error", "That permission request can't be continued.");
  std::vector<std::string> steps = stepsFrom(row.StepsJSON);
  std::set<std::string> remembered;
  // Each call gets its tool message in stored order, denied ones included, so that no tool call in
  // the conversation is left without a result when the model reads it.
  for (const auto& call : calls) {
    std::string result;
    if (status == "denied") {
      result =
          "The person denied permission, so nothing was changed. Don't retry it; say what you would have done, or "
          "offer another way.";
    } else {
      // The row's flag is the joint one from askPermission, so a mixed set of calls stores no rule
      // even if the answer was "allow_always"; the calls themselves still run.
      if (status == "always" && row.CanAlways && (call.Kind == "quibra" || call.Kind == "mcp")) {
        const std::string key = alwaysKey(call);
        // The call goes ahead on this answer; a rule not stored asks again next time.
        if (remembered.insert(key).second) {
          auto st =
              GatewayHandler(nullptr, d_.db, nullptr, nullptr, nullptr, nullptr).rememberAllow(ctx, orgID, key, userID);
          if (!st && d_.log) d_.log->Warn("always-allow rule not stored", {{"error", st.error()}, {"tool", key}});
        }
      }
      // The calls run one after another, and one that fails does not hold back the next, since its
      // failure is only text for the model.
      result = executePermitted(ctx, orgID, userID, call);
    }
    conv->push_back(toolMessage(call.CallID, base::ToValidUTF8(result)));
  }
  // Conversation and steps are moved in, so the reply lists the steps from before the pause as
  // well as new ones, and the model may ask for permission again.
  commandResult out = continueManager(ctx, orgID, userID, cc, std::move(*conv), std::move(steps));
  out.RuleKept = std::move(kept);
  return out;
}

}  // namespace murvo::handlers
