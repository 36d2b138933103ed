// GET "/tasks/:id" of a task with 100 runs of 4 step runs each (to-dos, a
// summary, two artifacts and an ask per step run) on PostgreSQL (or SQLite),
// over loopback HTTP through the route as the server registers it, beside
// psql (or the sqlite3 shell) reading the same rows from the same schema with
// one SELECT per table, in the same run.
//
//   MURVO_TEST_PG_URL=... build/internal/handlers/task_view_bench
//   MURVO_BENCH_DB=sqlite build/internal/handlers/task_view_bench
//
// "psql/20_reads" is one shell process that reads the rows twenty times over
// one connection, timed per read (what the database itself takes to hand over
// the rows); "psql/process" is one shell process per read, its start and
// connection included (what a person at a shell waits). The route's counter
// "statements" is how many statements one answer sends, counted by a second
// handle whose statement log takes every statement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/domain/migrate.hpp"
#include "internal/handlers/api.hpp"
#include "pkg/base/context.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "pkg/web/web.hpp"

namespace {

using namespace murvo;
using Clock = std::chrono::steady_clock;

// The database the bench runs on: MURVO_BENCH_DB ("postgres", the default,
// or "sqlite").
std::string BenchDB() {
  // An unset variable gives a null pointer, so it is tested before the text is compared. Only the
  // exact text "sqlite" selects SQLite; an empty or misspelt value ends up as "postgres".
  const char* v = std::getenv("MURVO_BENCH_DB");
  return v && std::string_view(v) == "sqlite" ? "sqlite" : "postgres";
}

constexpr int kRuns = 100;
constexpr int kSteps = 4;
constexpr int kTodos = 3;
// Serves both as the number of copies in the script and as the divisor of its time. The label
// 20_reads at the registration is written by hand and does not follow this value.
constexpr int kPsqlReads = 20;
// The ids below go into request paths or between single quotes in the shell's script as they are,
// so they must need no escaping in either.
constexpr const char* kOrg = "org-bench";
constexpr const char* kUser = "user-bench";
constexpr const char* kTask = "task-bench";
constexpr const char* kPlan = "plan-bench";

// The claims every request of the bench carries.
void signedIn(web::Ctx& c) {
  // The organisation is the one the seeded rows carry. Both locals are set before Next, which
  // passes the request on to the route.
  c.Locals("claims", middleware::Claims{.UserID = kUser, .OrgID = kOrg});
  c.Locals("userID", std::string(kUser));
  c.Next();
}

// The seeded database and the server over it, shared by the benchmarks. The constructor stops at
// the first failure and leaves its reason in error; a benchmark must find error empty before it
// uses anything else here. The serving thread and the log callback hold this object's address, so
// it must not be moved or copied. app is declared after the handlers and is therefore destroyed
// before them.
struct Fixture {
  orm::testdb::Fresh fresh;
  std::shared_ptr<orm::DB> counting;  // the same database, every statement logged
  // Atomic because the log callback runs while the server answers, on another thread than the
  // benchmark that resets and reads the totals.
  std::atomic<int> statements{0};
  std::atomic<double> statementMs{0};  // the time the logged statements took
  std::unique_ptr<handlers::APIHandler> api, countedAPI;
  web::App app;
  std::thread serving;
  int port = 0;
  std::string error;
  // Filled by BM_GetTask before its timed loop; it stays empty until then, which BM_SameBytes
  // checks.
  std::string sameBytes;  // the view's answer, kept to serve as it is

  // Takes the row by value, so a temporary built in the call reaches Insert as a named object.
  template <typename T>
  auto put(const base::Context& ctx, T row) {
    return fresh.db->Insert(ctx, row);
  }

  // Inserts parents before the rows that name them: task and plan, then steps with their agents
  // and computers, then runs and what hangs on them. The first failed insert ends the seeding with
  // false, and the rows already written stay until the destructor removes the database.
  bool insertAll(const base::Context& ctx) {
    // A day back keeps the seeded times in the past: the last step run starts at 60 + 99 × 600 + 3
    // × 100 = 59760 seconds and ends 90 later, about 16.6 hours after this start.
    const auto start = base::Time::Now().Add(-std::chrono::hours(24));
    auto at = [&](int s) { return start.Add(std::chrono::seconds(s)); };
    auto ok = [](const auto& r) { return static_cast<bool>(r); };
    if (!ok(put(ctx, domain::Task{.ID = kTask,
                                                .OrgID = kOrg,
                                                .Title = "Quarterly report",
                                                .Brief = std::string(400, 'b'),
                                                .Status = "in_progress",
                                                .CreatedBy = kUser,
                                                .CreatedAt = at(0),
                                                .UpdatedAt = at(0)})) ||
        !ok(put(ctx, domain::Plan{.ID = kPlan,
                                                .TaskID = kTask,
                                                .Version = 1,
                                                .Status = "approved",
                                                .EstimatedSpend = 800000,
                                                .Ceiling = 1200000,
                                                .CreatedAt = at(0),
                                                .UpdatedAt = at(0)}))) {
      return false;
    }
    // Step, agent and computer share the index s, and step run s of a run later names computer-s.
    // That chain is what lets the view find an agent's name and portrait seed for a step run. The
    // steps are created a second apart, so their order by creation time is fixed.
    for (int s = 0; s < kSteps; s++) {
      const std::string agent = fmt::format("agent-{}", s);
      if (!ok(put(ctx, domain::Step{.ID = fmt::format("step-{}", s),
                                                  .PlanID = kPlan,
                                                  .Role = "writer",
                                                  .Instruction = std::string(300, 'i'),
                                                  .ComputerClass = "standard",
                                                  .TokenBudget = 200000,
                                                  .CreatedAt = at(s),
                                                  .UpdatedAt = at(s)})) ||
          !ok(put(ctx, domain::Agent{.ID = agent,
                                                   .OrgID = kOrg,
                                                   .Name = fmt::format("Agent {}", s),
                                                   .Role = "writer",
                                                   .PortraitSeed = fmt::format("seed-{}", s),
                                                   .Status = "active",
                                                   .CreatedAt = at(0),
                                                   .UpdatedAt = at(0)})) ||
          !ok(put(ctx, domain::Computer{.ID = fmt::format("computer-{}", s),
                                                      .OrgID = kOrg,
                                                      .Class = "standard",
                                                      .Provider = "podman",
                                                      .Status = "stopped",
                                                      .AgentID = agent,
                                                      .CreatedAt = at(0),
                                                      .UpdatedAt = at(0)}))) {
        return false;
      }
    }
    for (int r = 0; r < kRuns; r++) {
      const std::string run = fmt::format("run-{:03d}", r);
      // Runs start 600 seconds apart and a run's last step run ends 390 seconds after its start,
      // so runs do not overlap and no two share a creation time. Run 0 starts at second 60, run 99
      // at 59460.
      const int t0 = 60 + r * 600;
      // Spent equals what the four step runs use, 4 × (8000 + 2000) = 40000. The view shows the
      // larger of the two figures, so here it shows the stored one unchanged.
      if (!ok(put(ctx, domain::Run{.ID = run,
                                                 .TaskID = kTask,
                                                 .PlanID = kPlan,
                                                 .Status = "completed",
                                                 .Ceiling = 1200000,
                                                 .Spent = 40000,
                                                 .CreatedAt = at(t0),
                                                 .UpdatedAt = at(t0)}))) {
        return false;
      }
      for (int s = 0; s < kSteps; s++) {
        const std::string sr = fmt::format("sr-{:03d}-{}", r, s);
        // Step runs of one run follow each other, 90 seconds of work and 10 of pause. In run 0,
        // step 3 starts at 60 + 300 = 360 and ends at 450.
        const int t = t0 + s * 100;
        // The ask is raised at t + 20 and answered at t + 30, before the artifacts at t + 40 and
        // the summary at t + 90. Its kind is not "policy", so the route skips its reads of
        // passports and picked file names, and the measured statement count does not include them.
        if (!ok(put(ctx, domain::StepRun{.ID = sr,
                                                       .RunID = run,
                                                       .StepID = fmt::format("step-{}", s),
                                                       .ComputerID = fmt::format("computer-{}", s),
                                                       .Status = "completed",
                                                       .TokensIn = 8000,
                                                       .TokensOut = 2000,
                                                       .StartedAt = at(t),
                                                       .EndedAt = at(t + 90),
                                                       .CreatedAt = at(t),
                                                       .UpdatedAt = at(t + 90)})) ||
            !ok(put(ctx, domain::StepSummary{.ID = "sum-" + sr,
                                                           .StepRunID = sr,
                                                           .Body = std::string(600, 's'),
                                                           .AuthoredAt = at(t + 90),
                                                           .CreatedAt = at(t + 90),
                                                           .UpdatedAt = at(t + 90)})) ||
            !ok(put(ctx, domain::Ask{.ID = "ask-" + sr,
                                                   .StepRunID = sr,
                                                   .Question = "Which quarter should the report cover?",
                                                   .Kind = "explicit",
                                                   .Status = "answered",
                                                   .AnsweredBy = std::string(kUser),
                                                   .Answer = std::string("The third."),
                                                   .AnsweredAt = at(t + 30),
                                                   .CreatedAt = at(t + 20),
                                                   .UpdatedAt = at(t + 30)}))) {
          return false;
        }
        for (int i = 0; i < kTodos; i++) {
          if (!ok(put(ctx, domain::StepTodo{.ID = fmt::format("todo-{}-{}", sr, i),
                                                          .StepRunID = sr,
                                                          .Ord = i,
                                                          .Title = fmt::format("Part {} of the work", i),
                                                          .Status = "done",
                                                          .CreatedAt = at(t + i),
                                                          .UpdatedAt = at(t + i)}))) {
            return false;
          }
        }
        for (int i = 0; i < 2; i++) {
          if (!ok(put(ctx, domain::Artifact{.ID = fmt::format("art-{}-{}", sr, i),
                                                          .StepRunID = sr,
                                                          .Kind = "file",
                                                          .URI = fmt::format("drive://reports/{}/part-{}.md", sr, i),
                                                          .Bytes = 12000,
                                                          .CreatedAt = at(t + 40 + i),
                                                          .UpdatedAt = at(t + 40 + i)}))) {
            return false;
          }
        }
      }
    }
    return true;
  }

  Fixture() {
    // The callback drops its lines, so the handle used for timing spends nothing on printing a
    // statement log.
    fresh = orm::testdb::Open(BenchDB(), orm::Options{.log = [](std::string_view) {}});
    if (!fresh.db) {
      // The test database's own reason for being skipped is preferred; without one the message is
      // just the database's name and "unavailable".
      error = fresh.skip.empty() ? BenchDB() + " unavailable" : fresh.skip;
      return;
    }
    auto ctx = base::Background();
    // The tables have to exist before the seeding, and the seeding has to be over before the
    // statistics are gathered and the second handle is opened.
    if (auto m = domain::Migrate(ctx, *fresh.db); !m) {
      error = "migration: " + m.error().What();
      return;
    }
    if (!insertAll(ctx)) {
      error = "seeding failed";
      return;
    }
    // Statistics as tables in use have them (autovacuum would gather them).
    for (const char* t : {"tasks", "plans", "steps", "runs", "step_runs", "step_todos", "step_summaries", "artifacts",
                          "asks", "computers", "agents", "task_summaries", "task_chat_posts", "task_agents"}) {
      // PostgreSQL and SQLite both accept ANALYZE with a table name. It describes the rows present
      // at that moment, so it must come after the inserts; otherwise the planner would choose its
      // plans from the figures of empty tables.
      if (!fresh.db->Exec(ctx, std::string("ANALYZE ") + t)) {
        error = std::string("analyze failed: ") + t;
        return;
      }
    }
    // Every statement is "slower" than a negative threshold, so the log sees each one.
    auto reopened = orm::testdb::Reopen(BenchDB(), fresh.dsn,
                                        orm::Options{.log =
                                                         [this](std::string_view line) {
                                                           // One call of the callback counts as one statement.
                                                           statements++;
                                                           // "... [1.234ms] [rows:N] SQL"
                                                           if (auto at = line.find("\n["); at != line.npos) {
                                                             // at + 2 steps over the line break and the bracket,
                                                             // and atof stops at the first letter: "\n[1.234ms]"
                                                             // adds 1.234.
                                                             statementMs = statementMs + std::atof(line.data() + at + 2);
                                                           }
                                                         },
                                                     .slow_threshold = std::chrono::milliseconds(-1)});
    if (!reopened) {
      error = "reopen: " + reopened.error().What();
      return;
    }
    counting = *reopened;
    // Two handlers over the same data: the timed requests go through the handle with the silent
    // log, and only the counted ones pay for the counting callback.
    api = std::make_unique<handlers::APIHandler>(handlers::APIDeps{.db = fresh.db, .log = logger::Discard()});
    countedAPI = std::make_unique<handlers::APIHandler>(handlers::APIDeps{.db = counting, .log = logger::Discard()});
    // The same routes are registered under two prefixes, so the URL alone decides which handle
    // answers. Both groups run signedIn first.
    auto group = app.Group("/api/v1", {signedIn});
    api->RegisterRoutes(group);
    auto counted = app.Group("/counted/api/v1", {signedIn});
    countedAPI->RegisterRoutes(counted);
    // The same answer without the database or JSON: what loopback HTTP alone costs.
    group.Get("/bench/same-bytes", [this](web::Ctx& c) {
      c.Set("Content-Type", "application/json");
      c.Send(sameBytes);
    });
    // Port 0 lets the system pick a free port, so the benchmark does not collide with another
    // server on the machine.
    auto ln = web::Listen("127.0.0.1", "0");
    if (!ln) {
      error = "listen failed";
      return;
    }
    // Read before the listener is moved into the thread; afterwards ln holds only a moved-from
    // value.
    port = ln->Port();
    // The lambda owns the listener and is mutable because Serve takes it by move. Listening has
    // begun before the thread starts, so the port is known to the benchmarks whatever moment Serve
    // is reached.
    serving = std::thread([this, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });
  }

  ~Fixture() {
    // After an early return from the constructor no thread was started, and there is nothing to
    // shut down.
    if (serving.joinable()) {
      (void)app.Shutdown();
      // Shutdown comes first so that Serve returns and the join can end. Without the join,
      // destroying a running std::thread would terminate the process. The database goes last, once
      // serving is over.
      serving.join();
    }
    if (fresh.db) orm::testdb::Remove(fresh);
  }

  // The rows the route shows, one SELECT per table, repeated.
  std::string psqlScript(int times) const {
    const std::string runs = fmt::format("SELECT id FROM runs WHERE task_id = '{}'", kTask);
    const std::string stepRuns = "SELECT id FROM step_runs WHERE run_id IN (" + runs + ")";
    // Fourteen statements, each ending in exactly one line break, the agents query included
    // although it spans two literals. BM_Psql counts line breaks to report the number of
    // statements, so an added query must keep to this.
    const std::string once = fmt::format(
        "SELECT * FROM tasks WHERE id = '{0}' AND org_id = '{1}';\n"
        "SELECT * FROM plans WHERE task_id = '{0}' ORDER BY version DESC;\n"
        "SELECT * FROM steps WHERE plan_id IN (SELECT id FROM plans WHERE task_id = '{0}') ORDER BY created_at, id;\n"
        "SELECT * FROM runs WHERE task_id = '{0}' ORDER BY created_at DESC, id DESC;\n"
        "SELECT * FROM step_runs WHERE run_id IN ({2}) ORDER BY created_at, id;\n"
        "SELECT * FROM step_todos WHERE step_run_id IN ({3}) ORDER BY ord, id;\n"
        "SELECT * FROM step_summaries WHERE step_run_id IN ({3}) ORDER BY authored_at, id;\n"
        "SELECT * FROM artifacts WHERE step_run_id IN ({3}) ORDER BY created_at, id;\n"
        "SELECT * FROM asks WHERE step_run_id IN ({3}) ORDER BY created_at, id;\n"
        "SELECT id, agent_id FROM computers WHERE id IN (SELECT computer_id FROM step_runs WHERE run_id IN ({2}));\n"
        "SELECT * FROM agents WHERE org_id = '{1}' AND id IN (SELECT agent_id FROM computers WHERE id IN "
        "(SELECT computer_id FROM step_runs WHERE run_id IN ({2})));\n"
        "SELECT * FROM task_summaries WHERE task_id = '{0}' ORDER BY authored_at DESC, id DESC;\n"
        "SELECT * FROM task_chat_posts WHERE task_id = '{0}' ORDER BY created_at, id;\n"
        "SELECT * FROM task_agents WHERE task_id = '{0}';\n",
        kTask, kOrg, runs, stepRuns);
    std::string out;
    // The copies stand in one script, so one shell process runs them all over one connection.
    for (int i = 0; i < times; i++) out += once;
    return out;
  }
};

Fixture& fixture() {
  // Built on the first call and kept until the program ends. The benchmarks call this before their
  // loops, so migration and seeding fall outside the measured time, and later benchmarks reuse the
  // same rows and server.
  static Fixture f;
  return f;
}

// The first answer is searched for what it must hold; every later one must
// be of its length (the answer does not change), a check that costs the
// timed loop next to nothing, where three searches of a megabyte would be
// timed as part of the route.
bool answered(const base::Result<httpclient::Response>& resp, std::string& why, size_t length = 0) {
  // The oldest run's last step run carries its to-dos, summary, artifacts and ask.
  if (resp && resp->Status == 200 &&
      (length ? resp->Body.size() == length
              : resp->Body.find("\"run-000\"") != std::string::npos &&
                    resp->Body.find("art-sr-000-3-1") != std::string::npos &&
                    resp->Body.find("todo-sr-099-0-2") != std::string::npos))
    return true;
  // Reached on a transport error, a wrong status, a missing id or a wrong length; the last two
  // show a status of 200. Only the first 300 characters of the body are kept, as the whole answer
  // would flood the report.
  why = !resp ? resp.error().What() : fmt::format("{}: {:.300}", resp->Status, resp->Body);
  return false;
}

// Sends one untimed request through the counting handle, then times the plain route. The library
// may call this function several times while it settles the number of iterations, so the counted
// request and its totals start afresh on each call.
void BM_GetTask(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  httpclient::Client http;
  std::string why;
  // One answer through the counting handle: the statements it sends.
  f.statements = 0;
  // Cleared right before the counted request, so the totals belong to that one answer.
  f.statementMs = 0;
  auto counted = http.Do(base::Background(),
                         httpclient::Request{.Method = "GET",
                                             .URL = fmt::format("http://127.0.0.1:{}/counted/api/v1/tasks/{}", f.port,
                                                                kTask)});
  if (!answered(counted, why)) {
    state.SkipWithError(("the counted view failed: " + why).c_str());
    return;
  }
  // Gives the timed loop the length to expect and BM_SameBytes the body to serve.
  f.sameBytes = counted->Body;
  // The totals are final by now, because the route ends its database reads before it writes the
  // first byte of the answer.
  const int statements = f.statements.load();
  const double statementMs = f.statementMs.load();
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/tasks/{}", f.port, kTask);
  size_t bytes = 0;
  for (auto _ : state) {
    // The route streams this answer. Its size estimate starts at 4096 + 400 × 512 = 208896 bytes,
    // and the seeded questions, titles and URIs alone add about 64000, which passes the limit of
    // 262144 for sending in one piece.
    auto resp = http.Do(base::Background(), httpclient::Request{.Method = "GET", .URL = url});
    if (!answered(resp, why, f.sameBytes.size())) {
      state.SkipWithError(("the task view failed: " + why).c_str());
      return;
    }
    bytes = resp->Body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  // Taken from the single counted request, so it is the number for one answer and does not grow
  // with the iterations.
  state.counters["statements"] = statements;
  state.counters["statement_ms"] = statementMs;
}

// Needs the body BM_GetTask keeps. When a filter runs this benchmark alone, sameBytes is empty and
// it is skipped with a hint; an empty body would also make the expected length 0 and send
// answered() to its text search.
void BM_SameBytes(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty() || f.sameBytes.empty()) {
    state.SkipWithError(f.error.empty() ? "run GET_task first" : f.error.c_str());
    return;
  }
  httpclient::Client http;
  std::string why;
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/bench/same-bytes", f.port);
  for (auto _ : state) {
    auto resp = http.Do(base::Background(), httpclient::Request{.Method = "GET", .URL = url});
    if (!answered(resp, why, f.sameBytes.size())) {
      state.SkipWithError(("the same bytes failed: " + why).c_str());
      return;
    }
  }
}

// Runs the database's own shell on the fixture's schema with the script
// (psql, or the sqlite3 shell on the SQLite file); false when it failed.
bool RunPsql(const Fixture& f, const std::string& script_path) {
  // The single quotes keep characters such as ? and & in a connection string from being read by
  // the shell. -bail and ON_ERROR_STOP make a failed statement show in the exit status; without
  // the latter psql would go on after an error and still report success. Rows go to /dev/null, so
  // the time holds their formatting but no terminal output.
  const std::string cmd =
      BenchDB() == "sqlite"
          ? fmt::format("sqlite3 -batch -bail '{}' < '{}' > /dev/null", f.fresh.dsn, script_path)
          : fmt::format("psql '{}' -X -q -A -t -v ON_ERROR_STOP=1 -f '{}' > /dev/null", f.fresh.dsn, script_path);
  // Waits until the command ends. A shell that is not installed gives a nonzero status as well and
  // counts as a failure.
  return std::system(cmd.c_str()) == 0;
}

// Writes the text to a new temporary file and returns its path, or an empty string when none could
// be created. The caller deletes the file.
std::string WriteScript(const std::string& text) {
  // A writable array, because mkstemp puts the chosen name in place of the X's.
  char path[] = "/tmp/murvo-task-view-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* out = fdopen(fd, "w");
  std::fputs(text.c_str(), out);
  // Flushes the text and closes the descriptor too, so the script is complete before a shell opens
  // it.
  std::fclose(out);
  return path;
}

// reads is both how often the script repeats the queries and what the elapsed time is divided by,
// so results with different values compare as time per read.
void BM_Psql(benchmark::State& state, int reads) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::string script = WriteScript(f.psqlScript(reads));
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!RunPsql(f, script)) {
      state.SkipWithError("psql failed");
      // Leaves the loop instead of returning, so the script file is still removed below.
      break;
    }
    // A process that takes 240 ms for 20 reads is recorded as 12 ms, with its start and connection
    // spread over the 20. With reads at 1 the whole start counts.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count() / reads);
  }
  const std::string once = f.psqlScript(1);
  // Counts one copy of the script, so the figure is 14 for either number of reads and compares
  // with the route's counter.
  state.counters["statements"] = static_cast<double>(std::count(once.begin(), once.end(), '\n'));
  std::remove(script.c_str());
}

}  // namespace

// Wall time is used because the work happens on the server's threads, which the processor time of
// the benchmark's own thread would miss. This registration stays ahead of same_bytes_served, which
// depends on its answer.
BENCHMARK(BM_GetTask)->Name("GET_task")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SameBytes)->Name("same_bytes_served")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Manual time makes the library use the per-read value from SetIterationTime in place of the
// length of the whole iteration.
BENCHMARK_CAPTURE(BM_Psql, 20_reads, kPsqlReads)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Psql, process, 1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
