// The person's conversation with the manager agent: POST "/commands" (JSON or
// a multipart form with files), GET "/manager/messages" and
// GET "/manager/files/:fileId". Both sides of every exchange are stored as
// manager messages; the cards a reply asks for are stored under the reply.
#include <algorithm>
#include <chrono>

#include "internal/handlers/agent_chat.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "internal/handlers/json_body.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/web/multipart.hpp"
#include "internal/handlers/respond.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

constexpr const char* kManagerOwner = "manager";
constexpr size_t kManagerListLimit = 200;
constexpr size_t kManagerDocChars = 60000;
// The newest messages of the person's conversation; read newest first, shown oldest first.
constexpr std::string_view kNewestManagerMessages =
    "WHERE org_id = ? AND user_id = ? ORDER BY created_at DESC, id DESC LIMIT ?";
constexpr std::string_view kManagerConversation = "WHERE org_id = ? AND user_id = ?";
constexpr std::string_view kManagerAttachments = "WHERE org_id = ? AND user_id = ? AND agent_id = ?";

struct commandRequest {
  std::string text;
  std::string confirm;
  commandContext cc;
  std::optional<std::pair<std::string, std::string>> permission;  // id, answer
  std::vector<domain::AgentAttachment> files;
};

std::string mediaType(std::string_view ctype) {
  auto semi = ctype.find(';');
  return base::ToLower(base::TrimSpace(ctype.substr(0, semi)));
}

// The JSON request; a failure's text is the decoder's.
base::Result<commandRequest> readJSONCommand(web::Ctx& c) {
  commandRequest req;
  const std::string& body = c.Body();
  if (base::TrimSpace(body).empty()) return req;  // nothing sent: an empty command
  const std::string ctype = mediaType(c.Get("Content-Type"));
  if (ctype != "application/json" && !base::HasSuffix(ctype, "+json"))
    return base::Failf("unsupported content type {}", base::Quote(ctype));
  auto j = decodeBody(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Failf("the body must be a JSON object");
  std::string text;
  if (auto st = readStrings(*j, {{"text", &text}, {"confirm", &req.confirm}}); !st) return base::Fail(st.error());
  req.text = std::string(base::TrimSpaceUnicode(text));
  if (const json* ctx = field(*j, "context"); ctx && !ctx->is_null()) {
    if (!ctx->is_object()) return base::Failf("context must be an object");
    req.cc = commandContextFromJSON(*ctx);
  }
  if (const json* p = field(*j, "permission"); p && !p->is_null()) {
    if (!p->is_object()) return base::Failf("permission must be an object");
    std::string id, answer;
    if (auto st = readStrings(*p, {{"id", &id}, {"answer", &answer}}); !st) return base::Fail(st.error());
    req.permission = std::make_pair(std::move(id), std::move(answer));
  }
  return req;
}

// The multipart request: text and files as agent chat reads them, and the
// page context from the form value "context" (an undecodable one is ignored).
base::Result<commandRequest> readFormCommand(web::Ctx& c) {
  auto in = readAgentMessage(c);
  if (!in) return base::Fail(in.error());
  commandRequest req{.text = std::move(in->Text), .files = std::move(in->Files)};
  if (auto form = web::ParseMultipart(c.Get("Content-Type"), c.Body())) {
    std::string raw = form->Value("context");
    if (!raw.empty()) {
      json j = json::parse(raw, nullptr, false);
      if (!j.is_discarded()) req.cc = commandContextFromJSON(j);
    }
  }
  return req;
}

std::string permissionLabel(const std::string& answer) {
  if (answer == "allow") return "Allow once";
  if (answer == "allow_always") return "Always allow";
  if (answer == "deny") return "Deny";
  return answer;
}

using respond::storable;

json managerMessageJSON(const domain::ManagerMessage& m, const std::vector<domain::AgentAttachment>* files) {
  json j = m;
  if (files && !files->empty()) {
    json list = json::array();
    for (const auto& a : *files) list.push_back(a);
    j["attachments"] = std::move(list);
  }
  return j;
}

}  // namespace

commandResult APIHandler::dispatchCommand(const base::Context& ctx, const std::string& orgID,
                                          const std::string& userID, const std::string& text,
                                          const commandContext& cc) const {
  if (text.starts_with("/")) return runTier1(ctx, orgID, userID, text, cc);
  return managerTurnWith(ctx, orgID, userID, router::Message{.Role = "user", .Content = text}, cc);
}

void APIHandler::PostCommand(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto req = base::HasPrefix(c.Get("Content-Type"), "multipart/form-data") ? readFormCommand(c) : readJSONCommand(c);
  if (!req) {
    c.Status(400).JSON({{"error", req.error().What()}});
    return;
  }
  if (req->text.empty() && req->files.empty() && req->confirm.empty() && !req->permission) {
    c.Status(400).JSON({{"error", "text is required"}});
    return;
  }
  const std::string messageID = base::NewUUID();
  for (auto& a : req->files) {
    a.OrgID = org;
    a.UserID = user;
    a.AgentID = kManagerOwner;
    a.MessageID = messageID;
  }
  // Every key minted while the command runs is minted for this person.
  base::Context ctx = callerContext(c);

  commandResult r;
  std::string said = req->text;
  if (req->permission) {
    r = answerPermission(ctx, org, user, req->permission->first, req->permission->second, req->cc);
    said = permissionLabel(req->permission->second);
  } else if (!req->confirm.empty()) {
    r = runTier1(ctx, org, user, req->confirm, req->cc);
  } else if (!req->files.empty()) {
    r = managerTurnWith(ctx, org, user, personMessage(req->text, req->files, kManagerDocChars, true), req->cc);
  } else {
    r = dispatchCommand(ctx, org, user, req->text, req->cc);
  }

  if (r.Type == "cleared") {
    // The conversation goes, with the person's files to the manager; chat
    // cards and permission requests stay.
    base::Status wiped = base::Failf("no database");
    if (d_.db) {
      wiped = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
        if (auto n = tx.Delete<domain::ManagerMessage>(ctx, kManagerConversation, {org, user}); !n)
          return base::Fail(n.error());
        if (auto n = tx.Delete<domain::AgentAttachment>(ctx, kManagerAttachments, {org, user, kManagerOwner}); !n)
          return base::Fail(n.error());
        return {};
      });
    }
    if (!wiped) d_.log->Error("manager conversation not cleared", {{"error", wiped.error()}, {"user_id", user}});
    c.JSON(resultJSON(r));
    return;
  }

  // The person's row is written only now, so that the history a manager turn
  // reads never holds the message being answered. The command has acted by
  // now (a pause, a permission, a paid model turn), so the exchange, its
  // files and cards are stored together, waiting out a busy database; a
  // write that still fails is logged and the answer stands.
  base::Time at = now();
  if (!d_.db) {
    d_.log->Error("manager exchange not stored", {{"error", "no database"}});
    c.JSON(resultJSON(r));
    return;
  }
  domain::ManagerMessage mine{.ID = messageID, .OrgID = org, .UserID = user, .Role = "user",
                              .Text = storable(said), .CreatedAt = at};
  r.Sent = req->files;
  r.Text = storable(r.Text);
  const std::string replyID = base::NewUUID();
  const commandResult answered = r;
  json out;
  auto store = [&](orm::Tx& tx) -> base::Status {
    r = answered;  // each attempt starts from the command's own answer
    if (auto e = tx.Insert(ctx, mine); !e) return e;
    for (auto& a : req->files)
      if (auto e = tx.Insert(ctx, a); !e) return e;
    auto keep = [&](const commandResult& from) {
      auto card = persistDraftCard(ctx, &tx, org, user, replyID, from);
      if (!card) return;
      if (r.CardID.empty()) {
        r.CardID = card->ID;
        r.Card = *card;
      }
      r.CardIDs.push_back(card->ID);
      r.Cards.push_back(std::move(*card));
    };
    keep(r);
    for (const auto& extra : std::vector<commandResult>(r.Extra)) keep(extra);
    out = resultJSON(r);
    domain::ManagerMessage reply{.ID = replyID,
                                 .OrgID = org,
                                 .UserID = user,
                                 .Role = "assistant",
                                 .Text = r.Text,
                                 .ResultJSON = out.dump(-1, ' ', false, json::error_handler_t::replace),
                                 .TokensIn = r.TokensIn,
                                 .TokensOut = r.TokensOut,
                                 // After the person's row, so the two never swap places in the listing.
                                 .CreatedAt = at.Add(std::chrono::milliseconds(1))};
    return tx.Insert(ctx, reply);
  };
  if (auto st = storeWaitingItsTurn(ctx, *d_.db, store); !st) {
    d_.log->Error("manager exchange not stored", {{"error", st.error()}, {"user_id", user}, {"message_id", messageID}});
    // Nothing of the exchange was kept: its cards are not offered either.
    r = answered;
    out = resultJSON(r);
  }
  c.JSON(out);
}

void APIHandler::ListManagerMessages(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  std::vector<domain::ManagerMessage> msgs;
  if (d_.db) {
    // The newest 200, oldest first: a long conversation still shows its latest reply.
    auto rows = d_.db->Select<domain::ManagerMessage>(c.Context(), kNewestManagerMessages,
                                                       {org, user, static_cast<int64_t>(kManagerListLimit)});
    if (!rows) {
      c.Status(500).JSON({{"error", rows.error().What()}});
      return;
    }
    msgs = std::move(*rows);
    std::reverse(msgs.begin(), msgs.end());
  }
  std::vector<domain::AgentMessage> asked;
  for (const auto& m : msgs)
    if (m.Role == "user") asked.push_back(domain::AgentMessage{.ID = m.ID, .Role = m.Role});
  auto files = withAttachments(c.Context(), d_.db.get(), asked);
  json list = json::array();
  for (const auto& m : msgs) {
    auto it = files.find(m.ID);
    list.push_back(managerMessageJSON(m, it != files.end() ? &it->second : nullptr));
  }
  c.JSON({{"messages", std::move(list)}});
}

void APIHandler::ManagerFile(web::Ctx& c) { serveSentFile(c, kManagerOwner); }

}  // namespace murvo::handlers
