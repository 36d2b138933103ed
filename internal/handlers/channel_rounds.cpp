// Rounds of replies in a channel: the person posts, the message is stored
// and answered at once, and a thread owned by the server lets the channel's
// agents answer one after another, each seeing what the others said, until
// the queue is empty or six replies have been spoken. Rounds of one channel
// never interleave; a round ends early, storing nothing more, once its
// context has ended (shutdown, deadline) or its channel is gone.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/agent_chat.hpp"
#include "internal/handlers/agent_turn.hpp"
#include "internal/handlers/channels.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "internal/quendel/quendel.hpp"
#include "internal/skills/stage.hpp"
#include "pkg/base/task_group.hpp"
#include "pkg/orm/busy.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/promptclock/promptclock.hpp"

namespace murvo::handlers {

using nlohmann::json;

// The state that all rounds of a handler share. mu guards the two maps and is held just long
// enough to read or change them, while the mutex stored per channel is held for a whole round.
// Keeping the two apart lets one channel's long round run without holding up other channels or
// respondingIn.
struct channelRounds {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks;
  // Channel id to the id of the agent now answering; a channel without an entry has nobody
  // answering.
  std::map<std::string, std::string> responding;
};

std::shared_ptr<channelRounds> newChannelRounds() { return std::make_shared<channelRounds>(); }

namespace {

// Counts replies, not turns: an agent that passes uses up none of the six.
constexpr int kSpokenPerRound = 6;
constexpr int64_t kChannelHistory = 30;

// Makes the channel's mutex on first use and hands out a shared pointer to it. The caller waits
// for that mutex after mu has been released; waiting with mu held would block the rounds of every
// other channel.
std::shared_ptr<std::timed_mutex> channelLock(channelRounds& r, const std::string& channelID) {
  std::lock_guard g(r.mu);
  auto& l = r.locks[channelID];
  if (!l) l = std::make_shared<std::timed_mutex>();
  return l;
}

// An empty agent id removes the entry, which is how a round marks the channel as idle.
void setResponding(channelRounds& r, const std::string& channelID, const std::string& agentID) {
  std::lock_guard g(r.mu);
  if (agentID.empty())
    r.responding.erase(channelID);
  else
    r.responding[channelID] = agentID;
}

// Decides whether a character would carry a name on. ASCII is settled without the locale; beyond
// it the UTF-8 locale is asked, and if there is none the character counts as ending the name.
bool wordRune(int32_t r) {
  if (r == '_') return true;
  if (r < 0x80) return std::isalnum(r) != 0;
  locale_t loc = base::detail::UTF8Locale();
  return loc && iswalnum_l(static_cast<wint_t>(r), loc);
}

}  // namespace

// The members mentioned as @Name, in the order of their first free mention.
// A mention ends where the name ends and the next character, if any, is no
// letter, digit or "_" of any script, so "@José" mentions José and "@Annie"
// does not mention Ann; a longer name wins at the same at-sign.
std::vector<domain::Agent> mentionedIn(std::string_view text, const std::vector<domain::Agent>& members) {
  std::vector<domain::Agent> byLength(members);
  // Longer names claim their text first. In "@Ann Lee and @Ann", Ann Lee takes bytes 0 to 7, so
  // Ann finds the first at-sign taken and matches the one at byte 13. The sort is stable, so of
  // two members whose names differ only in case, the earlier one wins.
  std::stable_sort(byLength.begin(), byLength.end(), [](const domain::Agent& a, const domain::Agent& b) {
    return base::RuneCount(a.Name) > base::RuneCount(b.Name);
  });
  // One flag per byte of the text, because the positions from find are byte offsets too.
  std::vector<bool> taken(text.size(), false);
  std::vector<std::pair<size_t, domain::Agent>> hits;
  for (const auto& m : byLength) {
    if (m.Name.empty()) continue;
    const std::string want = base::ToLowerUnicode(m.Name);
    for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
      if (taken[at]) continue;
      // Size in bytes, not characters: "José" takes five, so its mention at byte 0 ends at 6.
      const size_t end = at + 1 + m.Name.size();
      // At-signs are visited from left to right, so once the name runs past the end of the text it
      // would do so at the later ones as well.
      if (end > text.size()) break;
      if (base::ToLowerUnicode(text.substr(at + 1, m.Name.size())) != want) continue;
      if (end < text.size() && wordRune(base::DecodeRune(text, end).first)) continue;
      std::fill(taken.begin() + at, taken.begin() + end, true);
      hits.emplace_back(at, m);
      // One hit per member is enough, so "@Bob @Bob" yields Bob once.
      break;
    }
  }
  // Hits were gathered by name length, not by place. For "@bob first, then @Alice" Alice is found
  // first, at byte 17, and Bob second, at byte 0; sorting by position puts Bob back in front.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<domain::Agent> out;
  for (auto& [at, a] : hits) out.push_back(std::move(a));
  return out;
}

// Whether a reply adds nothing: empty, or PASS with stray marks around it.
bool isPass(std::string_view reply) {
  std::string_view s = base::TrimSpaceUnicode(reply);
  auto mark = [](char c) { return c == '.' || c == '!' || c == '`' || c == ' ' || c == '*'; };
  while (!s.empty() && mark(s.front())) s.remove_prefix(1);
  while (!s.empty() && mark(s.back())) s.remove_suffix(1);
  // A reply made only of marks, such as "...", is stripped to nothing and also counts as a pass.
  // "PASS on this one" keeps its other words and does not.
  return s.empty() || base::EqualFold(s, "PASS");
}

// Builds the prompt from who the agent is, who else is present, the channel's rules, the drive,
// the agent's own instructions, its skills and the current time. Texts that people fill in are
// trimmed first and left out when blank, so no heading stands over nothing.
std::string channelSystemPrompt(const domain::Agent& agent, const domain::Channel& ch,
                                const std::vector<domain::Agent>& members, const std::vector<domain::Skill>& carried,
                                promptclock::Instant now) {
  std::string p = fmt::format("You are {}, a {}.", agent.Name, domain::RoleLabel(agent.Role));
  if (auto d = base::TrimSpaceUnicode(agent.Description); !d.empty()) p += fmt::format(" What you handle: {}", d);
  p += fmt::format("\n\nYou are in a group channel called {} with the person and some of their agents.",
                   base::Quote(ch.Name));
  if (auto purpose = base::TrimSpaceUnicode(ch.Purpose); !purpose.empty())
    p += fmt::format(" What it is for: {}", purpose);
  p += "\n\nIn the channel:\n- The person\n";
  for (const auto& m : members) {
    // The list is of the others; the agent itself was introduced in the first sentence.
    if (m.ID == agent.ID) continue;
    p += fmt::format("- @{} ({})", m.Name, domain::RoleLabel(m.Role));
    if (auto d = base::TrimSpaceUnicode(m.Description); !d.empty()) p += fmt::format(": {}", d);
    p += "\n";
  }
  // Three of these rules are read back by code and must change together with it: channelHistoryFor
  // writes the "[Name]: text" form, isPass recognises PASS, and mentionedIn finds the @Name that
  // brings another agent into the queue.
  p += "\nHow the channel works:\n"
       "- Messages from others are shown as \"[Name]: text\". Write only your own reply, without a name in front.\n"
       "- Answer the part that is yours, from your role. Build on what the others said without repeating it, and "
       "use their figures when you need them.\n"
       "- To ask another agent in the channel for something, mention them as @Name in your reply; they answer "
       "after you.\n"
       "- If nothing in the latest message is for you, or the others have already covered it, reply with exactly "
       "PASS.\n"
       "- You have no computer here: you cannot run code, browse, or open anything outside your drive, and you "
       "never claim to have done so.\n"
       "- For your part of the work that does need a computer, call propose_task to draft it as a task for "
       "yourself. It creates nothing: the person reads the draft under your reply and creates it. Only for your own "
       "work, at most one per reply, and not for what you can answer or write here.\n"
       "- Be concise and concrete; use markdown when it helps.";
  p += "\n\n## Your drive\nYou have a drive of your own, with tools to list, read and save files. When the person "
       "asks for something you can write (a report, a summary, a plan, a document, a table, an edited copy of a file "
       "they sent), make it now and save it with save_file rather than drafting a task, then say in a sentence what "
       "you saved. Write documents as Markdown (.md), tables as .csv and pages as .html. You cannot write Word or "
       "Excel files: when you edit one, save the result as Markdown and say so.\n"
       "Draft a task only for work that needs a computer: running code, browsing the web, building or testing "
       "something.";
  if (auto ins = base::TrimSpaceUnicode(agent.Instructions); !ins.empty())
    p += fmt::format("\n\n## How you work\n\nYour standing instructions, from the person who set you up:\n\n{}", ins);
  if (!carried.empty()) {
    std::string block = skills::PromptBlock(carried);
    // The block can be empty even though skills are carried, so the blank lines are added only
    // once there is text to set apart.
    if (!block.empty()) p += "\n\n" + block;
  }
  p += "\n\n" + promptclock::Line(now, promptclock::Location());
  return p;
}

// Retells the channel from one agent's side: its own messages become "assistant" turns, and
// everything else becomes "user" turns with the speaker's name in front. The same rows therefore
// give a different history for each agent. No rows or a failed read both give an empty history.
std::vector<router::Message> channelHistoryFor(const base::Context& ctx, orm::Executor* db, const domain::Channel& ch,
                                               const domain::Agent& agent, const std::vector<domain::Agent>& members) {
  std::vector<router::Message> out;
  // Sorting newest first makes the limit keep the latest thirty rows; the reversal below restores
  // reading order. The id settles the order of messages with the same time.
  auto rows = db->Select<domain::ChannelMessage>(
      ctx, "WHERE channel_id = ? AND org_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      {ch.ID, ch.OrgID, kChannelHistory});
  if (!rows || rows->empty()) return out;
  // Must be read before the reversal, after which the front row is the oldest.
  const std::string newest = rows->front().ID;
  std::reverse(rows->begin(), rows->end());
  std::vector<domain::AgentMessage> asked;
  for (const auto& m : *rows)
    if (m.AgentID.empty()) asked.push_back(domain::AgentMessage{.ID = m.ID, .Role = "user"});
  auto files = withAttachments(ctx, db, asked, kFreshDocChars);
  std::map<std::string, std::string> names;
  for (const auto& m : members) names[m.ID] = m.Name;
  for (const auto& m : *rows) {
    if (m.AgentID == agent.ID) {
      out.push_back(router::Message{.Role = "assistant", .Content = m.Text});
    } else if (!m.AgentID.empty()) {
      auto it = names.find(m.AgentID);
      // An agent that has left the channel is not among the members, but its messages remain and
      // still need a speaker.
      std::string name = it != names.end() && !it->second.empty() ? it->second : "An agent no longer here";
      out.push_back(router::Message{.Role = "user", .Content = fmt::format("[{}]: {}", name, m.Text)});
    } else {
      // Only the newest row can be fresh. Once an agent has replied, that reply is the newest, and
      // the person's message is then read with the limit for older documents.
      const bool fresh = m.ID == newest;
      auto f = files.find(m.ID);
      auto said = personMessage(m.Text, f != files.end() ? f->second : std::vector<domain::AgentAttachment>{},
                                fresh ? kFreshDocChars : kHistoryDocChars, fresh);
      said.Content = "[The person]: " + said.Content;
      out.push_back(std::move(said));
    }
  }
  keepRecentImages(out);
  return out;
}

// Gives "" when nobody is answering. It takes only the short lock on the maps, so it can be asked
// in the middle of a round.
std::string APIHandler::respondingIn(const std::string& channelID) const {
  std::lock_guard g(rounds_->mu);
  auto it = rounds_->responding.find(channelID);
  return it != rounds_->responding.end() ? it->second : "";
}

// Runs one agent's turn: system prompt first, then the history, then the model with its tools. It
// stores no channel message itself; runRound decides what becomes of the result.
agentReply APIHandler::channelTurn(const base::Context& ctx, const domain::Channel& ch, const std::string& userID,
                                   const domain::Agent& agent, const std::vector<domain::Agent>& members) const {
  // The notice is returned as ordinary reply text, so runRound treats it like any other answer.
  if (!d_.router || !d_.router->Enabled()) return agentReply{.Text = kModelNotConnected};
  std::vector<domain::Skill> carried;
  if (d_.skills) carried = d_.skills->ForAgent(ctx, agent.ID);
  std::vector<router::Message> msgs;
  msgs.push_back(
      router::Message{.Role = "system", .Content = channelSystemPrompt(agent, ch, members, carried, now().point())});
  // Read anew for each turn, which is how an agent sees the replies stored earlier in the same
  // round.
  auto history = channelHistoryFor(ctx, d_.db.get(), ch, agent, members);
  msgs.insert(msgs.end(), history.begin(), history.end());
  return modelTurn(ctx, ch.OrgID, userID, agent, "channel:" + ch.ID + ":" + agent.ID, std::move(msgs), carried, true);
}

// Takes the channel's lock, fills a queue from the trigger message and lets the agents in it
// answer in turn. The trigger's text only chooses who starts; what the agents read comes from the
// stored history, so the message has to be stored before this is called.
void APIHandler::runRound(const base::Context& ctx, const domain::Channel& ch, const std::string& userID,
                          const domain::ChannelMessage& trigger) const {
  auto lock = channelLock(*rounds_, ch.ID);
  // The wait for the running round ends with the context; a round that gives
  // up waiting clears and publishes nothing.
  while (!lock->try_lock_for(std::chrono::milliseconds(100)))
    if (ctx.Done()) return;
  // Cleans up on every way out once the lock is held. The order matters: the entry is cleared and
  // the idle event sent before unlocking, or this round could erase the agent that the next round
  // has just set.
  struct ending {
    const APIHandler* h;
    const domain::Channel& ch;
    std::timed_mutex& l;
    ~ending() {
      setResponding(*h->rounds_, ch.ID, "");
      h->publish(ch.OrgID, "channel.idle", {{"channel_id", ch.ID}});
      l.unlock();
    }
  } end{this, ch, *lock};

  // Read after the wait for the lock, so the round works with the members as they are when it
  // starts, not when the message was posted.
  auto members = channelMembers(ctx, d_.db.get(), ch);
  if (members.empty()) return;
  std::deque<domain::Agent> queue;
  auto named = mentionedIn(trigger.Text, members);
  // With no one mentioned, all members are queued in member order; otherwise only those named, in
  // the order of their mentions.
  for (auto& a : named.empty() ? members : named) queue.push_back(a);
  // Nothing more is stored once the round's context has ended or the channel is gone.
  auto over = [&] {
    if (ctx.Done()) return true;
    auto still = d_.db->Count<domain::Channel>(ctx, "WHERE id = ?", {ch.ID});
    // A count that fails is treated like a missing channel and ends the round.
    return !still || *still == 0;
  };
  // A pass without a draft or saved files adds nobody to the queue and does not raise spoken, so a
  // run of passes empties the queue. Agents who mention each other could go on for ever, and the
  // count of six is what stops them.
  for (int spoken = 0; !queue.empty() && spoken < kSpokenPerRound;) {
    if (over()) return;
    domain::Agent agent = queue.front();
    queue.pop_front();
    setResponding(*rounds_, ch.ID, agent.ID);
    publish(ch.OrgID, "channel.typing", {{"channel_id", ch.ID}, {"agent_id", agent.ID}});
    agentReply turn = channelTurn(ctx, ch, userID, agent, members);
    // Asked again because the model's turn takes time, during which the server may have begun to
    // stop or the channel may have been deleted.
    if (over()) return;
    std::string text = turn.Text;
    if (isPass(text)) {
      // A pass that still produced a draft or files needs a message to hang them on, so it gets a
      // fixed sentence. With both present, the draft's sentence is used.
      if (!turn.Draft && turn.Saved.empty()) continue;
      text = turn.Draft ? "I drafted it as a task for me." : "Saved to my drive.";
    }
    // The id is made before the transaction because the draft card is stored with it.
    domain::ChannelMessage reply{.ID = base::NewUUID(),
                                 .ChannelID = ch.ID,
                                 .OrgID = ch.OrgID,
                                 .AgentID = agent.ID,
                                 .Text = text,
                                 .Saved = json::array(),
                                 .TokensIn = turn.TokensIn,
                                 .TokensOut = turn.TokensOut,
                                 .CreatedAt = now()};
    for (const auto& f : turn.Saved) reply.Saved.push_back(f);
    // The turn is paid for: its card and reply are stored together, waiting
    // out a busy database rather than dropping the reply.
    auto store = [&](orm::Tx& tx) -> base::Status {
      // The closure may run more than once; a card id left by an attempt that was not committed
      // must not end up in the reply.
      reply.CardID.clear();
      if (turn.Draft) {
        json fields = *turn.Draft;
        fields["agent_id"] = agent.ID;
        fields["agent_name"] = agent.Name;
        commandResult r;
        r.Type = "draft";
        r.Form = "task";
        r.Fields = fields;
        // If the card cannot be made, CardID stays empty and the reply is still inserted without
        // it.
        if (auto card = persistDraftCard(ctx, &tx, ch.OrgID, userID, reply.ID, r)) reply.CardID = card->ID;
      }
      return tx.Insert(ctx, reply);
    };
    // The event goes out only after the store has succeeded, so whoever looks up the message id
    // finds the row. A failure is logged and the round goes on.
    if (auto st = storeWaitingItsTurn(ctx, *d_.db, store); !st) {
      d_.log->Error("channel reply not stored",
                    {{"channel_id", ch.ID}, {"agent_id", agent.ID}, {"error", st.error().What()}});
    } else {
      publish(ch.OrgID, "channel.message", {{"channel_id", ch.ID}, {"message_id", reply.ID}});
    }
    // An agent mentioned in a reply goes to the front: with Carol and Dan waiting, a mention of
    // Erin gives Erin, Carol, Dan. One already waiting keeps its place, while one that has already
    // spoken may be queued again.
    for (const auto& m : mentionedIn(text, members)) {
      if (m.ID == agent.ID) continue;
      if (std::any_of(queue.begin(), queue.end(), [&](const domain::Agent& q) { return q.ID == m.ID; })) continue;
      queue.push_front(m);
    }
    spoken++;
  }
}

bool APIHandler::WaitRounds(std::chrono::milliseconds limit) const { return roundTasks_->WaitIdle(limit); }

// Checks the channel and the input, stores the message with its files, starts the round and
// answers straight away. The response holds only the person's message; the agents' replies are
// announced later by "channel.message" events.
void APIHandler::PostChannelMessage(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto ch = ownChannel(c.Context(), d_.db.get(), org, user, c.Params("id"));
  if (!ch) return channelNotFound(c, ch.error());
  auto in = readAgentMessage(c);
  if (!in) {
    c.Status(400).JSON({{"error", in.error().What()}});
    return;
  }
  if (in->Text.empty() && in->Files.empty()) {
    c.Status(400).JSON({{"error", "say something, or attach a file"}});
    return;
  }
  // AgentID is left empty, which is how channelHistoryFor tells the person's messages from those
  // of agents.
  domain::ChannelMessage msg{
      .ID = base::NewUUID(), .ChannelID = ch->ID, .OrgID = org, .Text = in->Text, .CreatedAt = now()};
  // The files are filed under an owner derived from the channel rather than under one agent, and
  // msg.ID ties them to this message.
  for (auto& a : in->Files) {
    a.OrgID = org;
    a.UserID = user;
    a.AgentID = channelFilesOwner(ch->ID);
    a.MessageID = msg.ID;
  }
  // A round must not start on a message its history lacks, nor on one whose
  // files went missing: the message and its files are stored together. A
  // database busy past its timeout is told as a retry.
  auto st = d_.db->Transaction(c.Context(), [&](orm::Tx& tx) -> base::Status {
    if (auto e = tx.Insert(c.Context(), msg); !e) return e;
    for (auto& a : in->Files)
      if (auto e = tx.Insert(c.Context(), a); !e) return e;
    return {};
  });
  if (!st) {
    d_.log->Error("channel message not stored", {{"channel_id", ch->ID}, {"error", st.error()}});
    if (base::Is(st.error(), orm::ErrBusy)) {
      c.Set("Retry-After", "5");
      c.Status(503).JSON({{"error", "Could not send your message. Try again."}});
      return;
    }
    c.Status(500).JSON({{"error", "Could not send your message. Try again."}});
    return;
  }
  // The round mints keys in the poster's name after the request has ended,
  // whoever signs in meanwhile: their token wins over the session's.
  // The handler owns the round's thread: it ends with the server's context
  // (or its deadline) and is joined before the handler goes.
  roundTasks_->Go([this, token = callerToken(c), chan = *ch, user, msg](const base::Context& ctx) {
    // The deadline starts before runRound takes the channel's lock, so time spent waiting for an
    // earlier round counts against it.
    base::CancelPair deadline = base::WithTimeout(ctx, d_.roundDeadline);
    runRound(quendel::WithUserToken(deadline.ctx, token), chan, user, msg);
    deadline.Cancel();
  });
  std::vector<domain::AgentAttachment> listed;
  for (const auto& a : in->Files)
    listed.push_back(domain::AgentAttachment{.ID = a.ID,
                                             .AgentID = a.AgentID,
                                             .MessageID = a.MessageID,
                                             .Name = a.Name,
                                             .MimeType = a.MimeType,
                                             .Kind = a.Kind,
                                             .Bytes = a.Bytes,
                                             .CreatedAt = a.CreatedAt});
  c.JSON({{"message", channelMessageJSON(msg, listed)}});
}

}  // namespace murvo::handlers
