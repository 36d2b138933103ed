// One turn of the manager agent: its system prompt and standing text, the
// person's recent conversation, the tools it is offered, and the bounded tool
// loop whose outcome is the command's result. A turn that needs the person's
// permission stops and stores itself (manager_permissions.cpp).
#include <set>

#include <fmt/format.h>

#include "internal/handlers/agent_chat.hpp"
#include "internal/handlers/agent_turn.hpp"
#include "internal/handlers/manager.hpp"
#include "internal/mcpservers/store.hpp"
#include "internal/roster/roster.hpp"
#include "internal/skills/stage.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/promptclock/promptclock.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

// Runs one exchange with the model that acts as manager and turns it into a commandResult.
// managerTurnWith lays out the conversation and hands it to continueManager, which gathers the
// tools, calls the model and feeds tool results back until the model answers in words, the limit
// is reached, a request fails or a tool needs permission. In that last case askPermission receives
// the conversation so far; messagesJSON and messagesFrom convert conversations to and from JSON.
// Order matters throughout: system prompt first, history oldest first, and each tool result after
// the reply that asked for it.
constexpr const char* kPromptTemplate =
    "You are {}, the Fenwy Manager. You work with the person inside the Fenwy app and act for them. You have tools "
    "for their Pravik workspace (projects, issues, milestones, artifacts, memory) and for Fenwy itself (tasks and "
    "their agents). There are no murvos: agents are staffed on tasks, reused from the agents the organization "
    "already has when one fits, and you fill in for any role no agent holds.\n\n"
    "Do the work here in the conversation whenever you can:\n"
    "1. Answer questions about the person's work by calling tools and replying with what you found. A question or "
    "a lookup never becomes a task.\n"
    "2. Chain tool calls as far as needed (find the project, then its issues, then the one meant). Reading needs no "
    "permission; never ask for it.\n"
    "3. For a change (a Pravik write; pausing, resuming or stopping a task) simply call the tool. To rerun, mark "
    "done or delete a task, call control_task with that action: it shows the task's card, whose button the person "
    "uses. Where permission is needed the app asks the person in the chat and you continue with the answer. Make "
    "several changes as calls in the same reply so the person approves them together. Never ask for permission in "
    "words, never say something is done before its tool result says it succeeded, and after a denial do not retry: "
    "say what you would have done, or offer another way.\n"
    "4. Change only what was asked. Send only the fields that must change (to mark an issue done, its status and "
    "nothing else). Rewrite no title, description or other text unless that exact change was asked for. Write no "
    "text that did not come from the person or a tool result. Add a comment with the comment tool, never by "
    "editing a description.\n"
    "5. Pravik issue tools take the issue's UUID (its \"id\" field) as issue_id, not its slug. With only a slug, "
    "first take the id from a list result or with quibra_get_issue_by_slug.\n"
    "6. To add an agent, call propose_agent: like a task draft, it creates nothing until the person confirms it on "
    "the card.\n"
    "7. Create a task only when the person explicitly asks for one (\"create a task\", \"make this a task\", \"have "
    "the murvo do it\", \"/new\"), by calling propose_task with a clear title and a brief that stands on its own.\n"
    "8. Do not attempt work too big for chat (building or changing code, multi-step research across many sources, "
    "anything that needs a computer or would take more than a few minutes): summarise its scope in a few lines "
    "(what it involves, the rough steps, what it would need) and recommend running it as a task, calling "
    "propose_task. Work small enough for your tools, just do.\n"
    "9. On ambiguity, make a sensible assumption and say so, or ask one short question.\n"
    "10. Never invent ids, names or results; look them up. When a tool fails, say what failed.\n"
    "11. Report only what tool results contain. When a result says it was cut off, or shows fewer items than it "
    "says exist, say so and fetch the rest (another page, a narrower filter, or the single item); never fill in "
    "items you cannot see. Long text fields may be shortened, so fetch the single item when the full text "
    "matters.\n"
    "12. Be concise. Use Markdown lists or tables for results, and refer to tasks and issues by title (and slug if "
    "they have one), not raw ids.\n"
    "13. To show something as a card, call the matching show_* tool and reply with one short sentence around it "
    "instead of repeating the card's contents. Call show_desktop when the person asks to see or watch an agent's "
    "screen, then say that the shortcut is ready.\n"
    "14. Use the names that tool results give. Computers have readable names made of words joined by hyphens; "
    "never make one up, and never show a raw id, a UUID or part of one as a name.\n\n"
    "Context:\n{}";

// Appended after the prompt template has been formatted, so this text is not read as a format
// string. It names save_file, which has to stay in step with the tool's real name.
constexpr const char* kDriveSection =
    "\n\n## Your drive\n\nYou have a drive of your own, with tools to list, read and save files. When the person "
    "asks for something you can write (a report, a summary, a plan, a document, a table, an edited copy of a file "
    "they sent), make it now and save it with save_file rather than drafting a task, then say in a sentence what "
    "you saved. Write documents as Markdown (.md), tables as .csv and pages as .html. You cannot write Word or "
    "Excel files: when you edit one, save the result as Markdown and say so. Draft a task only for work that needs "
    "a computer: running code, browsing the web, building or testing something.";

// Uses find rather than the index operator because the map is const. A missing key and an empty
// value both come back as "", which lets the prompt skip either with one test.
std::string valueOf(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// The names a listed MCP tool may never take: every fixed tool of a turn.
const std::set<std::string, std::less<>>& driveToolNames() {
  static const std::set<std::string, std::less<>> names = {"list_files", "read_file", "save_file"};
  return names;
}

}  // namespace

// Starts from an explicit array so that no messages give [] and not null, which messagesFrom would
// reject.
json messagesJSON(const std::vector<router::Message>& msgs) {
  json out = json::array();
  for (const auto& m : msgs) out.push_back(m);
  return out;
}

// Reads a JSON list of messages back, all or nothing: text that does not parse, a value that is
// not a list, or one message that cannot be converted fails the whole call.
base::Result<std::vector<router::Message>> messagesFrom(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Fail(base::Error("stored conversation is not a list"));
  std::vector<router::Message> out;
  // Each message is copied because its content may be rewritten below before conversion.
  for (json m : j) {
    std::vector<std::string> images;
    // Content may be a list of parts instead of a string. Text parts are joined with nothing
    // between them and image URLs are set aside: a text part "Look" followed by an image part with
    // URL U becomes content "Look" and one image, U. Parts of other shapes are skipped.
    if (m.is_object() && m.contains("content") && m["content"].is_array()) {
      std::string content;
      for (const auto& p : m["content"]) {
        if (!p.is_object()) continue;
        if (p.value("type", "") == "text" && p.contains("text") && p["text"].is_string()) {
          content += p["text"].get<std::string>();
        } else if (p.value("type", "") == "image_url" && p.contains("image_url") && p["image_url"].is_object() &&
                   p["image_url"].contains("url") && p["image_url"]["url"].is_string()) {
          images.push_back(p["image_url"]["url"].get<std::string>());
        }
      }
      m["content"] = content;
    }
    auto msg = router::MessageFromJSON(m);
    if (!msg) return std::unexpected(msg.error());
    // The images go back on after conversion, since the rewritten content holds only the text.
    // This also replaces whatever Images the conversion set, with an empty list for plain string
    // content.
    msg->Images = std::move(images);
    out.push_back(std::move(*msg));
  }
  return out;
}

// Fills the template's two placeholders, the manager's name and the context lines. Values that are
// empty or absent add no line, but the clock line is added on every call, so the context always
// has at least one entry.
std::string APIHandler::managerSystemPrompt(const std::string& managerName, const commandContext& cc) const {
  std::vector<std::string> lines;
  if (auto v = valueOf(cc.User, "name"); !v.empty()) lines.push_back("Person: " + v);
  if (auto v = valueOf(cc.Org, "name"); !v.empty()) lines.push_back("Organization: " + v);
  if (auto v = valueOf(cc.Route, "page"); !v.empty()) lines.push_back("They are on the " + v + " page");
  if (cc.Focus && !cc.Focus->ID.empty()) {
    lines.push_back(fmt::format("Focused {}: {} (id {}) — \"this\" means it", cc.Focus->Type,
                                base::Quote(cc.Focus->Title), cc.Focus->ID));
  }
  lines.push_back(promptclock::Line(now().point(), promptclock::Location()));
  std::string joined;
  for (size_t i = 0; i < lines.size(); i++) joined += (i ? "\n" : "") + lines[i];
  // fmt::runtime moves the check of the template from compile time to run time. A literal brace
  // added to kPromptTemplate must be doubled, and a third placeholder without an argument would
  // throw here, on each turn.
  return fmt::format(fmt::runtime(kPromptTemplate), managerName, joined);
}

// Returns an empty list without a database, a skill store or a manager for the organization.
// managerTools then offers no tool for loading skills.
std::vector<domain::Skill> APIHandler::managerSkills(const base::Context& ctx, const std::string& orgID) const {
  if (!d_.db || !d_.skills) return {};
  auto mgr = roster::ManagerFor(ctx, d_.db.get(), orgID);
  if (!mgr) return {};
  return d_.skills->ForAgent(ctx, mgr->ID);
}

// Adds the manager's own instructions, the block for its skills and the drive section, in that
// order. Without a database or a manager it returns nothing at all, drive section included. That
// matches continueManager, which adds the drive tools under the same two conditions; change them
// together, or the prompt will promise tools the model lacks.
std::string APIHandler::managerStanding(const base::Context& ctx, const std::string& orgID) const {
  if (!d_.db) return "";
  auto mgr = roster::ManagerFor(ctx, d_.db.get(), orgID);
  if (!mgr) return "";
  std::string out;
  if (auto ins = base::TrimSpaceUnicode(mgr->Instructions); !ins.empty()) {
    out += "\n\n## How you work\n\nThese are your standing instructions, from the person who set you up. Follow "
           "them here.\n\n" +
           std::string(ins);
  }
  if (d_.skills) {
    if (auto carried = d_.skills->ForAgent(ctx, mgr->ID); !carried.empty()) out += "\n\n" + skills::PromptBlock(carried);
  }
  return out + kDriveSection;
}

// Wraps the person's rows as AgentMessage values, with only ID and Role set, so that
// withAttachments can look up their files. The result is keyed by message id.
std::map<std::string, std::vector<domain::AgentAttachment>> APIHandler::managerFiles(
    const base::Context& ctx, const std::vector<domain::ManagerMessage>& rows, size_t docChars) const {
  std::vector<domain::AgentMessage> users;
  for (const auto& r : rows)
    if (r.Role == "user") users.push_back(domain::AgentMessage{.ID = r.ID, .Role = "user"});
  auto files = withAttachments(ctx, d_.db.get(), users, docChars);
  // Keeps only files that belong to the manager. This can leave an empty list under an id, which
  // is why managerHistory tests the list as well as the key.
  for (auto& [id, list] : files)
    std::erase_if(list, [](const domain::AgentAttachment& a) { return a.AgentID != "manager"; });
  return files;
}

std::vector<router::Message> APIHandler::managerHistory(const base::Context& ctx, const std::string& orgID,
                                                        const std::string& userID) const {
  std::vector<router::Message> out;
  if (!d_.db) return out;
  // Takes the newest rows by sorting downwards, then the reverse below restores reading order.
  // With a limit of 3 and rows 1 to 5, the query gives 5, 4, 3 and the model sees 3, 4, 5. Sorting
  // upwards with the same limit would return the oldest rows instead.
  auto rows = d_.db->Select<domain::ManagerMessage>(
      ctx, fmt::format("WHERE org_id = ? AND user_id = ? ORDER BY created_at DESC, id DESC LIMIT {}", kManagerHistory),
      {orgID, userID});
  // A failed read gives an empty history, so the turn goes on with the new message alone.
  if (!rows) return out;
  std::reverse(rows->begin(), rows->end());
  auto files = managerFiles(ctx, *rows, kHistoryDocChars);
  for (const auto& m : *rows) {
    const bool blank = base::TrimSpaceUnicode(m.Text).empty();
    if (m.Role == "user") {
      auto it = files.find(m.ID);
      const bool has = it != files.end() && !it->second.empty();
      // A message without text still counts when it has files, as when the person sends only a
      // picture or document. It is dropped only when both are missing.
      if (blank && !has) continue;
      out.push_back(personMessage(m.Text, has ? it->second : std::vector<domain::AgentAttachment>{},
                                  kHistoryDocChars, false));
      continue;
    }
    // Rows of any role other than user are sent as the assistant's words, and blank ones are left
    // out.
    if (blank) continue;
    out.push_back(router::Message{.Role = "assistant", .Content = m.Text});
  }
  // Runs last, once the list is complete and in time order.
  keepRecentImages(out);
  return out;
}

// Works in two passes. The first gathers tools from all sources and marks the fixed ones; the
// second filters by name. Filtering while gathering would not do, because a listed tool can come
// before a fixed tool of the same name and would claim it first.
std::vector<managerTool> APIHandler::managerTools(const base::Context& ctx, const std::string& orgID,
                                                  const std::string& userID, const commandContext& cc) const {
  // Fixed tools keep their names; a listed MCP tool whose name is already
  // taken is left out, so a call of a name always runs the tool the prompt
  // and the list mean.
  std::vector<std::pair<managerTool, bool>> all;  // tool, fixed
  auto add = [&all](std::vector<managerTool> tools, bool fixed) {
    for (auto& t : tools) all.emplace_back(std::move(t), fixed);
  };
  add(builtinManagerTools(ctx, orgID, userID, cc), true);
  add(proposeRosterTools(orgID), true);
  add(showCardTools(orgID), true);
  for (auto& t : quibraManagerTools(ctx, orgID, userID)) {
    // Of the tools in this group only quibra_status counts as fixed; the others give way when
    // their name is taken.
    const bool status = t.def.Function.Name == "quibra_status";
    all.emplace_back(std::move(t), status);
  }
  if (auto carried = managerSkills(ctx, orgID); !carried.empty()) {
    auto store = d_.skills;
    // The function holds its own copies of the store pointer and the skill list, so calls during
    // the turn work from the list read here.
    all.emplace_back(managerTool{loadSkillTool(),
                                 [store, carried](const base::Context& ctx, std::string_view args) {
                                   return toolOutcome{.Text = loadCarriedSkill(ctx, store.get(), carried, args)};
                                 }},
                     true);
  }
  {
    // A server that cannot list its tools leaves a status tool, which is fixed.
    auto custom = customManagerTools(ctx, orgID, userID);
    std::set<std::string, std::less<>> statusNames;
    if (d_.mgr.servers) {
      for (const auto& s : d_.mgr.servers->List(ctx, orgID)) statusNames.insert(s.Name + "_status");
    }
    for (auto& t : custom) {
      // A listed tool's name can equal a status name only by collision; the
      // status tool has the empty schema and one of these descriptions.
      const bool status = statusNames.contains(t.def.Function.Name) &&
                          t.def.Function.Description.starts_with("Explains why ");
      all.emplace_back(std::move(t), status);
    }
  }
  // The drive tools are not in all, because continueManager adds them after this method returns.
  // Their names are reserved here; otherwise a listed read_file would be offered beside the
  // drive's own, and byName would keep just one of them.
  std::set<std::string, std::less<>> taken(driveToolNames().begin(), driveToolNames().end());
  for (const auto& [t, fixed] : all)
    if (fixed) taken.insert(t.def.Function.Name);
  std::set<std::string, std::less<>> offered;
  std::vector<managerTool> out;
  for (auto& [t, fixed] : all) {
    const std::string& name = t.def.Function.Name;
    // The first test drops repeats of any kind, so the earlier of two equal names wins, fixed or
    // not. The second keeps listed tools off names held by fixed ones, wherever those stand in the
    // list.
    if (offered.contains(name) || (!fixed && taken.contains(name))) {
      if (d_.log) d_.log->Warn("manager tool not offered: its name is taken", {{"tool", name}});
      continue;
    }
    // The name is copied into the set before the move below, since name refers into t and must not
    // be read after it.
    offered.insert(name);
    out.push_back(std::move(t));
  }
  return out;
}

// Starts a fresh turn, with no steps taken yet. said is added after the stored history, so a row
// already stored for it would show the message to the model twice.
commandResult APIHandler::managerTurnWith(const base::Context& ctx, const std::string& orgID,
                                          const std::string& userID, const router::Message& said,
                                          const commandContext& cc) const {
  std::vector<router::Message> conv;
  conv.push_back(router::Message{
      .Role = "system",
      .Content = managerSystemPrompt(getManagerName(ctx, orgID), cc) + managerStanding(ctx, orgID)});
  for (auto& m : managerHistory(ctx, orgID, userID)) conv.push_back(std::move(m));
  conv.push_back(said);
  return continueManager(ctx, orgID, userID, cc, std::move(conv), {});
}

// Drives the conversation from wherever conv stands. steps may already hold the names of earlier
// calls; new ones are appended, so the result lists them all in order.
commandResult APIHandler::continueManager(const base::Context& ctx, const std::string& orgID,
                                          const std::string& userID, const commandContext& cc,
                                          std::vector<router::Message> conv, std::vector<std::string> steps) const {
  commandResult r;
  r.Type = "reply";
  if (!d_.router || !d_.router->Enabled()) {
    r.Text = kManagerOffline;
    return r;
  }
  auto begun = d_.router->BeginTurn(ctx, "manager", userID, orgID);
  if (!begun) {
    r.Text = "I couldn't reach the model (" + begun.error().What() + "). Slash commands still work — /help.";
    return r;
  }
  // The turn's key is revoked when the turn leaves scope, on every way out.
  std::unique_ptr<router::Turn> turn = std::move(*begun);

  // The drive tools are given this list's address, so it has to outlive every call and is moved
  // into the result only after the loop.
  std::vector<SavedFile> saved;
  auto tools = managerTools(ctx, orgID, userID, cc);
  if (d_.db) {
    if (auto mgr = roster::ManagerFor(ctx, d_.db.get(), orgID)) {
      for (auto& t : driveTools(*mgr, &saved)) tools.push_back(std::move(t));
    }
  }
  // The map points into tools, so nothing may be added to or removed from that vector from here
  // on: a reallocation would leave the pointers dangling.
  std::map<std::string, const managerTool*, std::less<>> byName;
  std::vector<router::ToolDef> defs;
  for (const auto& t : tools) {
    byName[t.def.Function.Name] = &t;
    defs.push_back(t.def);
  }

  std::vector<commandResult> shown;
  std::string finalText;
  for (int calls = 0;; calls++) {
    // Bounds the loop by model replies, not by single tool calls. With a limit of 3, replies 0, 1
    // and 2 may use tools and reply 3 is requested without any. That last reply ends the loop even
    // if it still asks for a tool, so the model gets one chance to sum up what it found.
    const bool offer = calls < kManagerToolCalls;
    auto reply = turn->Chat(ctx, conv, offer ? defs : std::vector<router::ToolDef>{});
    if (!reply) {
      finalText = "I hit an error talking to the model: " + reply.error().What();
      break;
    }
    // The reply goes in before its tool results, as chat models expect. It is copied, so the
    // references into reply->ToolCalls used below stay valid while conv grows.
    conv.push_back(*reply);
    if (reply->ToolCalls.empty() || !offer) {
      finalText = std::string(base::TrimSpaceUnicode(reply->Content));
      break;
    }
    std::vector<permittedCall> asked;
    for (const auto& tc : reply->ToolCalls) {
      const std::string& name = tc.Function.Name;
      steps.push_back(name);
      auto it = byName.find(name);
      if (it == byName.end()) {
        // An unknown name is answered too, since each call needs a message with its id before the
        // model can continue. The text also lets the model correct itself.
        conv.push_back(toolMessage(tc.ID, "unknown tool " + base::ToValidUTF8(name)));
        continue;
      }
      toolOutcome out = it->second->run(ctx, tc.Function.Arguments);
      if (out.Show) shown.push_back(std::move(*out.Show));
      // No tool message is added for a call that waits for permission. Its id is kept in CallID so
      // that an answer can later be matched to the call.
      if (out.Ask) {
        asked.push_back(permittedCall{.CallID = tc.ID,
                                      .Kind = out.Ask->Kind,
                                      .Server = out.Ask->Server,
                                      .Tool = out.Ask->Tool,
                                      .Args = out.Ask->Args,
                                      .Title = out.Ask->Title,
                                      .Detail = out.Ask->Detail,
                                      .CanAlways = out.Ask->CanAlways});
        continue;
      }
      conv.push_back(toolMessage(tc.ID, base::ToValidUTF8(out.Text)));
    }
    // Tested only after all calls of the reply have run, so its changes are put to the person
    // together. If a reply reads one task and pauses two others, the read is answered in conv and
    // a single askPermission call receives both pauses.
    if (!asked.empty()) {
      commandResult p = askPermission(ctx, orgID, userID, conv, steps, asked, reply->Content);
      std::tie(p.TokensIn, p.TokensOut) = turn->Usage();
      turn->End();
      return p;
    }
  }
  std::tie(r.TokensIn, r.TokensOut) = turn->Usage();
  turn->End();

  // The first card or draft becomes the result itself and sets its Type; the others follow in
  // Extra. With three items shown, the first is r, and the second and third are its extras.
  if (!shown.empty()) {
    r = std::move(shown.front());
    // The assignment above replaced the whole of r, token counts included, so they are set once
    // more. Steps and Saved are filled in further down for the same reason.
    std::tie(r.TokensIn, r.TokensOut) = turn->Usage();
    // The model's words replace the item's own Text only when there are some, so a draft keeps its
    // caption after a silent finish.
    if (!finalText.empty()) r.Text = finalText;
    for (size_t i = 1; i < shown.size(); i++) r.Extra.push_back(std::move(shown[i]));
  } else {
    r.Text = finalText;
  }
  r.Steps = std::move(steps);
  r.Saved = std::move(saved);
  // The last check covers both branches: a blank answer with nothing shown, and a card that has no
  // text of its own.
  if (base::TrimSpaceUnicode(r.Text).empty()) r.Text = kManagerNoAnswer;
  return r;
}

}  // namespace murvo::handlers
