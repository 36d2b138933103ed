#pragma once
// One reply of an agent in direct chat: its system prompt from its record,
// its carried skills and the date; one model turn under a scoped key minted
// for the conversation; tools to draft a task for itself, load a skill's full
// guidance and use its drive, for at most five model calls. A failing model
// is answered in words, never as an error.
//
// The tool definitions and runners here are shared with channel turns, and
// loadCarriedSkill also serves the manager's load_skill tool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "internal/skills/store.hpp"
#include "pkg/base/result.hpp"
#include "pkg/promptclock/promptclock.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

// What agentTurn answers.
struct agentReply {
  std::string Text;
  std::optional<nlohmann::json> Draft;  // {"title", "brief"}
  std::vector<SavedFile> Saved;
  int64_t TokensIn = 0, TokensOut = 0;
};

inline constexpr int kAgentToolCalls = 4;  // calls offered tools; a fifth goes without
inline constexpr const char* kModelNotConnected = "Quendel is not connected, so I can't think right now.";

// The key subject of a direct-chat turn: "agent-chat:" and the agent's id.
std::string agentSubject(const std::string& agentID);
std::string agentSystemPrompt(const domain::Agent& agent, const std::vector<domain::Skill>& carried,
                              promptclock::Instant now);

// "propose_task" {"title", "brief"} and "load_skill" {"name"}.
router::ToolDef proposeOwnTaskTool();
router::ToolDef loadSkillTool();
// The result text and, when both title and brief are given, the draft.
std::pair<std::string, std::optional<nlohmann::json>> ownTaskDraft(std::string_view args);
// The carried skill's body and files note, or the list of the carried slugs.
std::string loadCarriedSkill(const base::Context& ctx, const skills::Store* store,
                             const std::vector<domain::Skill>& carried, std::string_view args);
// The note after a loaded skill's body: its scripts and other files.
std::string skillFilesNote(const domain::Skill& skill, const std::vector<domain::SkillFile>& files);

}  // namespace murvo::handlers
