#pragma once
// What every conversation with the person shares: the page context of a
// command, the one result every conversation answers with (and the chat cards
// it asks for), the contract of the tools a chat model is offered, the message
// that answers a tool call, and the display words of task and run statuses.
//
// The command endpoint, the slash commands, the manager, agent chat and
// channels all answer with a commandResult and offer tools as managerTool.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/conversation_records.hpp"
#include "internal/router/router.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

// A file a conversation saved to a drive: {"drive_id", "path", "bytes", "updated"}.
struct SavedFile {
  std::string DriveID;
  std::string Path;  // drive-relative, cleaned
  int64_t Bytes = 0;
  bool Updated = false;  // a file was already there
  bool operator==(const SavedFile&) const = default;
};
void to_json(nlohmann::json& j, const SavedFile& f);
void from_json(const nlohmann::json& j, SavedFile& f);

// The page context sent with a command (key "context"); never stored.
// Decoding is lenient: values of the wrong kind read as absent.
struct commandFocus {
  std::string Type, ID, Title;
};
struct commandForm {
  std::string Name;
  nlohmann::json Fields = nlohmann::json::object();
};
struct commandContext {
  std::map<std::string, std::string> User, Org, Route;
  std::optional<commandFocus> Focus;
  std::optional<commandForm> Form;
  std::optional<std::string> ChannelID;  // "channel": {"id"}
};
commandContext commandContextFromJSON(const nlohmann::json& j);

// The person's view of a pending permission.
struct permissionView {
  std::string ID, Title, Detail;  // Detail left out when empty
  bool CanAlways = false;
  std::string Status;
};

// The reply of every command and of every chat tool that shows something.
struct commandResult {
  std::vector<domain::AgentAttachment> Sent;  // "sent_attachments", left out when empty
  std::vector<SavedFile> Saved;               // "saved", left out when empty
  std::string Type;  // "reply", "card", "draft", "permission", "confirm", "cleared" or "error"
  std::string Text;  // always sent
  std::string Form;  // with "draft": "task" or "agent"
  nlohmann::json Fields;  // with "draft": the prefilled fields (null: none)
  std::string Command;    // with "confirm"
  std::vector<std::string> Steps;
  int64_t TokensIn = 0, TokensOut = 0;  // not sent
  std::optional<permissionView> Permission;
  std::string CardID;
  std::optional<domain::ChatCard> Card;
  std::string CardType;
  nlohmann::json CardContent, CardRefs;  // not sent
  std::vector<commandResult> Extra;      // not sent; their cards reach the person
  std::vector<std::string> CardIDs;
  std::vector<domain::ChatCard> Cards;
  // With the answer of a permission request: "settings_rule_kept" {"name",
  // "effect", "message"} when its "always allow" stored no rule (left out
  // when null).
  nlohmann::json RuleKept;
};
// The result as sent to the person (the fields above marked "not sent" are not).
nlohmann::json resultJSON(const commandResult& r);

// A change that needs the person's permission before it runs.
struct permissionRequest {
  std::string Kind;    // "task_control", "quibra" or "mcp"
  std::string Server;  // kind "mcp": the user-added server's name
  std::string Tool;
  std::string Title;
  std::string Detail;
  std::string Args;  // raw JSON arguments to execute with
  bool CanAlways = false;
};

// What a tool answers. A tool never fails in any other way: every failure is
// a Text for the model.
struct toolOutcome {
  std::string Text;
  std::optional<commandResult> Show;
  std::optional<permissionRequest> Ask;
};

// A tool offered to a chat model: its definition and how it runs on the
// call's raw JSON arguments.
struct managerTool {
  router::ToolDef def;
  std::function<toolOutcome(const base::Context& ctx, std::string_view args)> run;
};

// A tool definition with string parameters: {"type": "object", "properties":
// {name: {"type": "string", "description": ...}}, "required": [...]}; no
// "required" key when required is empty.
router::ToolDef stringTool(std::string name, std::string description,
                           const std::vector<std::pair<std::string, std::string>>& params,
                           const std::vector<std::string>& required);

// A call's arguments decoded leniently: unparsable text or anything but an
// object reads as an empty object.
nlohmann::json toolArgs(std::string_view args);
// A string field of lenient arguments; absent or of another kind reads as "".
std::string argString(const nlohmann::json& args, std::string_view key);

// Tool results longer than this many bytes are cut.
inline constexpr size_t kToolResultBytes = 12000;
// The message of role "tool" that answers the call: the text whole up to
// 12000 bytes; a longer one keeps its longest whole-character prefix of at
// most 12000 bytes and a notice naming the bytes kept and the full length.
router::Message toolMessage(std::string callID, std::string_view text);

// The card a result asks for, built but not stored: its CardType with
// CardContent and CardRefs, else a "draft" of form "task" or "agent" with
// fields. A card that fails validateCard gives none, unreported.
std::optional<domain::ChatCard> newCardFromResult(const std::string& orgID, const std::string& userID,
                                                  const std::string& messageID, const commandResult& r,
                                                  base::Time now = base::Time::Now());
// newCardFromResult, inserted; none when there is no card or the insert fails.
std::optional<domain::ChatCard> persistDraftCard(const base::Context& ctx, orm::Executor* db,
                                                 const std::string& orgID, const std::string& userID,
                                                 const std::string& messageID, const commandResult& r);

// The display word of a task or run status ("done" -> "completed", the run's
// "completed" -> "finished"); an unknown status with "_" read as blanks.
std::string statusWord(std::string_view status);

}  // namespace murvo::handlers
