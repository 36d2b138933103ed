// Step execution end to end: the real murvo-runner in a real computer, its
// tool calls authorised by the real gateway routes on loopback, its model
// turns answered by the model-router stand-in, keys from the key-service
// stand-in and posts to the chat stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/dispatch/dispatcher.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/drive/drive.hpp"
#include "internal/fleet/podman/podman.hpp"
#include "pkg/base/io.hpp"
#include "tests/support/podman.hpp"
#include "internal/gateway/authorizer.hpp"
#include "internal/gateway/cel/environment.hpp"
#include "internal/handlers/gateway.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/step_token.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "pkg/proc/proc.hpp"
#include "pkg/web/web.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::dispatch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kSecret = "steps-test-secret";

bool HaveImage() {
  return proc::Run(base::Background(), proc::Command{"podman", {"image", "exists", "murvo-base:latest"}}).ok();
}

// A session whose runner exec reports a failure once the runner itself has
// ended, as podman does when the computer is removed in the instant its
// command exits ("container has already been removed", exit status 255).
class lateFailingSession : public fleet::Session {
 public:
  explicit lateFailingSession(fleet::SessionPtr real) : real_(std::move(real)) {}
  base::Status CopyOut(const base::Context& c, const std::string& p, base::Writer& w) override {
    return real_->CopyOut(c, p, w);
  }
  base::Result<std::unique_ptr<base::Conn>> DialPort(const base::Context& c, int port) override {
    return real_->DialPort(c, port);
  }
  base::Result<std::unique_ptr<base::Conn>> DialVNC(const base::Context& c) override { return real_->DialVNC(c); }
  fleet::ExecResult Exec(const base::Context& c, const std::vector<std::string>& cmd) override {
    return real_->Exec(c, cmd);
  }
  base::Status StreamExec(const base::Context& c, const std::vector<std::string>& cmd, const fleet::ExecOptions& o,
                          std::shared_ptr<base::Reader> in, base::Writer* out, base::Writer* err) override {
    auto st = real_->StreamExec(c, cmd, o, std::move(in), out, err);
    if (!st) return st;
    return base::Fail(base::Error("exit status 255"));
  }

 private:
  fleet::SessionPtr real_;
};

// The podman provider, whose sessions can be made to fail.
class flakyPodman : public fleet::ComputeProvider {
 public:
  std::shared_ptr<fleet::podman::Provider> real = testsupport::NewTestProvider();
  std::atomic<bool> failSessions{false};
  std::atomic<bool> failExecAtTheEnd{false};
  base::Status Health(const base::Context& c, const fleet::ComputerRef& r) override { return real->Health(c, r); }
  std::string Name() const override { return real->Name(); }
  base::Result<fleet::ProvisionResult> Provision(const base::Context& c, const fleet::ProvisionRequest& r) override {
    return real->Provision(c, r);
  }
  base::Status Resume(const base::Context& c, const fleet::ComputerRef& r) override { return real->Resume(c, r); }
  base::Result<fleet::SessionPtr> Session(const base::Context& c, const fleet::ComputerRef& r) override {
    if (failSessions) return base::Fail(base::Error("the computer does not answer"));
    auto sess = real->Session(c, r);
    if (sess && failExecAtTheEnd) return fleet::SessionPtr(std::make_shared<lateFailingSession>(*sess));
    return sess;
  }
  base::Status Suspend(const base::Context& c, const fleet::ComputerRef& r) override { return real->Suspend(c, r); }
  base::Status Terminate(const base::Context& c, const fleet::ComputerRef& r) override {
    return real->Terminate(c, r);
  }
};

json ToolCall(const std::string& id, const std::string& name, const json& args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}
json Usage(int in, int out) { return {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}; }

// The text of every message of a router request, joined.
std::string Said(const json& req) {
  std::string s;
  for (const auto& m : req["body"]["messages"]) {
    if (m.contains("content") && m["content"].is_string()) s += m["content"].get<std::string>() + "\n";
  }
  return s;
}

class StepsPodmanTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    if (!HaveImage()) {
      if (std::getenv("CI")) FAIL() << "podman or the computer image is missing";
      GTEST_SKIP() << "podman or the computer image is missing (scripts/setup builds it)";
    }
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dir = fs::temp_directory_path() / ("murvo-steps-" + base::RandomHex(6));
    fs::create_directories(dir);

    // The real gateway routes answer the runner's authorisation calls.
    authz = std::make_shared<gateway::Authorizer>(db, gateway::cel::NewEnvironment().value());
    gwHandler = std::make_unique<handlers::GatewayHandler>(authz, db, nullptr, nullptr, nullptr, nullptr);
    auto gw = app.Group("/api/v1/gw", {middleware::StepTokenAuth(kSecret)});
    gwHandler->RegisterRoutes(gw);
    auto ln = web::Listen("127.0.0.1", "0");
    ASSERT_TRUE(ln);
    gatewayURL = "http://127.0.0.1:" + std::to_string(ln->Port());
    serving = std::jthread([this, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });

    router = standins::ModelRouter().NewSession();
    keySession = standins::KeyService().NewSession({{"internal_token", "key-token"}});
    chatSession = standins::ChatService().NewSession({{"internal_token", "chat-token"}});

    auto cfg = std::make_shared<config::Config>();
    cfg->DataDir = (dir / "data").string();
    cfg->StepTokenSecret = kSecret;
    cfg->GatewayURL = gatewayURL;
    cfg->SmartRouterURL = router.BaseURL();
    providers.Register(podman);
    hub = events::NewHub(logger::Discard());
    auto arts = artifacts::NewFSStore((dir / "artifacts").string());
    ASSERT_TRUE(arts);
    d = std::make_unique<Dispatcher>(db, std::make_shared<workq::Queue>(db), nullptr, cfg, &providers,
                                     fleet::Placements{.Table = {{"local", "podman"}}},
                                     vask::NewClient(chatSession.BaseURL(), "chat-token", nullptr), *arts,
                                     quendel::NewClient(keySession.BaseURL(), "key-token"), hub);
    Timing t;
    t.Directives = 200ms;
    d->WithOwner("dispatcher-steps-test").WithTiming(t);

    // A task of one organisation with its chat channel, a manager and the
    // task's own engineer.
    task = {.ID = "t1", .OrgID = "o1", .Title = "Notes", .Brief = "Keep notes.", .Status = "in_progress",
            .CreatedBy = "u1", .VaskChannelID = "ch-1"};
    domain::Agent manager{.ID = "a-manager", .OrgID = "o1", .Name = "Mira", .Role = "manager"};
    domain::Agent engineer{.ID = "a-eng", .OrgID = "o1", .Name = "Ezra", .Role = "engineer", .Model = "m1"};
    ASSERT_TRUE(db->Insert(ctx, manager));
    ASSERT_TRUE(db->Insert(ctx, engineer));
    plan = {.ID = "p1", .TaskID = "t1", .Version = 1, .Status = "approved"};
    ASSERT_TRUE(db->Insert(ctx, plan));
    // Computers are named after their run: a run id of its own keeps them
    // apart from other tests' computers on this machine.
    run = {.ID = "r-" + base::RandomHex(6), .TaskID = "t1", .PlanID = "p1", .Status = "running", .VaskThreadID = "thread-1"};
    ASSERT_TRUE(db->Insert(ctx, run));
  }
  void TearDown() override {
    if (d) {
      auto s = d->store(ctx);
      d->computers_.releaseRun(ctx, s, run.ID);
      d.reset();
    }
    if (serving.joinable()) {
      (void)app.Shutdown();
      serving.join();
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    if (db) DBTest::TearDown();
  }
  void InsertTask() {
    ASSERT_TRUE(db->Insert(ctx, task));
    ASSERT_TRUE(roster::Link(ctx, db.get(), "t1", db->Get<domain::Agent>(ctx, {"a-eng"}).value().value(),
                             "engineer", false));
  }
  domain::Step Step(const std::string& id, int64_t cap = 10) {
    domain::Step s{.ID = id, .PlanID = "p1", .Role = "engineer", .Instruction = "Write the notes.",
                   .TokenBudget = 100000, .StepCap = cap};
    EXPECT_TRUE(db->Insert(ctx, s));
    return s;
  }
  std::vector<domain::StepRun> Attempts(const std::string& stepID) {
    return db->Select<domain::StepRun>(ctx, "WHERE step_id = ? ORDER BY started_at", {stepID}).value();
  }
  domain::Run Stored() { return db->Get<domain::Run>(ctx, {run.ID}).value().value(); }
  void Resume() {
    ASSERT_TRUE(db->UpdateColumns<domain::Run>(ctx, {{"status", "running"}, {"pause_reason", ""}}, "WHERE id = ?",
                                               {run.ID}));
  }
  std::vector<events::Event> Events(const std::string& type = "") {
    std::vector<events::Event> out;
    for (auto& e : hub->Recent("o1")) {
      if (type.empty() || e.Type == type) out.push_back(e);
    }
    return out;
  }

  fs::path dir;
  gateway::AuthorizerPtr authz;
  std::unique_ptr<handlers::GatewayHandler> gwHandler;
  web::App app;
  std::jthread serving;
  std::string gatewayURL;
  standins::Session router, keySession, chatSession;
  fleet::Registry providers;
  std::shared_ptr<flakyPodman> podman = std::make_shared<flakyPodman>();
  events::HubPtr hub;
  std::unique_ptr<Dispatcher> d;
  domain::Task task;
  domain::Plan plan;
  domain::Run run;
};

TEST_P(StepsPodmanTest, FullStepRecordsPostsAndCheckpointsTheSharedFolder) {
  // A plain folder of the person's, shared through a shadow repository.
  fs::path folder = dir / "share";
  fs::create_directories(folder);
  std::ofstream(folder / "README.md") << "# Notes\n";
  auto prepared = drive::Prepare(ctx, folder.string(), "share");
  ASSERT_TRUE(prepared) << prepared.error().What();
  ASSERT_EQ(prepared->ShareKind, "shadow");
  domain::Drive dr{.ID = "d1", .OrgID = "o1", .Name = "Share", .Slug = "share", .HostPath = prepared->HostPath,
                   .ShareKind = "shadow", .BackupPath = prepared->BackupPath,
                   .ShadowGitDir = prepared->ShadowGitDir, .OriginalCommit = prepared->OriginalCommit};
  ASSERT_TRUE(db->Insert(ctx, dr));
  task.DriveID = "d1";
  InsertTask();
  auto step = Step("s1");

  json items = json::array({{{"title", "read"}, {"status", "done"}}, {{"title", "write"}, {"status", "in_progress"}}});
  router.Script(json::array(
      {{{"tool_calls", {ToolCall("full-1", "tasks", {{"items", items}}),
                        ToolCall("full-2", "write", {{"path", "notes.md"}, {"content", "# Notes\nkept\n"}})}},
        {"usage", Usage(100, 20)}},
       {{"content", "Wrote notes.md."}, {"usage", Usage(150, 30)}}}));
  auto st = d->executeStep(ctx, run, step, task, "");
  ASSERT_TRUE(st) << st.error().What();

  auto attempts = Attempts("s1");
  ASSERT_EQ(attempts.size(), 1u);
  const auto& a = attempts[0];
  EXPECT_EQ(a.Status, "completed");
  EXPECT_EQ(a.TokensIn, 250);
  EXPECT_EQ(a.TokensOut, 50);
  EXPECT_FALSE(a.ComputerID.empty());
  EXPECT_TRUE(a.EndedAt.has_value());
  ASSERT_TRUE(a.SummaryID.has_value());
  EXPECT_EQ(db->Get<domain::StepSummary>(ctx, {*a.SummaryID}).value().value().Body, "Wrote notes.md.");
  EXPECT_EQ(Stored().Spent, 300) << "spent grows once, by the attempt's tokens";

  // The minted key was the runner's, and it was revoked when the attempt ended.
  ASSERT_TRUE(a.KeyID.has_value());
  auto keys = keySession.Keys();
  EXPECT_NE(keys["revoked"].dump().find(*a.KeyID), std::string::npos) << keys.dump();
  auto reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["headers"]["authorization"], "Bearer ");

  // The checklist, the file the agent left, the checkpoints and the call ledger.
  auto todos = db->Select<domain::StepTodo>(ctx, "WHERE step_run_id = ? ORDER BY ord", {a.ID}).value();
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[1].Title, "write");
  auto arts = db->Select<domain::Artifact>(ctx, "WHERE step_run_id = ?", {a.ID}).value();
  ASSERT_EQ(arts.size(), 1u);
  EXPECT_EQ(arts[0].URI, "drive:/notes.md");
  EXPECT_GT(db->Count<domain::Checkpoint>(ctx, "WHERE step_run_id = ?", {a.ID}).value(), 0);
  auto calls = db->Select<domain::CallLedger>(ctx, "WHERE step_run_id = ? ORDER BY id", {a.ID}).value();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Outcome, "ok");
  EXPECT_EQ(calls[1].Outcome, "ok");

  // Events in order; the two usage reports within 15 s give one progress event.
  std::vector<std::string> types;
  for (const auto& e : Events()) types.push_back(e.Type);
  // (The pool's own events of the provisioning come first.)
  auto from = std::find(types.begin(), types.end(), "step.started");
  EXPECT_EQ(std::vector<std::string>(from, types.end()),
            (std::vector<std::string>{"step.started", "computer.status", "step.progress", "todo.updated",
                                      "step.completed"}));
  auto started = json::parse(Events("step.started")[0].Payload);
  EXPECT_EQ(started["agent_id"], "a-eng");
  EXPECT_EQ(started["role"], "engineer");
  auto completed = nlohmann::ordered_json::parse(Events("step.completed")[0].Payload);
  std::vector<std::string> keysInOrder;
  for (auto& [k, v] : completed.items()) keysInOrder.push_back(k);
  EXPECT_EQ(keysInOrder, (std::vector<std::string>{"step_id", "run_id", "task_id", "task_title", "title", "summary",
                                                   "role", "agent_id", "agent_name"}));
  auto todo = json::parse(Events("todo.updated")[0].Payload);
  EXPECT_EQ(todo["total"], 2);
  EXPECT_EQ(todo["done"], 1);

  // The posts: the start and the result, replies in the run's thread by the
  // task's engineer; the result carries the file with its media type.
  auto state = chatSession.Control("/state");
  auto msgs = state["messages"];
  ASSERT_EQ(msgs.size(), 2u) << state.dump();
  EXPECT_EQ(msgs[0]["content"], "Started working on this step.");
  EXPECT_EQ(msgs[1]["content"], "**Finished**\n\nWrote notes.md.");
  EXPECT_EQ(msgs[1]["replyToId"], "thread-1");
  ASSERT_EQ(msgs[1]["attachments"].size(), 1u);
  EXPECT_EQ(msgs[1]["attachments"][0]["name"], "notes.md");
  EXPECT_EQ(msgs[1]["attachments"][0]["mimeType"], "text/markdown");
  EXPECT_EQ(msgs[1]["attachments"][0]["url"], "murvo://artifact/" + arts[0].ID);
  auto posts = db->Select<domain::TaskChatPost>(ctx, "WHERE step_run_id = ? ORDER BY kind", {a.ID}).value();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].Kind, "step_finished");
  EXPECT_EQ(posts[0].VaskMessageID, msgs[1]["id"]);
  EXPECT_EQ(posts[1].Kind, "step_started");

  // The shared folder: the file is there, its checkpoint is in the shadow
  // history, and the folder itself never became a repository.
  EXPECT_TRUE(fs::exists(folder / "notes.md"));
  EXPECT_FALSE(fs::exists(folder / ".git"));
  auto log = proc::Run(ctx, proc::Command{"git", {"--git-dir", prepared->ShadowGitDir, "log", "--format=%s"}});
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log.Stdout.find("murvo: step s1"), std::string::npos) << log.Stdout;
  auto show = proc::Run(ctx, proc::Command{"git", {"--git-dir", prepared->ShadowGitDir, "show", "HEAD:notes.md"}});
  EXPECT_EQ(show.Stdout, "# Notes\nkept\n");
}

TEST_P(StepsPodmanTest, CeilingStepCapModelFailureAndAFailedSession) {
  InsertTask();
  run.Ceiling = 1000;

  // A tool turn that crosses the ceiling: one cancel, the runner stops, the
  // attempt is blocked and the run held for its ceiling.
  auto s1 = Step("s1");
  router.Script(json::array({{{"tool_calls", {ToolCall("cap-1", "tasks", {{"items", json::array()}})}},
                              {"usage", Usage(900, 200)}}}));
  auto st = d->executeStep(ctx, run, s1, task, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errPausedForBudget)) << st.error().What();
  EXPECT_EQ(Attempts("s1")[0].Status, "blocked");
  EXPECT_NE(Attempts("s1")[0].Error.find("run ceiling reached"), std::string::npos) << Attempts("s1")[0].Error;
  EXPECT_EQ(Stored().Status, "paused");
  EXPECT_EQ(Stored().PauseReason, "ceiling");
  EXPECT_EQ(Stored().Spent, 0) << "an attempt that ended with an error adds nothing to spent";
  EXPECT_EQ(router.Requests().size(), 1u);

  // A last answer that crosses the ceiling: the runner still finishes
  // cleanly; the attempt is blocked with its summary, no completion.
  Resume();
  run.Ceiling = 1100 + 500;
  auto s2 = Step("s2");
  router.Script(json::array({{{"content", "Done anyway."}, {"usage", Usage(400, 200)}}}));
  st = d->executeStep(ctx, run, s2, task, "");
  ASSERT_TRUE(st) << st.error().What();
  auto a2 = Attempts("s2")[0];
  EXPECT_EQ(a2.Status, "blocked");
  ASSERT_TRUE(a2.SummaryID.has_value());
  EXPECT_EQ(db->Get<domain::StepSummary>(ctx, {*a2.SummaryID}).value().value().Body, "Done anyway.");
  EXPECT_EQ(Stored().PauseReason, "ceiling");
  EXPECT_EQ(Stored().Spent, 600);
  EXPECT_TRUE(Events("step.completed").empty());

  // The step cap: blocked and held with "step_cap".
  Resume();
  run.Ceiling = 0;
  auto s3 = Step("s3", 1);
  router.Script(json::array({{{"tool_calls", {ToolCall("cap-2", "tasks", {{"items", json::array()}})}}},
                             {{"tool_calls", {ToolCall("cap-3", "tasks", {{"items", json::array()}})}}}}));
  st = d->executeStep(ctx, run, s3, task, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errPausedForBudget)) << st.error().What();
  EXPECT_EQ(Attempts("s3")[0].Status, "blocked");
  EXPECT_EQ(Stored().PauseReason, "step_cap");

  // A model that fails: blocked, no hold, the model sentinel for the retry rules.
  Resume();
  auto s4 = Step("s4");
  router.Script(json::array({{{"status", 500}, {"error", "upstream is down"}}}));
  st = d->executeStep(ctx, run, s4, task, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errStepLLM)) << st.error().What();
  EXPECT_EQ(Attempts("s4")[0].Status, "blocked");
  EXPECT_EQ(Stored().Status, "running");

  // A key service that refuses the step's budget: failed, with its reason.
  keySession.Fail({{"op", "mint"}, {"status", 402}, {"body", {{"error", {{"message", "token budget refused"}}}}}});
  auto s4b = Step("s4b");
  st = d->executeStep(ctx, run, s4b, task, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("mint step key: ")) << st.error().What();
  EXPECT_NE(st.error().What().find("token budget refused"), std::string::npos) << st.error().What();
  EXPECT_EQ(Attempts("s4b")[0].Status, "failed");
  EXPECT_TRUE(Attempts("s4b")[0].EndedAt.has_value());

  // A computer whose session cannot be opened ends the attempt "failed" with
  // the reason instead of leaving it "running".
  podman->failSessions = true;
  auto s5 = Step("s5");
  st = d->executeStep(ctx, run, s5, task, "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("open session on computer "), std::string::npos) << st.error().What();
  auto a5 = Attempts("s5")[0];
  EXPECT_EQ(a5.Status, "failed");
  EXPECT_EQ(a5.Error, st.error().What());
  EXPECT_TRUE(a5.EndedAt.has_value());
  EXPECT_TRUE(Events("step.failed").empty()) << "failures before the runner starts publish no step event";
}

TEST_P(StepsPodmanTest, SummaryStaysWithAnAttemptWhoseExecFailsAfterTheRunnerEnded) {
  InsertTask();
  podman->failExecAtTheEnd = true;
  struct {
    const char* step;
    int64_t ceiling;
    json reply;
    const char* status;
    const char* error;
    const char* summary;  // empty: the runner sent none, and none is stored
  } cases[] = {
      // The last answer crosses the ceiling: held for it, the summary kept.
      {"late-ceiling", 500, {{"content", "Done anyway."}, {"usage", Usage(400, 200)}}, "blocked", "exit status 255",
       "Done anyway."},
      {"late-plain", 0, {{"content", "Wrote the notes."}}, "failed", "exit status 255", "Wrote the notes."},
      // A runner that fails sends no summary, and none is made up for it.
      {"late-model", 0, {{"status", 500}, {"error", "upstream is down"}}, "blocked", "upstream is down", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Resume();
    run.Ceiling = c.ceiling;
    auto step = Step(c.step);
    router.Script(json::array({c.reply}));
    auto st = d->executeStep(ctx, run, step, task, "");
    ASSERT_FALSE(st) << "the exec's failure decides the outcome";
    auto a = Attempts(c.step)[0];
    EXPECT_EQ(a.Status, c.status) << a.Error;
    EXPECT_NE(a.Error.find(c.error), std::string::npos) << a.Error;
    EXPECT_TRUE(a.EndedAt.has_value());
    auto stored = db->Select<domain::StepSummary>(ctx, "WHERE step_run_id = ?", {a.ID}).value();
    if (std::string(c.summary).empty()) {
      EXPECT_TRUE(stored.empty()) << stored[0].Body;
      EXPECT_FALSE(a.SummaryID.has_value());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Body, c.summary);
    EXPECT_EQ(a.SummaryID, stored[0].ID);
  }
  EXPECT_EQ(Stored().Spent, 0) << "attempts that ended with an error add nothing to spent";
  EXPECT_TRUE(Events("step.completed").empty());
  auto failed = Events("step.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(json::parse(failed[0].Payload)["step_id"], "late-plain");
  for (const auto& m : chatSession.Control("/state")["messages"]) {
    EXPECT_EQ(m["content"], "Started working on this step.") << "no result post for an attempt that failed";
  }
}

TEST_P(StepsPodmanTest, ResumesHeldAttemptAndTakesDirections) {
  InsertTask();
  // A held attempt of the step with its checkpoint, and a call it left pending.
  auto s1 = Step("s1", 1);
  router.Script(json::array({{{"tool_calls", {ToolCall("res-1", "tasks", {{"items", json::array()}})}}},
                             {{"tool_calls", {ToolCall("res-2", "tasks", {{"items", json::array()}})}}}}));
  ASSERT_FALSE(d->executeStep(ctx, run, s1, task, ""));
  auto held = Attempts("s1")[0];
  ASSERT_EQ(held.Status, "blocked");
  domain::CallLedger pending{.ID = "res-pending", .StepRunID = held.ID, .Tool = "write",
                             .RawArgs = R"({"path":"x.md","content":"x"})"};
  ASSERT_TRUE(d->checkpoints_->RecordCallStart(ctx, pending));


  // The resumed attempt: its first answer is slow, and meanwhile a person
  // sends a direction, which its poller hands to the runner.
  Resume();
  router.Script(json::array({{{"delay_ms", 1500}, {"tool_calls", {ToolCall("res-3", "tasks", {{"items", json::array()}})}}},
                             {{"content", "Resumed and done."}}}));
  std::jthread direct([&] {
    // Once the resumed attempt waits for its first answer.
    for (int i = 0; i < 600 && router.Requests().size() < 3; i++) std::this_thread::sleep_for(50ms);
    domain::Directive dv{.ID = "dir-0", .TaskID = "t1", .RunID = run.ID, .OrgID = "o1", .Kind = "direct",
                         .Body = "Add a summary line.", .Status = "pending"};
    EXPECT_TRUE(db->Insert(ctx, dv));
  });
  s1.StepCap = 10;
  auto st = d->executeStep(ctx, run, s1, task, "");
  direct.join();
  ASSERT_TRUE(st) << st.error().What();

  auto attempts = Attempts("s1");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].Status, "completed");
  EXPECT_EQ(attempts[1].TokensIn, 0);
  auto call = db->Get<domain::CallLedger>(ctx, {"res-pending"}).value().value();
  EXPECT_EQ(call.Outcome, "unknown");
  EXPECT_EQ(call.ResultJSON, "The process restarted while waiting for this tool call to finish.");
  EXPECT_EQ(db->Get<domain::Directive>(ctx, {"dir-0"}).value().value().Status, "applied");

  auto reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The resumed conversation: the held attempt's first turn from its
  // checkpoint, then the call it left pending, marked unknown.
  std::string resumed = reqs[2]["body"].dump();
  EXPECT_NE(resumed.find("res-1"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("res-pending"), std::string::npos) << resumed;
  EXPECT_NE(Said(reqs[2]).find("The computer was restarted while you worked."), std::string::npos);
  EXPECT_EQ(Said(reqs[2]).find("Add a summary line."), std::string::npos);
  EXPECT_NE(Said(reqs[3]).find("Add a summary line."), std::string::npos) << Said(reqs[3]);

  // Directions stored before a later step starts reach it as one block, in
  // the order they were sent.
  for (auto [id, body] : {std::pair{"dir-1", "Use British spelling."}, {"dir-2", "Keep it short."}}) {
    domain::Directive dv{.ID = id, .TaskID = "t1", .RunID = run.ID, .OrgID = "o1", .Kind = "direct", .Body = body,
                         .Status = "pending"};
    ASSERT_TRUE(db->Insert(ctx, dv));
    std::this_thread::sleep_for(5ms);
  }
  std::string directions = Dispatcher::directiveContext(d->claimDirectives(ctx, run.ID));
  auto s2 = Step("s2");
  router.Script(json::array({{{"content", "Short and British."}}}));
  st = d->executeStep(ctx, run, s2, task, directions);
  ASSERT_TRUE(st) << st.error().What();
  reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(Said(reqs[4]).find("Write the notes.\n\n## New direction\n\nA person has sent instructions since this "
                               "plan was made."),
            std::string::npos);
  EXPECT_NE(Said(reqs[4]).find("\n- Use British spelling.\n\n- Keep it short.\n"), std::string::npos)
      << Said(reqs[4]);
}

MURVO_DB_TEST_SUITE(StepsPodmanTest);

}  // namespace
}  // namespace murvo::dispatch
