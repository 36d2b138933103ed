#pragma once
// The roster: the agents of an organisation, who works on which task, and the
// cards that remember them. A task is staffed when a run of it starts: each
// role its plan needs gets one agent, reused from the idle agents of the
// organisation when one fits, minted otherwise, and linked to the task by a
// task_agents row. From then on the links decide who runs a step and who
// speaks in the task's chat.
//
// Everything here is a free function over the database handle; nothing keeps
// state between calls. Reads that fail count as empty (no agents, not busy,
// no manager), because a run must go on without a roster rather than stop.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/domain/records.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::roster {

using base::Context;
using base::Status;
using domain::Agent;
using domain::Collectible;
using domain::Task;

// Agent ids.
using AgentSet = std::unordered_set<std::string>;

// The run statuses in which a run keeps its task's agents busy, in order:
// "pending", "queued", "running", "in_progress", "paused".
const std::vector<std::string>& BusyRunStatuses();

// How to mint the agent of one role. Every field but NameHint comes from the
// person starting the run; NameHint is the planner's suggestion, and a Name
// given by the person wins over it.
struct Spec {
  std::string Role;
  std::string Name;
  std::string Description;
  std::string Instructions;
  std::string Model;
  std::string ComputerClass;
  std::string PortraitSeed;
  std::string NameHint;
};

// The skills an agent carries (the skill store's ForAgent); only the name and
// description are read.
using SkillsFor = std::function<std::vector<domain::Skill>(const Context&, const std::string& agentID)>;

// Ranks idle agents for a task: an agent whose skills speak to the task's
// brief beats one that merely has skills, which beats one without.
class Matcher {
 public:
  Matcher() = default;
  // brief: the task's text, already lower-cased by whoever builds the matcher.
  Matcher(SkillsFor skills, std::string brief) : skills_(std::move(skills)), brief_(std::move(brief)) {}

  // 8 for having a skill, 40 more when one of them is relevant to the brief,
  // 8 for standing instructions, 4 for a description of its own: at most 60.
  int Score(const Context& ctx, const Agent& agent) const;

 private:
  SkillsFor skills_;
  std::string brief_;
};
Matcher NewMatcher(SkillsFor skills, std::string brief);

// The lower-cased fields of text (split at everything but a-z and 0-9) that
// are 5 bytes or longer and not stop words, each once, in order.
std::vector<std::string> significantTerms(std::string_view text);

// The agents staffing reused or minted, and why minting stopped, if it did.
struct Staffing {
  std::vector<Agent> Agents;  // reused agents in role order, then minted ones
  Status Err;                 // "mint <role>: ..." or "link <role>: ..."
  // Live cards that were not stored; the agents stand (see UpsertLive).
  std::vector<base::Error> CardErrs;
};

// Staffs the roles of a task's plan (step order, duplicates allowed): every
// canonical role that has no linked agent yet, other than "manager", gets an
// idle agent of that role or a new one. Staffings of one organisation run one
// at a time in this process, so two run starts never pick the same idle agent.
// matcher may be null (no ranking).
Staffing StaffTask(const Context& ctx, orm::DB* db, const Task& task, const std::vector<std::string>& roles,
                   const Matcher* matcher, const std::vector<Spec>& specs);

// The best idle, active agent of the role with a live card that is not in
// skip; ties go to the card seen last.
std::optional<Agent> FindReusable(const Context& ctx, orm::DB* db, const std::string& orgID, std::string_view role,
                                  const AgentSet& skip, const Matcher* matcher);

// Creates and links one new agent per distinct canonical role, with a live
// card each. On a failure the agents made before it stay; the result then
// holds none of them and the error.
Staffing MintScratch(const Context& ctx, orm::DB* db, const Task& task, const std::vector<std::string>& roles,
                     const std::vector<Spec>& specs);

// A free name for a new agent of the organisation: the planner's hint (or its
// next edition) when it is a plausible name, else PickName.
std::string PlannedName(const Context& ctx, orm::DB* db, const std::string& orgID, std::string_view role,
                        std::string_view hint);
// The first name of the role's list not taken in the organisation.
std::string PickName(const Context& ctx, orm::DB* db, const std::string& orgID, std::string_view role);

// Links the agent to the task under the canonical role; linking the same pair
// twice keeps the first link and is no error.
Status Link(const Context& ctx, orm::DB* db, const std::string& taskID, const Agent& agent, std::string_view role,
            bool reused);

// The task's agents in link order.
std::vector<Agent> AgentsForTask(const Context& ctx, orm::DB* db, const std::string& taskID);
// The first of the task's agents whose canonical role is that of role.
std::optional<Agent> AgentForRole(const Context& ctx, orm::DB* db, const std::string& taskID, std::string_view role);
// The agents that were linked to the task as reused.
AgentSet ReusedOnTask(const Context& ctx, orm::DB* db, const std::string& taskID);

// Busy: linked to a task with a run in a busy status. busyElsewhere leaves
// the given task out.
bool Busy(const Context& ctx, orm::Executor* db, const Agent& agent);
bool busyElsewhere(const Context& ctx, orm::Executor* db, const std::string& agentID, const std::string& taskID);
bool busyQuery(const Context& ctx, orm::Executor* db, const std::string& agentID,
               const std::vector<std::string>& exceptTasks);

// The organisation's manager agent: its oldest agent whose role is exactly
// "manager".
std::optional<Agent> ManagerFor(const Context& ctx, orm::DB* db, const std::string& orgID);

// Who speaks about the task as a whole: the organisation's manager, given its
// identity in the chat service; "" when the organisation has none. chat may
// be null.
std::string Reporter(const Context& ctx, orm::DB* db, vask::Client* chat, const Task& task);

struct Author {
  std::string AgentID;
  bool Self = false;  // the role's own agent speaks; else the manager speaks about it
};
// The task's agent of the role (registered), else the Reporter.
Author AuthorFor(const Context& ctx, orm::DB* db, vask::Client* chat, const Task& task, std::string_view role);

// How a worker is named in posts: "Name · Role label", or what of the two is
// there, or "An agent".
std::string WorkerLabel(std::string_view name, std::string_view role);

// Start-up repairs of the links, run once after the schema migration.
// Back-fills task_agents from the columns that used to hold the links, when
// the table is still empty.
Status BackfillTaskAgents(const Context& ctx, orm::DB* db);
// Drops tasks.scratch_roster, which nothing reads any more.
Status DropRetiredTaskColumns(const Context& ctx, orm::DB* db);

// Makes sure the agent has a live card, adding tokens to it. A failure leaves
// the agent without a card, which only takes it out of reuse: callers log it
// and go on.
Status UpsertLive(const Context& ctx, orm::DB* db, const Agent& agent, int64_t tokens);

// ---------------------------------------------------------------------------
// Memorial cards and the album's live figures.

struct AgentSpend {
  std::string AgentID;
  int64_t Tokens = 0;
  int64_t Tasks = 0;
};
struct AgentBadges {
  bool Shipped = false;
  bool Asked = false;
  bool BurnedCap = false;
};

// Retires the task's agents that are in no keep set, are not the manager and
// are not busy on another task: each gets its memorial card (figures, badges,
// generation) and is deleted with its links, all in one transaction per
// agent. Answers the cards of the agents that are really gone, in link order.
std::vector<Collectible> RetireTaskAgents(const Context& ctx, orm::DB* db, const Task& task, const std::string& cause,
                                          const std::string& epitaph, const std::vector<AgentSet>& keep);

// Tokens and distinct tasks per agent over the step runs of the
// organisation's computers (retired agents included).
std::unordered_map<std::string, AgentSpend> SpendByAgent(const Context& ctx, orm::DB* db, const std::string& orgID);
// The badges each agent has earned so far; agents without any are absent.
std::unordered_map<std::string, AgentBadges> BadgesByAgent(const Context& ctx, orm::DB* db, const std::string& orgID);
// Every agent of the organisation: true when idle, false when busy.
std::unordered_map<std::string, bool> IdleByAgent(const Context& ctx, orm::DB* db, const std::string& orgID);

bool shipped(const Context& ctx, orm::Executor* db, const std::string& agentID);
bool asked(const Context& ctx, orm::Executor* db, const std::string& agentID);
bool burned(const Context& ctx, orm::Executor* db, const std::string& taskID);

}  // namespace murvo::roster
