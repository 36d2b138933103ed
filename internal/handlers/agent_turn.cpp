/*
 * Builds an agent's system prompt and runs the loop in which the model answers or asks for tools.
 * agentTurn puts the prompt, the history and the new message together and passes them to
 * modelTurn, which channel replies can also use with their own subject and messages. Within
 * modelTurn, text results go back to the model as tool messages, while drafts and saved files
 * gather in one agentReply that is handed over at the end. The small helpers turn tool arguments
 * into result text, and bad arguments become sentences the model can act on.
 */
#include "internal/handlers/agent_turn.hpp"

#include <fmt/format.h>

#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/drive_tools.hpp"
#include "internal/skills/stage.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::handlers {

using nlohmann::json;

std::string agentSubject(const std::string& agentID) { return "agent-chat:" + agentID; }

// The sections are appended in a fixed order: identity, ground rules, standing instructions,
// skills, drive, date. Description and instructions are trimmed first, so a field holding only
// spaces adds no heading or label. The tools named in this text, propose_task and save_file, must
// keep the names under which modelTurn offers them, or the model will ask for tools that do not
// exist.
std::string agentSystemPrompt(const domain::Agent& agent, const std::vector<domain::Skill>& carried,
                              promptclock::Instant now) {
  std::string p = fmt::format("You are {}, a {} — one of this person's agents in Fenwy.", agent.Name,
                              domain::RoleLabel(agent.Role));
  if (auto d = base::TrimSpaceUnicode(agent.Description); !d.empty()) p += fmt::format(" What you handle: {}", d);
  p +=
      "\n\nThe person is talking to you directly, outside any task. Answer as yourself, from your role and your "
      "experience of the work: advice, reviews of what they paste in, plans, drafts, explanations.\n"
      "- You have no computer here: you cannot run code, browse the web or open anything outside your drive, and "
      "you never claim to have done so.\n"
      "- For work that needs a computer, call propose_task to draft a task for yourself, with a clear title and a "
      "brief that stands on its own. It creates nothing: the person reads it, edits it and confirms it. Draft no "
      "task for what you can answer or write here.\n"
      "- When a question is outside your role, say so, and say who in a murvo would be better placed.\n"
      "- Be concise and concrete; use markdown when it helps.";
  if (auto ins = base::TrimSpaceUnicode(agent.Instructions); !ins.empty()) {
    p += fmt::format(
        "\n\n## How you work\nThese are your standing instructions, from the person who set you up. Follow them "
        "here as you would in a task.\n\n{}",
        ins);
  }
  // Without skills the block is left out, which matches modelTurn: it offers load_skill under the
  // same condition.
  if (!carried.empty()) p += "\n\n" + skills::PromptBlock(carried);
  p +=
      "\n\n## Your drive\nYou have a drive of your own, with tools to list, read and save files. When the person "
      "asks for something you can write (a report, a summary, a plan, a document, a table, an edited copy of a file "
      "they sent), make it now and save it with save_file rather than drafting a task, then say in a sentence what "
      "you saved. Write documents as Markdown (.md), tables as .csv and pages as .html. You cannot write Word or "
      "Excel files: when you edit one, save the result as Markdown and say so.\n"
      "Draft a task only for work that needs a computer: running code, browsing the web, building or testing "
      "something.";
  p += "\n\n" + promptclock::Line(now, promptclock::Location());
  return p;
}

router::ToolDef proposeOwnTaskTool() {
  return stringTool("propose_task",
                    "Draft a task for yourself. Creates nothing: the person sees it as a card, can edit it, and "
                    "creates it.",
                    {{"title", "A short title for the task"},
                     {"brief",
                      "What to do and what done looks like, complete enough to act on without this conversation"}},
                    {"title", "brief"});
}

router::ToolDef loadSkillTool() {
  return stringTool("load_skill",
                    "Read the full guidance of one of your skills, by the name listed under Skills available to you.",
                    {{"name", "The skill's name, as listed"}}, {"name"});
}

// The first value is what the model reads as the tool result, the second is what ends up in
// agentReply.Draft. Both fields are trimmed before the check, so a title of " " counts as missing
// and yields no draft.
std::pair<std::string, std::optional<json>> ownTaskDraft(std::string_view args) {
  json a = toolArgs(args);
  std::string title(base::TrimSpaceUnicode(argString(a, "title")));
  std::string brief(base::TrimSpaceUnicode(argString(a, "brief")));
  if (title.empty() || brief.empty()) return {"a task needs both a title and a brief; nothing was drafted", std::nullopt};
  return {"Drafted. They see it as a card below your reply and create it themselves. Say in a sentence what it "
          "covers; don't repeat the brief.",
          json{{"title", title}, {"brief", brief}}};
}

std::string skillFilesNote(const domain::Skill& skill, const std::vector<domain::SkillFile>& files) {
  std::vector<const domain::SkillFile*> scripts, others;
  for (const auto& f : files) {
    // The body is skipped because loadCarriedSkill already returns it in front of this note. The
    // path must equal SKILL.md apart from case, so skill.md is skipped too, while docs/SKILL.md is
    // still listed unless its role is body.
    if (f.Role == "body" || base::EqualFold(f.Path, "SKILL.md")) continue;
    (f.Role == "script" ? scripts : others).push_back(&f);
  }
  // A skill with nothing but its body gets no note at all, not even the separator.
  if (scripts.empty() && others.empty()) return "";
  std::string note = "\n\n---\nThis skill also ships files, staged at .murvo/skills/" + skill.Slug +
                     "/ when it runs in a task:\n";
  for (const auto* f : scripts) note += "- " + f->Path + " (script)\n";
  for (const auto* f : others) note += "- " + f->Path + "\n";
  if (!scripts.empty()) {
    note +=
        "\nThere is no computer in this conversation, so these scripts cannot run here. Do what you can from the "
        "guidance above. If the work needs a script run, say so plainly and offer a task for it: draft one with "
        "propose_task if you have that tool, naming the skill, the script and what to run it on. Never pretend a "
        "script ran or invent its output.";
  }
  return note;
}

std::string loadCarriedSkill(const base::Context& ctx, const skills::Store* store,
                             const std::vector<domain::Skill>& carried, std::string_view args) {
  std::string_view want = argString(toolArgs(args), "name");
  // Models often copy a name with its markdown quoting. Backticks go first and spaces after, so "`
  // pdf `" becomes "pdf".
  std::string w(want);
  while (!w.empty() && w.front() == '`') w.erase(0, 1);
  while (!w.empty() && w.back() == '`') w.pop_back();
  w = std::string(base::TrimSpaceUnicode(w));
  for (const auto& s : carried) {
    // Slug and name both count, without regard to case, and the first match in carried order wins.
    // Only carried skills are searched, so an agent cannot load one it was not given.
    if (!base::EqualFold(s.Slug, w) && !base::EqualFold(s.Name, w)) continue;
    std::vector<domain::SkillFile> files;
    // A null store or a failed read costs only the files note; the body is still returned.
    if (store) {
      if (auto f = store->Files(ctx, s.ID)) files = std::move(*f);
    }
    return s.Body + skillFilesNote(s, files);
  }
  // The miss lists the valid slugs, so the model can correct itself in its next call.
  std::string slugs;
  for (size_t i = 0; i < carried.size(); i++) slugs += (i ? ", " : "") + carried[i].Slug;
  return fmt::format("no skill named {}; yours are: {}", base::Quote(w), slugs);
}

std::vector<managerTool> APIHandler::driveTools(const domain::Agent& agent, std::vector<SavedFile>* saved) const {
  // The handlers:: prefix is needed: inside the class the plain name finds this member, which
  // hides the free function. The tools receive a raw database pointer and the saved pointer, so
  // both targets must outlive their use.
  return handlers::driveTools(DriveToolDeps{d_.db.get(), d_.dataDir}, agent, saved);
}

agentReply APIHandler::agentTurn(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                 const domain::Agent& agent, const std::vector<router::Message>& history,
                                 const router::Message& said) const {
  agentReply out;
  // This check has to come before modelTurn, which dereferences the router without testing it.
  // Other callers of modelTurn must make sure of a router themselves.
  if (!d_.router || !d_.router->Enabled()) {
    out.Text = kModelNotConnected;
    return out;
  }
  std::vector<domain::Skill> carried;
  if (d_.skills) carried = d_.skills->ForAgent(ctx, agent.ID);
  std::vector<router::Message> msgs;
  // The system prompt leads and the new message closes the list. The history must therefore not
  // already hold that message, or the model would read it twice.
  msgs.push_back(router::Message{.Role = "system", .Content = agentSystemPrompt(agent, carried, now().point())});
  msgs.insert(msgs.end(), history.begin(), history.end());
  msgs.push_back(said);
  return modelTurn(ctx, orgID, userID, agent, agentSubject(agent.ID), std::move(msgs), carried, false);
}

agentReply APIHandler::modelTurn(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                 const domain::Agent& agent, const std::string& subject,
                                 std::vector<router::Message> msgs, const std::vector<domain::Skill>& carried,
                                 bool inChannel) const {
  agentReply out;
  auto turn = d_.router->BeginTurn(ctx, subject, userID, orgID);
  if (!turn) {
    out.Text = "I couldn't reach the model (" + turn.error().What() + ").";
    return out;
  }
  auto& t = **turn;
  t.UseModel(base::TrimSpaceUnicode(agent.Model));

  // The drive tools append to out.Saved through this pointer, so out has to stay in place for as
  // long as the tools can run.
  auto drive = driveTools(agent, &out.Saved);
  std::vector<router::ToolDef> defs = {proposeOwnTaskTool()};
  if (!carried.empty()) defs.push_back(loadSkillTool());
  for (const auto& d : drive) defs.push_back(d.def);

  // Every return after BeginTurn has succeeded goes through here, so that usage is recorded and
  // the turn is ended. A new exit from the loop must do the same. Drafts and files gathered before
  // a failed call are still in the returned reply.
  auto finish = [&](std::string text) {
    auto [in, outTokens] = t.Usage();
    out.TokensIn = in;
    out.TokensOut = outTokens;
    out.Text = std::move(text);
    t.End();
    return out;
  };
  for (int call = 0;; call++) {
    // Calls 0 to 3 carry the tools; call 4 carries none and returns whatever comes back, even if
    // it asks for tools. That is what ends a loop without a condition of its own.
    const bool offer = call < kAgentToolCalls;
    auto reply = t.Chat(ctx, msgs, offer ? defs : std::vector<router::ToolDef>{});
    if (!reply) return finish("I hit an error talking to the model: " + reply.error().What());
    // The assistant message must stand in the list before its tool results, since each result
    // refers to a call id in that message.
    msgs.push_back(*reply);
    if (reply->ToolCalls.empty() || !offer) {
      std::string text(base::TrimSpaceUnicode(reply->Content));
      // In a channel an empty reply says nothing, as a pass does.
      if (text.empty() && inChannel && !out.Draft) return finish("");
      // In a channel this point is reached with empty text only if there is a draft. A draft takes
      // precedence over saved files when both exist.
      if (text.empty()) {
        text = out.Draft ? "I drafted it as a task for me. Read it, change anything, and create it when it's right."
               : !out.Saved.empty() ? "Saved to my drive."
                                    : "I don't have an answer for that. Try asking another way.";
      }
      return finish(std::move(text));
    }
    for (const auto& tc : reply->ToolCalls) {
      const std::string& name = tc.Function.Name;
      std::string result;
      if (name == "load_skill") {
        result = loadCarriedSkill(ctx, d_.skills.get(), carried, tc.Function.Arguments);
      } else if (name == "propose_task") {
        auto [text, draft] = ownTaskDraft(tc.Function.Arguments);
        result = std::move(text);
        // The last valid draft of the turn wins. A later attempt without a title or brief leaves
        // the earlier one standing.
        if (draft) out.Draft = std::move(draft);
      } else {
        auto tool = std::find_if(drive.begin(), drive.end(),
                                 [&](const managerTool& m) { return m.def.Function.Name == name; });
        // An unknown name is answered as text rather than ending the turn, so the model can go on
        // with a tool it has.
        result = tool != drive.end() ? tool->run(ctx, tc.Function.Arguments).Text : "unknown tool " + name;
      }
      // Each call gets exactly one result under its own id, in the order asked.
      msgs.push_back(toolMessage(tc.ID, result));
    }
  }
}

}  // namespace murvo::handlers
