// Time per statement with the prepared statements kept (statement_cache 0,
// the default) and prepared anew every time (-1), on SQLite and on PostgreSQL
// (when MURVO_TEST_PG_URL names a server), in one run: a record read by its
// key, a column update by key, and a record insert, each from one thread on a
// table of 1000 rows. Compare the "per_query_us" counters of the two cache
// settings. Run SQLite with TMPDIR=/dev/shm so the writes show the
// statements' cost rather than the disk's flush.
#include <benchmark/benchmark.h>

#include <chrono>

#include "pkg/base/context.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace {

using namespace murvo;

struct Row {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Status;
  int64_t Count = 0;
  bool Enabled = false;
  std::optional<std::string> OwnerID;
  std::optional<base::Time> SeenAt;
  base::Time CreatedAt, UpdatedAt;
  static const orm::Table<Row>& Schema() {
    static const auto t = orm::Table<Row>("bench_rows")
                              .Column(MURVO_ORM_FIELD(Row, ID), orm::Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Row, OrgID), orm::Text(64).NotNull().Index())
                              .Column(MURVO_ORM_FIELD(Row, Name), orm::Text(200).NotNull())
                              .Column(MURVO_ORM_FIELD(Row, Status), orm::Text(32).NotNull())
                              .Column(MURVO_ORM_FIELD(Row, Count), orm::Integer().NotNull().Default("0"))
                              .Column(MURVO_ORM_FIELD(Row, Enabled), orm::Boolean())
                              .Column(MURVO_ORM_FIELD(Row, OwnerID), orm::Text(64))
                              .Column(MURVO_ORM_FIELD(Row, SeenAt), orm::Timestamp())
                              .Column(MURVO_ORM_FIELD(Row, CreatedAt), orm::Timestamp().CreatedAt())
                              .Column(MURVO_ORM_FIELD(Row, UpdatedAt), orm::Timestamp().UpdatedAt());
    return t;
  }
};

enum Op { kGet = 0, kUpdate = 1, kInsert = 2 };

void Statements(benchmark::State& state, const std::string& backend) {
  const auto op = static_cast<Op>(state.range(0));
  const int cache = static_cast<int>(state.range(1));
  auto fresh = orm::testdb::Open(backend, orm::Options{.statement_cache = cache, .log = [](std::string_view) {}});
  if (!fresh.db) {
    state.SkipWithError(fresh.skip.c_str());
    return;
  }
  auto& db = fresh.db;
  auto ctx = base::Background();
  if (!db->Migrate(ctx, {&Row::Schema()})) {
    state.SkipWithError("migration failed");
    return;
  }
  const int rows = 1000;
  {
    auto tx = db->Begin(ctx);
    for (int i = 0; i < rows; i++) {
      Row r{.ID = "r" + std::to_string(i), .OrgID = "org", .Name = "row", .Status = "active"};
      (void)tx->Insert(ctx, r);
    }
    (void)tx->Commit();
  }
  int64_t n = 0, failed = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string id = "r" + std::to_string(n % rows);
    bool ok = true;
    if (op == kGet) {
      auto r = db->Get<Row>(ctx, {id});
      ok = r && *r;
    } else if (op == kUpdate) {
      auto r = db->UpdateColumns<Row>(ctx, {{"count", n}, {"status", "running"}}, "WHERE id = ?", {id});
      ok = r && *r == 1;
    } else {
      Row r{.ID = "new" + std::to_string(n), .OrgID = "org", .Name = "row", .Status = "active"};
      ok = db->Insert(ctx, r).has_value();
    }
    if (!ok) failed++;
    n++;
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (failed) state.SkipWithError("a statement failed");
  state.counters["per_query_us"] = n ? us / static_cast<double>(n) : 0;
  orm::testdb::Remove(fresh);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"op", "cache"});
  for (int op : {kGet, kUpdate, kInsert}) {
    for (int cache : {0, -1}) b->Args({op, cache});
  }
  b->MinTime(1.0)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(Statements, sqlite, std::string("sqlite"))->Apply(Args);
BENCHMARK_CAPTURE(Statements, postgres, std::string("postgres"))->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
