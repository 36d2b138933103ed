// Emptying a queue of 1000 and of 10000 work items (lease, then complete, one
// at a time) on SQLite and on PostgreSQL (PostgreSQL when MURVO_TEST_PG_URL
// names a server). The per-item time should not grow with the queue's length:
// compare the "per_item_us" counters of the two sizes. The second argument 0
// drops the lease index, to show what the lease costs without it.
// SQLite's figures are mostly the disk's flush time; run with TMPDIR=/dev/shm
// to see the queries' own cost.
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/workq/workq.hpp"
#include "pkg/base/context.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace {

using namespace murvo;

void EmptyQueue(benchmark::State& state, const std::string& backend) {
  const int items = static_cast<int>(state.range(0));
  const bool indexed = state.range(1) != 0;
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
  if (!indexed && !fresh.db->Exec(ctx, "DROP INDEX idx_work_items_lease")) {
    state.SkipWithError("index not dropped");
    return;
  }
  workq::Queue q(fresh.db);
  double total_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto tx = fresh.db->Begin(ctx);
      workq::Queue in_tx(*tx);
      for (int i = 0; i < items; i++) (void)in_tx.Enqueue(ctx, "run", {{"run_id", std::to_string(i)}});
      // Items of another kind share the table, as other work would.
      for (int i = 0; i < items / 10; i++) (void)in_tx.Enqueue(ctx, "other", {{"n", i}});
      (void)tx->Commit();
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    int done = 0;
    for (;;) {
      auto it = q.Dequeue(ctx, "run", "bench", std::chrono::minutes(10));
      if (!it) break;
      (void)q.Complete(ctx, it->ID);
      done++;
    }
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (done != items) state.SkipWithError("not every item was leased");
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["per_item_us"] = total_us / static_cast<double>(state.iterations() * items);
  fresh.db.reset();
  orm::testdb::Remove(fresh);
}

BENCHMARK_CAPTURE(EmptyQueue, sqlite, std::string("sqlite"))
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"items", "indexed"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(EmptyQueue, postgres, std::string("postgres"))
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"items", "indexed"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
