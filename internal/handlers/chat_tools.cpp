/*
 * Reads chat JSON into typed values, writes command results back as JSON, and makes chat cards out
 * of those results. commandContextFromJSON supplies the context that slash commands use, and
 * resultJSON writes the commandResult they return. The same result can go through
 * newCardFromResult, which persistDraftCard calls before it stores the card. For the model's tool
 * calls, stringTool describes a tool, toolArgs and argString read the arguments, and toolMessage
 * wraps the answer under a size limit. Fields that are missing or of the wrong type are skipped or
 * read as empty instead of raising an error.
 */
#include "internal/handlers/chat_tools.hpp"

#include <fmt/format.h>

#include "internal/handlers/cards.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::handlers {

using nlohmann::json;

// The JSON library finds this function and from_json through the namespace of their argument, so
// both must stay in the same namespace as SavedFile.
void to_json(json& j, const SavedFile& f) {
  j = json{{"drive_id", f.DriveID}, {"path", f.Path}, {"bytes", f.Bytes}, {"updated", f.Updated}};
}

void from_json(const json& j, SavedFile& f) {
  if (!j.is_object()) return;
  if (auto it = j.find("drive_id"); it != j.end() && it->is_string()) f.DriveID = it->get<std::string>();
  if (auto it = j.find("path"); it != j.end() && it->is_string()) f.Path = it->get<std::string>();
  // A field of the wrong type leaves the member as it was. A number written as 12.0 is a float to
  // the library and is skipped as well.
  if (auto it = j.find("bytes"); it != j.end() && it->is_number_integer()) f.Bytes = it->get<int64_t>();
  if (auto it = j.find("updated"); it != j.end() && it->is_boolean()) f.Updated = it->get<bool>();
}

namespace {

std::map<std::string, std::string> stringMap(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  // Values that are not strings are dropped one by one, so {"page": "tasks", "depth": 3} keeps
  // only "page".
  for (auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Has no failure result: anything but an object gives an empty context. Focus and form are set
// only when their key holds an object, and a focus may still have an empty id, which resolveTaskID
// checks for.
commandContext commandContextFromJSON(const json& j) {
  commandContext cc;
  if (!j.is_object()) return cc;
  cc.User = stringMap(j, "user");
  cc.Org = stringMap(j, "org");
  cc.Route = stringMap(j, "route");
  if (auto it = j.find("focus"); it != j.end() && it->is_object())
    cc.Focus = commandFocus{str(*it, "type"), str(*it, "id"), str(*it, "title")};
  if (auto it = j.find("form"); it != j.end() && it->is_object()) {
    commandForm f{.Name = str(*it, "name")};
    if (auto fi = it->find("fields"); fi != it->end() && fi->is_object()) f.Fields = *fi;
    cc.Form = std::move(f);
  }
  if (auto it = j.find("channel"); it != j.end() && it->is_object()) cc.ChannelID = str(*it, "id");
  return cc;
}

// Type and text are written in every case, the other keys only when they hold something, so a
// reader must expect them to be absent. CardContent and CardRefs are not written; they serve
// newCardFromResult.
json resultJSON(const commandResult& r) {
  json j = json::object();
  if (!r.Sent.empty()) {
    json sent = json::array();
    for (const auto& a : r.Sent) sent.push_back(a);
    j["sent_attachments"] = std::move(sent);
  }
  if (!r.Saved.empty()) j["saved"] = r.Saved;
  j["type"] = r.Type;
  j["text"] = r.Text;
  if (!r.Form.empty()) j["form"] = r.Form;
  // Leaves out null and an empty object or array, but keeps a plain value such as false or 0.
  if (!r.Fields.is_null() && !(r.Fields.is_structured() && r.Fields.empty())) j["fields"] = r.Fields;
  if (!r.Command.empty()) j["command"] = r.Command;
  if (!r.Steps.empty()) j["steps"] = r.Steps;
  if (r.Permission) {
    json p{{"id", r.Permission->ID},
           {"title", r.Permission->Title},
           {"can_always", r.Permission->CanAlways},
           {"status", r.Permission->Status}};
    if (!r.Permission->Detail.empty()) p["detail"] = r.Permission->Detail;
    j["permission"] = std::move(p);
  }
  if (!r.CardID.empty()) j["card_id"] = r.CardID;
  if (r.Card) j["card"] = *r.Card;
  if (!r.CardType.empty()) j["card_type"] = r.CardType;
  if (!r.CardIDs.empty()) j["card_ids"] = r.CardIDs;
  if (!r.Cards.empty()) {
    json cards = json::array();
    for (const auto& c : r.Cards) cards.push_back(c);
    j["cards"] = std::move(cards);
  }
  if (r.RuleKept.is_object()) j["settings_rule_kept"] = r.RuleKept;
  return j;
}

router::ToolDef stringTool(std::string name, std::string description,
                           const std::vector<std::pair<std::string, std::string>>& params,
                           const std::vector<std::string>& required) {
  json props = json::object();
  // Each parameter is declared as a string, which is the type argString reads back. The nested
  // pairs become a JSON object because every inner list has two elements and starts with a string.
  for (const auto& [p, desc] : params) props[p] = {{"type", "string"}, {"description", desc}};
  json schema{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema["required"] = required;
  return router::ToolDef{.Function = {std::move(name), std::move(description), std::move(schema)}};
}

json toolArgs(std::string_view args) {
  // The last argument turns exceptions off. Broken JSON then yields a discarded value, which is
  // not an object, so it ends as {} just like a valid array or number.
  json j = json::parse(args, nullptr, false);
  return j.is_object() ? j : json::object();
}

// An absent argument, one of another type and an empty string look the same to the caller.
std::string argString(const json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

router::Message toolMessage(std::string callID, std::string_view text) {
  router::Message m{.Role = "tool", .ToolCallID = std::move(callID)};
  if (text.size() <= kToolResultBytes) {
    m.Content = std::string(text);
    return m;
  }
  // A cut inside a character would leave invalid UTF-8 for the model's JSON.
  std::string_view kept = base::TruncateUTF8(text, kToolResultBytes);
  // The notice comes on top of the kept text, so a shortened message is longer than
  // kToolResultBytes. A text of exactly that size is passed on whole.
  m.Content = fmt::format(
      "{}\n\n[RESULT CUT OFF: only the first {} of {} characters are shown. Anything after this point is NOT "
      "visible to you. Do not guess or fill in the rest — say the list was cut off, or call the tool again with a "
      "narrower query or a smaller page.]",
      kept, kept.size(), text.size());
  return m;
}

std::optional<domain::ChatCard> newCardFromResult(const std::string& orgID, const std::string& userID,
                                                  const std::string& messageID, const commandResult& r,
                                                  base::Time now) {
  std::string type;
  json content, refs;
  // An explicit card type wins over a draft form. A result with neither gives no card, and neither
  // does content that validateCard rejects, so the caller cannot tell the two apart.
  if (!r.CardType.empty()) {
    type = r.CardType;
    content = r.CardContent;
    refs = r.CardRefs;
  } else if (!r.Fields.is_null() && (r.Form == "task" || r.Form == "agent")) {
    type = r.Form == "task" ? "task_draft" : "agent_draft";
    content = r.Fields;
    refs = json::object();
  } else {
    return std::nullopt;
  }
  // References and content that were never set are null; they become empty objects before
  // validation and storage.
  if (refs.is_null()) refs = json::object();
  if (content.is_null()) content = json::object();
  if (!validateCard(type, content, refs)) return std::nullopt;
  const auto& reg = cardRegistry();
  auto spec = reg.find(type);
  domain::ChatCard card{.ID = base::NewUUID(),
                        .OrgID = orgID,
                        .UserID = userID,
                        .MessageID = messageID,
                        .SchemaVersion = 1,
                        .Type = type,
                        .Status = spec != reg.end() ? spec->second.initialStatus : "live",
                        .ContentVersion = 1,
                        .Content = std::move(content),
                        .EntityRefs = std::move(refs),
                        .CreatedAt = now,
                        .UpdatedAt = now};
  return card;
}

std::optional<domain::ChatCard> persistDraftCard(const base::Context& ctx, orm::Executor* db,
                                                 const std::string& orgID, const std::string& userID,
                                                 const std::string& messageID, const commandResult& r) {
  if (!db) return std::nullopt;
  auto card = newCardFromResult(orgID, userID, messageID, r, db->Now());
  if (!card) return std::nullopt;
  // The card is returned only after the insert succeeded, so a caller never receives one that was
  // not stored.
  if (!db->Insert(ctx, *card)) return std::nullopt;
  return card;
}

std::string statusWord(std::string_view status) {
  // The transparent comparison lets find take the string_view without building a string. The words
  // are for display only and must not be fed back in: "done" gives "completed", but "completed"
  // gives "finished".
  static const std::map<std::string, std::string, std::less<>> words = {
      {"queued", "queued"},      {"planning", "planning"},       {"in_progress", "in progress"},
      {"paused", "paused"},      {"review", "ready for review"}, {"done", "completed"},
      {"failed", "failed"},      {"pending", "queued"},          {"running", "in progress"},
      {"completed", "finished"}, {"cancelled", "stopped"},
  };
  if (auto it = words.find(status); it != words.end()) return it->second;
  // A status outside the table is still readable: "on_hold" becomes "on hold".
  std::string out(status);
  for (char& ch : out)
    if (ch == '_') ch = ' ';
  return out;
}

}  // namespace murvo::handlers
