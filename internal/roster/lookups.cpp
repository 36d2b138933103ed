// Look-ups over the links, the busy test, who speaks for a task, live cards
// and the start-up repairs of the links.
#include "internal/domain/vocabulary.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::roster {

// Agents come in the order they were linked to the task, not the order they were created, with the
// id settling ties. A null database or a failed query gives an empty list, so callers cannot tell
// failure from a task without agents.
std::vector<Agent> AgentsForTask(const Context& ctx, orm::DB* db, const std::string& taskID) {
  if (!db) return {};
  constexpr std::string_view kAgentsOfTask =
      "WHERE id IN (SELECT agent_id FROM task_agents WHERE task_id = ?) "
      "ORDER BY (SELECT ta.created_at FROM task_agents ta WHERE ta.task_id = ? AND ta.agent_id = agents.id) ASC, "
      "id ASC";
  // The task id is bound twice: once for the filter and once for the subquery that fetches the
  // link's time for sorting.
  auto agents = db->Select<Agent>(ctx, kAgentsOfTask, {taskID, taskID});
  if (!agents) return {};
  return std::move(*agents);
}

// Both roles are brought to canonical form before comparing, so different spellings of one role
// can match. If several agents fit, the one linked first wins.
std::optional<Agent> AgentForRole(const Context& ctx, orm::DB* db, const std::string& taskID, std::string_view role) {
  const std::string want = domain::CanonicalRole(role);
  for (auto& a : AgentsForTask(ctx, db, taskID)) {
    if (domain::CanonicalRole(a.Role) == want) return std::move(a);
  }
  return std::nullopt;
}

// Holds the ids of agents whose link to this task is marked as reused; a failed query gives an
// empty set.
AgentSet ReusedOnTask(const Context& ctx, orm::DB* db, const std::string& taskID) {
  AgentSet out;
  if (!db) return out;
  constexpr std::string_view kReused = "SELECT agent_id FROM task_agents WHERE task_id = ? AND reused = ?";
  auto ids = db->ScanColumn<std::string>(ctx, kReused, {taskID, true});
  if (!ids) return out;
  out.insert(ids->begin(), ids->end());
  return out;
}

// An agent counts as busy through its tasks: one run in a busy status on a linked task is enough,
// whichever agent that run belongs to. A null database or a failed query reads as not busy.
bool busyQuery(const Context& ctx, orm::Executor* db, const std::string& agentID,
               const std::vector<std::string>& exceptTasks) {
  if (!db) return false;
  const auto& statuses = BusyRunStatuses();
  std::string sql = "SELECT count(*) FROM runs WHERE status IN (" + orm::Placeholders(statuses.size()) +
                    ") AND task_id IN (SELECT task_id FROM task_agents WHERE agent_id = ?)";
  // Parameters must follow the order of the question marks: statuses, agent, then excepted tasks.
  // With two statuses and one exception that makes four values.
  orm::Params params(statuses.begin(), statuses.end());
  params.emplace_back(agentID);
  // Skipped for an empty list, which would produce "NOT IN ()", invalid in standard SQL.
  if (!exceptTasks.empty()) {
    sql += " AND task_id NOT IN (" + orm::Placeholders(exceptTasks.size()) + ")";
    params.insert(params.end(), exceptTasks.begin(), exceptTasks.end());
  }
  auto n = db->ScanValue<int64_t>(ctx, sql, params);
  return n && n->value_or(0) > 0;
}

bool Busy(const Context& ctx, orm::Executor* db, const Agent& agent) { return busyQuery(ctx, db, agent.ID, {}); }

// Runs on the given task itself are left out, so an agent working just there is not busy
// elsewhere.
bool busyElsewhere(const Context& ctx, orm::Executor* db, const std::string& agentID, const std::string& taskID) {
  return busyQuery(ctx, db, agentID, {taskID});
}

// Picks the organisation's oldest manager, with the id as tie-breaker so that repeated calls
// agree. The stored role must be exactly "manager"; it is not brought to canonical form as in
// AgentForRole.
std::optional<Agent> ManagerFor(const Context& ctx, orm::DB* db, const std::string& orgID) {
  if (!db || orgID.empty()) return std::nullopt;
  constexpr std::string_view kManager = "WHERE org_id = ? AND role = ? ORDER BY created_at ASC, id ASC LIMIT 1";
  auto m = db->SelectOne<Agent>(ctx, kManager, {orgID, "manager"});
  if (!m) return std::nullopt;
  return std::move(*m);
}

namespace {

// Gives the agent its identity in the chat service; a failure only means the
// post may show no author, so it is not reported.
void Register(const Context& ctx, vask::Client* chat, const Agent& a) {
  if (!vask::Enabled(chat)) return;
  // The username takes at most the first eight characters of the id: "12345678-abcd" gives
  // "agent-12345678", and a shorter id is used whole.
  vask::UpsertAgentRequest req{.OrgID = a.OrgID,
                               .Name = a.Name,
                               .Username = "agent-" + a.ID.substr(0, std::min<size_t>(8, a.ID.size())),
                               .AvatarURL = "",
                               .Description = a.Description,
                               .OwnerSystem = ""};
  (void)chat->EnsureAgent(ctx, a.ID, req);
}

}  // namespace

// Returns "" when the organisation has no manager. Otherwise the manager is registered first, so
// the chat service can know the author before a post uses the id.
std::string Reporter(const Context& ctx, orm::DB* db, vask::Client* chat, const Task& task) {
  auto m = ManagerFor(ctx, db, task.OrgID);
  if (!m) return "";
  Register(ctx, chat, *m);
  return m->ID;
}

// The flag is true when the task's own agent for the role speaks and false when the manager stands
// in. In the second case the id may be empty.
Author AuthorFor(const Context& ctx, orm::DB* db, vask::Client* chat, const Task& task, std::string_view role) {
  if (auto a = AgentForRole(ctx, db, task.ID, role)) {
    Register(ctx, chat, *a);
    return {a->ID, true};
  }
  return {Reporter(ctx, db, chat, task), false};
}

// The name is trimmed first, so one of blanks alone counts as missing. With both parts present
// they are joined by a middle dot; with neither, a general phrase is used.
std::string WorkerLabel(std::string_view name, std::string_view role) {
  std::string label = domain::RoleLabel(role);
  std::string n(base::TrimSpace(name));
  if (n.empty() && label.empty()) return "An agent";
  if (n.empty()) return label;
  if (label.empty()) return n;
  return n + " \u00b7 " + label;
}

// The tokens are an increment, not a total: calls with 40 and then 25 leave 65 on the card.
Status UpsertLive(const Context& ctx, orm::DB* db, const Agent& agent, int64_t tokens) {
  if (!db) return {};
  const base::Time now = db->Now();
  auto card = db->SelectOne<Collectible>(ctx, "WHERE org_id = ? AND agent_id = ?", {agent.OrgID, agent.ID});
  // Two layers are tested: the outer one is a failed query, the inner one a missing row, which
  // leads to the insert below.
  if (!card) return std::unexpected(card.error());
  if (*card) {
    // Name, role, portrait and first-seen time stay as they were when the card was made; a
    // memorial card becomes a live one again.
    Collectible c = std::move(**card);
    c.Tokens += tokens;
    c.LastSeen = now;
    c.Memorial = false;
    if (auto n = db->Update(ctx, c); !n) return std::unexpected(n.error());
    return {};
  }
  Collectible c{.ID = base::NewUUID(),
                .OrgID = agent.OrgID,
                .AgentID = agent.ID,
                .Name = agent.Name,
                .Role = agent.Role,
                .PortraitSeed = agent.PortraitSeed,
                .Tokens = tokens,
                .Generation = 1,
                .FirstSeen = now,
                .LastSeen = now};
  return db->Insert(ctx, c);
}

// Works only while the link table is empty. A single existing link ends it, so later starts do not
// add old links again.
Status BackfillTaskAgents(const Context& ctx, orm::DB* db) {
  if (!db) return {};
  auto n = db->Count<domain::TaskAgent>(ctx);
  if (!n) return std::unexpected(n.error());
  if (*n > 0) return {};
  const base::Time now = db->Now();

  // The column is looked for first, because a statement naming an absent column would fail and
  // stop the repair.
  auto agentTask = db->HasColumn(ctx, "agents", "task_id");
  if (!agentTask) return std::unexpected(agentTask.error());
  if (*agentTask) {
    // Agents whose task no longer exists are passed over. The bound values mark each link as not
    // reused and give it the current time.
    constexpr std::string_view kFromTaskColumn =
        "INSERT INTO task_agents (task_id, agent_id, role, reused, created_at) "
        "SELECT a.task_id, a.id, a.role, ?, ? FROM agents a "
        "WHERE a.task_id IS NOT NULL AND a.task_id <> '' AND EXISTS (SELECT 1 FROM tasks t WHERE t.id = a.task_id) "
        "ON CONFLICT DO NOTHING";
    if (auto r = db->Exec(ctx, kFromTaskColumn, {false, now}); !r) return std::unexpected(r.error());
  }

  auto agentMurvo = db->HasColumn(ctx, "agents", "murvo_id");
  if (!agentMurvo) return std::unexpected(agentMurvo.error());
  auto taskMurvo = db->HasColumn(ctx, "tasks", "murvo_id");
  if (!taskMurvo) return std::unexpected(taskMurvo.error());
  // Both tables need the column for the join. A link already made by the first statement is kept,
  // since conflicts are ignored.
  if (*agentMurvo && *taskMurvo) {
    constexpr std::string_view kFromMurvoID =
        "INSERT INTO task_agents (task_id, agent_id, role, reused, created_at) "
        "SELECT t.id, a.id, a.role, ?, ? FROM agents a JOIN tasks t ON t.murvo_id = a.murvo_id "
        "WHERE a.murvo_id IS NOT NULL AND a.murvo_id <> '' "
        "ON CONFLICT DO NOTHING";
    if (auto r = db->Exec(ctx, kFromMurvoID, {false, now}); !r) return std::unexpected(r.error());
  }
  return {};
}

// Running it again does no harm: once the column is gone, the check returns before the ALTER
// TABLE.
Status DropRetiredTaskColumns(const Context& ctx, orm::DB* db) {
  if (!db) return {};
  auto has = db->HasColumn(ctx, "tasks", "scratch_roster");
  if (!has) return std::unexpected(has.error());
  if (!*has) return {};
  auto r = db->Exec(ctx, "ALTER TABLE tasks DROP COLUMN scratch_roster");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace murvo::roster
