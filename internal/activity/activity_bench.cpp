// What one stored event costs: each event inserted in a transaction of its
// own (as the publishers once did, in their own thread) against the store's
// group commit, on SQLite and on PostgreSQL (PostgreSQL when MURVO_TEST_PG_URL
// names a server). "publisher_us" is what the publishing thread waits per
// event, "per_event_us" the wall time per event until all are stored.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "internal/activity/store.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace {

using namespace murvo;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 2000;

void Store(benchmark::State& state, const std::string& backend, bool grouped) {
  const int publishers = static_cast<int>(state.range(0));
  auto fresh = orm::testdb::Open(backend, orm::Options{.log = [](std::string_view) {}});
  if (!fresh.db) {
    state.SkipWithError(fresh.skip.c_str());
    return;
  }
  auto ctx = base::Background();
  if (!fresh.db->Migrate(ctx, {&domain::Event::Schema()})) {
    state.SkipWithError("migration failed");
    return;
  }
  auto store = activity::NewStore(fresh.db, nullptr);
  double wall_us = 0, publisher_us = 0;
  for (auto _ : state) {
    std::atomic<int64_t> waited_ns = 0;
    auto start = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < publishers; t++) {
        threads.emplace_back([&] {
          int64_t ns = 0;
          for (int i = 0; i < kEvents / publishers; i++) {
            events::Event e{.ID = base::NewUUID(), .Type = "run.status", .OrgID = "org-bench",
                            .TS = base::Time::Now(), .Payload = R"({"run_id":"r","status":"running"})"};
            auto t0 = Clock::now();
            if (grouped) {
              store->Save(e);
            } else {
              domain::Event row{.ID = e.ID, .OrgID = e.OrgID, .Type = e.Type, .TS = e.TS, .Payload = e.Payload};
              (void)fresh.db->Insert(ctx, row);
            }
            ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
          }
          waited_ns += ns;
        });
      }
    }
    store->Flush();
    wall_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    publisher_us += waited_ns.load() / 1000.0;
  }
  const double n = static_cast<double>(state.iterations()) * (kEvents / publishers) * publishers;
  state.counters["per_event_us"] = wall_us / n;
  state.counters["publisher_us"] = publisher_us / n;
  store->Close();
  store.reset();
  fresh.db.reset();
  orm::testdb::Remove(fresh);
}

void OwnTransaction(benchmark::State& s, const std::string& b) { Store(s, b, false); }
void GroupCommit(benchmark::State& s, const std::string& b) { Store(s, b, true); }

#define MURVO_STORE_BENCH(fn, backend) \
  BENCHMARK_CAPTURE(fn, backend, std::string(#backend))->Arg(1)->Arg(8)->ArgName("publishers")->Unit(benchmark::kMillisecond)->Iterations(1)

MURVO_STORE_BENCH(OwnTransaction, sqlite);
MURVO_STORE_BENCH(GroupCommit, sqlite);
MURVO_STORE_BENCH(OwnTransaction, postgres);
MURVO_STORE_BENCH(GroupCommit, postgres);

}  // namespace

BENCHMARK_MAIN();
