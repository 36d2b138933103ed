/*
 * Runs the chat between a user and one agent: listing the conversation, posting a message,
 * clearing it and serving sent files. A post checks the agent, reads the text and uploads, gathers
 * the history with its attachments, runs the model turn and then stores the question, its files,
 * the reply and an optional card in one transaction. Messages and attachments belong to an
 * organisation, a user and an agent together, and the queries for them filter on the three, or on
 * message IDs already found that way.
 */
#include "internal/handlers/agent_chat.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "internal/extract/extract.hpp"
#include "internal/handlers/agent_turn.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "internal/quendel/quendel.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/busy.hpp"
#include "pkg/web/multipart.hpp"
#include "internal/handlers/respond.hpp"
#include "internal/handlers/store_errors.hpp"

namespace murvo::handlers {

using nlohmann::json;

const base::Error ErrAgentNotChattable = base::Error::Sentinel("agent not found");

namespace {

using respond::kAgentOfOrg;
// The newest messages of one conversation; read newest first, shown oldest first.
constexpr std::string_view kNewestMessages =
    "WHERE org_id = ? AND user_id = ? AND agent_id = ? ORDER BY created_at DESC, id DESC LIMIT ?";
constexpr std::string_view kConversation = "WHERE org_id = ? AND user_id = ? AND agent_id = ?";
constexpr std::string_view kSentFile = "WHERE id = ? AND agent_id = ? AND org_id = ? AND user_id = ?";

using respond::storable;

// The first n characters of s, whole characters only.
std::string_view firstChars(std::string_view s, size_t n) {
  // i counts bytes and k characters. The step is at least one byte so that the loop moves on
  // whatever width is decoded, and the final min keeps a last step past the end inside the text.
  // For "héllo" and n = 2, i goes 0, 1, 3, and the result is the three bytes of "hé".
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) i += std::max<size_t>(1, base::DecodeRune(s, i).second);
  return s.substr(0, std::min(i, s.size()));
}

std::vector<domain::AgentMessage> newestMessages(const base::Context& ctx, orm::Executor* db,
                                                 const std::string& org, const std::string& user,
                                                 const std::string& agent, size_t limit) {
  auto rows = db->Select<domain::AgentMessage>(ctx, kNewestMessages, {org, user, agent, static_cast<int64_t>(limit)});
  if (!rows) return {};
  std::reverse(rows->begin(), rows->end());
  return std::move(*rows);
}

}  // namespace

// Without a database the error wraps the sentinel, so callers answer as for an unknown agent; a
// failed query keeps its own error, which agentChatNotFound hands to answerStoreError. An agent
// whose status is neither empty nor "active" is treated as if it did not exist.
base::Result<domain::Agent> chattableAgent(const base::Context& ctx, orm::Executor* db, const std::string& orgID,
                                           const std::string& agentID) {
  if (!db) return base::Fail(base::Error::Wrap("no database", ErrAgentNotChattable));
  auto a = db->SelectOne<domain::Agent>(ctx, kAgentOfOrg, {agentID, orgID});
  if (!a) return base::Fail(a.error());
  if (!*a || !((*a)->Status.empty() || (*a)->Status == "active")) return base::Fail(ErrAgentNotChattable);
  return **a;
}

void agentChatNotFound(web::Ctx& c, const base::Error& err) {
  if (base::Is(err, ErrAgentNotChattable)) {
    c.Status(404).JSON({{"error", "that agent is not one of yours"}});
    return;
  }
  answerStoreError(c, err, "that agent is not one of yours", {{"agent_id", c.Params("id")}});
}

// Reduces whatever path a client sent to a name that fits the column. "C:\docs\plan.pdf" first
// becomes "C:/docs/plan.pdf" and then "plan.pdf"; a name with nothing left becomes "file".
std::string storedFileName(std::string_view sent) {
  std::string n(sent);
  std::replace(n.begin(), n.end(), '\\', '/');
  // The last part that is not empty: "notes/" is "notes", "/" none at all.
  while (!n.empty() && n.back() == '/') n.pop_back();
  size_t slash = n.rfind('/');
  if (slash != std::string::npos) n = n.substr(slash + 1);
  n = storable(n);
  if (n.empty()) return "file";
  if (base::RuneCount(n) <= 255) return n;
  // Too long for its column: keep the extension, cut the stem.
  std::string ext;
  // A leading dot starts a name, not an extension, and a tail of over 32 characters, dot included,
  // counts as part of the stem. A 300-character stem with ".pdf" keeps 255 - 4 = 251 characters of
  // stem, 255 in total.
  size_t dot = n.rfind('.');
  if (dot != std::string::npos && dot > 0 && base::RuneCount(std::string_view(n).substr(dot)) <= 32) ext = n.substr(dot);
  size_t extChars = base::RuneCount(ext);
  std::string stem = n.substr(0, n.size() - ext.size());
  return std::string(firstChars(stem, 255 - extChars)) + ext;
}

// Accepts a multipart form with text and files, or a JSON object with text for any other content
// type. A missing or null text gives an empty one, which PostAgentMessage rejects when there are
// no files either. The first file that fails ends the whole read with an error. The owner and
// message IDs of the files stay unset for the caller to fill in.
base::Result<agentMessageInput> readAgentMessage(web::Ctx& c) {
  agentMessageInput in;
  const std::string ctype = c.Get("Content-Type");
  if (!base::HasPrefix(ctype, "multipart/form-data")) {
    json body = json::parse(c.Body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return base::Failf("invalid body");
    auto it = body.find("text");
    if (it != body.end() && !it->is_null() && !it->is_string()) return base::Failf("invalid body");
    if (it != body.end() && it->is_string()) in.Text = storable(base::TrimSpaceUnicode(it->get<std::string>()));
    return in;
  }
  auto form = web::ParseMultipart(ctype, c.Body());
  if (!form) return base::Failf("couldn't read the upload");
  in.Text = storable(base::TrimSpaceUnicode(form->Value("text")));
  auto files = form->FilesOf("files");
  if (files.size() > static_cast<size_t>(kMaxMessageFiles))
    return base::Failf("send at most {} files at a time", kMaxMessageFiles);
  for (const web::FormFile* f : files) {
    if (static_cast<int64_t>(f->Data.size()) > kMaxFileBytes)
      return base::Failf("{} is larger than {} MB", f->Filename, kMaxFileBytes / 1048576);
    std::string name = storedFileName(f->Filename);
    auto got = extract::Read(c.Context(), name, f->ContentType, f->Data, kKeptDocBytes);
    if (!got) return base::Fail(got.error());
    domain::AgentAttachment a{.ID = base::NewUUID(),
                              .Name = name,
                              .MimeType = got->MimeType,
                              .Kind = got->Kind,
                              .Bytes = static_cast<int64_t>(f->Data.size()),
                              .Data = orm::Bytes{std::string(f->Data)},
                              .Text = std::move(got->Text),  // already storable
                              .CreatedAt = base::Time::Now()};
    // A failed shrink is not an error: ModelData stays empty, and personMessage sends the original
    // bytes with the original type.
    if (a.Kind == "image") {
      auto small = extract::ShrinkForModel(c.Context(), f->Data);
      if (small.ok) {
        a.ModelData = orm::Bytes{std::move(small.Data)};
        a.ModelMime = small.MimeType;
      }
    }
    in.Files.push_back(std::move(a));
  }
  return in;
}

// Turns a stored or new message into what the model reads: pictures become data URLs in Images,
// and documents are written into the text between marker lines. fresh is true for the message
// being sent now and false for history, where a picture also leaves a line with its name.
router::Message personMessage(std::string_view text, const std::vector<domain::AgentAttachment>& files,
                              size_t docLimit, bool fresh) {
  router::Message m{.Role = "user"};
  std::string content(text);
  for (const auto& a : files) {
    if (a.Kind == "image") {
      bool small = !a.ModelData.data.empty();
      const std::string& mime = small ? a.ModelMime : a.MimeType;
      m.Images.push_back("data:" + mime + ";base64," + base::Base64Encode(small ? a.ModelData.data : a.Data.data));
      // keepRecentImages may later drop the picture from an older message; this line still tells
      // the model that one was sent.
      if (!fresh) content += fmt::format("\n\n[They sent a picture: {}]", a.Name);
      continue;
    }
    std::string_view doc = a.Text;
    std::string note;
    // The limit counts characters, not bytes. History documents arrive with at most docLimit + 1
    // characters, so with a limit of 100 a longer document arrives as 101, is cut to 100 and gets
    // the note.
    if (base::RuneCount(doc) > docLimit) {
      doc = firstChars(doc, docLimit);
      note = fmt::format("\n[Only the first {} characters are shown here.]", docLimit);
    }
    content += fmt::format("\n\n--- Attached file: {} ---\n{}{}\n--- End of {} ---", a.Name,
                           base::TrimSpaceUnicode(doc), note, a.Name);
  }
  m.Content = std::string(base::TrimSpaceUnicode(content));
  return m;
}

// Walks from the newest message back and leaves images in the two latest messages that have any.
// It counts messages, not pictures: with 3, 1 and 2 pictures from oldest to newest, the 1 and the
// 2 stay and the 3 are cleared. Text is left alone.
void keepRecentImages(std::vector<router::Message>& messages) {
  int kept = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Images.empty()) continue;
    if (kept < 2) {
      kept++;
      continue;
    }
    it->Images.clear();
  }
}

// What a listing shows of an attachment: no contents.
constexpr std::string_view kListedAttachments =
    "SELECT id, message_id, name, mime_type, kind, agent_id, bytes, created_at FROM agent_attachments "
    "WHERE message_id IN ({}) ORDER BY created_at ASC, id ASC";
// What the history needs of an attachment: an image's bytes for the model
// (its shrunk copy when there is one) and a document's text only as far as
// the history shows it, so that a conversation with large documents is not
// read whole on every turn.
constexpr std::string_view kHistoryAttachments =
    "SELECT id, message_id, name, mime_type, kind, agent_id, bytes, created_at, model_mime, "
    "CASE WHEN kind = 'image' AND (model_data IS NULL OR LENGTH(model_data) = 0) THEN data END, "
    "CASE WHEN kind = 'image' THEN model_data END, "
    "CASE WHEN kind = 'image' THEN '' ELSE SUBSTR(text, 1, ?) END "
    "FROM agent_attachments WHERE message_id IN ({}) ORDER BY created_at ASC, id ASC";

// Maps message IDs to their attachments; a message without any has no entry, so callers look it up
// with find. With docChars 0 it reads just the listing columns; a larger value also loads image
// bytes and that much document text. A failed read gives an empty map, as if nothing had been
// attached.
std::map<std::string, std::vector<domain::AgentAttachment>> withAttachments(
    const base::Context& ctx, orm::Executor* db, const std::vector<domain::AgentMessage>& messages, size_t docChars) {
  std::map<std::string, std::vector<domain::AgentAttachment>> out;
  std::vector<orm::Value> ids;
  for (const auto& m : messages)
    if (m.Role == "user") ids.emplace_back(m.ID);
  if (ids.empty() || !db) return out;
  const std::string in = orm::Placeholders(ids.size());
  if (docChars == 0) {
    // The types and the names bound below follow the SELECT's column order by position; agent_id
    // comes before bytes there. A column added to the query has to be added in the same place
    // here.
    auto rows = db->Scan<std::string, std::string, std::string, std::string, std::string, std::string, int64_t,
                         base::Time>(ctx, fmt::format(fmt::runtime(kListedAttachments), in), ids);
    if (!rows) return out;
    for (auto& [id, mid, name, mime, kind, owner, bytes, at] : *rows)
      out[mid].push_back(domain::AgentAttachment{.ID = id, .AgentID = owner, .MessageID = mid, .Name = name,
                                                 .MimeType = mime, .Kind = kind, .Bytes = bytes, .CreatedAt = at});
    return out;
  }
  // Parameters bind in the order their marks appear: the SUBSTR limit stands in the SELECT list,
  // ahead of the message IDs.
  std::vector<orm::Value> params;
  // One character past the limit, so that the cut note still appears.
  params.emplace_back(static_cast<int64_t>(docChars + 1));
  params.insert(params.end(), ids.begin(), ids.end());
  auto rows = db->Scan<std::string, std::string, std::string, std::string, std::string, std::string, int64_t,
                       base::Time, std::string, std::optional<orm::Bytes>, std::optional<orm::Bytes>, std::string>(
      ctx, fmt::format(fmt::runtime(kHistoryAttachments), in), params);
  if (!rows) return out;
  for (auto& [id, mid, name, mime, kind, owner, bytes, at, modelMime, data, modelData, text] : *rows)
    out[mid].push_back(domain::AgentAttachment{.ID = id,
                                               .AgentID = owner,
                                               .MessageID = mid,
                                               .Name = name,
                                               .MimeType = mime,
                                               .Kind = kind,
                                               .Bytes = bytes,
                                               .Data = data ? std::move(*data) : orm::Bytes{},
                                               .ModelData = modelData ? std::move(*modelData) : orm::Bytes{},
                                               .ModelMime = modelMime,
                                               .Text = std::move(text),
                                               .CreatedAt = at});
  return out;
}

json agentMessageJSON(const domain::AgentMessage& m, const std::vector<domain::AgentAttachment>& files) {
  json j = m;
  if (!files.empty()) {
    json list = json::array();
    for (const auto& a : files) list.push_back(a);
    j["attachments"] = std::move(list);
  }
  return j;
}

void serveSentFile(web::Ctx& c, orm::Executor* db, const std::string& owner) {
  if (!db) {
    c.Status(404).JSON({{"error", "file not found"}});
    return;
  }
  // Looks the file up within the caller's own organisation and user and the agent in the path, so
  // someone else's file ID finds no row. foundOrAnswer has already written the response when a is
  // empty.
  auto a = foundOrAnswer(c,
                         db->SelectOne<domain::AgentAttachment>(
                             c.Context(), kSentFile,
                             {c.Params("fileId"), owner, middleware::GetActiveOrgID(c), middleware::GetUserID(c)}),
                         "file not found", {{"file_id", c.Params("fileId")}});
  if (!a) return;
  c.Set("Content-Type", a->MimeType);
  // Quoted as Go's %q: a quote, CR or LF in a name cannot end the header.
  c.Set("Content-Disposition", "inline; filename=" + base::Quote(a->Name));
  // The file is shown inline under its stored type: nosniff keeps the browser from guessing
  // another one, and the sandbox policy keeps scripts in an opened file from running in this
  // site's origin.
  c.Set("X-Content-Type-Options", "nosniff");
  c.Set("Content-Security-Policy", "sandbox");
  c.Send(std::move(a->Data.data));
}

// ---- the routes ----

base::Result<domain::Agent> APIHandler::chattableAgent(const base::Context& ctx, const std::string& orgID,
                                                       const std::string& agentID) const {
  return handlers::chattableAgent(ctx, d_.db.get(), orgID, agentID);
}

void APIHandler::serveSentFile(web::Ctx& c, const std::string& owner) const {
  handlers::serveSentFile(c, d_.db.get(), owner);
}

namespace {

// The conversation so far for the model, oldest first.
std::vector<router::Message> agentHistory(const base::Context& ctx, orm::Executor* db, const std::string& org,
                                          const std::string& user, const std::string& agent) {
  std::vector<router::Message> out;
  if (!db) return out;
  auto msgs = newestMessages(ctx, db, org, user, agent, kAgentHistoryLimit);
  auto files = withAttachments(ctx, db, msgs, kHistoryDocChars);
  for (const auto& m : msgs) {
    if (m.Role == "user") {
      auto it = files.find(m.ID);
      bool has = it != files.end() && !it->second.empty();
      if (base::TrimSpaceUnicode(m.Text).empty() && !has) continue;
      out.push_back(personMessage(m.Text, has ? it->second : std::vector<domain::AgentAttachment>{},
                                  kHistoryDocChars, false));
      continue;
    }
    if (base::TrimSpaceUnicode(m.Text).empty()) continue;
    out.push_back(router::Message{.Role = "assistant", .Content = m.Text});
  }
  // Has to run after the loop, since it counts from the newest message. The message being sent is
  // not in out, so its pictures do not use up the two places.
  keepRecentImages(out);
  return out;
}

}  // namespace

void APIHandler::ListAgentMessages(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto agent = chattableAgent(c.Context(), org, c.Params("id"));
  if (!agent) return agentChatNotFound(c, agent.error());
  // The newest 200, oldest first: a long conversation still shows its latest reply.
  auto msgs = newestMessages(c.Context(), d_.db.get(), org, user, agent->ID, kAgentListLimit);
  auto files = withAttachments(c.Context(), d_.db.get(), msgs);
  json list = json::array();
  for (const auto& m : msgs) {
    auto it = files.find(m.ID);
    list.push_back(agentMessageJSON(m, it != files.end() ? it->second : std::vector<domain::AgentAttachment>{}));
  }
  c.JSON({{"messages", std::move(list)}});
}

// Runs write in a transaction and repeats it while the database is busy. write can therefore run
// several times and must start from clean state each time.
base::Status storeWaitingItsTurn(const base::Context& ctx, orm::DB& db,
                                 const std::function<base::Status(orm::Tx&)>& write) {
  // The model has been paid for by the time an exchange is stored: a write
  // that found the database busy for a whole busy timeout (other large
  // writes ahead of it) waits its turn again, while the caller waits and at
  // most a few minutes, rather than losing the exchange.
  const auto until = std::chrono::steady_clock::now() + kStoreTurnWait;
  // Grows 50, 100, 200, 400, 800 and then stays at 1000 ms; the random part below 50 ms spreads
  // out writers that failed at the same moment.
  auto pause = std::chrono::milliseconds(50);
  while (true) {
    base::Status st = db.Transaction(ctx, write);
    // Stops on success, on an error other than busy, or when the next pause would reach the
    // deadline, so the last busy error is returned without a useless wait.
    if (st || !base::Is(st.error(), orm::ErrBusy) || std::chrono::steady_clock::now() + pause >= until) return st;
    if (ctx.WaitFor(pause + std::chrono::milliseconds(base::RandomBelow(50)))) return st;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

void APIHandler::PostAgentMessage(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto agent = chattableAgent(c.Context(), org, c.Params("id"));
  if (!agent) return agentChatNotFound(c, agent.error());
  auto in = readAgentMessage(c);
  if (!in) {
    c.Status(400).JSON({{"error", in.error().What()}});
    return;
  }
  if (in->Text.empty() && in->Files.empty()) {
    c.Status(400).JSON({{"error", "say something, or attach a file"}});
    return;
  }
  const std::string messageID = base::NewUUID();
  for (auto& a : in->Files) {
    a.OrgID = org;
    a.UserID = user;
    a.AgentID = agent->ID;
    a.MessageID = messageID;
  }
  base::Context ctx = callerContext(c);
  // Read before the new message is stored, so that message reaches the model once, through said,
  // and not a second time from the history.
  auto history = agentHistory(ctx, d_.db.get(), org, user, agent->ID);
  router::Message said = personMessage(in->Text, in->Files, kFreshDocChars, true);
  agentReply turn = agentTurn(ctx, org, user, *agent, history, said);

  // Taken once the turn is over. The reply is dated 1 ms later because messages are ordered by
  // created_at and then by ID: with equal times the generated IDs could put the answer before the
  // question.
  base::Time at = now();
  domain::AgentMessage sent{.ID = messageID, .OrgID = org, .UserID = user, .AgentID = agent->ID, .Role = "user",
                            .Text = in->Text, .CreatedAt = at};
  json saved = json::array();
  for (const auto& f : turn.Saved) saved.push_back(f);
  domain::AgentMessage reply{.ID = base::NewUUID(),
                             .OrgID = org,
                             .UserID = user,
                             .AgentID = agent->ID,
                             .Role = "assistant",
                             .Text = storable(turn.Text),
                             .Saved = turn.Saved.empty() ? json() : saved,
                             .TokensIn = turn.TokensIn,
                             .TokensOut = turn.TokensOut,
                             .CreatedAt = at.Add(std::chrono::milliseconds(1))};
  std::optional<domain::ChatCard> card;
  // The exchange is stored whole or not at all, so that a failure can be
  // told instead of answering a reply that is then missing from the list.
  base::Status stored = base::Failf("no database");
  // storeWaitingItsTurn may call this again after a rollback, so card and CardID are cleared
  // first; otherwise a card from an undone attempt could be linked or answered. The first failed
  // insert returns its error and ends the attempt.
  auto store = [&](orm::Tx& tx) -> base::Status {
    card.reset();
    reply.CardID.clear();
    if (turn.Draft) {
      json fields = *turn.Draft;
      fields["agent_id"] = agent->ID;
      fields["agent_name"] = agent->Name;
      commandResult r{.Type = "draft", .Form = "task", .Fields = fields};
      auto made = newCardFromResult(org, user, reply.ID, r, tx.Now());
      // A draft that yields no card does not stop the exchange: it is stored with an empty CardID.
      if (made) {
        if (auto e = tx.Insert(ctx, *made); !e) return e;
        card = std::move(made);
        reply.CardID = card->ID;
      }
    }
    if (auto e = tx.Insert(ctx, sent); !e) return e;
    for (auto& a : in->Files)
      if (auto e = tx.Insert(ctx, a); !e) return e;
    return tx.Insert(ctx, reply);
  };
  if (d_.db) stored = storeWaitingItsTurn(ctx, *d_.db, store);
  if (!stored) {
    d_.log->Error("agent chat exchange not stored", {{"error", stored.error()}, {"agent_id", agent->ID}});
    // Busy is worth another try, so it answers 503 with a suggested wait of 5 seconds; other
    // failures answer 500.
    if (base::Is(stored.error(), orm::ErrBusy)) c.Set("Retry-After", "5");
    c.Status(base::Is(stored.error(), orm::ErrBusy) ? 503 : 500)
        .JSON({{"error", "couldn't save this conversation; please try again"}});
    return;
  }
  c.JSON({{"message", agentMessageJSON(reply, {})},
          {"card", card ? json(*card) : json(nullptr)},
          {"sent", agentMessageJSON(sent, in->Files)}});
}

// Does not ask chattableAgent first, so a conversation can still be cleared after its agent
// stopped being active.
void APIHandler::ClearAgentMessages(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  const std::string agentID = c.Params("id");
  base::Status done = base::Failf("no database");
  if (d_.db) {
    // One transaction for both tables, so a failure halfway cannot leave files without their
    // messages.
    done = d_.db->Transaction(c.Context(), [&](orm::Tx& tx) -> base::Status {
      if (auto n = tx.Delete<domain::AgentMessage>(c.Context(), kConversation, {org, user, agentID}); !n)
        return base::Fail(n.error());
      if (auto n = tx.Delete<domain::AgentAttachment>(c.Context(), kConversation, {org, user, agentID}); !n)
        return base::Fail(n.error());
      return {};
    });
  }
  if (!done) {
    d_.log->Error("agent chat not cleared", {{"error", done.error()}, {"agent_id", agentID}});
    c.Status(500).JSON({{"error", "couldn't clear this conversation; please try again"}});
    return;
  }
  c.JSON({{"cleared", true}});
}

void APIHandler::AgentAttachmentFile(web::Ctx& c) { serveSentFile(c, c.Params("id")); }

}  // namespace murvo::handlers
