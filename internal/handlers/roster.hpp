#pragma once
// The roster routes of a signed-in person: the organisation's agents, the
// models an agent can use, the fleet of computers with what runs on them, a
// few headline figures, and a proposed team for a piece of work with each
// member matched against the idle agents who could cover it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "internal/events/hub.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/quendel/quendel.hpp"
#include "internal/router/router.hpp"
#include "internal/skills/store.hpp"
#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

// One existing agent as the model sees it when it proposes a team.
struct ExistingAgent {
  std::string Name;
  std::string Role;
  std::string Description;
  std::vector<std::string> Skills;
  bool Busy = false;
};
// One member of a proposed team.
struct ProposedMember {
  std::string Name;
  std::string Role;
  std::string Description;
  std::string Model;
  std::string ComputerClass;
};
struct TeamProposal {
  std::string Name;
  std::string Mission;
  std::vector<ProposedMember> Agents;
  std::string Rationale;
};
// The model's team proposal (the router client's roster advice): brief,
// subject id, user id, org id and the existing agents; an error's text is
// answered to the person.
using TeamAdvice = std::function<base::Result<TeamProposal>(
    const base::Context& ctx, const std::string& brief, const std::string& subjectID, const std::string& userID,
    const std::string& orgID, const std::vector<ExistingAgent>& existing)>;

// The router client's roster recommendation as TeamAdvice.
TeamAdvice RouterTeamAdvice(router::ClientPtr advisor);

class RosterHandler {
 public:
  // advisor, keys, vask and hub may be absent.
  RosterHandler(std::shared_ptr<orm::DB> db, router::ClientPtr advisor, quendel::ClientPtr keys,
                vask::ClientPtr vask, events::HubPtr hub, logger::LoggerPtr log);
  RosterHandler& WithSkills(std::shared_ptr<skills::Store> skills);
  // How the advisor proposes a team; without it no team can be recommended.
  RosterHandler& WithTeamAdvice(TeamAdvice advice);

  // GET and POST "/agents", GET "/models", PATCH and DELETE "/agents/:id",
  // GET "/fleet", GET "/stats", POST "/roster/recommend", in that order.
  void RegisterRoutes(web::Router& r);

  void ListAgents(web::Ctx& c);
  void CreateAgent(web::Ctx& c);
  void ListModels(web::Ctx& c);
  void UpdateAgent(web::Ctx& c);
  void DeleteAgent(web::Ctx& c);
  void Fleet(web::Ctx& c);
  void Stats(web::Ctx& c);
  void Recommend(web::Ctx& c);

 private:
  bool hasKeys() const;
  bool canAdvise() const;
  std::vector<nlohmann::ordered_json> viewsFor(const base::Context& ctx, const std::string& org,
                                               const std::vector<domain::Agent>& agents) const;

  std::shared_ptr<orm::DB> db_;
  router::ClientPtr advisor_;
  quendel::ClientPtr keys_;
  vask::ClientPtr vask_;
  events::HubPtr hub_;
  logger::LoggerPtr log_;
  std::shared_ptr<skills::Store> skills_;
  TeamAdvice advice_;
};

}  // namespace murvo::handlers
