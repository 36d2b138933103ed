#pragma once
// The tasks and runs API: a person creates a task, reviews its plan, starts
// it, follows and steers its runs, answers its asks and marks it done.
//
// One APIHandler serves the person's table (local and api modes,
// RegisterRoutes) and the worker's smaller table (worker mode,
// RegisterWorkerRoutes), both on the "/api/v1" group. Every route acts within
// the caller's organisation; a caller whose sign-in names none is refused
// with 403 rather than given a shared one. The handler's methods live in one
// file per feature: tasks.cpp (creation and plans), run_start.cpp, runs.cpp
// (runs, computers, asks), task_list.cpp, directives.cpp, schedule.cpp,
// task_channel.cpp, task_control.cpp, task_restart.cpp, task_cap.cpp,
// task_delete.cpp, task_view.cpp, task_follow_up.cpp.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "internal/domain/status_store.hpp"
#include "internal/events/hub.hpp"
#include "internal/fleet/fleet.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/handlers/cloud_forward.hpp"
#include "internal/handlers/plan_roster.hpp"
#include "internal/planner/planner.hpp"
#include "internal/router/router.hpp"
#include "internal/skills/store.hpp"
#include "internal/workq/workq.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Context;
class TaskGroup;
}

namespace murvo::quibra {
class Client;
}
namespace murvo::mcpservers {
class Store;
}
namespace murvo::gateway {
class Authorizer;
}

namespace murvo::handlers {

struct managerTool;
struct permittedCall;
struct SavedFile;
struct agentReply;
struct commandResult;
struct commandContext;
class cloudSubmitter;

// The run statuses that count as a run in progress ("paused" is not one).
const std::vector<std::string>& activeRunStatuses();

// A task's schedule applied at a time: sets Recurrence, RecurrenceEnabled and
// NextRunAt, or fails with the sentence for the person.
using ScheduleApplier =
    std::function<base::Status(domain::Task& task, const nlohmann::json& recurrence, base::Time from)>;
// Staffing of a task at run start (the roster): the plan's step roles in
// step order and the person's choices per role ({"role", "name", ...}).
using TaskStaffer = std::function<void(const base::Context& ctx, const domain::Task& task,
                                       const std::vector<std::string>& roles, const nlohmann::json& agents,
                                       const std::vector<domain::Step>& steps)>;
// The agents linked to a task, in the order they were linked.
using TaskAgents = std::function<std::vector<domain::Agent>(const base::Context& ctx, const std::string& taskID)>;
// The clean-up of a finished task: retires its agents and terminates its computers.
using TaskCleanup = std::function<void(const base::Context& ctx, const domain::Task& task)>;
// Lets go of what a stopped run still holds (the run engine's ReleaseRun):
// the computers it kept, its parked steps, its drive lock; untilDone waits
// for an execution of it that is still ending.
using RunReleaser = std::function<void(const std::string& runID, bool untilDone)>;

// What the manager agent reaches beyond the server's own records: the
// workspace MCP client, the organisation's own MCP servers and the gateway's
// policy; each may be absent.
struct managerDeps {
  std::shared_ptr<quibra::Client> quibra;
  std::shared_ptr<mcpservers::Store> servers;
  std::shared_ptr<gateway::Authorizer> authz;
};

// Which organisations a worker takes cloud runs from: none when accept is
// off, every one when orgIDs is empty.
struct cloudGate {
  bool accept = false;
  std::vector<std::string> orgIDs;
};

struct APIDeps {
  fleet::Registry* providers = nullptr;  // may be null: no compute providers
  std::shared_ptr<orm::DB> db;
  std::shared_ptr<workq::Queue> queue;
  const planner::Planner* planner = nullptr;
  router::ClientPtr router;
  vask::ClientPtr vask;
  events::HubPtr hub;
  // True in worker mode: cloud-placed runs are run here.
  bool cloudRuns = false;
  // The local server's link to its worker; absent without a worker link, and
  // always in worker mode.
  std::shared_ptr<cloudSubmitter> cloud;
  // The local image store that "/prune" reclaims; absent without one (api
  // and worker modes).
  std::shared_ptr<fleet::ImagePruner> pruner;
  // Set only in worker mode.
  std::optional<cloudGate> gate;
  std::string dataDir = "./data";
  // Only the desktop's local server may share folders of the person's machine.
  bool hostFolders = false;
  ScheduleApplier applySchedule;  // absent: recurring schedules cannot be set
  TaskCleanup cleanup;            // absent: completing a task cleans nothing up
  RunReleaser releaseRun;         // absent (no run engine here): a stopped run's computers are not this server's
  TaskStaffer staff;              // absent: runs start without staffing
  TaskAgents agentsForTask;       // absent: no agents are known
  std::shared_ptr<skills::Store> skills;  // absent: idle agents are not ranked by their skills
  logger::LoggerPtr log;
  std::function<base::Time()> now;  // empty: the system clock
  // Channel rounds run under this context (the server's), each for at most
  // roundDeadline; null: the background. Held by pointer so that the handlers'
  // header needs only a declaration of Context.
  std::shared_ptr<const base::Context> roundsCtx;
  std::chrono::milliseconds roundDeadline{std::chrono::minutes(10)};
  managerDeps mgr;
};

// The process-wide state of channel rounds (channel_rounds.cpp).
struct channelRounds;
std::shared_ptr<channelRounds> newChannelRounds();

class APIHandler {
 public:
  explicit APIHandler(APIDeps deps);
  ~APIHandler();  // in api.cpp, where the round tasks' group is a complete type

  // The person's table (local and api modes).
  void RegisterRoutes(web::Router& r);
  // The worker's table (worker mode).
  void RegisterWorkerRoutes(web::Router& r);

  // Task creation and plans.
  void CreateTask(web::Ctx& c);
  void EnhanceTaskCopy(web::Ctx& c);
  void GetPlan(web::Ctx& c);
  void UpdatePlan(web::Ctx& c);
  // Run start.
  void StartRun(web::Ctx& c);
  // Runs, computers and asks.
  void GetRun(web::Ctx& c);
  void GetRunEvents(web::Ctx& c);
  // The run hand-off from a local server, and whether this worker takes the
  // caller's organisation (cloud_submit.cpp).
  void SubmitRun(web::Ctx& c);
  void WorkerCloudStatus(web::Ctx& c);
  // The link's state for the person (cloud_forward.cpp).
  void CloudStatus(web::Ctx& c);
  void DriveConflicts(web::Ctx& c);
  void ResolveDriveConflict(web::Ctx& c);
  void CancelRun(web::Ctx& c);
  void GetComputers(web::Ctx& c);
  void GetAsks(web::Ctx& c);
  void AnswerAsk(web::Ctx& c);
  // The task list.
  void ListTasks(web::Ctx& c);
  // Directives and schedules.
  void SendDirective(web::Ctx& c);
  void ListDirectives(web::Ctx& c);
  void PutTaskSchedule(web::Ctx& c);
  // The task's channel in the chat product.
  void EnsureTaskChannel(web::Ctx& c);
  // Task control.
  void PauseTask(web::Ctx& c);
  void ResumeTask(web::Ctx& c);
  void StopTask(web::Ctx& c);
  void CompleteTask(web::Ctx& c);
  // Restart, raised caps, deletion and the task view (task_restart.cpp,
  // task_cap.cpp, task_delete.cpp, task_view.cpp).
  void RestartTask(web::Ctx& c);
  void RaiseCap(web::Ctx& c);
  void DeleteTask(web::Ctx& c);
  void GetTask(web::Ctx& c);
  // Follow-ups (task_follow_up.cpp).
  void FollowUpTask(web::Ctx& c);
  // Stores the planner's plan as the task's one proposed plan, with the next
  // version; all of it or nothing.
  base::Result<std::pair<domain::Plan, std::vector<domain::Step>>> writeProposedPlan(
      const base::Context& ctx, const std::string& taskID, const planner::PlanSchema& schema) const;
  // What earlier runs of the task did, for the planner; "" when nothing.
  std::string priorWork(const base::Context& ctx, const domain::Task& task) const;
  // Names of the files the task's runs produced (at most 12).
  std::vector<std::string> priorArtifacts(const base::Context& ctx, const domain::Task& task) const;
  // Posts a follow-up plan into the task's channel as its reporter, when it can.
  void postPlanToChannel(const base::Context& ctx, const domain::Task& task, const domain::Plan& plan,
                         const std::vector<domain::Step>& steps) const;
  // Direct chat with one agent (agent_chat.cpp).
  void ListAgentMessages(web::Ctx& c);
  void PostAgentMessage(web::Ctx& c);
  void ClearAgentMessages(web::Ctx& c);
  void AgentAttachmentFile(web::Ctx& c);
  // Channels (channels.cpp).
  void ListChannels(web::Ctx& c);
  void CreateChannel(web::Ctx& c);
  void UpdateChannel(web::Ctx& c);
  void DeleteChannel(web::Ctx& c);
  void ListChannelMessages(web::Ctx& c);
  void ChannelFile(web::Ctx& c);
  void PostChannelMessage(web::Ctx& c);
  // The album of the organisation's agents (album.cpp).
  void Album(web::Ctx& c);
  // The command endpoint and the manager's conversation (chat_commands.cpp).
  void PostCommand(web::Ctx& c);
  void ListManagerMessages(web::Ctx& c);
  void ManagerFile(web::Ctx& c);
  // Chat cards and the actions on them (chat_cards.cpp).
  void ListChatCards(web::Ctx& c);
  void PatchChatCard(web::Ctx& c);
  void TaskStageCard(web::Ctx& c);
  void ClaimChatAction(web::Ctx& c);
  void CompleteChatAction(web::Ctx& c);

  // Publishes "task.status" {"task_id", "title", "status", "prev_status" when known}.
  void notifyTask(const domain::Task* task, const std::string& status, const std::string& prev) const;
  // Publishes "run.status" {"run_id", "task_id", "task_title", "status", "pause_reason" when set}.
  void notifyRun(const domain::Task* task, const domain::Run* run, const std::string& status) const;
  // A title and a brief for a rough request; never fails.
  std::pair<std::string, std::string> enhanceTaskCopy(const base::Context& ctx, const std::string& orgID,
                                                      const std::string& userID, const std::string& raw) const;
  // Who would work on each step of the plan (by step id), and the task's
  // linked agents; writes nothing.
  PlanRoster planRoster(const base::Context& ctx, const std::string& orgID, const domain::Task& task,
                        const std::vector<domain::Step>& steps) const;
  // The roster matcher of the task, shared with run start's staffing.
  roster::Matcher matcher(const domain::Task& task) const;
  // The task's clean-up (retired agents, terminated computers).
  void cleanupTask(const base::Context& ctx, const domain::Task& task) const;
  // Creates the task's channel with the caller's token and registers agents;
  // never fails.
  void provisionTaskChannel(web::Ctx& c, domain::Task& task, const std::vector<domain::Agent>& agents) const;
  void registerTaskAgents(const base::Context& ctx, const std::vector<domain::Agent>& agents) const;

  // Pause, resume and stop as moves of the run and its task (no computers).
  // Each answers whether the run moved: one that raced to another status
  // (the engine finished it, someone else stopped it) keeps that status,
  // given as found, and nothing is written or published.
  base::Result<domain::Moved> pauseRunLocal(const base::Context& ctx, const domain::Task& task, domain::Run& run) const;
  // A queueing failure after the move is the error "no queue" or the queue's.
  base::Result<domain::Moved> resumeRunLocal(const base::Context& ctx, const domain::Task& task, domain::Run& run) const;
  base::Result<domain::Moved> stopRunLocal(const base::Context& ctx, const domain::Task& task, domain::Run& run) const;
  // After a stop or cancel: what the run kept (its computers, parked steps
  // and drive lock) goes, nothing without a run engine here. A run that was
  // paused is waited for until its execution, if one is still ending, has let go.
  void releaseStoppedRun(const std::string& runID, bool wasPaused) const;
  // Before a new run of the task takes the place of its paused run: a paused
  // run on the worker is cancelled there first, so that the worker lets go of
  // its computers and drive. False once the request is answered (the worker
  // could not be told).
  bool stopPausedCloudRun(web::Ctx& c, const base::Context& ctx, const domain::Task& task,
                          const std::string& userID) const;
  // The new run's work item waits (EnqueueHeld) while the paused runs it
  // replaces let go of their computers and drive; then it is let go. With
  // nothing replaced the item is queued as usual.
  void releaseReplaced(const base::Context& ctx, const domain::Task& task, const std::vector<domain::Run>& replaced,
                       const std::string& heldItem) const;
  // The status store, publishing on this handler's hub.
  domain::StatusStore statuses() const;

  // Conversations (agent_chat.cpp, agent_turn.cpp, drive_tools.cpp).
  // The organisation's agent with that id whose status is empty or "active";
  // a not-found error (ErrAgentNotChattable) when there is none.
  base::Result<domain::Agent> chattableAgent(const base::Context& ctx, const std::string& orgID,
                                             const std::string& agentID) const;
  // Serves the caller's attachment named by the route's "fileId" of the owner.
  void serveSentFile(web::Ctx& c, const std::string& owner) const;
  // The agent now answering in the channel, or "".
  std::string respondingIn(const std::string& channelID) const;
  // The card as sent: its fields and "Actions", oldest first.
  nlohmann::json withActions(const base::Context& ctx, const domain::ChatCard& card) const;
  // Settles the person's actions left "submitting" that the database proves.
  void reconcileStuckActions(const base::Context& ctx, const std::string& orgID, const std::string& userID) const;
  // One reply of the agent in direct chat; never fails (a failure is told
  // in the reply's text).
  agentReply agentTurn(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                       const domain::Agent& agent, const std::vector<router::Message>& history,
                       const router::Message& said) const;
  // The model calls of an agent's turn over msgs (system prompt first) under
  // a key minted for subject, with its tools; never fails. In a channel an
  // empty reply stays empty.
  agentReply modelTurn(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                       const domain::Agent& agent, const std::string& subject, std::vector<router::Message> msgs,
                       const std::vector<domain::Skill>& carried, bool inChannel) const;
  // One agent's turn in a channel round.
  agentReply channelTurn(const base::Context& ctx, const domain::Channel& ch, const std::string& userID,
                         const domain::Agent& agent, const std::vector<domain::Agent>& members) const;
  // One round of replies to the trigger message; the channel's lock serialises rounds.
  void runRound(const base::Context& ctx, const domain::Channel& ch, const std::string& userID,
                const domain::ChannelMessage& trigger) const;
  // Waits up to limit for the running rounds to end (shutdown, after their context ended).
  bool WaitRounds(std::chrono::milliseconds limit) const;
  // The agent's drive tools, appending each save to *saved.
  std::vector<managerTool> driveTools(const domain::Agent& agent, std::vector<SavedFile>* saved) const;

  // The manager agent. The command endpoint and the slash commands call
  // these; the manager's turn, its permission requests and its workspace
  // tools implement them.
  // One turn of the manager for a new message of the person; never fails.
  commandResult managerTurnWith(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                const router::Message& said, const commandContext& cc) const;
  // The person's answer ("allow", "allow_always" or "deny") to the
  // manager's permission request id.
  commandResult answerPermission(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                 const std::string& id, const std::string& answer, const commandContext& cc) const;
  // "/pravik" and "/tovra": one workspace tool run directly, rest being what
  // follows the command word.
  commandResult cmdQuibra(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                          const std::string& rest) const;
  // A typed command: a slash command, else a manager turn on the text.
  commandResult dispatchCommand(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                const std::string& text, const commandContext& cc) const;
  // Pause, resume or stop (verb) the task's current run, here or through the
  // cloud link; the sentence for the person, or the refusal as the error's text.
  base::Result<std::string> controlRun(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                       const std::string& verb, const domain::Task& task) const;
  // Slash commands: one command line, answered without the model.
  commandResult runTier1(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                         const std::string& text, const commandContext& cc) const;
  // The organisation's task a reference (id, id prefix or unique part of
  // the title) names; the error's text is the sentence for the person.
  base::Result<domain::Task> lookupTask(const base::Context& ctx, const std::string& orgID,
                                        const std::string& ref) const;
  // The task reference of a command: its first argument, else the task on screen.
  base::Result<std::string> resolveTaskID(const base::Context& ctx, const std::string& orgID,
                                          const std::vector<std::string>& args, const commandContext& cc) const;
  // The manager agent's display name.
  std::string getManagerName(const base::Context& ctx, const std::string& orgID) const;
  // Pause, resume or stop (verb) the task args name.
  commandResult cmdControl(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                           const std::string& verb, const std::vector<std::string>& args,
                           const commandContext& cc) const;
  // The seven tools that show the person a card.
  std::vector<managerTool> showCardTools(const std::string& orgID) const;

  // The manager's turn (manager_turn.cpp): the tool loop over a prepared
  // conversation, its prompt, standing text, skills, history and tools.
  commandResult continueManager(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                const commandContext& cc, std::vector<router::Message> conv,
                                std::vector<std::string> steps) const;
  std::string managerSystemPrompt(const std::string& managerName, const commandContext& cc) const;
  std::string managerStanding(const base::Context& ctx, const std::string& orgID) const;
  std::vector<domain::Skill> managerSkills(const base::Context& ctx, const std::string& orgID) const;
  std::vector<router::Message> managerHistory(const base::Context& ctx, const std::string& orgID,
                                              const std::string& userID) const;
  std::map<std::string, std::vector<domain::AgentAttachment>> managerFiles(
      const base::Context& ctx, const std::vector<domain::ManagerMessage>& rows, size_t docChars = 0) const;
  // Every tool of a turn but the drive tools, names unique, in offer order.
  std::vector<managerTool> managerTools(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                        const commandContext& cc) const;
  // The built-in tools (manager_tools.cpp).
  std::vector<managerTool> builtinManagerTools(const base::Context& ctx, const std::string& orgID,
                                               const std::string& userID, const commandContext& cc) const;
  std::vector<managerTool> proposeRosterTools(const std::string& orgID) const;
  std::string managerTaskDetail(const base::Context& ctx, const std::string& orgID, std::string_view ref) const;
  std::string managerAgents(const base::Context& ctx, const std::string& orgID) const;
  // Workspace and user-added MCP tools (manager_mcp.cpp).
  std::vector<managerTool> quibraManagerTools(const base::Context& ctx, const std::string& orgID,
                                              const std::string& userID) const;
  std::vector<managerTool> customManagerTools(const base::Context& ctx, const std::string& orgID,
                                              const std::string& userID) const;
  std::pair<std::string, std::string> managerMCPPolicy(const base::Context& ctx, const std::string& orgID,
                                                       const std::string& userID, const std::string& server,
                                                       const std::string& tool, const nlohmann::json& args) const;
  // Permission requests (manager_permissions.cpp).
  commandResult askPermission(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                              const std::vector<router::Message>& conv, const std::vector<std::string>& steps,
                              const std::vector<permittedCall>& calls, const std::string& content) const;
  std::string executePermitted(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                               const permittedCall& call) const;
  // What "always allow" of these calls leaves in place: "settings_rule_kept"
  // {"name", "effect", "message"} of the calls whose own rule stays, or null.
  nlohmann::json keptRulesOf(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                             const std::vector<permittedCall>& calls) const;
  // Sets the status of the request's card, and with kept (an object) its
  // "settings_rule_kept", what an "always allow" that stored no rule did.
  void markPermission(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                      const std::string& id, const std::string& status,
                      const nlohmann::json& kept = nullptr) const;

 private:
  // The command table (chat_slash.cpp) and the show tools (chat_show_tools.cpp).
  friend struct slashCommands;
  friend struct cardTools;

  // A steering route's forwarder to the worker (cloud_forward.cpp).
  web::Handler forwarded(runResolver resolve, workerPath path, workerReply reply);
  workerReply taskStatusReply(std::string taskStatus, std::string replyStatus);
  workerReply directiveReply();
  // Hands a committed cloud run to the worker; on a refusal fails the run,
  // answers 502 and gives false.
  bool handRunToWorker(web::Ctx& c, const base::Context& ctx, const domain::Task& task, domain::Run& run,
                       const std::string& userID);
  void forwardEarlyDirectives(const base::Context& ctx, const domain::Task& task, const domain::Run& run,
                              const std::string& userID);
  base::Time now() const;
  base::Status applySchedule(domain::Task& task, const nlohmann::json& recurrence) const;
  void publish(const std::string& orgID, const std::string& type, const nlohmann::json& payload) const;
  // The task with that id in the organisation: absent (nullopt) or the
  // database's failure, told apart.
  base::Result<std::optional<domain::Task>> findTaskInOrg(const base::Context& ctx, const std::string& id,
                                                          const std::string& org) const;
  // The task of the route's "id" in the caller's organisation, or an answer
  // given: 404 {"error": "task not found"}, or 500 when the lookup failed.
  std::optional<domain::Task> taskOrAnswer(web::Ctx& c) const;
  std::optional<domain::Task> taskInOrg(const base::Context& ctx, const std::string& id, const std::string& org) const;
  // The task's newest run by creation time: absent (nullopt) or the
  // database's failure, told apart.
  base::Result<std::optional<domain::Run>> newestRun(const base::Context& ctx, const std::string& taskID) const;
  // The same into run; false once the request is answered (500, the lookup failed).
  bool newestRunOrAnswer(web::Ctx& c, const std::string& taskID, std::optional<domain::Run>& run) const;
  // The run of the route's "id" in the caller's organisation, or an answer
  // given: 404 {"error": "run not found"}, or 500 when the lookup failed.
  std::optional<domain::Run> runOrAnswer(web::Ctx& c) const;

  APIDeps d_;
  std::shared_ptr<channelRounds> rounds_;
  // The channel rounds' threads, under d_.roundsCtx. Declared last, so that
  // it goes first: its destructor ends the rounds still running and joins
  // them while the rest of the handler is still there.
  std::unique_ptr<base::TaskGroup> roundTasks_;
};

// The caller's bearer token: the "Authorization" value without a leading
// "Bearer ", trimmed.
std::string callerToken(const web::Ctx& c);
// The request's context carrying the caller's own token, so that keys are
// minted and posts made in that person's name.
base::Context callerContext(web::Ctx& c);
// A handler behind the organisation check: a caller whose claims name no
// organisation gets 403 and the handler does not run.
web::Handler inOrg(std::function<void(web::Ctx&)> h);
// The same check for every route of the signed-in API group under prefix
// (the group's own), registered once as the group's middleware: everything
// there is kept per organisation except who is signed in ("/me"), the
// person's session token and the event stream (which answers its own 401).
web::Handler OrganisationGuard(std::string prefix);
// The message that check answers.
inline constexpr const char* kNoOrganisation =
    "your sign-in names no organization; sign in to an organization to use tasks and runs";

// A token count as "%.1fM", "%dk" or "%d".
std::string formatTokens(int64_t n);
// A byte count for people, in decimal units: "%.1f GB", "%.0f MB" or "%d bytes".
std::string humanBytes(int64_t n);

// Every work item of kind "run" whose payload's run id is exactly runID;
// leased or not. Answers how many were removed.
base::Result<int64_t> deleteRunWorkItems(const base::Context& ctx, orm::Executor& db, const std::string& runID);

}  // namespace murvo::handlers
