#pragma once
// The gateway routes of running steps (group "/api/v1/gw", loopback and step
// token only): every tool call of a step is put to the policy here, and a
// split proposal of a step is decided here.
//
// When the policy says "ask", the call becomes an Ask to the person: it is
// announced (an "ask.open" event, a push notice, a notice in the task's chat
// channel) and the HTTP call is held until the person answers through the
// asks route, or the wait runs out. A held call is parked (pkg/web): it holds
// no thread, no lock and no database connection; so are the MCP writes and
// passport requests of the MCP call route. One watcher thread of the
// handler answers every held call: at once when this process records an
// answer, else when its once-a-second read of the open asks finds one, or
// at the deadline; a call whose answer needs a peer (an allowed MCP write)
// is finished on a few follow-up threads. A call whose client has gone is
// dropped from the watch and its ask stays open; a call whose client went
// before its ask was made makes none.
//
// The handler also keeps an organisation's stored rules in step with the
// shipped ones and turns "always allow" answers into rules.
#include <chrono>
#include <deque>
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
#include "internal/integrations/quibra/quibra.hpp"
#include "internal/mcpservers/store.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/passport/store.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/middleware/step_token.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class TaskGroup;
}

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

// "Always allow" stores its rule only where the tool has no per-tool rule
// yet (rememberAllow): a rule the person set on purpose stays, the call is
// allowed once and nothing is stored. KeptRule is that rule (or, where the
// allow is stored, a rule tried before it) with what the policy does with
// the next call, "ask" or "deny", and its reason.
struct KeptRule {
  domain::PolicyRule rule;
  std::string next;
  std::string reason;
  // The tool had no rule of its own, so the allow is stored, but `rule` is
  // tried before it and still decides the next call.
  bool allowStored = false;
};

// The rule an "always allow" of next.Tool would leave in place, judged
// before the answer is acted on; none when the next call is allowed anyway. Without an authorizer the kept
// rule's own effect stands for the next decision.
std::optional<KeptRule> ruleKeptOverAllowAlways(orm::DB& db, gateway::Authorizer* authz, const base::Context& ctx,
                                                const gateway::AuthRequest& next);
// The sentence that tells the person so: what happened, what the next call
// meets and, for tools whose permission Settings sets, where to change it.
std::string keptRuleSentence(const KeptRule& kept, std::string_view tool);

// Open asks one step run may hold at once, and the reason a call past them is denied with.
inline constexpr int64_t kMaxOpenAsksPerStepRun = 32;
inline constexpr const char* kTooManyAsks =
    "this step already waits for a person on 32 requests for permission; the call is refused";
// The reason a call whose client went before its ask was made is refused with.
inline constexpr const char* kCallerGone = "the caller has gone, so no one is asked";
// What the gateway uses of the connections to GitHub and Google. Their
// modules implement these; until a connection is configured its fields on
// the handler stay absent and its tools are not offered.
struct ConnectionToolDef {
  std::string Name;
  std::string Description;
  nlohmann::json InputSchema;
  bool ReadOnly = false;
};

// One call of a connection's tool under a passport.
struct ConnectionToolCall {
  std::string OrgID, AgentID, PassportID, RunID, StepRunID, Tool;
  nlohmann::json Args;
};

struct ConnectionToolResult {
  std::string Decision;  // "allow" or a refusal
  std::string Reason;
  nlohmann::json Data;
  bool Untrusted = false;  // text written by other people
};

// The account is not linked, or the App is not installed for the repository.
extern const base::Error ErrGitHubNotLinked;
extern const base::Error ErrGitHubNotInstalled;
// No Google account is connected.
extern const base::Error ErrGoogleNotConnected;

struct GitHubScope {
  std::string Action, Owner, Repo;
  int64_t Number = 0;
  std::string Branch;
  // "github.%s:%s/%s", then "#" and the number, or "@" and the branch.
  std::string String() const;
};

class GitHubTools {
 public:
  virtual ~GitHubTools() = default;
  // Names "github." and an action word, in a fixed order.
  virtual std::vector<ConnectionToolDef> Defs() const = 0;
  virtual base::Result<GitHubScope> ScopeFor(const std::string& tool, const nlohmann::json& args) const = 0;
  virtual std::string Describe(const GitHubScope& scope) const = 0;
  virtual std::vector<std::string> Grantable(const GitHubScope& scope) const = 0;
  virtual base::Result<ConnectionToolResult> Run(const base::Context& ctx, const ConnectionToolCall& call) = 0;
};

class GitHubLinks {
 public:
  virtual ~GitHubLinks() = default;
  // A database, an App and a client secret are configured.
  virtual bool Ready() const = 0;
  // The installations the person linked in the organisation (their ids).
  virtual std::vector<int64_t> List(const base::Context& ctx, const std::string& orgID, const std::string& userID) = 0;
};

struct GoogleScope {
  std::string Service, Action, Resource;
};

class GoogleTools {
 public:
  virtual ~GoogleTools() = default;
  virtual std::vector<ConnectionToolDef> Defs() const = 0;
  virtual base::Result<GoogleScope> ScopeFor(const std::string& tool, const nlohmann::json& args) const = 0;
  virtual GoogleScope EffectiveScope(const std::string& passportID, const GoogleScope& scope) const = 0;
  virtual std::string Describe(const GoogleScope& scope) const = 0;
  virtual std::vector<std::string> Grantable(const GoogleScope& scope) const = 0;
  virtual base::Result<ConnectionToolResult> Run(const base::Context& ctx, const ConnectionToolCall& call) = 0;
};

class GoogleConnector {
 public:
  virtual ~GoogleConnector() = default;
  // A database and a client id are configured.
  virtual bool Ready() const = 0;
  // The Google accounts (their e-mail addresses) the person connected.
  virtual std::vector<std::string> List(const base::Context& ctx, const std::string& orgID, const std::string& userID) = 0;
};

// The policy's tool name of an MCP tool: "quibra." and the tool for the
// built-in workspace server, else "mcp.", the server, "." and the tool.
std::string MCPPolicyTool(const std::string& server, const std::string& tool);
std::string QuibraPolicyTool(const std::string& tool);

// The question of an ask about an MCP write.
std::string mcpWriteQuestion(const std::string& server, const std::string& tool, std::string_view args,
                             const std::string& reason);

struct GatewayMCPOptions {
  // Granted servers are reached only outside this machine and its networks
  // (the api and worker modes).
  bool GuardGrants = false;
  std::chrono::milliseconds GrantListTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds GrantCallTimeout{std::chrono::seconds(30)};
};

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

  // The MCP sources of steps: the workspace client, the organisation's
  // servers (both may be absent), and how granted servers are reached.
  GatewayHandler& WithMCP(quibra::ClientPtr quibra, mcpservers::StorePtr mcps, GatewayMCPOptions opts = {});
  GatewayHandler& WithConnections(std::shared_ptr<GitHubTools> github, std::shared_ptr<GitHubLinks> githubLinks,
                                  std::shared_ptr<GoogleTools> google, std::shared_ptr<GoogleConnector> googleConn);

  // POST "/authorize", POST "/split", GET "/mcp/servers" and POST "/mcp/call"
  // on the gateway group.
  void RegisterRoutes(web::Router& gw);

  void Authorize(web::Ctx& c);
  void Split(web::Ctx& c);
  void ListMCPServers(web::Ctx& c);
  void CallMCPTool(web::Ctx& c);

  // The answer of an MCP call, made where the call is no longer at hand (after
  // a parked wait for a person) and then given through the call's handle.
  struct CallReply {
    int Status = 200;
    nlohmann::ordered_json Body;
  };
  static void Send(web::Ctx& c, const CallReply& r);
  // What a call does once its write was judged: refusal is "" when it may
  // proceed, else why not. It runs under ctx, the call's own context.
  using WriteThen = std::function<CallReply(const base::Context& ctx, const std::string& refusal)>;
  // The policy check of one MCP write, then `then`, whose reply answers the
  // call. One decision and one history entry; at most one ask. Arguments
  // that are not JSON are refused before anything is judged. When the
  // policy asks a person the call is parked (no thread waits) and `then`
  // runs on a follow-up thread once the person answers or the wait runs out.
  void authorizeMCPWrite(web::Ctx& c, const middleware::StepClaims& claims, const std::string& server,
                         const std::string& tool, std::string_view args, WriteThen then);

  // Rule upkeep of one organisation.
  void ensureShippedRules(const base::Context& ctx, const std::string& orgID);
  // The organisation's rows that bear a shipped rule's name (name,
  // expression, effect), or nullopt when they could not be read.
  using RuleRows =
      std::optional<std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>>;
  void relaxShippedRules(const base::Context& ctx, const std::string& orgID, const RuleRows& rows);
  void ensureQuibraWriteRule(const base::Context& ctx, const std::string& orgID, const RuleRows& rows);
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
  // The step run already holds as many open asks as it may.
  bool tooManyOpenAsks(const base::Context& ctx, const std::string& stepRunID);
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
  // As holdForAnswer, for calls whose answer needs more work than filling a
  // body (a call to a peer once allowed): resume runs on a follow-up thread
  // of the handler, never on the watcher, and answers through the handle.
  using AskResume =
      std::function<void(const std::shared_ptr<web::Parked>& call, const std::optional<domain::Ask>& answer)>;
  void parkForAnswer(web::Ctx& c, const domain::Ask& ask, AskResume resume, std::function<void()> gone = {});
  // Calls held now (for tests and the figures).
  size_t heldCalls();

 private:
  struct Held;
  void hold(web::Ctx& c, const std::shared_ptr<Held>& h);
  void watch();
  std::optional<domain::Ask> expireOrAnswered(const domain::Ask& ask);
  std::mutex heldMu_;
  std::condition_variable heldCv_;
  std::vector<std::shared_ptr<Held>> held_;
  bool heldWake_ = false, stopping_ = false;
  bool watching_ = false;  // the watcher runs in tasks_ (under heldMu_)
  base::Result<domain::Task> stepTask(const base::Context& ctx, const std::string& stepRunID);
  std::vector<std::string> grantedMCPServers(const base::Context& ctx, const domain::Task& task);
  bool githubOn(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  bool googleOn(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  nlohmann::ordered_json githubServer() const;
  nlohmann::ordered_json googleServer() const;
  CallReply mcpReply(const base::Result<std::string>& reply);
  void callGitHub(web::Ctx& c, const middleware::StepClaims& claims, const domain::Task& task, const std::string& tool,
                  const std::string& args);
  void callGoogle(web::Ctx& c, const middleware::StepClaims& claims, const domain::Task& task, const std::string& tool,
                  const std::string& args);
  std::string coveringPassport(const base::Context& ctx, const middleware::StepClaims& claims,
                               const std::string& agentID, const std::string& scope);
  // What a connection call does with its passport: the passport id, or ""
  // and why there is none.
  using PassportThen =
      std::function<CallReply(const base::Context& ctx, const std::string& passportID, const std::string& why)>;
  // Asks the owner for a passport and answers the call with `then` once the
  // owner decided (the call parked meanwhile). Nothing is filed when the
  // step run is at its bound of open asks or the caller has gone.
  void askForPassport(web::Ctx& c, const middleware::StepClaims& claims, const domain::Task& task,
                      const std::string& agentID, const std::string& service, const std::string& wanted,
                      const std::vector<std::string>& scopes, PassportThen then);
  // Runs fn on one of a few follow-up threads (answered asks that call a peer).
  void followUp(std::function<void()> fn);
  void callGranted(web::Ctx& c, const middleware::StepClaims& claims, const std::string& entry,
                   const std::string& tool, const std::string& args);

  gateway::AuthorizerPtr authz_;
  std::shared_ptr<orm::DB> db_;
  quibra::ClientPtr quibra_;
  mcpservers::StorePtr mcps_;
  GatewayMCPOptions mcpOpts_;
  std::shared_ptr<GitHubTools> github_;
  std::shared_ptr<GitHubLinks> githubLinks_;
  std::shared_ptr<GoogleTools> google_;
  std::shared_ptr<GoogleConnector> googleConn_;
  vask::ClientPtr vask_;
  events::HubPtr hub_;
  notifications::ClientPtr notifications_;
  passport::StorePtr passports_;
  ChatAuthors authors_;
  GatewayOptions opts_;
  logger::LoggerPtr log_;

  // The watcher, notices and follow-ups: joined before the handler goes.
  std::unique_ptr<base::TaskGroup> tasks_;
  std::mutex followMu_;
  std::deque<std::function<void()>> followQueue_;
  size_t followRunning_ = 0;
};

// The AuthorizeDecision body: {"decision", "reason" (left out when empty),
// "person_answered"}.
// "person_answered" says whether a person answered an ask for this call, so
// that an agent is never told a person said what a rule decided.
nlohmann::ordered_json AuthorizeDecisionBody(const std::string& decision, const std::string& reason,
                                             bool personAnswered = false);
// The members of a JSON object as their raw texts (the last of repeated keys
// wins, keys matched as written); nullopt when the text is not a JSON object.
std::optional<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view text);

}  // namespace murvo::handlers
