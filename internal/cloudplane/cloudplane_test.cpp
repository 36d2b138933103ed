// The link's client against a loopback worker, and the replay of a run log
// into a real database (SQLite and PostgreSQL).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/cloudplane/cloud.hpp"
#include "internal/creds/credentials.hpp"
#include "internal/drive/test_util.hpp"
#include "internal/domain/migrate.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "pkg/web/web.hpp"

namespace murvo::cloudplane {
namespace {

// A worker stand-in on loopback, serving what the test sets up.
class FakeWorker {
 public:
  // Port 0 lets the system pick a free port, so tests running at once do not collide. The number
  // is read here, while the listener is still held, because Start moves the listener away and
  // URL() must work both before and after that.
  FakeWorker() {
    ln_ = web::Listen("127.0.0.1", "0");
    port_ = ln_->Port();
  }
  // Call it once, after the routes are registered: the listener is moved into Serve, so there is
  // nothing left for a second call. Serve blocks, which is why it gets a thread of its own.
  void Start() {
    serving_ = std::jthread([this] { (void)app.Serve(std::move(*ln_)); });
  }
  // Shutdown makes Serve return, and the thread can be joined only after that. The join itself
  // happens as the members go: serving_ is declared last, so it is destroyed first, while app is
  // still alive for the thread.
  ~FakeWorker() {
    app.Shutdown();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  web::App app;

 private:
  base::Result<web::Listener> ln_;
  int port_ = 0;
  std::jthread serving_;
};

TEST(CloudClient, AnswersAndFailuresAsTheWorkerGivesThem) {
  FakeWorker w;
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> seen;
  // Handlers run on the server's side, not on the test's thread, so the list is filled under the
  // mutex. Only the submit and /big handlers call this, which is why the test later expects two
  // entries for more requests than that.
  auto note = [&](web::Ctx& c) {
    std::lock_guard g(mu);
    seen.push_back({{"path", std::string(c.Path())},
                    {"auth", c.Get("Authorization")},
                    {"type", c.Get("Content-Type")}});
  };
  const std::string longBody = "  " + std::string(2048, 'x') + "  ";
  w.app.Post("/api/v1/runs", [&](web::Ctx& c) {
    note(c);
    c.Status(422).SendString(longBody);
  });
  w.app.Get("/api/v1/runs/r1/events", [&](web::Ctx& c) { c.SendString("not json"); });
  w.app.Get("/api/v1/runs/r404/drive", [&](web::Ctx& c) { c.Status(404).SendString("  no such drive \n"); });
  // Three MiB, more than the 2 MiB that /big sends and has cut. The pair shows that a drive is
  // streamed without the limit that applies to a generic answer.
  w.app.Get("/api/v1/runs/r2/drive", [&](web::Ctx& c) { c.SendString(std::string(3 << 20, 'd')); });
  w.app.Get("/big", [&](web::Ctx& c) {
    note(c);
    c.SendString(std::string(2 << 20, 'b'));
  });
  w.Start();
  // Trailing slashes come off the worker URL.
  Client client(w.URL() + "//", nullptr);
  auto ctx = base::Background();

  auto st = client.SubmitRun(ctx, "pat-1", nlohmann::ordered_json{{"run", 1}});
  ASSERT_FALSE(st);
  // The body is cut first and trimmed afterwards. The first 512 bytes are two spaces and 510 x,
  // and trimming leaves the 510; trimming before the cut would leave 512.
  EXPECT_EQ(st.error().What(), "worker rejected the run (422): " + std::string(510, 'x'));

  // The status is 200, so the failure comes from parsing the body and not from the worker's
  // answer. The message has to say so.
  auto events = client.GetEvents(ctx, "pat-1", "r1", 0);
  ASSERT_FALSE(events);
  EXPECT_TRUE(events.error().What().starts_with("failed to decode events: ")) << events.error().What();

  auto missing = client.FetchDrive(ctx, "pat-1", "r404");
  ASSERT_FALSE(missing);
  // The worker's own words are passed on with the surrounding blanks and the newline taken off, so
  // they can stand at the end of a one-line message.
  EXPECT_EQ(missing.error().What(), "worker returned 404: no such drive");

  auto drive = client.FetchDrive(ctx, "pat-1", "r2");
  ASSERT_TRUE(drive) << drive.error().What();
  auto all = base::ReadAll(**drive);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), size_t(3 << 20));

  auto big = client.Do(ctx, "", "GET", "/big", "");
  ASSERT_TRUE(big) << big.error().What();
  EXPECT_EQ(big->Status, 200);
  // An answer over the limit is cut to kMaxAnswerBytes and still counts as a success with its
  // status. A caller of Do therefore cannot take a body of exactly that length as complete.
  EXPECT_EQ(big->Body.size(), kMaxAnswerBytes);

  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/api/v1/runs");
  EXPECT_EQ(seen[0]["auth"], "Bearer pat-1");
  EXPECT_EQ(seen[0]["type"], "application/json");
  EXPECT_EQ(seen[1]["auth"], "");  // no token, no Authorization
  EXPECT_EQ(seen[1]["type"], "");  // no body, no Content-Type

  // Nobody listening: a transport failure with the operation's words.
  Client gone("http://127.0.0.1:1", nullptr);
  auto down = gone.SubmitRun(ctx, "pat-1", nlohmann::ordered_json::object());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().starts_with("failed to submit run to cloud: ")) << down.error().What();
  // The same refused connection reads differently through Do: the generic call says the worker is
  // unreachable, while SubmitRun names the operation that failed. The queue tests below look for
  // this prefix in a command's stored error.
  auto doDown = gone.Do(ctx, "t", "GET", "/x", "");
  ASSERT_FALSE(doDown);
  EXPECT_TRUE(doDown.error().What().starts_with("worker unreachable: "));

  // A worker that answers, then breaks off the body: a failed read, not an
  // absent worker.
  auto ln = web::Listen("127.0.0.1", "0");
  ASSERT_TRUE(ln);
  int port = ln->Port();
  // The thread borrows the raw descriptor while ln keeps owning it. As cut is declared after ln,
  // it is joined before the listener goes away. It accepts a single connection, so the client gets
  // one try.
  std::jthread cut([fd = ln->fd()] {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    // The request is read before the answer is written. Closing a socket that still holds unread
    // input can reset the connection, and the client might then lose the headers too and report a
    // different failure.
    char buf[4096];
    (void)::read(conn, buf, sizeof buf);
    // The header promises 100 bytes and 5 follow. The status line and headers are complete, so the
    // request itself has succeeded and the error can only arise while the body is read.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"par";
    (void)::write(conn, head.data(), head.size());
    ::close(conn);
  });
  Client broken("http://127.0.0.1:" + std::to_string(port), nullptr);
  auto half = broken.Do(ctx, "t", "GET", "/x", "");
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().What().starts_with("read worker response: ")) << half.error().What();
}

TEST(BoundedPipe, HoldsNoMoreThanItsCapacity) {
  auto [r, w] = BoundedPipe::Make(1024);
  std::atomic<size_t> written{0};
  std::thread producer([&, w = w] {
    std::string chunk(256, 'p');
    // 64 chunks of 256 bytes make 16384 bytes, sixteen times the capacity. The writer cannot
    // finish unless someone reads, so the pipe has to block it.
    for (int i = 0; i < 64; i++) {
      if (!w->Write(chunk)) return;
      written += chunk.size();
    }
    w->Close();
  });
  // The pause gives the producer time to fill the pipe. The check is an upper bound, so a slow
  // machine that has written less still passes; four chunks of 256 are the most that fit into
  // 1024.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(written.load(), 1024u);  // the writer waits for the reader
  // Reading has to come before the join. The producer is blocked on a full pipe until the reader
  // drains it, so joining first would wait forever. ReadAll ends once the producer has closed its
  // end.
  auto all = base::ReadAll(*r);
  producer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 64u * 256u);

  // A closed reader stops the writer.
  auto [r2, w2] = BoundedPipe::Make(16);
  r2->Close();
  // 64 bytes do not fit into 16, so with an open but idle reader this call would block. With the
  // reader closed it has to return a failure instead, or a producer thread would hang after its
  // consumer gave up.
  EXPECT_FALSE(w2->Write(std::string(64, 'x')));
}

// ---------------------------------------------------------------------------

class ReplayTest : public orm::testdb::DBTest {
 protected:
  // GTEST_SKIP returns from SetUp, so without a database none of the steps below run and gtest
  // leaves out the test body. The route is registered before Start, and the rows are seeded last.
  // Run r-mine is the one replayed; r-other and its step run are there to show what a replay must
  // leave alone.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) GTEST_SKIP();
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    w_.app.Get("/api/v1/runs/:id/events", [this](web::Ctx& c) {
      std::lock_guard g(mu_);
      // What gets recorded in asked_ is the position actually used, not the one requested. With
      // ignoreSince_ set it is 0 for each request, whatever the client sent, and the expected
      // pages in that test are written accordingly.
      int64_t since = ignoreSince_ ? 0 : std::stoll(std::string(c.Query("since", "0")));
      int64_t limit = std::stoll(std::string(c.Query("limit", "0")));
      asked_.push_back({since, limit});
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& e : log_[c.Params("id")]) {
        // The position is exclusive: since=500 answers from entry 501 on. The client can therefore
        // pass the last Seq it has stored without getting that entry again.
        if (e.Seq <= since) continue;
        // A limit of 0, also the default when the parameter is absent, means no bound. Otherwise
        // the page stops at exactly that many entries.
        if (limit > 0 && static_cast<int64_t>(list.size()) >= limit) break;
        list.push_back(orm::ToJSON(e));
      }
      c.JSONOrdered({{"events", list}});
    });
    w_.Start();
    client_ = std::make_shared<Client>(w_.URL(), nullptr);
    seed("t-mine", "org-1", "r-mine", "cloud");
    seed("t-other", "org-1", "r-other", "local");
    domain::StepRun sr{.ID = "sr-other", .RunID = "r-other", .StepID = "s", .Status = "running"};
    ASSERT_TRUE(db->Insert(ctx, sr));
  }

  // Inserts the chain a run hangs on, task, then plan, then run, with the plan's ID derived from
  // the task's: t-mine gives p-t-mine. An ASSERT in a helper leaves only the helper, so a failed
  // insert here marks the test as failed but does not stop its caller.
  void seed(const std::string& task, const std::string& org, const std::string& run, const std::string& placement) {
    domain::Task t{.ID = task, .OrgID = org, .Title = task, .Status = "queued"};
    ASSERT_TRUE(db->Insert(ctx, t));
    domain::Plan p{.ID = "p-" + task, .TaskID = task, .Version = 1, .Status = "approved"};
    ASSERT_TRUE(db->Insert(ctx, p));
    domain::Run r{.ID = run, .TaskID = task, .PlanID = p.ID, .Status = "pending", .Placement = placement};
    ASSERT_TRUE(db->Insert(ctx, r));
  }

  // Appends one entry to a run's log as the worker would hold it. Seq is the list's length plus
  // one, so each run counts from 1 without gaps, and tests can name an entry by its number. A
  // non-empty rawPayload replaces the whole envelope, which is how a broken entry is made.
  void add(const std::string& runID, const std::string& type, const nlohmann::json& rows,
           const std::string& rawPayload = "") {
    std::lock_guard g(mu_);
    auto& list = log_[runID];
    domain::RunEvent e{.Seq = static_cast<int64_t>(list.size()) + 1, .RunID = runID, .Type = type};
    // The envelope names an organisation that does not exist here. If a replay took the
    // organisation from the payload, the published events would show worker-org instead of org-1.
    e.Payload = rawPayload.empty()
                    ? nlohmann::json{{"org_id", "worker-org"}, {"event", {{"run_id", runID}}}, {"rows", rows}}.dump()
                    : rawPayload;
    e.CreatedAt = base::Time::Now();
    list.push_back(e);
  }

  // The run must exist: both the query's result and the row are dereferenced without a check.
  std::string runStatus(const std::string& id) { return (*db->Get<domain::Run>(ctx, {id}))->Status; }

  FakeWorker w_;
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  std::map<std::string, std::vector<domain::RunEvent>> log_;
  std::vector<std::pair<int64_t, int64_t>> asked_;
  bool ignoreSince_ = false;
};

TEST_P(ReplayTest, WritesOnlyTheReplayedRunsRows) {
  // The run's own row, with its status changed honestly but its task, plan and placement forged.
  // The replay may take the status; the task and placement must stay as stored here, since they
  // decide whose run this is and where it runs.
  nlohmann::json mine = orm::ToJSON(domain::Run{.ID = "r-mine", .TaskID = "t-forged", .PlanID = "p-forged",
                                                .Status = "running", .Placement = "local"});
  nlohmann::json hostileRun = orm::ToJSON(domain::Run{.ID = "r-other", .TaskID = "t-other", .Status = "cancelled"});
  nlohmann::json mySR = orm::ToJSON(domain::StepRun{.ID = "sr-mine", .RunID = "r-mine", .StepID = "s", .Status = "running"});
  // A row of another run, claimed for this one, and one claimed for that run.
  nlohmann::json stolenSR = orm::ToJSON(domain::StepRun{.ID = "sr-other", .RunID = "r-mine", .Status = "failed"});
  nlohmann::json foreignSR = orm::ToJSON(domain::StepRun{.ID = "sr-x", .RunID = "r-other", .Status = "failed"});
  nlohmann::json myAsk = orm::ToJSON(domain::Ask{.ID = "a-mine", .StepRunID = "sr-mine", .Question = "ok?",
                                                 .Kind = "explicit", .Status = "open"});
  nlohmann::json otherAsk = orm::ToJSON(domain::Ask{.ID = "a-other", .StepRunID = "sr-other", .Question = "x",
                                                    .Kind = "explicit", .Status = "open"});
  // Each table carries at least one row that belongs to the run and one that does not, all in one
  // entry. The entry must not be refused as a whole: the foreign rows are passed over and the
  // run's own are written.
  add("r-mine", "step.started",
      {{"runs", {mine, hostileRun}},
       {"tasks", {{{"ID", "t-mine"}, {"Status", "in_progress"}}, {{"ID", "t-other"}, {"Status", "failed"}}}},
       {"step_runs", {mySR, stolenSR, foreignSR}},
       {"asks", {myAsk, otherAsk}}});
  // An entry without rows changes no table, yet it still has to be stored, counted and published
  // like the first.
  add("r-mine", "note", nlohmann::json::object());
  auto hub = std::make_shared<events::Hub>(logger::Discard());
  std::vector<std::string> published;
  hub->OnPublish([&](const events::Event& e) { published.push_back(e.OrgID + ":" + e.Type); });
  Replayer rep(db, client_, nullptr, hub);
  ASSERT_TRUE(rep.SyncRun(ctx, "tok", "r-mine"));

  auto r = *db->Get<domain::Run>(ctx, {"r-mine"});
  EXPECT_EQ(((*r).Status), "running");
  EXPECT_EQ(((*r).TaskID), "t-mine");
  EXPECT_EQ(((*r).Placement), "cloud");
  EXPECT_EQ(runStatus("r-other"), "pending");
  EXPECT_EQ((*db->Get<domain::Task>(ctx, {"t-mine"}))->Status, "in_progress");
  EXPECT_EQ((*db->Get<domain::Task>(ctx, {"t-other"}))->Status, "queued");
  // The row sent for sr-other claims to belong to r-mine, so checking the incoming RunID alone
  // would let it through. The stored row says r-other, and that is what has to count.
  EXPECT_EQ((*db->Get<domain::StepRun>(ctx, {"sr-other"}))->RunID, "r-other");
  EXPECT_EQ((*db->Get<domain::StepRun>(ctx, {"sr-other"}))->Status, "running");
  EXPECT_FALSE(*db->Get<domain::StepRun>(ctx, {"sr-x"}));
  EXPECT_TRUE(*db->Get<domain::StepRun>(ctx, {"sr-mine"}));
  // An ask names no run, only a step run, so its owner is found through that. a-mine is accepted
  // although sr-mine arrives in the same entry; a-other points to a step run of r-other and is
  // dropped.
  EXPECT_TRUE(*db->Get<domain::Ask>(ctx, {"a-mine"}));
  EXPECT_FALSE(*db->Get<domain::Ask>(ctx, {"a-other"}));
  EXPECT_EQ(*db->Count<domain::RunEvent>(ctx, "WHERE run_id = 'r-mine'"), 2);
  // Republished for the local run's organisation, not the worker's.
  EXPECT_EQ(published, (std::vector<std::string>{"org-1:step.started", "org-1:note"}));

  // Again: nothing new is fetched past the position.
  asked_.clear();
  ASSERT_TRUE(rep.SyncRun(ctx, "tok", "r-mine"));
  ASSERT_EQ(asked_.size(), 1u);
  // Entries 1 and 2 are stored, so the position is 2. The answer is empty and ends the pass after
  // a single request.
  EXPECT_EQ(asked_[0].first, 2);
}

TEST_P(ReplayTest, LongLogsComeInPagesAndAFaultHoldsThePosition) {
  for (int i = 0; i < 1203; i++) add("r-mine", "tick", nlohmann::json::object());
  Replayer rep(db, client_, nullptr, nullptr);
  ASSERT_TRUE(rep.SyncRun(ctx, "tok", "r-mine"));
  EXPECT_EQ(*db->Count<domain::RunEvent>(ctx, "WHERE run_id = 'r-mine'"), 1203);
  // 1203 entries come as 500, 500 and 203. The third page is shorter than the limit, so it is
  // known to be the last and no fourth request is made.
  std::vector<std::pair<int64_t, int64_t>> pages = {{0, 500}, {500, 500}, {1000, 500}};
  EXPECT_EQ(asked_, pages);

  // A broken entry: what came before stays, the next call starts at it.
  add("r-mine", "tick", nlohmann::json::object());
  // This becomes entry 1205, after a good 1204 and before a good 1206. 1204 must be kept, and 1206
  // must not be applied past the fault, or the position would skip over the broken entry for good.
  add("r-mine", "bad", {}, "{not json");
  add("r-mine", "tick", nlohmann::json::object());
  auto st = rep.SyncRun(ctx, "tok", "r-mine");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("apply event 1205 of run r-mine: ")) << st.error().What();
  EXPECT_EQ(*db->Count<domain::RunEvent>(ctx, "WHERE run_id = 'r-mine'"), 1204);
  asked_.clear();
  EXPECT_FALSE(rep.SyncRun(ctx, "tok", "r-mine"));
  EXPECT_EQ(asked_.front().first, 1204);
}

TEST_P(ReplayTest, APageThatDoesNotMoveThePositionEndsThePass) {
  // A worker that ignores "since" answers the first page on every request:
  // the pass ends once a page brings nothing new, and the lock is free again.
  for (int i = 0; i < 700; i++) add("r-mine", "tick", nlohmann::json::object());
  ignoreSince_ = true;
  Replayer rep(db, client_, nullptr, nullptr);
  // The pass runs on another thread under a context that can be cancelled. A future from
  // std::async waits in its destructor, so if the replay looped forever, leaving the test without
  // cancelling would hang instead of failing.
  auto bounded = base::WithCancel(ctx);
  auto pass = std::async(std::launch::async, [&, c = bounded.ctx] { return rep.SyncRun(c, "tok", "r-mine"); });
  if (pass.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    bounded.Cancel();
    pass.wait();
    FAIL() << "the replay kept asking for the same page";
  }
  EXPECT_TRUE(pass.get());
  EXPECT_EQ(*db->Count<domain::RunEvent>(ctx, "WHERE run_id = 'r-mine'"), 500);
  std::lock_guard g(mu_);
  std::vector<std::pair<int64_t, int64_t>> pages = {{0, 500}, {0, 500}};
  EXPECT_EQ(asked_, pages);
}

TEST_P(ReplayTest, AnEntryTheDatabaseRefusesKeepsThoseBeforeItInItsPage) {
  // Written a page at a time; an entry the database refuses must not undo
  // the ones before it, nor publish what was not kept.
  for (int i = 0; i < 10; i++) add("r-mine", "tick", nlohmann::json::object());
  // The two databases refuse differently. In PostgreSQL a failed statement spoils the whole
  // transaction until a rollback, while RAISE(ABORT) in SQLite undoes that statement alone and
  // leaves the transaction open. The outcome must be the same on both: entries 1 to 6 kept.
  if (postgres()) {
    ASSERT_TRUE(db->Exec(ctx, "CREATE FUNCTION refuse_seven() RETURNS trigger AS $$ BEGIN "
                              "IF NEW.seq = 7 THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ "
                              "LANGUAGE plpgsql"));
    ASSERT_TRUE(db->Exec(ctx, "CREATE TRIGGER refuse_seven BEFORE INSERT ON run_events "
                              "FOR EACH ROW EXECUTE FUNCTION refuse_seven()"));
  } else {
    ASSERT_TRUE(db->Exec(ctx, "CREATE TRIGGER refuse_seven BEFORE INSERT ON run_events WHEN NEW.seq = 7 "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto hub = std::make_shared<events::Hub>(logger::Discard());
  int published = 0;
  hub->OnPublish([&](const events::Event&) { published++; });
  Replayer rep(db, client_, nullptr, hub);
  auto st = rep.SyncRun(ctx, "tok", "r-mine");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("apply event 7 of run r-mine: ")) << st.error().What();
  EXPECT_EQ(*db->Count<domain::RunEvent>(ctx, "WHERE run_id = 'r-mine'"), 6);
  // Six, to match the stored rows: neither the refused entry nor those after it in the page may
  // reach a subscriber.
  EXPECT_EQ(published, 6);
}

MURVO_DB_TEST_SUITE(ReplayTest);

// The offline queue's delivery against a worker that is away, refusing,
// then back.
class QueueTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) GTEST_SKIP();
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // The same sealer stores the token here and is handed to the cloud below, so that the cloud
    // can open what was sealed. Only u1 has a token; the other people in these tests have none.
    sealer_ = creds::NewSealer(dir_.path(), nullptr, nullptr);
    ASSERT_TRUE(creds::StoreCloudToken(ctx, db, *sealer_, "org-1", "u1", "pat-u1"));
    // Notes each command together with the token it came with, so a test can check the order and
    // the person at once. The answer is read from answer_ on each request, which lets a test bring
    // the worker back between two passes.
    w_.app.Post("/api/v1/runs/:id/:action", [this](web::Ctx& c) {
      std::lock_guard g(mu_);
      sent_.push_back(c.Params("id") + "/" + c.Params("action") + " " + c.Get("Authorization"));
      c.Status(answer_).JSON({{"ok", answer_ < 300}});
    });
    w_.app.Get("/api/v1/runs/:id/events", [](web::Ctx& c) { c.JSON({{"events", nlohmann::json::array()}}); });
    w_.app.Get("/api/v1/runs/:id/desktop/frame", [](web::Ctx& c) {
      c.Set("Content-Type", "image/png");
      c.SendString(std::string(2 << 20, 'f'));
    });
    w_.Start();
    cloud_ = NewCloud(db, std::make_shared<Client>(w_.URL(), nullptr), nullptr);
    cloud_->WithSealer(sealer_);
  }

  void queue(const std::string& user, const std::string& run, const std::string& action) {
    ASSERT_TRUE(cloud_->QueueCommand(ctx, "org-1", user, run, action, "POST",
                                     "/api/v1/runs/" + run + "/" + action, ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct creation times
  }

  // The commands still in the queue, oldest first, with their counted tries and last error. A
  // command that was delivered or given up is missing from the list.
  std::vector<std::tuple<std::string, int64_t, std::string>> left() {
    std::vector<std::tuple<std::string, int64_t, std::string>> out;
    auto rows = db->Select<domain::CloudCommand>(ctx, "ORDER BY created_at");
    for (const auto& c : *rows) {
      out.emplace_back(c.Path, c.Attempts, c.LastError);
    }
    return out;
  }

  drive::testutil::TempDir dir_;
  creds::SealerPtr sealer_;
  FakeWorker w_;
  std::shared_ptr<Cloud> cloud_;
  std::mutex mu_;
  int answer_ = 503;
  std::vector<std::string> sent_;
};

TEST_P(QueueTest, DeliversInOrderAndWaitsOutAnAbsentWorker) {
  queue("u-none", "r-b", "pause");  // this person has no token of their own
  queue("u1", "r-a", "pause");
  queue("u1", "r-b", "resume");     // behind the tokenless one of its run
  queue("u1", "r-a", "resume");

  auto state = cloud_->State(ctx, "org-1", "u1", "r-b");
  ASSERT_TRUE(state) << state.error().What();
  // Both commands of r-b count, although they were queued by different people: the number is per
  // run, not per person.
  EXPECT_EQ((*state)["queued_commands"], 2);
  // 503: counted, and the pass stops there.
  cloud_->FlushCommands(ctx);
  // In queue order, r-b/pause comes first and has no token; that does not end the pass, which goes
  // on to r-a/pause. The 503 does end it, so r-b/resume and r-a/resume are not tried. Nor is u1's
  // token borrowed for u-none.
  EXPECT_EQ(sent_, (std::vector<std::string>{"r-a/pause Bearer pat-u1"}));
  auto rows = left();
  ASSERT_EQ(rows.size(), 4u);
  // A missing token counts as a try, just as an answer of 503 does. Without that, a command of a
  // person who never connects would hold back its run until it grew too old.
  EXPECT_EQ(rows[0], std::make_tuple(std::string("/api/v1/runs/r-b/pause"), int64_t(1),
                                     std::string("cloud is not connected for this organization")));
  EXPECT_EQ(rows[1], std::make_tuple(std::string("/api/v1/runs/r-a/pause"), int64_t(1),
                                     std::string("the worker answered 503")));

  // Back: run a's commands go in order; run b's wait behind its tokenless one.
  sent_.clear();
  answer_ = 200;
  cloud_->FlushCommands(ctx);
  EXPECT_EQ(sent_, (std::vector<std::string>{"r-a/pause Bearer pat-u1", "r-a/resume Bearer pat-u1"}));
  rows = left();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<0>(rows[1]), "/api/v1/runs/r-b/resume");

  // A worker that cannot be reached at all is not held against a command,
  // however many passes it takes.
  auto away = NewCloud(db, std::make_shared<Client>("http://127.0.0.1:1", nullptr), nullptr);
  away->WithSealer(sealer_);
  ASSERT_TRUE(db->Exec(ctx, "DELETE FROM cloud_commands"));
  queue("u1", "r-a", "pause");
  // 25 passes are more than the twenty failures after which a command is given up. If an
  // unreachable worker counted, the command would be gone by now; instead the count stays at 0 and
  // only the error text is kept.
  for (int i = 0; i < 25; i++) away->FlushCommands(ctx);
  rows = left();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<1>(rows[0]), 0);
  EXPECT_TRUE(std::get<2>(rows[0]).starts_with("worker unreachable: ")) << std::get<2>(rows[0]);
  sent_.clear();
  cloud_->FlushCommands(ctx);
  EXPECT_EQ(sent_, (std::vector<std::string>{"r-a/pause Bearer pat-u1"}));

  // A day old, or twenty failures: given up without being sent.
  queue("u1", "r-a", "pause");
  queue("u1", "r-a", "resume");
  // One command reaches each limit separately: the pause is recent but has 20 tries, the resume
  // has none but is 25 hours old. The worker would answer 200, so an empty sent_ shows that both
  // were dropped before any request.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE cloud_commands SET attempts = 20 WHERE path LIKE '%pause'"));
  ASSERT_TRUE(db->Exec(ctx, "UPDATE cloud_commands SET created_at = ? WHERE path LIKE '%resume'",
                       {base::Time::Now().Add(-std::chrono::hours(25))}));
  sent_.clear();
  cloud_->FlushCommands(ctx);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(left().empty());
}

TEST_P(QueueTest, TokenlessCommandsAreGivenUpAfterTheirAttempts) {
  // A hundred commands of a person without a token at the head, across runs:
  // each try counts, so after twenty they are given up and the command
  // behind them goes out; nothing is sent for them.
  for (int i = 0; i < 100; i++) {
    // Queued directly and not through the helper, which would sleep after each. Their order among
    // themselves does not matter. Each has a run of its own, so the rule that a run waits behind
    // its first command cannot spare any of them a try.
    ASSERT_TRUE(cloud_->QueueCommand(ctx, "org-gone", "u-gone", "r-g" + std::to_string(i), "pause", "POST",
                                     "/api/v1/runs/r-g" + std::to_string(i) + "/pause", ""));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later creation time
  answer_ = 200;
  queue("u1", "r-a", "pause");
  int passes = 0;
  // passes counts the rounds that sent nothing, since the break comes before the increment. Rounds
  // 0 to 19 bring the hundred to twenty tries, round 20 removes them, and round 21 sends u1's
  // command, so the loop ends at 21. The bound of 30 stops it if that command is never reached.
  for (; passes < 30; passes++) {
    cloud_->FlushCommands(ctx);
    std::lock_guard g(mu_);
    if (!sent_.empty()) break;
  }
  EXPECT_EQ(passes, 21);  // twenty counted tries, one pass giving them up
  EXPECT_EQ(sent_, (std::vector<std::string>{"r-a/pause Bearer pat-u1"}));
  EXPECT_TRUE(left().empty());
}

TEST_P(QueueTest, PersonStartedRequestsUseOnlyThePersonsToken) {
  // A frame is larger than a generic answer and comes whole.
  auto frame = cloud_->ForwardDesktop(ctx, "org-1", "u1", "GET", "/api/v1/runs/r-a/desktop/frame", "");
  ASSERT_TRUE(frame) << frame.error().What();
  EXPECT_EQ(frame->Status, 200);
  EXPECT_EQ(frame->ContentType, "image/png");
  EXPECT_EQ(frame->Body.size(), size_t(2 << 20));
  // Another member's token does not stand in for a person without one.
  EXPECT_TRUE(cloud_->Connected(ctx, "org-1", "u1"));
  EXPECT_FALSE(cloud_->Connected(ctx, "org-1", "u2"));
  auto other = cloud_->ForwardDesktop(ctx, "org-1", "u2", "GET", "/api/v1/runs/r-a/desktop/frame", "");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrNotConnected));
  auto fwd = cloud_->Forward(ctx, "org-1", "u2", "POST", "/api/v1/runs/r-a/pause", "");
  ASSERT_FALSE(fwd);
  EXPECT_TRUE(base::Is(fwd.error(), ErrNotConnected));
  // No run r-a is stored in this test, and the error is still the one about the missing
  // connection. The token is therefore checked before the run is looked up.
  EXPECT_TRUE(cloud_->Submit(ctx, "org-1", "u2", "r-a").error().What() == ErrNotConnected.What());
  EXPECT_TRUE(sent_.empty());
  // The loop's work takes the organisation's.
  EXPECT_EQ(cloud_->orgToken(ctx, "org-1"), "pat-u1");
}

MURVO_DB_TEST_SUITE(QueueTest);

// A hand-off that a restart of the local server cut off, found at the next
// start: the worker's word on the run decides what happens to it.
class HandOffRecoveryTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) GTEST_SKIP();
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    sealer_ = creds::NewSealer(dir_.path(), nullptr, nullptr);
    ASSERT_TRUE(creds::StoreCloudToken(ctx, db, *sealer_, "org-1", "u1", "pat-u1"));
    w_.app.Get("/api/v1/runs/:id", [this](web::Ctx& c) {
      std::lock_guard g(mu_);
      asked_.push_back(c.Params("id"));
      c.Status(lookup_).JSON({{"id", c.Params("id")}});
    });
    // Keeps the whole snapshot for the tests that look inside it, and a short line with the run
    // and the token for those that only ask whether it was sent. Any accept_ of 300 or more
    // answers with an error body.
    w_.app.Post("/api/v1/runs", [this](web::Ctx& c) {
      std::lock_guard g(mu_);
      auto snap = nlohmann::json::parse(c.Body());
      submitted_.push_back(snap["run"]["ID"].get<std::string>() + " " + c.Get("Authorization"));
      lastSnapshot_ = snap;
      c.Status(accept_).JSON(accept_ < 300 ? nlohmann::json{{"status", "accepted"}}
                                           : nlohmann::json{{"error", "This worker only runs tasks placed in the cloud."}});
    });
    w_.Start();
    cloud_ = NewCloud(db, std::make_shared<Client>(w_.URL(), nullptr), nullptr);
    cloud_->WithSealer(sealer_);
    domain::Task t{.ID = "t-1", .OrgID = "org-1", .Title = "t", .Status = "queued", .CreatedBy = "u1",
                   .Placement = "cloud"};
    ASSERT_TRUE(db->Insert(ctx, t));
    domain::Plan p{.ID = "p-1", .TaskID = "t-1", .Version = 1, .Status = "approved"};
    ASSERT_TRUE(db->Insert(ctx, p));
  }

  // CreatedAt is set explicitly because resumeHandOff compares it with the server's start to tell
  // an interrupted hand-off from a new one.
  void run(const std::string& id, const std::string& status) {
    domain::Run r{.ID = id, .TaskID = "t-1", .PlanID = "p-1", .Status = status, .Placement = "cloud",
                  .CreatedAt = base::Time::Now()};
    ASSERT_TRUE(db->Insert(ctx, r));
  }

  std::pair<std::string, std::string> stored(const std::string& id) {
    auto r = db->Get<domain::Run>(ctx, {id});
    return {(*r)->Status, (*r)->PauseReason};
  }

  drive::testutil::TempDir dir_;
  creds::SealerPtr sealer_;
  FakeWorker w_;
  std::shared_ptr<Cloud> cloud_;
  std::mutex mu_;
  // By default the worker does not know the run and accepts a hand-off.
  int lookup_ = 404;
  int accept_ = 201;
  std::vector<std::string> asked_, submitted_;
  nlohmann::json lastSnapshot_;
};

// The worker runs a step no agent of the task takes as the organisation's
// manager, and posts as it: the hand-off carries that manager beside the
// task's own agents (and no link for it), the oldest when there are two.
TEST_P(HandOffRecoveryTest, TheSnapshotCarriesTheOrganisationsManager) {
  const auto at = [](int s) { return base::Time::Now().Add(std::chrono::seconds(s)); };
  // Each agent rules out one wrong choice. a-later is a manager of the same organisation but
  // younger than a-manager. a-other is the oldest manager of all but belongs to org-2, so a search
  // that forgot the organisation would pick it.
  for (domain::Agent a : {
           domain::Agent{.ID = "a-writer", .OrgID = "org-1", .Name = "Wren", .Role = "writer", .CreatedAt = at(-30)},
           domain::Agent{.ID = "a-manager", .OrgID = "org-1", .Name = "Sage", .Role = "manager", .CreatedAt = at(-20)},
           domain::Agent{.ID = "a-later", .OrgID = "org-1", .Name = "Ash", .Role = "manager", .CreatedAt = at(-10)},
           domain::Agent{.ID = "a-other", .OrgID = "org-2", .Name = "Oak", .Role = "manager", .CreatedAt = at(-40)},
       }) {
    ASSERT_TRUE(db->Insert(ctx, a));
  }
  domain::TaskAgent link{.TaskID = "t-1", .AgentID = "a-writer", .Role = "writer", .CreatedAt = at(-5)};
  ASSERT_TRUE(db->Insert(ctx, link));
  run("r-staffed", "pending");
  ASSERT_TRUE(cloud_->Submit(ctx, "org-1", "u1", "r-staffed"));
  std::vector<std::string> agents;
  for (const auto& a : lastSnapshot_["agents"]) agents.push_back(a["ID"].get<std::string>());
  EXPECT_EQ(agents, (std::vector<std::string>{"a-writer", "a-manager"}));
  // The manager is sent as an agent without being linked to the task, so the links must still hold
  // the writer alone.
  ASSERT_EQ(lastSnapshot_["task_agents"].size(), 1u);
  EXPECT_EQ(lastSnapshot_["task_agents"][0]["AgentID"], "a-writer");

  // A manager the task does link goes once.
  domain::TaskAgent managed{.TaskID = "t-1", .AgentID = "a-manager", .Role = "manager", .CreatedAt = at(-4)};
  ASSERT_TRUE(db->Insert(ctx, managed));
  run("r-linked", "pending");
  ASSERT_TRUE(cloud_->Submit(ctx, "org-1", "u1", "r-linked"));
  agents.clear();
  for (const auto& a : lastSnapshot_["agents"]) agents.push_back(a["ID"].get<std::string>());
  // Sorted because the order of two linked agents is not part of what is checked here. Comparing
  // whole lists still shows a manager sent twice, as there would be three entries.
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"a-manager", "a-writer"}));
}

TEST_P(HandOffRecoveryTest, ACutOffHandOffGoesAgainOrFailsHonestly) {
  struct Case {
    const char* what;
    const char* status;  // of the run here
    int lookup;          // the worker's answer to GET /runs/:id
    int accept;          // and to the hand-off
    bool done;           // needs no further look
    bool sent;
    std::string after, reason;
  };
  // The deciding pair is the run's status here and the worker's answer to the lookup. A 200 means
  // nothing is to be done, and a 404 means it never arrived and is sent again. A 503 settles
  // nothing, so the run stays pending and needs another look. A run already running is not sent
  // again, even on a 404.
  const std::vector<Case> cases = {
      {"the worker holds it", "pending", 200, 201, true, false, "pending", ""},
      {"never arrived: sent again", "pending", 404, 201, true, true, "pending", ""},
      {"never arrived and refused now", "pending", 404, 400, true, true, "failed", "failed"},
      {"the worker cannot say", "pending", 503, 201, false, false, "pending", ""},
      {"already replayed as running", "running", 404, 201, true, false, "running", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "r-" + std::to_string(n++);
    run(id, c.status);
    {
      // The lock is held just for the set-up and released before the call below. The worker's
      // handlers take the same mutex, so keeping it would block the very answers that
      // resumeHandOff waits for.
      std::lock_guard g(mu_);
      lookup_ = c.lookup;
      accept_ = c.accept;
      submitted_.clear();
    }
    // The start is set one second ahead, so the run inserted a moment ago counts as made before it
    // and is examined.
    EXPECT_EQ(cloud_->resumeHandOff(ctx, "org-1", id, base::Time::Now().Add(std::chrono::seconds(1))), c.done);
    std::lock_guard g(mu_);
    EXPECT_EQ(submitted_, c.sent ? std::vector<std::string>{id + " Bearer pat-u1"} : std::vector<std::string>{});
    EXPECT_EQ(stored(id), std::make_pair(c.after, c.reason));
  }
  // A run made after the start may be on its way now: not looked at.
  run("r-new", "pending");
  {
    std::lock_guard g(mu_);
    asked_.clear();
  }
  // Now the start lies a minute back, so the run is newer than it. The answer is true, meaning no
  // further look, and the worker must not even be asked: a second hand-off could cross the one
  // under way.
  EXPECT_TRUE(cloud_->resumeHandOff(ctx, "org-1", "r-new", base::Time::Now().Add(-std::chrono::seconds(60))));
  std::lock_guard g(mu_);
  EXPECT_TRUE(asked_.empty());
}

MURVO_DB_TEST_SUITE(HandOffRecoveryTest);

// Writes a file below root, making missing folders and replacing earlier content. The stream is a
// temporary, so the file is flushed and closed when the statement ends and a sync right afterwards
// sees it all.
void put(const std::string& root, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
  std::ofstream(root + "/" + rel, std::ios::trunc) << text;
}

// A file that does not exist reads as an empty string, so comparing with a non-empty text also
// checks that the file is there.
std::string get(const std::string& root, const std::string& rel) {
  std::ifstream f(root + "/" + rel);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class DriveSyncTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) GTEST_SKIP();
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    sealer_ = creds::NewSealer(dir_.path() + "/keys", nullptr, nullptr);
    ASSERT_TRUE(creds::StoreCloudToken(ctx, db, *sealer_, "org-1", "u1", "pat-u1"));
    domain::Drive d{.ID = "d-1", .OrgID = "org-1", .Name = "notes", .Slug = "notes"};
    ASSERT_TRUE(db->Insert(ctx, d));
    domain::Task t{.ID = "t-1", .OrgID = "org-1", .Title = "t", .Status = "in_progress", .DriveID = "d-1"};
    ASSERT_TRUE(db->Insert(ctx, t));
    domain::Run r{.ID = "r-1", .TaskID = "t-1", .PlanID = "p", .Status = "running", .Placement = "cloud"};
    ASSERT_TRUE(db->Insert(ctx, r));
    workerRoot_ = dir_.path() + "/worker";
    w_.app.Get("/api/v1/runs/:id/drive", [this](web::Ctx& c) {
      std::string root = workerRoot_;
      c.Set("Content-Type", "application/gzip");
      c.SendStream([root](base::Writer& out) { return drive::Pack(root, out); });
    });
    // The hand-off: the drive lands in the worker's folder; whatever the
    // test does "during the upload" runs once the archive is in.
    w_.app.Post("/api/v1/runs/:id/drive", [this](web::Ctx& c) {
      base::StringReader in(c.Body());
      auto got = drive::Unpack(workerRoot_, in);
      if (duringUpload_) duringUpload_();
      c.Status(got.Err ? 200 : 400).JSON({{"files", got.Files}});
    });
    w_.app.Post("/api/v1/runs", [](web::Ctx& c) { c.Status(201).JSON({{"status", "accepted"}}); });
    w_.Start();
    hub_ = std::make_shared<events::Hub>(logger::Discard());
    hub_->OnPublish([this](const events::Event& e) {
      std::lock_guard g(mu_);
      published_.push_back(e.Type + " " + e.Payload);
    });
    cloud_ = NewCloud(db, std::make_shared<Client>(w_.URL(), nullptr), nullptr);
    cloud_->WithDataDir(dir_.path() + "/data").WithHub(hub_).WithSealer(sealer_);
    // The place where the cloud keeps this drive: the data folder, then the organisation and the
    // drive's slug. Tests write here directly, so it has to match the drive row inserted above.
    local_ = dir_.path() + "/data/drives/org-1/notes";
  }

  drive::testutil::TempDir dir_;
  creds::SealerPtr sealer_;
  FakeWorker w_;
  events::HubPtr hub_;
  std::shared_ptr<Cloud> cloud_;
  std::string workerRoot_, local_;
  std::mutex mu_;
  std::vector<std::string> published_;
  std::function<void()> duringUpload_;
};

TEST_P(DriveSyncTest, AnEditDuringTheHandOffUploadSurvivesTheFirstPull) {
  // The fixture's run names plan p without storing it. This test makes a real hand-off, so it adds
  // the plan.
  domain::Plan p{.ID = "p", .TaskID = "t-1", .Version = 1, .Status = "approved"};
  ASSERT_TRUE(db->Insert(ctx, p));
  put(local_, "notes.md", "as sent");
  put(local_, "other.md", "other");
  // The person saves while the drive is still on its way: the worker holds
  // the copy as packed, and this side the edit.
  duringUpload_ = [this] { put(local_, "notes.md", "edited during the upload"); };
  // What is remembered as sent has to be the packed copy. If the folder were read again after the
  // upload, the edit would become the common base, the worker's "as sent" would look like a change
  // of the worker's, and the first pull would overwrite the edit.
  ASSERT_TRUE(cloud_->Submit(ctx, "org-1", "u1", "r-1"));
  EXPECT_EQ(get(workerRoot_, "notes.md"), "as sent");
  put(workerRoot_, "other.md", "worker other");
  // The worker left notes.md as it came: the edit is no change of the
  // worker's and stays; other.md, changed only there, arrives.
  ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
  EXPECT_EQ(get(local_, "notes.md"), "edited during the upload");
  EXPECT_EQ(get(local_, "other.md"), "worker other");
  EXPECT_TRUE(cloud_->PendingConflicts(ctx, "org-1")->empty());
}

TEST_P(DriveSyncTest, ADecisionAndAPullNeverWorkOnTheDriveAtOnce) {
  // Each round holds six differences, then a decision and a pull of newer
  // worker files start together. Whichever goes first, the drive ends
  // decided, with no staging folder left and no conflict without files.
  const std::string parent = std::filesystem::path(local_).parent_path().string();
  // Counts the folders beside the drive, not inside it, in which a held pull keeps the worker's
  // files until someone decides.
  auto stagingFolders = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(parent)) {
      if (e.path().filename().string().starts_with(".notes-sync-")) n++;
    }
    return n;
  };
  for (int i = 1; i <= 6; i++) {
    put(local_, "c" + std::to_string(i) + ".txt", "orig");
    put(workerRoot_, "c" + std::to_string(i) + ".txt", "orig");
  }
  // Records the drive's present state as the common base. Later pulls compare both sides with it:
  // without a base, a file that differs could not be assigned to the side that changed it.
  cloud_->rememberSent("r-1", local_);
  for (int round = 0; round < 15; round++) {
    const std::string tag = std::to_string(round);
    for (int i = 1; i <= 6; i++) {
      put(local_, "c" + std::to_string(i) + ".txt", "local " + tag);
      put(workerRoot_, "c" + std::to_string(i) + ".txt", "worker " + tag);
    }
    ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
    ASSERT_EQ(cloud_->PendingConflicts(ctx, "org-1")->size(), 1u) << round;
    // Makes the worker newer than the copies held for the decision. The held files still say
    // "worker N", so the test can tell a decision's files from those of a later pull.
    for (int i = 1; i <= 6; i++) put(workerRoot_, "c" + std::to_string(i) + ".txt", "worker " + tag + " later");
    base::Status decided, pulled;
    {
      // Both threads are joined at the end of the inner block, so the two results are complete
      // before they are read.
      std::jthread d([&] { decided = cloud_->ResolveConflict(ctx, "org-1", "r-1", "cloud"); });
      std::jthread l([&] { pulled = cloud_->syncDrive(ctx, "org-1", "r-1", false); });
    }
    ASSERT_TRUE(decided) << round << ": " << decided.error().What();
    ASSERT_TRUE(pulled) << round << ": " << pulled.error().What();
    auto row = db->Get<domain::DriveConflict>(ctx, {"r-1"});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Resolution, "cloud") << round;
    EXPECT_EQ((*row)->StagePath, "") << round;
    EXPECT_EQ(stagingFolders(), 0) << round;
    // A pull put off by the decision comes on the next one.
    ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
    // If the pull went first, it found the conflict still held and fetched nothing; if the
    // decision went first, the pull may already have brought the newer file. After one more pull
    // both orders end with the same content.
    EXPECT_EQ(get(local_, "c1.txt"), "worker " + tag + " later") << round;
    // Removes the record of the pull that the decision left behind, so each round starts without
    // one.
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM drive_syncs"));
  }
}

TEST_P(DriveSyncTest, OnlyChangesOnBothSidesAreConflicts) {
  std::vector<std::string> names = {"a.txt", "b.txt"};
  for (int i = 1; i <= 6; i++) names.push_back("c" + std::to_string(i) + ".txt");
  for (const auto& n : names) {
    put(local_, n, "orig " + n);
    put(workerRoot_, n, "orig " + n);
  }
  cloud_->rememberSent("r-1", local_);
  // Here a.txt is edited; there b.txt changes and new.txt appears.
  put(local_, "a.txt", "local edit");
  put(workerRoot_, "b.txt", "worker edit");
  put(workerRoot_, "new.txt", "new");
  // The second pass has to change nothing. A pull moves the common base forward, and a.txt must
  // still count as edited here alone, not as a conflict and not as something to bring back from
  // the worker.
  for (int pass = 0; pass < 2; pass++) {
    ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
    EXPECT_EQ(get(local_, "a.txt"), "local edit");
    EXPECT_EQ(get(local_, "b.txt"), "worker edit");
    EXPECT_EQ(get(local_, "new.txt"), "new");
  }

  // Six files changed on both sides: held, nothing here overwritten.
  for (int i = 1; i <= 6; i++) {
    put(local_, "c" + std::to_string(i) + ".txt", "local " + std::to_string(i));
    put(workerRoot_, "c" + std::to_string(i) + ".txt", "worker " + std::to_string(i));
  }
  ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
  EXPECT_EQ(get(local_, "c1.txt"), "local 1");
  auto pending = cloud_->PendingConflicts(ctx, "org-1");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  // Just the six: a.txt differs from the worker's copy too, but it changed on one side alone.
  EXPECT_EQ(nlohmann::json::parse((*pending)[0].PathsJSON).size(), 6u);
  {
    std::lock_guard g(mu_);
    EXPECT_NE(std::find(published_.begin(), published_.end(),
                        R"(drive.conflict {"conflicts":6,"drive_id":"d-1","run_id":"r-1"})"), published_.end())
        << fmt::format("{}", fmt::join(published_, "\n"));
  }
  // While held, nothing more is fetched.
  put(workerRoot_, "a.txt", "worker late");
  ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
  // a.txt has now changed on both sides. It is neither overwritten nor added to the held conflict,
  // because the waiting decision is about the files as they were when it was asked.
  EXPECT_EQ(get(local_, "a.txt"), "local edit");

  // A refused word must leave the conflict open: the valid decision just below still finds it
  // waiting.
  auto both = cloud_->ResolveConflict(ctx, "org-1", "r-1", "both");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().What(), R"(resolution must be cloud or local, not "both")");
  ASSERT_TRUE(cloud_->ResolveConflict(ctx, "org-1", "r-1", "local"));
  auto again = cloud_->ResolveConflict(ctx, "org-1", "r-1", "cloud");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "no drive sync is waiting for a decision on this run");
  EXPECT_EQ(get(local_, "c1.txt"), "local 1");
  EXPECT_TRUE(cloud_->PendingConflicts(ctx, "org-1")->empty());

  // "local" is remembered for the same differences.
  put(workerRoot_, "a.txt", "local edit");  // no longer a difference
  // The same six files still differ, but they were settled in favour of this side, so the pull
  // neither asks again nor overwrites them.
  ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
  EXPECT_TRUE(cloud_->PendingConflicts(ctx, "org-1")->empty());
  EXPECT_EQ(get(local_, "c1.txt"), "local 1");
  // One more differing file: asked again; "cloud" brings the worker's copies.
  put(workerRoot_, "a.txt", "worker a2");
  ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
  ASSERT_EQ(cloud_->PendingConflicts(ctx, "org-1")->size(), 1u);
  // Seven: a.txt joins the six already settled. A new difference reopens the whole set and not
  // just the new file, so the answer "cloud" below also replaces c1.txt, which "local" had kept.
  EXPECT_EQ(nlohmann::json::parse((*cloud_->PendingConflicts(ctx, "org-1"))[0].PathsJSON).size(), 7u);
  // A local change of a file the worker left as the last pull brought it is
  // not a difference: b.txt stays as edited here.
  put(local_, "b.txt", "local b");
  // The decision comes after b.txt was edited here, while the copies were already held. It must
  // apply the differing files alone; copying the worker's whole drive over this one would lose
  // that edit.
  ASSERT_TRUE(cloud_->ResolveConflict(ctx, "org-1", "r-1", "cloud"));
  EXPECT_EQ(get(local_, "c1.txt"), "worker 1");
  EXPECT_EQ(get(local_, "a.txt"), "worker a2");
  EXPECT_EQ(get(local_, "b.txt"), "local b");
  // The decision recorded the run's final pull.
  EXPECT_TRUE(*db->Get<domain::DriveSync>(ctx, {"r-1"}));
}

TEST_P(DriveSyncTest, TwoDecisionsAtOnceActOnce) {
  for (int i = 1; i <= 6; i++) {
    put(local_, "c" + std::to_string(i) + ".txt", "orig");
    put(workerRoot_, "c" + std::to_string(i) + ".txt", "orig");
  }
  cloud_->rememberSent("r-1", local_);
  for (int i = 1; i <= 6; i++) {
    put(local_, "c" + std::to_string(i) + ".txt", "local " + std::to_string(i));
    put(workerRoot_, "c" + std::to_string(i) + ".txt", "worker " + std::to_string(i));
  }
  ASSERT_TRUE(cloud_->syncDrive(ctx, "org-1", "r-1", false));
  ASSERT_EQ(cloud_->PendingConflicts(ctx, "org-1")->size(), 1u);
  // "cloud" and "local" at once: one acts, the other is told nothing waits,
  // and the files are all of the winner's side.
  std::string keeps[2] = {"cloud", "local"};
  base::Status got[2];
  {
    std::jthread a([&] { got[0] = cloud_->ResolveConflict(ctx, "org-1", "r-1", keeps[0]); });
    std::jthread b([&] { got[1] = cloud_->ResolveConflict(ctx, "org-1", "r-1", keeps[1]); });
  }
  // One must succeed and one must fail; two successes or two failures both break the rule. Which
  // of them wins is left open, as the threads race.
  ASSERT_NE(static_cast<bool>(got[0]), static_cast<bool>(got[1]));
  // The results share their index with keeps, so 1 - loser is the winner. If "cloud" at index 0
  // won, loser is 1, the files must read "worker 1" to "worker 6", and the stored resolution must
  // be keeps[0].
  int loser = got[0] ? 1 : 0;
  EXPECT_EQ(got[loser].error().What(), "no drive sync is waiting for a decision on this run");
  std::string side = got[0] ? "worker " : "local ";
  // All six are checked because a mixture would mean that both decisions had written files, even
  // though one of them reported a failure.
  for (int i = 1; i <= 6; i++) EXPECT_EQ(get(local_, "c" + std::to_string(i) + ".txt"), side + std::to_string(i));
  auto rows = db->Select<domain::DriveConflict>(ctx, "WHERE run_id = 'r-1'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Resolution, keeps[1 - loser]);
}

MURVO_DB_TEST_SUITE(DriveSyncTest);

}  // namespace
}  // namespace murvo::cloudplane
