// GET "/chat/cards" of 500 cards, each with an action, on PostgreSQL (or
// SQLite), over loopback HTTP through the route as the server registers it,
// beside psql (or the sqlite3 shell) reading the same rows from the same
// schema in the same run, and beside the same answer's bytes served as they
// are (the HTTP floor).
//
//   MURVO_TEST_PG_URL=... build/internal/handlers/chat_cards_bench
//   MURVO_BENCH_DB=sqlite build/internal/handlers/chat_cards_bench
//
// "psql/20_reads" is one shell process that reads the cards and their
// actions twenty times over one connection, timed per read (what the
// database itself takes to hand over the rows); "psql/process" is one shell
// process per read, its start and connection included (what a person at a
// shell waits).
#include <benchmark/benchmark.h>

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
  const char* v = std::getenv("MURVO_BENCH_DB");
  return v && std::string_view(v) == "sqlite" ? "sqlite" : "postgres";
}

constexpr int kCards = 500;
constexpr int kPsqlReads = 20;
constexpr const char* kOrg = "org-bench";
constexpr const char* kUser = "user-bench";

struct Fixture {
  orm::testdb::Fresh fresh;
  std::unique_ptr<handlers::APIHandler> api;
  web::App app;
  std::thread serving;
  int port = 0;
  std::string error;
  std::string sameBytes;  // the listing's answer, kept to serve as it is

  Fixture() {
    fresh = orm::testdb::Open(BenchDB(), orm::Options{.log = [](std::string_view) {}});
    if (!fresh.db) {
      error = fresh.skip.empty() ? BenchDB() + " unavailable" : fresh.skip;
      return;
    }
    auto ctx = base::Background();
    if (auto m = domain::Migrate(ctx, *fresh.db); !m) {
      error = "migration: " + m.error().What();
      return;
    }
    // Cards of a realistic size, the newest with a settled action each.
    const auto start = base::Time::Now().Add(-std::chrono::hours(1));
    for (int i = 0; i < kCards; i++) {
      domain::ChatCard card{.ID = fmt::format("card-{:04d}", i),
                            .OrgID = kOrg,
                            .UserID = kUser,
                            .MessageID = fmt::format("msg-{:04d}", i),
                            .Type = "task_draft",
                            .Status = "created",
                            .Content = {{"title", fmt::format("Draft number {}", i)},
                                        {"brief", std::string(240, 'b')},
                                        {"role", "writer"}},
                            .EntityRefs = {{"task_id", fmt::format("task-{:04d}", i)}},
                            .CreatedAt = start.Add(std::chrono::seconds(i)),
                            .UpdatedAt = start.Add(std::chrono::seconds(i))};
      domain::ChatAction act{.ID = fmt::format("act-{:04d}", i),
                             .OrgID = kOrg,
                             .UserID = kUser,
                             .CardID = card.ID,
                             .Kind = "create_task",
                             .Input = {{"title", "x"}},
                             .IdempotencyKey = fmt::format("key-{:04d}", i),
                             .Status = "succeeded",
                             .ActorName = "Ada",
                             .ResultRefs = {{"task_id", fmt::format("task-{:04d}", i)}},
                             .CreatedAt = card.CreatedAt,
                             .UpdatedAt = card.CreatedAt};
      if (!fresh.db->Insert(ctx, card) || !fresh.db->Insert(ctx, act)) {
        error = "seeding failed";
        return;
      }
    }
    // Statistics as a table in use has them (autovacuum would gather them).
    if (!fresh.db->Exec(ctx, "ANALYZE chat_cards") || !fresh.db->Exec(ctx, "ANALYZE chat_actions")) {
      error = "analyze failed";
      return;
    }
    api = std::make_unique<handlers::APIHandler>(handlers::APIDeps{.db = fresh.db, .log = logger::Discard()});
    auto group = app.Group("/api/v1", {[](web::Ctx& c) {
                             c.Locals("claims", middleware::Claims{.UserID = kUser, .OrgID = kOrg});
                             c.Locals("userID", std::string(kUser));
                             c.Next();
                           }});
    api->RegisterRoutes(group);
    // The same answer without the database or JSON: what loopback HTTP alone costs.
    group.Get("/bench/same-bytes", [this](web::Ctx& c) {
      c.Set("Content-Type", "application/json");
      c.Send(sameBytes);
    });
    auto ln = web::Listen("127.0.0.1", "0");
    if (!ln) {
      error = "listen failed";
      return;
    }
    port = ln->Port();
    serving = std::thread([this, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });
  }

  ~Fixture() {
    if (serving.joinable()) {
      (void)app.Shutdown();
      serving.join();
    }
    if (fresh.db) orm::testdb::Remove(fresh);
  }

  // The two reads of the route, as SQL for psql, repeated.
  std::string psqlScript(int times) const {
    const std::string cards = fmt::format(
        "SELECT * FROM chat_cards WHERE org_id = '{0}' AND user_id = '{1}' ORDER BY created_at DESC, id DESC "
        "LIMIT {2};\n"
        "SELECT a.* FROM chat_actions a WHERE a.org_id = '{0}' AND a.card_id IN (SELECT id FROM chat_cards "
        "WHERE org_id = '{0}' AND user_id = '{1}' ORDER BY created_at DESC, id DESC LIMIT {2}) "
        "ORDER BY a.created_at, a.id;\n",
        kOrg, kUser, kCards);
    std::string out;
    for (int i = 0; i < times; i++) out += cards;
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Get(benchmark::State& state, const char* path) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  httpclient::Client http;
  if (f.sameBytes.empty()) {
    auto first = http.Do(base::Background(), httpclient::Request{
                                                  .Method = "GET",
                                                  .URL = fmt::format("http://127.0.0.1:{}/api/v1/chat/cards", f.port)});
    if (first && first->Status == 200) f.sameBytes = first->Body;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1{}", f.port, path);
  size_t bytes = 0;
  for (auto _ : state) {
    auto resp = http.Do(base::Background(), httpclient::Request{.Method = "GET", .URL = url});
    // The first answer is searched for the newest card; every later one must
    // be of its length, which costs the timed loop next to nothing.
    if (!resp || resp->Status != 200 ||
        (bytes ? resp->Body.size() != bytes : resp->Body.find("card-0499") == std::string::npos)) {
      const std::string why = !resp ? resp.error().What() : fmt::format("{}: {:.300}", resp->Status, resp->Body);
      state.SkipWithError(("the listing failed: " + why).c_str());
      return;
    }
    bytes = resp->Body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

// Runs the database's own shell on the fixture's schema with the script
// (psql, or the sqlite3 shell on the SQLite file); false when it failed.
bool RunPsql(const Fixture& f, const std::string& script_path) {
  const std::string cmd =
      BenchDB() == "sqlite"
          ? fmt::format("sqlite3 -batch -bail '{}' < '{}' > /dev/null", f.fresh.dsn, script_path)
          : fmt::format("psql '{}' -X -q -A -t -v ON_ERROR_STOP=1 -f '{}' > /dev/null", f.fresh.dsn, script_path);
  return std::system(cmd.c_str()) == 0;
}

std::string WriteScript(const std::string& text) {
  char path[] = "/tmp/murvo-cards-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* out = fdopen(fd, "w");
  std::fputs(text.c_str(), out);
  std::fclose(out);
  return path;
}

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
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count() / reads);
  }
  std::remove(script.c_str());
}

}  // namespace

BENCHMARK_CAPTURE(BM_Get, chat_cards, "/chat/cards")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Get, same_bytes_served, "/bench/same-bytes")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Psql, 20_reads, kPsqlReads)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Psql, process, 1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
