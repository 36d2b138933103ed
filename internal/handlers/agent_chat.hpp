#pragma once
// Direct chat with one agent: the stored messages and attachments of each
// (organisation, person, agent) conversation, and the pieces every
// conversation with the person shares: reading a person's message with its
// files, turning it into a model message, the agent a person may talk to,
// and serving a stored attachment.
//
// An attachment's AgentID names the conversation that owns it: the agent's
// id, "manager", or "channel:" and the channel id.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/records.hpp"
#include "internal/handlers/api.hpp"
#include "internal/router/router.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

inline constexpr int kMaxMessageFiles = 5;
inline constexpr int64_t kMaxFileBytes = 10485760;
inline constexpr size_t kAgentListLimit = 200;
inline constexpr size_t kAgentHistoryLimit = 20;
inline constexpr size_t kFreshDocChars = 60000;
inline constexpr size_t kHistoryDocChars = 20000;
// The text kept of one attached document: the most the model is ever shown
// of it (kFreshDocChars characters of up to 4 bytes each) and a little more,
// so that the note on a cut document still appears. A message keeps at most
// kMaxMessageFiles of these; a document bomb costs neither memory nor
// database writes beyond them.
inline constexpr size_t kKeptDocBytes = 262144;
static_assert(kKeptDocBytes > 4 * kFreshDocChars);
inline constexpr size_t kKeptMessageTextBytes = kMaxMessageFiles * kKeptDocBytes;

// Runs one write transaction, and again while it finds the database busy
// (SQLite's write lock taken for a whole busy timeout), the caller's context
// lasts and kStoreTurnWait has not passed: used where the write comes after
// something that cannot be taken back, such as a paid model turn.
inline constexpr std::chrono::seconds kStoreTurnWait{120};
base::Status storeWaitingItsTurn(const base::Context& ctx, orm::DB& db,
                                 const std::function<base::Status(orm::Tx&)>& write);

// Matched by chattableAgent's refusal: no such agent in the organisation, or
// one whose status is neither empty nor "active".
extern const base::Error ErrAgentNotChattable;

// The organisation's agent with that id whose status is empty or "active".
base::Result<domain::Agent> chattableAgent(const base::Context& ctx, orm::Executor* db, const std::string& orgID,
                                           const std::string& agentID);
// 404 "that agent is not one of yours" for a not-found error, else 500 with its text.
void agentChatNotFound(web::Ctx& c, const base::Error& err);

// A person's message: the trimmed text and the new attachments (not yet
// stored: no organisation, user, owner or message id).
struct agentMessageInput {
  std::string Text;
  std::vector<domain::AgentAttachment> Files;
};
// Reads a JSON {"text"} or a multipart form ("text", files "files"); the
// error's text is meant for the person (answered 400).
base::Result<agentMessageInput> readAgentMessage(web::Ctx& c);
// The stored name of a sent file: its last path element ("\" read as "/"),
// valid UTF-8 without NUL, at most 255 characters keeping its extension.
std::string storedFileName(std::string_view sent);

// A person's message for the model: the text, then per attachment its image
// (the shrunk copy when there is one) or its document text cut to docLimit
// characters. fresh is false for history, which then notes each picture by
// name.
router::Message personMessage(std::string_view text, const std::vector<domain::AgentAttachment>& files,
                              size_t docLimit, bool fresh);
// Walking from the newest message back, the first two messages with images
// keep them; every older one loses its images (its text keeps the notes).
void keepRecentImages(std::vector<router::Message>& messages);

// The attachments of the "user" messages by message id, oldest first. With
// docChars 0 no contents are read (what listings send); otherwise what a model
// message needs: an image's bytes (none beside a shrunk copy), its shrunk copy,
// and a document's first docChars + 1 characters.
std::map<std::string, std::vector<domain::AgentAttachment>> withAttachments(
    const base::Context& ctx, orm::Executor* db, const std::vector<domain::AgentMessage>& messages,
    size_t docChars = 0);

// Serves the caller's attachment with the route's "fileId" and the owner:
// 404 "file not found" unless it belongs to that owner, organisation and user.
void serveSentFile(web::Ctx& c, orm::Executor* db, const std::string& owner);

// A stored message with its attachments, as sent to the person: its field
// names, "saved" and "attachments" left out when empty.
nlohmann::json agentMessageJSON(const domain::AgentMessage& m, const std::vector<domain::AgentAttachment>& files);

}  // namespace murvo::handlers
