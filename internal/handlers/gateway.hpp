#pragma once
// The gateway routes of running steps (group "/api/v1/gw", loopback and step
// token only): every tool call of a step is put to the policy here, and a
// split proposal of a step is decided here.
//
// When the policy says "ask", the call becomes an Ask to the person: it is
// announced (an "ask.open" event, a push notice, a notice in the task's chat
// channel) and the HTTP call is held until the person answers through the
// asks route, or the wait runs out. A held call is parked (pkg/web): it holds
// no thread, no lock and no database connection. One watcher thread of the
// handler answers every held call: at once when this process records an
// answer, else when its once-a-second read of the open asks finds one, or
// at the deadline. A call whose client has gone is dropped from the watch
// and its ask stays open.
//
// The handler also keeps an organisation's stored rules in step with the
// shipped ones and turns "always allow" answers into rules.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/domain/records.hpp"
#include "internal/events/hub.hpp"
#include "internal/gateway/authorizer.hpp"
#include "internal/integrations/notifications/notifications.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/passport/store.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

// Who posts a chat notice for a step of a task: the author agent id and
// whether it is the task's own agent of that role (the roster's AuthorFor),
// and how a worker of a role is named (the roster's WorkerLabel).
struct ChatAuthors {
  std::function<std::pair<std::string, bool>(const base::Context&, const domain::Task&, const std::string& role)>
      AuthorFor;
  std::function<std::string(const std::string& name, const std::string& role)> WorkerLabel;
  // The task's agent of a role (the roster's AgentForRole): its id, or "".
  std::function<std::string(const base::Context&, const std::string& taskID, const std::string& role)> AgentForRole;
};

// Wakes the calls waiting on this ask; the routes that record an answer call
// it after their write. Waiters of other processes see the answer at their
// next read.
void SignalAskAnswered(const std::string& askID);

// One sub-step of a split proposal, as requests and stored proposals write it.
struct ProposedStep {
  std::string Role;           // "role"
  std::string Instruction;    // "instruction"
  std::string ComputerClass;  // "computer_class", left out when empty
  int64_t TokenBudget = 0;    // "token_budget", left out when 0
  int64_t StepCap = 0;        // "step_cap", left out when 0
};
nlohmann::ordered_json ToJSON(const ProposedStep& s);

// The question a breakdown ask puts to the person.
std::string splitQuestion(const std::string& reason, const std::vector<ProposedStep>& steps, int64_t perStepBudget,
                          int64_t ceiling);

// Open asks one step run may hold at once, and the reason a call past them is denied with.
inline constexpr int64_t kMaxOpenAsksPerStepRun = 32;
inline constexpr const char* kTooManyAsks =
    "this step already waits for a person on 32 requests for permission; the call is refused";

struct GatewayOptions {
  // How long a call waits for the person.
  std::chrono::nanoseconds AskTimeout = std::chrono::seconds(180);
  // How often a waiting call re-reads its ask.
  std::chrono::nanoseconds AskPoll = std::chrono::seconds(1);
};

class GatewayHandler {
 public:
  // Every collaborator but db may be absent; a bare handler (db only) serves
  // the rule upkeep of other handlers.
  GatewayHandler(gateway::AuthorizerPtr authz, std::shared_ptr<orm::DB> db, vask::ClientPtr vask,
                 events::HubPtr hub, notifications::ClientPtr notifications, passport::StorePtr passports,
                 ChatAuthors authors = {}, GatewayOptions opts = {}, logger::LoggerPtr log = nullptr);
  ~GatewayHandler();

  // POST "/authorize" and POST "/split" on the gateway group.
  void RegisterRoutes(web::Router& gw);

  void Authorize(web::Ctx& c);
  void Split(web::Ctx& c);

  // Rule upkeep of one organisation.
  void ensureShippedRules(const base::Context& ctx, const std::string& orgID);
  void relaxShippedRules(const base::Context& ctx, const std::string& orgID);
  void ensureQuibraWriteRule(const base::Context& ctx, const std::string& orgID);
  // Stores the seven shipped rules when the organisation has none: all of them or none.
  void seedDefaultPolicy(const base::Context& ctx, const std::string& orgID);
  // Stores the priority-5 rule that allows exactly this tool. A name that is
  // not valid UTF-8 cannot be written as a rule, and nothing is stored.
  base::Status rememberAllow(const base::Context& ctx, const std::string& orgID, const std::string& tool,
                             const std::string& decidedBy);

  // The ask machinery shared by the gateway routes.
  struct Resolution {
    int Status = 0;
    std::string Decision, Reason;
  };
  std::optional<domain::Ask> awaitAnswer(const base::Context& ctx, const domain::Ask& ask);
  Resolution resolveAsk(const base::Context& ctx, const std::string& tool, const std::string& orgID,
                        const domain::Ask& ask);
  // The answer to a call whose ask was answered (got) or ran out (nullopt).
  Resolution resolution(const std::string& tool, const std::string& orgID, const domain::Ask& ask,
                        const std::optional<domain::Ask>& got);
  void publishAskOpen(const std::string& orgID, const domain::Ask& ask);
  void chatNotice(const base::Context& ctx, const domain::Ask& ask, const std::string& contextText);
  std::pair<std::string, std::string> chatAuthorForStepRun(const base::Context& ctx, const std::string& stepRunID);
  std::string vaskChannelForStepRun(const base::Context& ctx, const std::string& stepRunID);
  std::string agentForStepRun(const base::Context& ctx, const std::string& stepRunID);

 private:
  int64_t splitDepth(const base::Context& ctx, const domain::Step& step);
  base::Result<int64_t> applySplit(const base::Context& ctx, domain::StepProposal& proposal, bool stored,
                                   const domain::Step& splitting);
  void publishSplit(const std::string& orgID, const std::string& type, const domain::StepProposal& proposal);
  void waitForAsk(web::Ctx& c, const std::string& tool, const std::string& orgID, const domain::Ask& ask);
  // Runs fn on a background thread owned by the handler.
  void background(std::function<void()> fn);

 public:
  // Parks the call until its ask is answered (answer: the ask as answered) or
  // runs out (answer: nullopt); done fills the call's response on the
  // watcher thread. gone runs instead when the client went away or the
  // server stops; the ask then stays as it is.
  using AskDone = std::function<void(web::Ctx&, const std::optional<domain::Ask>& answer)>;
  void holdForAnswer(web::Ctx& c, const domain::Ask& ask, AskDone done, std::function<void()> gone = {});
  // Calls held now (for tests and the figures).
  size_t heldCalls();

 private:
  struct Held;
  void watch();
  std::optional<domain::Ask> expireOrAnswered(const domain::Ask& ask);
  std::mutex heldMu_;
  std::condition_variable heldCv_;
  std::vector<std::shared_ptr<Held>> held_;
  bool heldWake_ = false, stopping_ = false;
  std::thread watcher_;

  gateway::AuthorizerPtr authz_;
  std::shared_ptr<orm::DB> db_;
  vask::ClientPtr vask_;
  events::HubPtr hub_;
  notifications::ClientPtr notifications_;
  passport::StorePtr passports_;
  ChatAuthors authors_;
  GatewayOptions opts_;
  logger::LoggerPtr log_;

  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex jobsMu_;
  std::list<Job> jobs_;
};

// The AuthorizeDecision body: {"decision", "reason" (left out when empty)}.
nlohmann::ordered_json AuthorizeDecisionBody(const std::string& decision, const std::string& reason);
// The members of a JSON object as their raw texts (the last of repeated keys
// wins, keys matched as written); nullopt when the text is not a JSON object.
std::optional<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view text);

}  // namespace murvo::handlers
