// Retirement into memorial cards, and the album's figures per agent. An
// agent's work is found through the computers leased for it: computers keep
// the agent's id after the agent is gone, so the figures cover retired agents.
#include "internal/domain/vocabulary.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/random.hpp"

namespace murvo::roster {

namespace {

// Turns a count query into a yes or no. A null handle, a failed query and an empty result all
// answer false, so a badge that cannot be read is simply not given.
bool Exists(const Context& ctx, orm::Executor* db, std::string_view sql, const orm::Params& params) {
  if (!db) return false;
  auto n = db->ScanValue<int64_t>(ctx, sql, params);
  return n && n->value_or(0) > 0;
}

// Adds up the agent's whole history over every computer leased for it, not just the task being
// retired. A failed read counts as 0.
int64_t TokensOf(const Context& ctx, orm::Executor* db, const std::string& agentID) {
  // The inner COALESCEs keep one missing column from turning a row's sum into NULL and losing the
  // other column; the outer one covers an agent without step runs.
  constexpr std::string_view kTokens =
      "SELECT COALESCE(SUM(COALESCE(sr.tokens_in, 0) + COALESCE(sr.tokens_out, 0)), 0) "
      "FROM step_runs sr JOIN computers c ON c.id = sr.computer_id WHERE c.agent_id = ?";
  auto n = db->ScanValue<int64_t>(ctx, kTokens, {agentID});
  return n ? n->value_or(0) : 0;
}

// Retires one agent in one transaction: its card, the agent row and its
// links go together or not at all. Answers the card when the agent is gone.
std::optional<Collectible> RetireOne(const Context& ctx, orm::DB* db, const Task& task, const Agent& agent,
                                     const std::string& cause, const std::string& epitaph, const base::Time& now) {
  // Every early return below leaves this transaction uncommitted, which is what keeps the card,
  // the agent and the links as they were.
  auto tx = db->Begin(ctx);
  if (!tx) return std::nullopt;
  // Checked again inside the transaction: a run may have started since the
  // task's agents were read.
  if (busyElsewhere(ctx, &*tx, agent.ID, task.ID)) return std::nullopt;

  const int64_t tokens = TokensOf(ctx, &*tx, agent.ID);
  auto found = tx->SelectOne<Collectible>(ctx, "WHERE org_id = ? AND agent_id = ?", {agent.OrgID, agent.ID});
  // Only a failed read stops here. A read that finds no card gives an empty inner optional, and
  // mixing up the two would insert a second card for an agent that has one.
  if (!found) return std::nullopt;
  const bool isNew = !*found;
  // An agent can lack a live card when UpsertLive failed for it, so one is made here. An existing
  // card keeps its name, role, portrait and FirstSeen, since nothing below sets them.
  Collectible card = isNew ? Collectible{.ID = base::NewUUID(),
                                         .OrgID = agent.OrgID,
                                         .AgentID = agent.ID,
                                         .Name = agent.Name,
                                         .Role = agent.Role,
                                         .PortraitSeed = agent.PortraitSeed,
                                         .Generation = 1,
                                         .FirstSeen = now}
                           : std::move(**found);
  card.Tokens += tokens;
  // Counts this task on top of those already on the card: a card at 2 leaves with 3.
  card.Tasks += 1;
  card.Memorial = true;
  card.Cause = cause;
  card.Epitaph = epitaph;
  card.LastSeen = now;
  card.Shipped = shipped(ctx, &*tx, agent.ID);
  card.Asked = asked(ctx, &*tx, agent.ID);
  // Asked about the task, not the agent, so each agent retired from a task with a capped run gets
  // the badge. The two badges above look at the agent's work on any task.
  card.BurnedCap = burned(ctx, &*tx, task.ID);

  // Counts the other memorial cards of the same name and role in the organisation; live cards do
  // not count. Two earlier "Ada" developers make this one generation 3.
  constexpr std::string_view kEarlier =
      "SELECT count(*) FROM collectibles WHERE org_id = ? AND name = ? AND role = ? AND memorial = ? AND id <> ?";
  auto earlier = tx->ScanValue<int64_t>(ctx, kEarlier, {agent.OrgID, agent.Name, agent.Role, true, card.ID});
  if (!earlier) return std::nullopt;
  card.Generation = 1 + earlier->value_or(0);

  if (isNew) {
    if (!tx->Insert(ctx, card)) return std::nullopt;
  } else {
    auto n = tx->Update(ctx, card);
    // Zero updated rows means the card disappeared after it was read, and the agent must not go
    // without one.
    if (!n || *n != 1) return std::nullopt;
  }
  // The agent must still be there to be retired: one deleted meanwhile (by
  // the person) keeps its live card.
  auto gone = tx->Delete<Agent>(ctx, "WHERE id = ?", {agent.ID});
  if (!gone || *gone != 1) return std::nullopt;
  // Removes the agent's links to every task, not only this one. The number of rows is not checked,
  // because it varies with how many tasks the agent was linked to.
  if (!tx->Delete<domain::TaskAgent>(ctx, "WHERE agent_id = ?", {agent.ID})) return std::nullopt;
  if (!tx->Commit()) return std::nullopt;
  return card;
}

}  // namespace

// One completed step run on any task is enough.
bool shipped(const Context& ctx, orm::Executor* db, const std::string& agentID) {
  constexpr std::string_view kShipped =
      "SELECT count(*) FROM step_runs sr JOIN computers c ON c.id = sr.computer_id "
      "WHERE c.agent_id = ? AND sr.status = ?";
  return Exists(ctx, db, kShipped, {agentID, "completed"});
}

bool asked(const Context& ctx, orm::Executor* db, const std::string& agentID) {
  constexpr std::string_view kAsked =
      "SELECT count(*) FROM asks a JOIN step_runs sr ON sr.id = a.step_run_id "
      "JOIN computers c ON c.id = sr.computer_id WHERE c.agent_id = ?";
  return Exists(ctx, db, kAsked, {agentID});
}

// Looks at the recorded pause reason alone; the run's present status plays no part.
bool burned(const Context& ctx, orm::Executor* db, const std::string& taskID) {
  constexpr std::string_view kBurned = "SELECT count(*) FROM runs WHERE task_id = ? AND pause_reason IN (?, ?)";
  return Exists(ctx, db, kBurned, {taskID, "ceiling", "step_budget"});
}

std::vector<Collectible> RetireTaskAgents(const Context& ctx, orm::DB* db, const Task& task, const std::string& cause,
                                          const std::string& epitaph, const std::vector<AgentSet>& keep) {
  std::vector<Collectible> out;
  if (!db) return out;
  AgentSet kept;
  for (const auto& k : keep) kept.insert(k.begin(), k.end());
  // Read once, so all cards of one retirement carry the same LastSeen.
  const base::Time now = db->Now();
  for (const auto& a : AgentsForTask(ctx, db, task.ID)) {
    // The role is compared in canonical form, so a manager stored with other case or spacing is
    // still spared.
    if (kept.contains(a.ID) || domain::CanonicalRole(a.Role) == "manager") continue;
    // Spares a busy agent the cost of a transaction; RetireOne repeats the check where it counts.
    // An agent that fails there is skipped and the loop goes on.
    if (busyElsewhere(ctx, db, a.ID, task.ID)) continue;
    if (auto card = RetireOne(ctx, db, task, a, cause, epitaph, now)) out.push_back(std::move(*card));
  }
  return out;
}

// Agents without step runs are absent from the map. Tasks are counted distinct because one task
// can have several runs and steps: 120 tokens on one task and 10 on another give 130 tokens and 2
// tasks.
std::unordered_map<std::string, AgentSpend> SpendByAgent(const Context& ctx, orm::DB* db, const std::string& orgID) {
  std::unordered_map<std::string, AgentSpend> out;
  if (!db) return out;
  constexpr std::string_view kSpend =
      "SELECT c.agent_id, COALESCE(SUM(COALESCE(sr.tokens_in, 0) + COALESCE(sr.tokens_out, 0)), 0), "
      "COUNT(DISTINCT r.task_id) "
      "FROM step_runs sr JOIN computers c ON c.id = sr.computer_id JOIN runs r ON r.id = sr.run_id "
      "WHERE c.org_id = ? AND c.agent_id IS NOT NULL AND c.agent_id <> '' GROUP BY c.agent_id";
  auto rows = db->Scan<std::string, int64_t, int64_t>(ctx, kSpend, {orgID});
  if (!rows) return out;
  for (auto& [id, tokens, tasks] : *rows) out[id] = AgentSpend{id, tokens, tasks};
  return out;
}

// Merges three independent queries. The first hit for an agent creates its entry with all badges
// false, and a failed query only leaves its own badge unset.
std::unordered_map<std::string, AgentBadges> BadgesByAgent(const Context& ctx, orm::DB* db,
                                                           const std::string& orgID) {
  std::unordered_map<std::string, AgentBadges> out;
  if (!db) return out;
  constexpr std::string_view kShippedAgents =
      "SELECT DISTINCT c.agent_id FROM computers c JOIN step_runs sr ON sr.computer_id = c.id "
      "WHERE c.org_id = ? AND c.agent_id IS NOT NULL AND c.agent_id <> '' AND sr.status = ?";
  constexpr std::string_view kAskedAgents =
      "SELECT DISTINCT c.agent_id FROM computers c JOIN step_runs sr ON sr.computer_id = c.id "
      "JOIN asks a ON a.step_run_id = sr.id WHERE c.org_id = ? AND c.agent_id IS NOT NULL AND c.agent_id <> ''";
  // Needs a step run of the agent in the capped run itself, which is narrower than burned(), where
  // any run of the task will do.
  constexpr std::string_view kBurnedAgents =
      "SELECT DISTINCT c.agent_id FROM computers c JOIN step_runs sr ON sr.computer_id = c.id "
      "JOIN runs r ON r.id = sr.run_id WHERE c.org_id = ? AND c.agent_id IS NOT NULL AND c.agent_id <> '' "
      "AND r.pause_reason IN (?, ?)";
  if (auto ids = db->ScanColumn<std::string>(ctx, kShippedAgents, {orgID, "completed"})) {
    for (const auto& id : *ids) out[id].Shipped = true;
  }
  if (auto ids = db->ScanColumn<std::string>(ctx, kAskedAgents, {orgID})) {
    for (const auto& id : *ids) out[id].Asked = true;
  }
  if (auto ids = db->ScanColumn<std::string>(ctx, kBurnedAgents, {orgID, "ceiling", "step_budget"})) {
    for (const auto& id : *ids) out[id].BurnedCap = true;
  }
  return out;
}

// Marks every agent idle first and then turns the busy ones to false, so a failed busy query
// leaves them all idle.
std::unordered_map<std::string, bool> IdleByAgent(const Context& ctx, orm::DB* db, const std::string& orgID) {
  std::unordered_map<std::string, bool> out;
  if (!db) return out;
  auto ids = db->ScanColumn<std::string>(ctx, "SELECT id FROM agents WHERE org_id = ?", {orgID});
  if (!ids || ids->empty()) return out;
  for (const auto& id : *ids) out[id] = true;
  const auto& statuses = BusyRunStatuses();
  // The join on agents keeps other organisations' ids out of the map, since the loop below would
  // insert them.
  const std::string kBusyAgents =
      "SELECT DISTINCT ta.agent_id FROM task_agents ta JOIN runs r ON r.task_id = ta.task_id "
      "JOIN agents a ON a.id = ta.agent_id WHERE a.org_id = ? AND r.status IN (" +
      orm::Placeholders(statuses.size()) + ")";
  // Parameters follow the order of the placeholders: the organisation first, then one per busy
  // status.
  orm::Params params{orgID};
  params.insert(params.end(), statuses.begin(), statuses.end());
  if (auto busy = db->ScanColumn<std::string>(ctx, kBusyAgents, params)) {
    for (const auto& id : *busy) out[id] = false;
  }
  return out;
}

}  // namespace murvo::roster
