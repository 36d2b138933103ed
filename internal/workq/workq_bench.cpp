// Leasing and completing 10000 work items on SQLite and on PostgreSQL
// (PostgreSQL when MURVO_TEST_PG_URL names a server).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "internal/workq/workq.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace {

using namespace murvo;

constexpr int kItems = 10000;

void LeaseAndComplete(benchmark::State& state, const std::string& backend) {
  auto fresh = orm::testdb::Open(backend, orm::Options{.log = [](std::string_view) {}});
  if (!fresh.db) {
    state.SkipWithError(fresh.skip.c_str());
    return;
  }
  auto ctx = base::Background();
  if (!fresh.db->Migrate(ctx, {&domain::WorkItem::Schema()})) {
    state.SkipWithError("migration failed");
    return;
  }
  workq::Queue q(fresh.db);
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto tx = fresh.db->Begin(ctx);
      workq::Queue in_tx(*tx);
      for (int i = 0; i < kItems; i++) (void)in_tx.Enqueue(ctx, "run", {{"run_id", std::to_string(i)}});
      (void)tx->Commit();
    }
    state.ResumeTiming();
    int done = 0;
    for (;;) {
      auto it = q.Dequeue(ctx, "run", "bench", std::chrono::minutes(10));
      if (!it) break;
      (void)q.Complete(ctx, it->ID);
      done++;
    }
    if (done != kItems) state.SkipWithError("not every item was leased");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  fresh.db.reset();
  orm::testdb::Remove(fresh);
}

BENCHMARK_CAPTURE(LeaseAndComplete, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(LeaseAndComplete, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
