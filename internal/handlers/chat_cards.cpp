// Chat cards under the person's conversations, the two-step actions on them
// (claim under an idempotency key, then complete), and the settling of
// actions whose caller never reported back, from evidence in the database.
//
// Card writes name their columns and their condition: an edit writes the
// content where the version it read and "draft" still hold, an outcome
// writes the status, references and time, so neither can undo the other.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/handlers/api.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/store_errors.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/json_text.hpp"
#include "pkg/web/answer_buffer.hpp"

namespace murvo::handlers {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Lists and edits cards and takes each action on them from "submitting" to "succeeded" or
// "failed". ClaimChatAction records an action, and CompleteChatAction stores its reported outcome
// through settle. Where no report came, ListChatCards starts with reconcileStuckActions, which
// asks proveOutcome for evidence and ends in the same settle. Races are decided by conditional
// updates: a writer that matches 0 rows has lost, and either tries again or stops. Handlers answer
// with the card view from withActions, except the listing, which writes the same shape as text.
constexpr int64_t kCardListLimit = 500;
// Bounds the extra work one card listing can take on; stuck actions beyond it wait for a later
// listing.
constexpr int64_t kReconcileBatch = 50;
// A younger action is left to its caller: one claimed at 12:00:00 is first considered by a listing
// after 12:00:45.
constexpr auto kStuckAfter = 45s;

constexpr std::string_view kGone = "That card is no longer available.";
constexpr std::string_view kActedOn = "This card has already been acted on and can no longer be edited.";
constexpr std::string_view kEditedElsewhere =
    "This card changed somewhere else. Review the current version before saving.";
// Takes its values in the order id, organisation, user. It serves both cards and actions, and a
// row of another person reads as missing.
constexpr std::string_view kOwnCard = "WHERE id = ? AND org_id = ? AND user_id = ?";

// A body read strictly as a JSON object (a repeated key is refused); the
// error's text is answered as it is.
base::Result<json> readObject(const std::string& body) { return strictObject(body); }

// The member as T, or the default when absent or null; a wrong type fails.
template <typename T>
base::Result<T> typedField(const json& j, const char* key, T def = T{}) {
  auto it = j.find(key);
  // For T = json the default is null unless the caller passes one, which lets callers tell an
  // absent member from an empty object.
  if (it == j.end() || it->is_null()) return def;
  try {
    if constexpr (std::is_same_v<T, json>) {
      if (!it->is_object()) return base::Failf("{} must be an object", key);
      return *it;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      // The JSON library counts 2.0 as a float, so it is refused here although intInput accepts
      // it.
      if (!it->is_number_integer()) return base::Failf("{} must be an integer", key);
      return it->get<int64_t>();
    } else {
      if (!it->is_string()) return base::Failf("{} must be a string", key);
      return it->get<std::string>();
    }
  } catch (const json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

// Merges the top level only: {"steps":[3]} over {"title":"A","steps":[1,2]} gives
// {"title":"A","steps":[3]}. A null in over is stored as null and does not remove the key. A base
// that is not an object is replaced, since it could not take string keys.
json mergeOver(json base, const json& over) {
  if (!base.is_object()) base = json::object();
  if (over.is_object())
    for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
  return base;
}

// The refusal text of an action kind on a card in that status, or "".
std::string_view actionRefusal(std::string_view kind, std::string_view status) {
  // Both plan kinds share these refusals, so asking for changes to an approved version is refused
  // as well. Any other status lets them through.
  if (kind == "approve_plan" || kind == "request_plan_changes") {
    if (status == "superseded") return "A newer version of this plan has replaced it.";
    if (status == "approved") return "This plan version is already approved.";
    return "";
  }
  // These kinds need a card still in "draft". Kinds named in neither check, such as pause_run, are
  // not refused whatever the status.
  if ((kind == "create_task" || kind == "create_agent" || kind == "cancel_draft") && status != "draft")
    return "This card has already been acted on.";
  return "";
}

// Input is kept as the caller sent it, so a member may have any type; one that is not a string
// reads as empty.
std::string textInput(const domain::ChatAction& a, const char* key) {
  auto it = a.Input.find(key);
  if (it == a.Input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Accepts a float and cuts it towards zero, so 2.0 gives 2. A missing or non-numeric member gives
// 0, which proveOutcome takes as no version.
int64_t intInput(const domain::ChatAction& a, const char* key) {
  auto it = a.Input.find(key);
  if (it == a.Input.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

// Lets an id stored as a number be compared as text: 42 gives "42". Strings are returned directly
// because dump would put quotes around them.
std::string refText(const json& refs, const char* key) {
  auto it = refs.find(key);
  if (it == refs.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A follow-on card to add under a card when none of its type is there yet.
struct cardPayload {
  // settle appends nothing when Type is empty, and stores an empty Status as "live".
  std::string Type, Status;
  json Content = json::object(), Refs = json::object();
};

// What settling an action writes.
struct outcome {
  std::string status;  // "succeeded" or "failed"
  std::string safeError;
  // Unset leaves the stored result_refs alone, while an empty object overwrites them.
  std::optional<json> resultRefs;
  // Empty keeps the status the card has.
  std::string cardStatus;
  // Merged over the card's references, so keys not named here survive.
  json entityRefs = json::object();
  std::optional<cardPayload> append;
};

// Settles a "submitting" action in one transaction; fails (and writes
// nothing) when the action was settled first.
base::Status settle(const base::Context& ctx, orm::DB& db, const domain::ChatAction& a, const outcome& o,
                    base::Time now) {
  return db.Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    orm::Assignments set{{"status", o.status}, {"safe_error", o.safeError}, {"updated_at", now}};
    if (o.resultRefs) set.emplace_back("result_refs", o.resultRefs->dump());
    // This condition decides between CompleteChatAction and reconcileStuckActions when both hold
    // the same action. The first update moves it out of "submitting"; the second matches 0 rows
    // and fails before it reaches the card.
    auto n = tx.UpdateColumns<domain::ChatAction>(ctx, set, "WHERE id = ? AND status = ?", {a.ID, "submitting"});
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Failf("the action was settled already");
    // A failed action leaves its card untouched, so a draft stays a draft and can be claimed again
    // under a new key.
    if (o.status != "succeeded") return {};
    // Writing the card first holds its row, so that transactions appending
    // to one card count each other's children.
    auto held = tx.UpdateColumns<domain::ChatCard>(ctx, {{"updated_at", now}}, "WHERE id = ? AND org_id = ?",
                                                   {a.CardID, a.OrgID});
    if (!held) return base::Fail(held.error());
    // Read only after the row is held, so the references merged below include those of a settle
    // that finished just before.
    auto card = tx.SelectOne<domain::ChatCard>(ctx, "WHERE id = ? AND org_id = ?", {a.CardID, a.OrgID});
    if (!card) return base::Fail(card.error());
    if (!*card) return base::Failf("the card is gone");
    auto& c = **card;
    orm::Assignments cset{{"updated_at", now}};
    if (!o.cardStatus.empty()) cset.emplace_back("status", o.cardStatus);
    if (o.entityRefs.is_object() && !o.entityRefs.empty())
      cset.emplace_back("entity_refs", mergeOver(c.EntityRefs, o.entityRefs).dump());
    if (auto w = tx.UpdateColumns<domain::ChatCard>(ctx, cset, "WHERE id = ?", {c.ID}); !w)
      return base::Fail(w.error());
    if (o.append && !o.append->Type.empty()) {
      // A card gets at most one child of each type through here. A second action that appends
      // "task_stage" to the same card still succeeds, but the first child stays and the new
      // content is dropped.
      auto have = tx.Count<domain::ChatCard>(ctx, "WHERE parent_card_id = ? AND type = ?", {c.ID, o.append->Type});
      if (!have) return base::Fail(have.error());
      if (*have == 0) {
        // Owner and message come from the stored parent, not from the payload, so a caller cannot
        // place the child under someone else.
        domain::ChatCard child{.ID = base::NewUUID(),
                               .OrgID = c.OrgID,
                               .UserID = c.UserID,
                               .MessageID = c.MessageID,
                               .SchemaVersion = 1,
                               .Type = o.append->Type,
                               .Status = o.append->Status.empty() ? "live" : o.append->Status,
                               .ContentVersion = 1,
                               .Content = o.append->Content,
                               .EntityRefs = o.append->Refs,
                               .ParentCardID = c.ID,
                               .CreatedAt = now,
                               .UpdatedAt = now};
        if (auto st = tx.Insert(ctx, child); !st) return st;
      }
    }
    return {};
  });
}

}  // namespace

// Adds the actions, oldest first, to the card's own JSON under "Actions". If they cannot be read
// the array is empty and the card is still returned. ListChatCards writes this shape by hand, so a
// change to it belongs in both places.
json APIHandler::withActions(const base::Context& ctx, const domain::ChatCard& card) const {
  json j = card;
  json list = json::array();
  auto acts = d_.db->Select<domain::ChatAction>(ctx, "WHERE card_id = ? AND org_id = ? ORDER BY created_at ASC, id ASC",
                                                {card.ID, card.OrgID});
  if (acts)
    for (const auto& a : *acts) list.push_back(a);
  j["Actions"] = std::move(list);
  return j;
}

// Stuck actions are settled first, so that the cards read next already show the result. One query
// then reads the cards and a second their actions, matched by card id in memory. The JSON text of
// each row is copied straight into the answer without building JSON values.
void APIHandler::ListChatCards(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  reconcileStuckActions(c.Context(), org, user);
  // The newest 500, oldest first: new drafts always show. Each card's text
  // is kept as it is read, newest first, without its closing "}".
  static const size_t kCardID = orm::ColumnIndex(domain::ChatCard::Schema(), "id");
  static const size_t kActionCard = orm::ColumnIndex(domain::ChatAction::Schema(), "card_id");
  std::string texts = web::AnswerBuffer(kCardListLimit * 1024);  // the cards' texts, one after the other
  std::vector<std::pair<size_t, size_t>> at;                       // each card's place in texts
  std::vector<std::string> ids;
  at.reserve(kCardListLimit);
  ids.reserve(kCardListLimit);
  auto cards = orm::SelectJSON<domain::ChatCard>(
      *d_.db, c.Context(), "WHERE org_id = ? AND user_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      {org, user, kCardListLimit}, [&](orm::RowView row, std::string_view card) -> base::Status {
        // Offsets are kept rather than views because texts may move as it grows. The position is
        // taken before the append, so it marks where this card starts.
        at.emplace_back(texts.size(), card.size() - 1);
        texts.append(card.substr(0, card.size() - 1));
        ids.emplace_back(row[kCardID].value_or(std::string_view()));
        return {};
      });
  if (!cards) {
    c.Status(500).JSON({{"error", cards.error().What()}});
    return;
  }
  // Each card's actions, oldest first, written out as the card's "Actions".
  std::vector<std::string> actions(ids.size());
  if (!ids.empty()) {
    // The keys are views into the strings of ids, so ids must not change while this map is in use.
    std::unordered_map<std::string_view, size_t> of;
    of.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); i++) of.emplace(ids[i], i);
    // The window is bounded below by the oldest card listed, compared as
    // stored: a card made since the first read widens it at the top and
    // cannot push a listed card out. Cards are never deleted, so the bound
    // row is there.
    auto acts = orm::SelectJSON<domain::ChatAction>(
        *d_.db, c.Context(),
        "WHERE org_id = ? AND card_id IN (SELECT id FROM chat_cards WHERE org_id = ? AND user_id = ? AND "
        "(created_at, id) >= (SELECT created_at, id FROM chat_cards WHERE id = ?)) ORDER BY created_at ASC, id ASC",
        {org, org, user, ids.back()}, [&](orm::RowView row, std::string_view action) -> base::Status {
          auto it = row[kActionCard] ? of.find(*row[kActionCard]) : of.end();
          if (it == of.end()) return {};  // a card made since the first read
          auto& out = actions[it->second];
          // The first action opens the array and later ones add a comma, giving "[{...},{...}"
          // with the closing bracket left to the loop that writes the body.
          out += out.empty() ? '[' : ',';
          out += action;
          return {};
        });
    if (!acts) {
      c.Status(500).JSON({{"error", acts.error().What()}});
      return;
    }
  }
  // {"cards": [view, ...]} as the JSON library would write it, oldest card
  // first: each view is the card's record, then "Actions".
  std::string body = web::AnswerBuffer(texts.size() + ids.size() * 256);
  body += R"({"cards":[)";
  // Walks backwards to turn newest first into oldest first. Testing before the decrement lets the
  // unsigned counter stop after index 0 without wrapping, and k + 1 equals the size only for the
  // first card written, which takes no comma.
  for (size_t k = ids.size(); k-- > 0;) {
    if (k + 1 != ids.size()) body += ',';
    body.append(texts, at[k].first, at[k].second);
    body += R"(,"Actions":)";
    if (actions[k].empty()) body += "[]";
    else body.append(actions[k]).push_back(']');
    body += '}';
  }
  body += "]}";
  // Must stay after the loop above, which copies every card out of texts.
  web::GiveBackAnswerBuffer(texts);
  c.Set("Content-Type", "application/json");
  c.Send(std::move(body));
}

// Merges the sent members into the draft's content and raises its version by one. An
// expected_version that is absent or 0 means the caller accepts whatever version is current.
void APIHandler::PatchChatCard(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto body = readObject(c.Body());
  // A bad body puts its error into content and leaves expected at 0, so the single check below
  // covers the body and both fields.
  base::Result<json> content = body ? typedField<json>(*body, "content") : base::Result<json>(base::Fail(body.error()));
  base::Result<int64_t> expected = body ? typedField<int64_t>(*body, "expected_version") : base::Result<int64_t>(0);
  if (!content || !expected) {
    c.Status(400).JSON({{"error", (!content ? content.error() : expected.error()).What()}});
    return;
  }
  if (content->is_null() || content->empty()) {
    c.Status(400).JSON({{"error", "content is required"}});
    return;
  }
  // A lost race re-reads and merges again, unless the caller named the version it edited.
  for (int attempt = 0; attempt < 5; attempt++) {
    auto card = foundOrAnswer(
        c, d_.db->SelectOne<domain::ChatCard>(c.Context(), kOwnCard, {c.Params("id"), org, user}), kGone,
        {{"card_id", c.Params("id")}});
    if (!card) return;
    auto& k = *card;
    if (k.Status != "draft") {
      c.Status(409).JSON({{"error", kActedOn}, {"card", withActions(c.Context(), k)}});
      return;
    }
    // Also ends the retries for a caller that named a version. If it expected 3 and another edit
    // stored 4 first, the next pass stops here with 409, while a caller that sent 0 has its
    // members merged over version 4.
    if (*expected != 0 && *expected != k.ContentVersion) {
      c.Status(409).JSON({{"error", kEditedElsewhere}, {"card", withActions(c.Context(), k)}});
      return;
    }
    json merged = mergeOver(k.Content, *content);
    // The version that was read is both the condition and the base of the new one, so of two edits
    // starting from 3 only one can store 4.
    auto n = d_.db->UpdateColumns<domain::ChatCard>(
        c.Context(), {{"content", merged.dump()}, {"content_version", k.ContentVersion + 1}, {"updated_at", now()}},
        "WHERE id = ? AND status = ? AND content_version = ?", {k.ID, "draft", k.ContentVersion});
    if (!n) {
      c.Status(500).JSON({{"error", "Could not save this change. Try again."}});
      return;
    }
    // No row matched, so the version moved or the card left "draft" since it was read; the next
    // pass finds out which.
    if (*n == 0) continue;
    auto saved = foundOrAnswer(c, d_.db->SelectOne<domain::ChatCard>(c.Context(), kOwnCard, {k.ID, org, user}),
                               kGone, {{"card_id", k.ID}});
    if (!saved) return;
    c.JSON({{"card", withActions(c.Context(), *saved)}});
    return;
  }
  // Reached when all five attempts lost their race.
  c.Status(500).JSON({{"error", "Could not save this change. Try again."}});
}

// Returns the person's stage card for the task and creates one when none is found. A card made
// here belongs to no message and starts as "live" at version 1.
void APIHandler::TaskStageCard(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto task = taskOrAnswer(c);
  if (!task) return;
  auto stages = d_.db->Select<domain::ChatCard>(
      c.Context(), "WHERE org_id = ? AND user_id = ? AND type = ? ORDER BY created_at DESC, id DESC",
      {org, user, "task_stage"});
  // The task id sits inside the entity_refs JSON, so it is compared here and not in the query.
  // With several matches the newest card wins.
  if (stages)
    for (const auto& k : *stages)
      if (refText(k.EntityRefs, "task_id") == task->ID) {
        c.JSON({{"card", withActions(c.Context(), k)}});
        return;
      }
  const base::Time t = now();
  domain::ChatCard card{.ID = base::NewUUID(),
                        .OrgID = org,
                        .UserID = user,
                        .MessageID = "",
                        .SchemaVersion = 1,
                        .Type = "task_stage",
                        .Status = "live",
                        .ContentVersion = 1,
                        .Content = {{"title", task->Title}},
                        .EntityRefs = {{"task_id", task->ID}},
                        .CreatedAt = t,
                        .UpdatedAt = t};
  if (auto st = d_.db->Insert(c.Context(), card); !st) {
    c.Status(500).JSON({{"error", "Could not open the task's card."}});
    return;
  }
  c.JSON({{"card", withActions(c.Context(), card)}});
}

// Records the action before its outcome is known. "claimed": true tells the caller that the action
// is its own to carry out; false means the key was used before and returns the earlier action,
// whose status shows how far it got.
void APIHandler::ClaimChatAction(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto body = readObject(c.Body());
  if (!body) {
    c.Status(400).JSON({{"error", body.error().What()}});
    return;
  }
  auto kind = typedField<std::string>(*body, "kind");
  auto key = typedField<std::string>(*body, "idempotency_key");
  auto actor = typedField<std::string>(*body, "actor_name");
  auto expected = typedField<int64_t>(*body, "expected_version");
  auto input = typedField<json>(*body, "input", json::object());
  for (const base::Error* e :
       {kind ? nullptr : &kind.error(), key ? nullptr : &key.error(), actor ? nullptr : &actor.error(),
        expected ? nullptr : &expected.error(), input ? nullptr : &input.error()})
    if (e) {
      c.Status(400).JSON({{"error", e->What()}});
      return;
    }
  // Both are trimmed before use, so " k1 " and "k1" count as the same key.
  const std::string k = std::string(base::TrimSpaceUnicode(*kind)), idem = std::string(base::TrimSpaceUnicode(*key));
  if (k.empty() || idem.empty()) {
    c.Status(400).JSON({{"error", "kind and idempotency_key are required"}});
    return;
  }
  auto card = foundOrAnswer(c, d_.db->SelectOne<domain::ChatCard>(c.Context(), kOwnCard, {c.Params("id"), org, user}),
                            kGone, {{"card_id", c.Params("id")}});
  if (!card) return;
  const auto& kc = *card;
  if (*expected != 0 && *expected != kc.ContentVersion) {
    c.Status(409).JSON({{"error", "This card changed since you opened it. Review it again before continuing."},
                        {"card", withActions(c.Context(), kc)}});
    return;
  }
  // The card is judged before the key is looked up. A repeated create_task claim whose card has
  // become "created" therefore gets this 409 with the card, not the earlier action.
  if (auto refusal = actionRefusal(k, kc.Status); !refusal.empty()) {
    c.Status(409).JSON({{"error", refusal}, {"card", withActions(c.Context(), kc)}});
    return;
  }
  const base::Time t = now();
  // ExpectedVersion holds the version the card really had, even when the caller sent none.
  domain::ChatAction a{.ID = base::NewUUID(),
                       .OrgID = org,
                       .UserID = user,
                       .CardID = kc.ID,
                       .Kind = k,
                       .ExpectedVersion = kc.ContentVersion,
                       .Input = *input,
                       .IdempotencyKey = idem,
                       .Status = "submitting",
                       .ActorName = *actor,
                       .CreatedAt = t,
                       .UpdatedAt = t};
  // The insert itself decides which of two equal requests wins. Reading first and inserting
  // afterwards would let both find no action and both go ahead.
  auto inserted = d_.db->InsertOrIgnore(c.Context(), a);
  if (!inserted) {
    c.Status(500).JSON({{"error", "Could not record this action. Try again."}});
    return;
  }
  if (*inserted) {
    c.JSON({{"action", a}, {"claimed", true}, {"card", withActions(c.Context(), kc)}});
    return;
  }
  // Searches by organisation and key without the person, because that is how far a key's
  // uniqueness reaches; the owner and card are compared below.
  auto prior =
      d_.db->SelectOne<domain::ChatAction>(c.Context(), "WHERE org_id = ? AND idempotency_key = ?", {org, idem});
  if (!prior || !*prior) {
    c.Status(500).JSON({{"error", "Could not confirm this action. Reopen the conversation to check."}});
    return;
  }
  // Keys are unique per organisation: another person's action, or one on
  // another card, is never handed out as this claim's.
  if ((*prior)->UserID != user || (*prior)->CardID != kc.ID) {
    c.Status(409).JSON({{"error", "That idempotency key was already used for another action. Try again."},
                        {"card", withActions(c.Context(), kc)}});
    return;
  }
  c.JSON({{"action", **prior}, {"claimed", false}, {"card", withActions(c.Context(), kc)}});
}

// The first report decides the outcome. A later one gets the stored action back with "already":
// true and changes nothing, so a caller may repeat a report whose answer it lost.
void APIHandler::CompleteChatAction(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto body = readObject(c.Body());
  if (!body) {
    c.Status(400).JSON({{"error", body.error().What()}});
    return;
  }
  auto status = typedField<std::string>(*body, "status");
  auto safeError = typedField<std::string>(*body, "safe_error");
  auto cardStatus = typedField<std::string>(*body, "card_status");
  auto entityRefs = typedField<json>(*body, "entity_refs", json::object());
  auto resultRefs = typedField<json>(*body, "result_refs");
  auto appendCard = typedField<json>(*body, "append_card");
  for (const base::Error* e : {status ? nullptr : &status.error(), safeError ? nullptr : &safeError.error(),
                               cardStatus ? nullptr : &cardStatus.error(), entityRefs ? nullptr : &entityRefs.error(),
                               resultRefs ? nullptr : &resultRefs.error(), appendCard ? nullptr : &appendCard.error()})
    if (e) {
      c.Status(400).JSON({{"error", e->What()}});
      return;
    }
  outcome o{.status = *status, .safeError = *safeError, .cardStatus = *cardStatus, .entityRefs = *entityRefs};
  // A null here means the member was not sent, and the stored references are then kept; an empty
  // object that was sent is written.
  if (!resultRefs->is_null()) o.resultRefs = *resultRefs;
  if (appendCard->is_object()) {
    auto type = typedField<std::string>(*appendCard, "type");
    auto st = typedField<std::string>(*appendCard, "status");
    auto content = typedField<json>(*appendCard, "content", json::object());
    auto refs = typedField<json>(*appendCard, "entity_refs", json::object());
    if (!type || !st || !content || !refs) {
      c.Status(400).JSON({{"error", "append_card must hold a type, status, content and entity_refs"}});
      return;
    }
    // An append_card without a type is dropped, not refused.
    if (!type->empty()) o.append = cardPayload{*type, *st, *content, *refs};
  }
  if (o.status != "succeeded" && o.status != "failed") {
    c.Status(400).JSON({{"error", "status must be succeeded or failed"}});
    return;
  }
  auto a = foundOrAnswer(c, d_.db->SelectOne<domain::ChatAction>(c.Context(), kOwnCard, {c.Params("actionId"), org, user}),
                         "That action is no longer available.", {{"action_id", c.Params("actionId")}});
  if (!a) return;
  // Reads the card when called, so the call made after settle shows its new status. The view is
  // null if the card cannot be read.
  auto cardView = [&]() -> json {
    auto k = d_.db->SelectOne<domain::ChatCard>(c.Context(), "WHERE id = ? AND org_id = ?", {a->CardID, org});
    return k && *k ? withActions(c.Context(), **k) : json(nullptr);
  };
  // Answers the common repeat early. Two reports that pass this check together are still separated
  // by the condition in settle, where the second fails.
  if (a->Status != "submitting") {
    c.JSON({{"action", *a}, {"card", cardView()}, {"already", true}});
    return;
  }
  if (auto st = settle(c.Context(), *d_.db, *a, o, now()); !st) {
    c.Status(500).JSON({{"error", "Could not record the outcome. Reopen the conversation to check."}});
    return;
  }
  auto again = d_.db->SelectOne<domain::ChatAction>(c.Context(), "WHERE id = ?", {a->ID});
  // The outcome is already stored, so a failed second read falls back to the action as it was
  // before settling instead of answering an error.
  json out = {{"action", again && *again ? json(**again) : json(*a)}, {"card", cardView()}};
  if (o.append) {
    // Oldest first, so linked_card may be a child that an earlier action appended, the one for
    // which settle kept from adding another.
    auto linked = d_.db->SelectOne<domain::ChatCard>(
        c.Context(), "WHERE parent_card_id = ? AND type = ? AND org_id = ? ORDER BY created_at ASC, id ASC",
        {a->CardID, o.append->Type, org});
    if (linked && *linked) out["linked_card"] = withActions(c.Context(), **linked);
  }
  c.JSON(out);
}

// Reconciliation ---------------------------------------------------------

namespace {

struct reconciled {
  std::string cardStatus;
  // Written twice by the reconciler: as the action's result and merged into the card's references.
  json refs = json::object();
  std::optional<cardPayload> appendCard;
};

}  // namespace

// The outcome the database proves for a stuck action, if any. Tasks, plans
// and runs are read only within the organisation, whatever the card names.
static std::optional<reconciled> proveOutcome(const base::Context& ctx, orm::DB& db, const std::string& org,
                                              const std::string& user, const domain::ChatAction& a,
                                              const domain::ChatCard& card) {
  // Bounds when a created task or agent may have appeared. For an action claimed at 12:00:00 that
  // is 11:59:55 to 12:03:00, both ends included.
  const base::Time from = a.CreatedAt.Add(-5s), to = a.CreatedAt.Add(180s);
  std::string taskID = card.EntityRefs.contains("task_id") && card.EntityRefs["task_id"].is_string()
                           ? card.EntityRefs["task_id"].get<std::string>()
                           : "";
  // The task id comes from the card's references, so the organisation is part of the lookup; a
  // task from elsewhere gives no evidence.
  auto ownTask = [&]() -> std::optional<domain::Task> {
    if (taskID.empty()) return std::nullopt;
    auto t = db.SelectOne<domain::Task>(ctx, "WHERE id = ? AND org_id = ?", {taskID, org});
    if (!t || !*t) return std::nullopt;
    return **t;
  };
  if (a.Kind == "create_task") {
    const std::string title(base::TrimSpaceUnicode(textInput(a, "title")));
    if (title.empty()) return std::nullopt;
    auto ts = db.Select<domain::Task>(ctx,
                                      "WHERE org_id = ? AND created_by = ? AND title = ? AND created_at >= ? AND "
                                      "created_at <= ? ORDER BY created_at ASC, id ASC LIMIT 2",
                                      {org, user, title, from, to});
    // Only a single match is proof. LIMIT 2 is enough to tell one from several, and with two tasks
    // of the same title in the window the action stays unsettled.
    if (!ts || ts->size() != 1) return std::nullopt;
    const auto& t = ts->front();
    json refs = {{"task_id", t.ID}, {"title", t.Title}, {"started", false}, {"reconciled", true}};
    // The plan is an extra: without one, or if the read fails, the task alone still proves the
    // action.
    auto plan =
        db.ScanValue<std::string>(ctx, "SELECT id FROM plans WHERE task_id = ? ORDER BY version ASC LIMIT 1", {t.ID});
    if (plan && *plan) refs["plan_id"] = **plan;
    // The appended card carries refs as well, and its task_id is what TaskStageCard later finds it
    // by.
    return reconciled{"created", refs, cardPayload{"task_stage", "live", {{"title", t.Title}}, refs}};
  }
  // Works like create_task, matching the trimmed name within the same window and again accepting
  // exactly one row.
  if (a.Kind == "create_agent") {
    const std::string name(base::TrimSpaceUnicode(textInput(a, "name")));
    if (name.empty()) return std::nullopt;
    auto as = db.Scan<std::string, std::string>(
        ctx,
        "SELECT id, name FROM agents WHERE org_id = ? AND name = ? AND created_at >= ? AND created_at <= ? "
        "ORDER BY created_at ASC, id ASC LIMIT 2",
        {org, name, from, to});
    if (!as || as->size() != 1) return std::nullopt;
    return reconciled{
        "created",
        {{"agent_id", std::get<0>(as->front())}, {"name", std::get<1>(as->front())}, {"reconciled", true}},
        std::nullopt};
  }
  if (a.Kind == "approve_plan" || a.Kind == "request_plan_changes") {
    const int64_t version = intInput(a, "plan_version");
    auto task = ownTask();
    // Version 0 is what intInput gives when the action named none, and no plan can then be
    // matched.
    if (!task || version == 0) return std::nullopt;
    if (a.Kind == "approve_plan") {
      // An approval is proved by that very version being "approved"; another approved version does
      // not count.
      auto p = db.ScanValue<std::string>(ctx, "SELECT id FROM plans WHERE task_id = ? AND version = ? AND status = ?",
                                         {task->ID, version, "approved"});
      if (!p || !*p) return std::nullopt;
      return reconciled{"", {{"plan_id", **p}, {"plan_version", version}, {"reconciled", true}}, std::nullopt};
    }
    // A request for changes is proved by a later version: for version 2, a plan with version 3 or
    // higher must exist.
    auto n = db.Count<domain::Plan>(ctx, "WHERE task_id = ? AND version > ?", {task->ID, version});
    if (!n || *n == 0) return std::nullopt;
    return reconciled{"", {{"plan_version", version}, {"reconciled", true}}, std::nullopt};
  }
  if (a.Kind == "pause_run" || a.Kind == "resume_run" || a.Kind == "stop_run") {
    auto task = ownTask();
    if (!task) return std::nullopt;
    auto run =
        db.SelectOne<domain::Run>(ctx, "WHERE task_id = ? ORDER BY created_at DESC, id DESC LIMIT 1", {task->ID});
    if (!run || !*run) return std::nullopt;
    const auto& r = **run;
    // A resumed run may still be waiting to start, so "pending" proves it as well as "running".
    bool wanted = a.Kind == "pause_run"    ? r.Status == "paused"
                  : a.Kind == "resume_run" ? (r.Status == "pending" || r.Status == "running")
                                           : r.Status == "cancelled";
    // The run must also have been updated no earlier than the claim; otherwise a run paused long
    // before would prove a new pause_run.
    if (!wanted || r.UpdatedAt.Before(a.CreatedAt)) return std::nullopt;
    return reconciled{"", {{"run_id", r.ID}, {"reconciled", true}}, std::nullopt};
  }
  return std::nullopt;
}

// Settles what can be proved for one person's old "submitting" actions. It records success only:
// without proof an action stays as it is and is not marked failed. The kinds in the query match
// the branches of proveOutcome, so a new provable kind has to be added to both.
void APIHandler::reconcileStuckActions(const base::Context& ctx, const std::string& orgID,
                                       const std::string& userID) const {
  if (!d_.db) return;
  // Only kinds that evidence can settle, newest first: unprovable ones would
  // otherwise fill the batch for ever.
  auto stuck = d_.db->Select<domain::ChatAction>(
      ctx,
      "WHERE org_id = ? AND user_id = ? AND status = ? AND created_at < ? AND kind IN ('create_task', "
      "'create_agent', 'approve_plan', 'request_plan_changes', 'pause_run', 'resume_run', 'stop_run') "
      "ORDER BY created_at DESC, id DESC LIMIT ?",
      {orgID, userID, "submitting", now().Add(-kStuckAfter), kReconcileBatch});
  if (!stuck) return;
  for (const auto& a : *stuck) {
    auto card = d_.db->SelectOne<domain::ChatCard>(ctx, "WHERE id = ? AND org_id = ?", {a.CardID, orgID});
    // A card that is missing or unreadable skips just this action, and the rest of the batch goes
    // on.
    if (!card || !*card) continue;
    auto proven = proveOutcome(ctx, *d_.db, orgID, userID, a, **card);
    if (!proven) continue;
    // settle writes safe_error every time, so the stored text is passed back to keep it.
    outcome o{.status = "succeeded",
              .safeError = a.SafeError,
              .resultRefs = proven->refs,
              .cardStatus = proven->cardStatus,
              .entityRefs = proven->refs,
              .append = proven->appendCard};
    // A failed settle leaves the action stuck; the next listing tries again.
    if (auto st = settle(ctx, *d_.db, a, o, now()); !st && d_.log)
      d_.log->Warn("stuck card action not settled", {{"error", st.error()}, {"action_id", a.ID}});
  }
}

}  // namespace murvo::handlers
