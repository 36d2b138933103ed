// The computer pool and the dispatcher with real containers from the local
// computer images (network "none"), on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "internal/computeruse/computeruse.hpp"
#include "internal/dispatch/dispatcher.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/fleet/podman/podman.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/support/podman.hpp"

namespace murvo::dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names of the "murvo-drv-" containers on this machine.
std::set<std::string> DriveContainers() {
  proc::RunOptions o;
  o.DiscardStderr = true;
  auto r = proc::Run(base::Background(),
                     proc::Command{"podman", {"ps", "-a", "--filter", "name=^murvo-drv-", "--format", "{{.Names}}"}}, o);
  std::set<std::string> out;
  std::istringstream lines(r.Stdout);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// "running", "paused", or "" when there is no such container.
std::string ContainerState(const std::string& name) {
  proc::RunOptions o;
  o.DiscardStderr = true;
  auto r = proc::Run(base::Background(), proc::Command{"podman", {"inspect", "-f", "{{.State.Status}}", name}}, o);
  if (!r.ok()) return "";
  std::string s = r.Stdout;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The real container provider, counting how many provisions are under way
// at once.
class countingProvider : public fleet::ComputeProvider {
 public:
  explicit countingProvider(std::shared_ptr<fleet::podman::Provider> p) : p_(std::move(p)) {}
  base::Status Health(const base::Context& ctx, const fleet::ComputerRef& ref) override { return p_->Health(ctx, ref); }
  std::string Name() const override { return p_->Name(); }
  base::Result<fleet::ProvisionResult> Provision(const base::Context& ctx, const fleet::ProvisionRequest& req) override {
    int now = ++inFlight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    provisions++;
    auto r = p_->Provision(ctx, req);
    --inFlight;
    return r;
  }
  base::Status Resume(const base::Context& ctx, const fleet::ComputerRef& ref) override { return p_->Resume(ctx, ref); }
  base::Result<fleet::SessionPtr> Session(const base::Context& ctx, const fleet::ComputerRef& ref) override {
    return p_->Session(ctx, ref);
  }
  base::Status Suspend(const base::Context& ctx, const fleet::ComputerRef& ref) override {
    return p_->Suspend(ctx, ref);
  }
  base::Status Terminate(const base::Context& ctx, const fleet::ComputerRef& ref) override {
    return p_->Terminate(ctx, ref);
  }

  std::atomic<int> inFlight{0}, most{0}, provisions{0};

 private:
  std::shared_ptr<fleet::podman::Provider> p_;
};

// The pool's store, checking at the drive unlock that every computer of the
// run is already gone.
class unlockWatch : public computerStore {
 public:
  using computerStore::computerStore;
  std::function<void()> atUnlock;
  std::atomic<int> unlocks{0};
  void UnlockDrive(const std::string& driveID, const std::string& runID) override {
    unlocks++;
    if (atUnlock) atUnlock();
    computerStore::UnlockDrive(driveID, runID);
  }
};

class PoolPodmanTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    MURVO_REQUIRE_PODMAN();
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dataDir = (fs::temp_directory_path() / ("murvo-pool-" + base::RandomHex(6))).string();
    provider = std::make_shared<countingProvider>(testsupport::NewTestProvider());
    providers.Register(provider);
    driveID = base::NewUUID();
    domain::Drive dr{.ID = driveID, .OrgID = "o1", .Name = "Pool test", .Slug = "pool-" + driveID.substr(0, 8)};
    ASSERT_TRUE(db->Insert(ctx, dr));
  }
  void TearDown() override {
    // Whatever a failed case left behind.
    if (db) {
      for (const auto& c : db->Select<domain::Computer>(ctx).value_or(std::vector<domain::Computer>{})) {
        if (!c.Container.empty()) {
          (void)proc::Run(base::Background(), proc::Command{"podman", {"rm", "-f", c.Container}});
        }
      }
    }
    std::error_code ec;
    if (!dataDir.empty()) fs::remove_all(dataDir, ec);
    DBTest::TearDown();
  }
  std::optional<std::string> LockedBy() { return db->Get<domain::Drive>(ctx, {driveID}).value()->LockedByRunID; }
  std::string RowStatus(const std::string& id) { return db->Get<domain::Computer>(ctx, {id}).value()->Status; }

  std::string dataDir, driveID;
  fleet::Registry providers;
  std::shared_ptr<countingProvider> provider;
};

// The base computer is shared by the agents of a run; each agent gets its own
// desktop; one provisioning at a time; the drive stays locked until the last
// computer of the run is released.
TEST_P(PoolPodmanTest, SharesBaseComputersGivesDesktopsPerAgentAndUnlocksTheDriveLast) {
  computerPool pool(&providers, fleet::Placements{.Table = {{"local", "podman"}}}, nullptr, dataDir, nullptr);
  unlockWatch store(db, ctx, nullptr);
  const std::string runID = base::NewUUID();
  auto args = [&](std::string cls, std::string agent) {
    return acquireArgs{.RunID = runID, .OrgID = "o1", .Class = cls, .StepRunID = "sr-" + agent + cls,
                       .AgentID = agent, .DriveID = driveID, .DrivePath = dataDir + "/drive"};
  };
  const acquireArgs asks[] = {args("base", "ada"), args("base", "kip"), args("desktop", "ada"),
                              args("desktop", "kip")};
  std::vector<base::Result<leasePtr>> got(std::size(asks), base::Result<leasePtr>(base::Fail(base::Error("not asked"))));
  {
    std::vector<std::jthread> steps;
    for (size_t i = 0; i < std::size(asks); i++) {
      steps.emplace_back([&, i] { got[i] = pool.acquire(ctx, store, asks[i]); });
    }
  }
  for (const auto& g : got) ASSERT_TRUE(g) << g.error().What();
  EXPECT_EQ((*got[0])->rowID, (*got[1])->rowID);
  EXPECT_NE((*got[2])->rowID, (*got[3])->rowID);
  EXPECT_NE((*got[0])->rowID, (*got[2])->rowID);
  EXPECT_EQ(provider->provisions.load(), 3);
  EXPECT_EQ(provider->most.load(), 1) << "provisioning is serialised";
  EXPECT_EQ((*got[0])->ref.Container, "murvo-drv-" + driveID + "-base");
  EXPECT_EQ((*got[3])->ref.Container, "murvo-drv-" + driveID + "-desktop-kip");
  std::vector<leasePtr> leases = {*got[0], *got[2], *got[3]};
  for (const auto& l : leases) {
    EXPECT_EQ(ContainerState(l->ref.Container), "running") << l->ref.Container;
    EXPECT_EQ(RowStatus(l->rowID), "active");
  }
  EXPECT_EQ(LockedBy(), runID);
  EXPECT_EQ(pool.held("podman").count((*got[2])->ref.Container), 1u);

  std::vector<std::string> unfinished;
  store.atUnlock = [&] {
    for (const auto& l : leases) {
      if (!ContainerState(l->ref.Container).empty() || RowStatus(l->rowID) != "stopped") {
        unfinished.push_back(l->ref.Container);
      }
    }
  };
  pool.releaseRun(ctx, store, runID);
  EXPECT_EQ(store.unlocks.load(), 1);
  EXPECT_TRUE(unfinished.empty()) << "the drive was unlocked before " << unfinished.front();
  EXPECT_FALSE(LockedBy().has_value());
  EXPECT_TRUE(pool.leasesOf(runID).empty());
  EXPECT_TRUE(pool.held("podman").empty());
}

// A run paused by run control keeps its suspended computer when execution
// returns; on resume the next step gets the same computer back, and the end
// of the run releases it.
TEST_P(PoolPodmanTest, PausedRunKeepsItsSuspendedComputerUntilItResumes) {
  auto cfg = std::make_shared<config::Config>();
  cfg->DataDir = dataDir;
  auto queue = std::make_shared<workq::Queue>(db);
  Dispatcher d(db, queue, nullptr, cfg, &providers, fleet::Placements{.Table = {{"local", "podman"}}}, nullptr,
               nullptr, nullptr, nullptr);
  d.WithOwner("dispatcher-pool-test");
  const std::string runID = base::NewUUID();
  domain::Task t{.ID = base::NewUUID(), .OrgID = "o1", .Title = "Pause me", .Status = "queued", .CreatedBy = "u1",
                 .DriveID = driveID};
  ASSERT_TRUE(db->Insert(ctx, t));
  domain::Plan p{.ID = base::NewUUID(), .TaskID = t.ID, .Version = 1, .Status = "approved"};
  ASSERT_TRUE(db->Insert(ctx, p));
  for (domain::Step s : {domain::Step{.ID = "a-" + runID, .Role = "writer", .ComputerClass = "base"},
                         domain::Step{.ID = "b-" + runID, .Role = "writer", .ComputerClass = "base",
                                      .DependsOn = {"a-" + runID}}}) {
    s.PlanID = p.ID;
    ASSERT_TRUE(db->Insert(ctx, s));
  }
  domain::Run r{.ID = runID, .TaskID = t.ID, .PlanID = p.ID, .Status = "pending"};
  ASSERT_TRUE(db->Insert(ctx, r));

  std::vector<std::string> rows;
  std::promise<void> suspended;
  d.setStepFunc([&](const base::Context& sctx, const domain::Run& run, const domain::Step& step,
                    const domain::Task& task, const std::string&) -> base::Status {
    auto s = d.store(sctx);
    auto lease = d.computers_.acquire(sctx, s, {.RunID = run.ID, .OrgID = task.OrgID, .Class = "base",
                                                .StepRunID = step.ID, .DriveID = driveID,
                                                .DrivePath = dataDir + "/drive"});
    if (!lease) return base::Fail(lease.error());
    rows.push_back((*lease)->rowID);
    domain::StepRun sr{.ID = base::NewUUID(), .RunID = run.ID, .StepID = step.ID,
                       .ComputerID = (*lease)->rowID, .Status = "completed"};
    if (auto st = db->Insert(sctx, sr); !st) return st;
    if (step.ID.starts_with("a-")) {
      // Run control pauses the run while its first step finishes (on its
      // own request's context: the run's own ends with the pause).
      (void)db->UpdateColumns<domain::Run>(ctx, {{"status", "paused"}, {"pause_reason", "user"}}, "WHERE id = ?",
                                           {run.ID});
      auto st = provider->Suspend(ctx, (*lease)->ref);
      if (st) (void)computeruse::Transition(ctx, *db, (*lease)->rowID, "suspended", base::Time::Now());
      suspended.set_value();
      if (!st) return st;
    }
    return base::Ok();
  });

  ASSERT_TRUE(d.executeRun(ctx, runID, false));
  // The execution can see the pause at a step boundary and park while the
  // step is still suspending its computer (it leaves running steps to the
  // execution after the resume), so the suspension is waited for here.
  ASSERT_EQ(suspended.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(rows.size(), 1u);
  auto kept = d.RunLeases(runID);
  ASSERT_EQ(kept.size(), 1u);
  const std::string container = kept[0]->ref.Container;
  EXPECT_EQ(ContainerState(container), "paused");
  EXPECT_EQ(RowStatus(rows[0]), "suspended");
  EXPECT_EQ(LockedBy(), runID);
  // Orphan removal counts the suspended row's container as live.
  auto live = computeruse::LiveContainers(ctx, *db, "podman");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->count(container), 1u);

  // Resume: run control wakes the computer and the run is taken up again.
  ASSERT_TRUE(provider->Resume(ctx, kept[0]->ref));
  ASSERT_TRUE(computeruse::Transition(ctx, *db, rows[0], "active", base::Time::Now()));
  ASSERT_TRUE(db->UpdateColumns<domain::Run>(ctx, {{"status", "pending"}, {"pause_reason", ""}}, "WHERE id = ?",
                                             {runID}));
  ASSERT_TRUE(d.executeRun(ctx, runID, false));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], rows[0]) << "the second step runs on the woken computer";
  EXPECT_EQ(provider->provisions.load(), 1);
  EXPECT_EQ(db->Get<domain::Run>(ctx, {runID}).value()->Status, "completed");
  EXPECT_TRUE(d.RunLeases(runID).empty());
  EXPECT_EQ(ContainerState(container), "");
  EXPECT_EQ(RowStatus(rows[0]), "stopped");
  EXPECT_FALSE(LockedBy().has_value());
}

// Two servers on one database with one queued run: the run executes once,
// and the server that starts while the other runs it leaves the run, its
// attempt, its computer and its container alone, because the lease on it is
// renewed for longer than the lease lasts.
TEST_P(PoolPodmanTest, TwoServersOnOneDatabaseRunARunOnce) {
  if (!postgres()) GTEST_SKIP() << "servers share a PostgreSQL database";
  auto dbB = orm::testdb::Reopen(backend(), dsn);
  ASSERT_TRUE(dbB) << dbB.error().What();
  auto cfg = std::make_shared<config::Config>();
  cfg->DataDir = dataDir;
  const Timing fast{.Poll = 100ms, .Lease = 3s, .Renew = 500ms, .Watch = 200ms, .Pass = 100ms};

  struct server {
    std::string name;
    std::shared_ptr<orm::DB> db;
    fleet::Registry providers;
    std::shared_ptr<fleet::podman::Provider> podman = testsupport::NewTestProvider();
    std::unique_ptr<Dispatcher> d;
    base::CancelPair run = base::WithCancel(base::Background());
    std::atomic<int> steps{0};
  };
  server a{.name = "a", .db = db}, b{.name = "b", .db = *dbB};
  const std::string mine = driveID;
  for (server* s : {&a, &b}) {
    s->providers.Register(s->podman);
    s->d = std::make_unique<Dispatcher>(s->db, std::make_shared<workq::Queue>(s->db), nullptr, cfg, &s->providers,
                                        fleet::Placements{.Table = {{"local", "podman"}}}, nullptr, nullptr, nullptr,
                                        nullptr);
    s->d->WithOwner("dispatcher-" + s->name).WithTiming(fast);
    // As the server wires it, and sparing the containers of other tests on
    // this machine, which this test did not make.
    s->podman->WithHeld([s, mine](const base::Context& ctx) {
      auto live = computeruse::LiveContainers(ctx, *s->db, "podman");
      if (!live) return live;
      live->merge(s->d->Held("podman"));
      for (const auto& n : DriveContainers()) {
        if (n.find(mine) == std::string::npos) live->insert(n);
      }
      return live;
    });
    s->d->setStepFunc([s, this](const base::Context& sctx, const domain::Run& run, const domain::Step& step,
                                const domain::Task& task, const std::string&) -> base::Status {
      s->steps++;
      auto st = s->d->store(sctx);
      auto lease = s->d->computers_.acquire(sctx, st, {.RunID = run.ID, .OrgID = task.OrgID, .Class = "base",
                                                       .StepRunID = step.ID, .DriveID = driveID,
                                                       .DrivePath = dataDir + "/drive"});
      if (!lease) return base::Fail(lease.error());
      domain::StepRun sr{.ID = "sr-" + run.ID, .RunID = run.ID, .StepID = step.ID,
                         .ComputerID = (*lease)->rowID, .Status = "running"};
      if (auto ins = s->db->Insert(sctx, sr); !ins) return ins;
      sctx.WaitFor(8s);  // well past the lease
      if (sctx.Done()) return base::Fail(sctx.Err().value());
      (void)s->db->UpdateColumns<domain::StepRun>(sctx, {{"status", "completed"}}, "WHERE id = ?", {sr.ID});
      return base::Ok();
    });
  }

  const std::string runID = base::NewUUID();
  domain::Task t{.ID = base::NewUUID(), .OrgID = "o1", .Title = "Once", .Status = "queued", .CreatedBy = "u1",
                 .DriveID = driveID};
  ASSERT_TRUE(db->Insert(ctx, t));
  domain::Plan p{.ID = base::NewUUID(), .TaskID = t.ID, .Version = 1, .Status = "approved"};
  ASSERT_TRUE(db->Insert(ctx, p));
  domain::Step s{.ID = "s-" + runID, .PlanID = p.ID, .Role = "writer", .ComputerClass = "base"};
  ASSERT_TRUE(db->Insert(ctx, s));
  domain::Run r{.ID = runID, .TaskID = t.ID, .PlanID = p.ID, .Status = "pending"};
  ASSERT_TRUE(db->Insert(ctx, r));
  ASSERT_TRUE(workq::Queue(db).Enqueue(ctx, "run", {{"run_id", runID}}));

  auto rowOf = [&]() -> std::optional<domain::Computer> {
    auto sr = db->Get<domain::StepRun>(ctx, {"sr-" + runID});
    if (!sr || !*sr) return std::nullopt;
    auto c = db->Get<domain::Computer>(ctx, {(*sr)->ComputerID});
    return c && *c ? **c : std::optional<domain::Computer>();
  };
  a.d->Start(a.run.ctx);
  std::optional<domain::Computer> row;
  for (int i = 0; i < 600 && !row; i++) {
    std::this_thread::sleep_for(50ms);
    row = rowOf();
  }
  ASSERT_TRUE(row) << "server a never started the step";

  // Server b starts while a runs the step.
  b.d->Recover(b.run.ctx);
  EXPECT_EQ(db->Get<domain::Run>(ctx, {runID}).value()->Status, "running");
  EXPECT_EQ(db->Get<domain::StepRun>(ctx, {"sr-" + runID}).value()->Status, "running");
  EXPECT_EQ(rowOf()->Status, "active");
  EXPECT_EQ(ContainerState(row->Container), "running") << "b's reaper removed a's container";
  EXPECT_EQ(LockedBy(), runID);
  b.d->Start(b.run.ctx);

  std::string status;
  for (int i = 0; i < 400 && status != "completed"; i++) {
    std::this_thread::sleep_for(50ms);
    status = db->Get<domain::Run>(ctx, {runID}).value()->Status;
  }
  EXPECT_EQ(status, "completed");
  EXPECT_EQ(a.steps.load(), 1);
  EXPECT_EQ(b.steps.load(), 0);
  // The run's computers are released as its execution returns. The pool
  // removes the container before it marks the row stopped, so wait for both.
  for (int i = 0; i < 400 && (!ContainerState(row->Container).empty() || rowOf()->Status != "stopped"); i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ContainerState(row->Container), "");
  EXPECT_EQ(rowOf()->Status, "stopped");
  for (server* sv : {&a, &b}) {
    sv->run.Cancel(base::Error("test over"));
    sv->d->Shutdown(1s);
  }
}

MURVO_DB_TEST_SUITE(PoolPodmanTest);

}  // namespace
}  // namespace murvo::dispatch
