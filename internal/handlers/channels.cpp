// Channels: a person's named group conversations with some of their agents,
// their ordered members, the listing of their messages and their files.
// Every lookup takes the id, organisation and user together, so another
// person's channel answers as a missing one.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/handlers/agent_chat.hpp"
#include "internal/handlers/channels.hpp"
#include "internal/handlers/store_errors.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

using nlohmann::json;

// Serves requests to create, list, update, delete and read channels, which span four kinds of row:
// the channel, its members, its messages and its attachments. Handlers given a channel id first go
// through ownChannel, whose error channelNotFound turns into the answer. Later queries lean on
// that check, and several of them filter by the channel id alone. Member lists are written by
// setMembers and read back for JSON by withMembers. Attachments belong to a channel through the
// string made by channelFilesOwner, held in their agent_id column, so listing, serving and
// deleting must use that same key.
const base::Error ErrChannelNotFound = base::Error::Sentinel("channel not found");

namespace {

// Bound as the LIMIT in ListChannelMessages, so it also caps the message ids that channelFiles
// puts in its IN list.
constexpr size_t kChannelMessageLimit = 300;

// The body of create and update; absent fields stay absent.
struct channelInput {
  // Unset means the key was absent or null, while an empty string was really sent. UpdateChannel
  // keeps the stored purpose in the first case and clears it in the second.
  std::optional<std::string> name, purpose;
  // On update an unset list leaves the members alone; an empty one is refused by both create and
  // update.
  std::optional<std::vector<std::string>> agentIDs;
};

// Parses with exceptions off, so broken JSON arrives as a discarded value. Unknown keys are
// ignored, and one wrong type fails the whole body: {"name":"Ops","agent_ids":["a1",7]} is an
// error, not a channel with one agent.
base::Result<channelInput> readChannelInput(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::Error("invalid body"));
  channelInput in;
  // False means a value was present but not a string; an absent or null key returns true and
  // leaves out unset.
  auto str = [&](const char* key, std::optional<std::string>& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("name", in.name) || !str("purpose", in.purpose)) return base::Fail(base::Error("invalid body"));
  if (auto it = j.find("agent_ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::Error("invalid body"));
    std::vector<std::string> ids;
    for (const auto& v : *it) {
      if (!v.is_string()) return base::Fail(base::Error("invalid body"));
      ids.push_back(v.get<std::string>());
    }
    in.agentIDs = std::move(ids);
  }
  return in;
}

std::string trimmedUnicode(const std::string& s) { return std::string(base::TrimSpaceUnicode(s)); }

}  // namespace

// Keeps two failures apart: a failed read passes its own error on, while a read that finds no row
// becomes ErrChannelNotFound. channelNotFound depends on that difference to choose its answer.
base::Result<domain::Channel> ownChannel(const base::Context& ctx, orm::Executor* db, const std::string& orgID,
                                         const std::string& userID, const std::string& channelID) {
  if (!db) return base::Fail(base::Error("no database"));
  auto ch =
      db->SelectOne<domain::Channel>(ctx, "WHERE id = ? AND org_id = ? AND user_id = ?", {channelID, orgID, userID});
  if (!ch) return base::Fail(ch.error());
  if (!*ch) return base::Fail(ErrChannelNotFound);
  return **ch;
}

// Writes the whole answer, so a handler must return straight after calling it.
void channelNotFound(web::Ctx& c, const base::Error& err) {
  if (base::Is(err, ErrChannelNotFound)) {
    c.Status(404).JSON({{"error", "channel not found"}});
    return;
  }
  // A failed read is the server's failure, answered without its text.
  answerStoreError(c, err, "channel not found", {{"channel_id", c.Params("id")}});
}

// Looks up each stored id through chattableAgent and leaves out those that give no agent, though
// their rows stay and withMembers still lists them. A failed read of the ids returns an empty
// list, as for a channel without members.
std::vector<domain::Agent> channelMembers(const base::Context& ctx, orm::Executor* db, const domain::Channel& ch) {
  std::vector<domain::Agent> out;
  auto ids = db->ScanColumn<std::string>(
      ctx, "SELECT agent_id FROM channel_members WHERE channel_id = ? ORDER BY position ASC, created_at ASC", {ch.ID});
  if (!ids) return out;
  for (const auto& id : *ids)
    if (auto a = chattableAgent(ctx, db, ch.OrgID, id)) out.push_back(std::move(*a));
  return out;
}

// Checks every id and builds all rows before the transaction opens, so a refused id leaves the
// stored list as it was. An empty list would remove every member; the handlers here refuse one
// before calling.
base::Status setMembers(const base::Context& ctx, orm::DB* db, const domain::Channel& ch,
                        const std::vector<std::string>& agentIDs, base::Time now) {
  std::vector<domain::ChannelMember> rows;
  std::set<std::string> seen;
  for (const auto& id : agentIDs) {
    // The first occurrence decides an agent's place, and a repeat is skipped before the agent is
    // looked up again.
    if (!seen.insert(id).second) continue;
    if (!chattableAgent(ctx, db, ch.OrgID, id)) return base::Fail(base::Error("an agent in that list is not one of yours"));
    // The position is the number of rows kept so far, so repeats leave no gap: a, b, a, c is
    // stored as a=0, b=1, c=2.
    rows.push_back(
        {.ChannelID = ch.ID, .AgentID = id, .Position = static_cast<int64_t>(rows.size()), .CreatedAt = now});
  }
  // The old rows go and the new ones come in one transaction, so a failed insert does not leave
  // the channel with half a list.
  return db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    if (auto n = tx.Delete<domain::ChannelMember>(ctx, "WHERE channel_id = ?", {ch.ID}); !n)
      return base::Fail(n.error());
    for (auto& m : rows)
      if (auto st = tx.Insert(ctx, m); !st) return st;
    return {};
  });
}

// Fetches the members of all the channels with one query and sorts them out by channel id, keeping
// the order of chans. If that query fails, each channel is still returned, with an empty
// member_ids.
std::vector<json> withMembers(const base::Context& ctx, orm::Executor* db, const std::vector<domain::Channel>& chans) {
  std::vector<json> out;
  std::map<std::string, json> members;
  orm::Params ids;
  for (const auto& ch : chans) {
    ids.emplace_back(ch.ID);
    // Without this seed a channel that has no member rows would get null as its member_ids instead
    // of [].
    members[ch.ID] = json::array();
  }
  // An IN list needs at least one placeholder, so no channels means no query.
  if (!ids.empty()) {
    auto rows = db->Scan<std::string, std::string>(
        ctx,
        fmt::format("SELECT channel_id, agent_id FROM channel_members WHERE channel_id IN ({}) "
                    "ORDER BY position ASC, created_at ASC",
                    orm::Placeholders(ids.size())),
        ids);
    if (rows)
      for (auto& [cid, aid] : *rows) members[cid].push_back(aid);
  }
  for (const auto& ch : chans) {
    json j = ch;
    j["member_ids"] = members[ch.ID];
    out.push_back(std::move(j));
  }
  return out;
}

std::map<std::string, std::vector<domain::AgentAttachment>> channelFiles(
    const base::Context& ctx, orm::Executor* db, const std::string& channelID,
    const std::vector<domain::ChannelMessage>& msgs) {
  std::map<std::string, std::vector<domain::AgentAttachment>> out;
  // The owner goes first because its placeholder stands before the IN list. Two messages from the
  // person make three parameters, hence size() - 1, which is 2, placeholders for the ids.
  orm::Params params{channelFilesOwner(channelID)};
  // An empty AgentID marks a message written by the person; agents' replies are not looked up.
  for (const auto& m : msgs)
    if (m.AgentID.empty()) params.emplace_back(m.ID);
  // Only the owner is in the list, so there is no message to ask about.
  if (params.size() == 1) return out;
  auto rows = db->Scan<std::string, std::string, std::string, std::string, std::string, int64_t, base::Time>(
      ctx,
      fmt::format("SELECT id, message_id, name, mime_type, kind, bytes, created_at FROM agent_attachments "
                  "WHERE agent_id = ? AND message_id IN ({}) ORDER BY created_at ASC, id ASC",
                  orm::Placeholders(params.size() - 1)),
      params);
  if (!rows) return out;
  // Rows arrive oldest first, so each message's files keep that order. Fields that were not
  // selected stay at their defaults.
  for (auto& [id, mid, name, mime, kind, bytes, at] : *rows)
    out[mid].push_back(domain::AgentAttachment{.ID = id,
                                               .AgentID = channelFilesOwner(channelID),
                                               .MessageID = mid,
                                               .Name = name,
                                               .MimeType = mime,
                                               .Kind = kind,
                                               .Bytes = bytes,
                                               .CreatedAt = at});
  return out;
}

// Leaves "saved" out when it is null or empty, and adds "attachments" only when there are files,
// so a reader must take a missing key as none.
json channelMessageJSON(const domain::ChannelMessage& m, const std::vector<domain::AgentAttachment>& files) {
  json j = m;
  if (auto it = j.find("saved"); it != j.end() && (it->is_null() || it->empty())) j.erase(it);
  if (!files.empty()) {
    json list = json::array();
    for (const auto& a : files) list.push_back(a);
    j["attachments"] = std::move(list);
  }
  return j;
}

void APIHandler::ListChannels(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto rows = d_.db->Select<domain::Channel>(
      c.Context(), "WHERE org_id = ? AND user_id = ? ORDER BY created_at DESC, id DESC", {org, user});
  if (!rows) {
    c.Status(500).JSON({{"error", rows.error().What()}});
    return;
  }
  c.JSON({{"channels", withMembers(c.Context(), d_.db.get(), *rows)}});
}

// Name and agents are checked before anything is written. The channel row is then stored ahead of
// its members, because setMembers takes an existing channel and opens a transaction of its own.
void APIHandler::CreateChannel(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto in = readChannelInput(c.Body());
  if (!in) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  const std::string name = trimmedUnicode(in->name.value_or(""));
  if (name.empty()) {
    c.Status(400).JSON({{"error", "a channel needs a name"}});
    return;
  }
  if (!in->agentIDs || in->agentIDs->empty()) {
    c.Status(400).JSON({{"error", "add at least one agent"}});
    return;
  }
  domain::Channel ch{.ID = base::NewUUID(),
                     .OrgID = org,
                     .UserID = user,
                     .Name = name,
                     .Purpose = trimmedUnicode(in->purpose.value_or("")),
                     .CreatedAt = now()};
  if (auto st = d_.db->Insert(c.Context(), ch); !st) {
    c.Status(500).JSON({{"error", st.error().What()}});
    return;
  }
  // The channel row is already stored at this point, so a refused member list has to take it out
  // again, or the person would see a channel without members. If the removal fails too, that is
  // logged and the caller still gets the first error.
  if (auto st = setMembers(c.Context(), d_.db.get(), ch, *in->agentIDs, now()); !st) {
    if (auto n = d_.db->Delete<domain::Channel>(c.Context(), "WHERE id = ?", {ch.ID}); !n)
      d_.log->Warn("channel without members not removed", {{"error", n.error()}, {"channel_id", ch.ID}});
    c.Status(400).JSON({{"error", st.error().What()}});
    return;
  }
  c.JSON({{"channel", withMembers(c.Context(), d_.db.get(), {ch}).front()}});
}

void APIHandler::UpdateChannel(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto ch = ownChannel(c.Context(), d_.db.get(), org, user, c.Params("id"));
  if (!ch) return channelNotFound(c, ch.error());
  auto in = readChannelInput(c.Body());
  if (!in) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  orm::Assignments set;
  // A blank name is ignored while a blank purpose is stored: {"name":"  ","purpose":""} keeps the
  // name and empties the purpose.
  if (in->name && !trimmedUnicode(*in->name).empty()) set.emplace_back("name", trimmedUnicode(*in->name));
  if (in->purpose) set.emplace_back("purpose", trimmedUnicode(*in->purpose));
  // A body that holds only agent_ids sets no column, and the update is skipped.
  if (!set.empty()) {
    // A failed write is told, not answered as the change.
    auto n = d_.db->UpdateColumns<domain::Channel>(c.Context(), set, "WHERE id = ?", {ch->ID});
    if (!n) {
      c.Status(500).JSON({{"error", "Could not save the channel. Try again."}});
      return;
    }
  }
  if (in->agentIDs) {
    if (in->agentIDs->empty()) {
      c.Status(400).JSON({{"error", "a channel needs at least one agent"}});
      return;
    }
    if (auto st = setMembers(c.Context(), d_.db.get(), *ch, *in->agentIDs, now()); !st) {
      c.Status(400).JSON({{"error", st.error().What()}});
      return;
    }
  }
  // Reads the channel again so that the answer carries what is stored; one deleted in the meantime
  // answers as not found.
  auto again = ownChannel(c.Context(), d_.db.get(), org, user, ch->ID);
  if (!again) return channelNotFound(c, again.error());
  // Sent after the writes, so a listener that reloads the channel on this event finds the new
  // values.
  publish(org, "channel.updated", {{"channel_id", ch->ID}});
  c.JSON({{"channel", withMembers(c.Context(), d_.db.get(), {*again}).front()}});
}

void APIHandler::DeleteChannel(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto ch = ownChannel(c.Context(), d_.db.get(), org, user, c.Params("id"));
  if (!ch) return channelNotFound(c, ch.error());
  const base::Context& ctx = c.Context();
  // Members, messages and attachments go with the channel row in one transaction, so a failure
  // part way keeps them all. Attachments have no channel id to match, which is why they are found
  // by the owner key and the organisation.
  auto st = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    if (auto n = tx.Delete<domain::ChannelMember>(ctx, "WHERE channel_id = ?", {ch->ID}); !n)
      return base::Fail(n.error());
    if (auto n = tx.Delete<domain::ChannelMessage>(ctx, "WHERE channel_id = ?", {ch->ID}); !n)
      return base::Fail(n.error());
    if (auto n = tx.Delete<domain::AgentAttachment>(ctx, "WHERE agent_id = ? AND org_id = ?",
                                                    {channelFilesOwner(ch->ID), org});
        !n)
      return base::Fail(n.error());
    if (auto n = tx.Delete<domain::Channel>(ctx, "WHERE id = ?", {ch->ID}); !n) return base::Fail(n.error());
    return {};
  });
  if (!st) {
    c.Status(500).JSON({{"error", "Could not delete the channel. Try again."}});
    return;
  }
  c.JSON({{"deleted", true}});
}

void APIHandler::ListChannelMessages(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto ch = ownChannel(c.Context(), d_.db.get(), org, user, c.Params("id"));
  if (!ch) return channelNotFound(c, ch.error());
  // The newest 300, oldest first: a long channel still shows its latest replies.
  auto rows = d_.db->Select<domain::ChannelMessage>(
      c.Context(), "WHERE channel_id = ? AND org_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      {ch->ID, org, static_cast<int64_t>(kChannelMessageLimit)});
  if (!rows) {
    c.Status(500).JSON({{"error", rows.error().What()}});
    return;
  }
  // The query sorts newest first so that LIMIT drops the oldest. Of 450 messages it reads 450 down
  // to 151, and this turns them into 151 up to 450.
  std::reverse(rows->begin(), rows->end());
  auto files = channelFiles(c.Context(), d_.db.get(), ch->ID, *rows);
  json list = json::array();
  for (const auto& m : *rows) {
    auto it = files.find(m.ID);
    list.push_back(channelMessageJSON(m, it != files.end() ? it->second : std::vector<domain::AgentAttachment>{}));
  }
  c.JSON({{"messages", std::move(list)}, {"responding", respondingIn(ch->ID)}});
}

void APIHandler::ChannelFile(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto ch = ownChannel(c.Context(), d_.db.get(), org, user, c.Params("id"));
  if (!ch) return channelNotFound(c, ch.error());
  // The channel's owner has to be settled before this call, which is given only the request and
  // the owner key, not the person.
  serveSentFile(c, channelFilesOwner(ch->ID));
}

}  // namespace murvo::handlers
