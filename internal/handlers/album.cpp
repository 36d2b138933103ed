// The album: the organisation's agents, living and retired, one card each,
// with the live figures of those still working and two figures of the
// manager. Every figure is read on its own, and one that cannot be read is
// left empty: the album is always answered.
#include <set>

#include "internal/handlers/api.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

using nlohmann::json;
using nlohmann::ordered_json;

void APIHandler::Album(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  orm::DB* db = d_.db.get();

  std::vector<domain::Collectible> cards;
  if (db) {
    if (auto got = db->Select<domain::Collectible>(ctx, "WHERE org_id = ? ORDER BY last_seen DESC, id", {org})) {
      cards = std::move(*got);
    }
  }
  const auto spend = roster::SpendByAgent(ctx, db, org);
  const auto badges = roster::BadgesByAgent(ctx, db, org);
  ordered_json collectibles = ordered_json::array();
  for (auto& card : cards) {
    if (auto it = spend.find(card.AgentID); !card.AgentID.empty() && it != spend.end()) {
      card.Tokens = it->second.Tokens;
      card.Tasks = it->second.Tasks;
    }
    // A memorial keeps the badges it was retired with.
    if (!card.Memorial && !card.AgentID.empty()) {
      auto it = badges.find(card.AgentID);
      const roster::AgentBadges b = it != badges.end() ? it->second : roster::AgentBadges{};
      card.Shipped = b.Shipped;
      card.Asked = b.Asked;
      card.BurnedCap = b.BurnedCap;
    }
    collectibles.push_back(ordered_json(card));
  }

  // Tasks the manager drafted or staged, each once.
  std::set<std::string> managerTasks;
  if (db) {
    auto refs = db->ScanColumn<std::string>(
        ctx,
        "SELECT COALESCE(entity_refs, '') FROM chat_cards WHERE org_id = ? AND type IN ('task_draft', 'task_stage')",
        {org});
    if (refs) {
      for (const auto& text : *refs) {
        const json j = json::parse(text, nullptr, false);
        if (!j.is_object()) continue;
        auto it = j.find("task_id");
        if (it != j.end() && it->is_string() && !it->get<std::string>().empty())
          managerTasks.insert(it->get<std::string>());
      }
    }
  }
  int64_t managerTokens = 0;
  if (db) {
    auto sum = db->ScanValue<int64_t>(
        ctx, "SELECT CAST(COALESCE(SUM(tokens_in + tokens_out), 0) AS BIGINT) FROM manager_messages WHERE org_id = ?",
        {org});
    if (sum && *sum) managerTokens = **sum;
  }
  ordered_json idle = ordered_json::object();
  for (const auto& [id, free] : roster::IdleByAgent(ctx, db, org)) idle[id] = free;

  c.JSONOrdered({{"collectibles", std::move(collectibles)},
                 {"manager_tasks", static_cast<int64_t>(managerTasks.size())},
                 {"manager_tokens", managerTokens},
                 {"idle", std::move(idle)}});
}

}  // namespace murvo::handlers
