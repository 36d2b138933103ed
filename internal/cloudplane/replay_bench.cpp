// Replays a long run log (20000 entries by default) from a loopback worker
// into a fresh SQLite database, one transaction per entry beside one per
// page, rounds interleaved; prints each and the medians. The hub stores
// what it publishes in the activity store, as the server's does.
//
//   murvo-cloud-replay-bench [entries] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/activity/store.hpp"
#include "internal/cloudplane/cloud.hpp"
#include "internal/domain/migrate.hpp"
#include "pkg/base/random.hpp"
#include "pkg/web/web.hpp"

using namespace murvo;

namespace {

// Gives the seconds one SyncRun takes over the whole log. The directory is wiped first, so
// run_events is empty, the replay starts at position 0 and no round gains from the one before. A
// failed step throws rather than giving a time.
double replayOnce(const std::string& dir, const std::shared_ptr<const cloudplane::Client>& client, int perTx) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto db = orm::OpenSQLite(dir + "/murvo.db", orm::Options{.pool_size = 4});
  if (!db) throw std::runtime_error(db.error().What());
  base::Context ctx = base::Background();
  if (auto st = domain::Migrate(ctx, **db); !st) throw std::runtime_error(st.error().What());
  domain::Task task{.ID = "t-1", .OrgID = "org-1", .Title = "t", .Status = "in_progress", .Placement = "cloud"};
  domain::Plan plan{.ID = "p-1", .TaskID = "t-1", .Version = 1, .Status = "approved"};
  domain::Run run{.ID = "r-1", .TaskID = "t-1", .PlanID = "p-1", .Status = "running", .Placement = "cloud"};
  // The run has to be stored before the replay, as SyncRun refuses a run it cannot find here. The
  // braced list runs the three inserts in order, before the loop looks at a status.
  for (auto st : {(*db)->Insert(ctx, task), (*db)->Insert(ctx, plan), (*db)->Insert(ctx, run)}) {
    if (!st) throw std::runtime_error(st.error().What());
  }
  auto store = activity::NewStore(*db, logger::Discard());
  auto hub = events::NewHub(logger::Discard());
  hub->SetStore(store);
  cloudplane::Replayer rep(*db, client, logger::Discard(), hub);
  rep.WithEntriesPerTransaction(perTx);
  // The clock covers fetching, decoding, writing and publishing; the migration and the seed rows
  // above stay out of it.
  auto t0 = std::chrono::steady_clock::now();
  if (auto st = rep.SyncRun(ctx, "tok", "r-1"); !st) throw std::runtime_error(st.error().What());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Closed after the time is taken, so what closing costs is not counted.
  store->Close();
  return secs;
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; an even count gives
// the upper middle one, 3 for {1, 2, 3, 4}.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::stoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  // The worker's log: every entry publishes an event; one in ten also
  // carries the run's row, as status changes do.
  std::vector<std::string> log;
  // Seq starts at 1 because the replay skips entries at or below its position, which begins at 0.
  // The entry with Seq i thus lies at log[i - 1].
  for (int i = 1; i <= entries; i++) {
    nlohmann::json e{{"Seq", i}, {"RunID", "r-1"}, {"Type", "test.tick"}, {"CreatedAt", "2026-01-01T00:00:00Z"}};
    nlohmann::json p{{"org_id", "org-1"}, {"event", {{"n", i}}}};
    if (i % 10 == 0) {
      p["rows"] = {{"runs", {orm::ToJSON(domain::Run{.ID = "r-1", .TaskID = "t-1", .Status = "running"})}}};
    }
    e["Payload"] = p.dump();
    log.push_back(e.dump());
  }
  web::App app;
  app.Get("/api/v1/runs/:id/events", [&](web::Ctx& c) {
    int64_t since = std::stoll(std::string(c.Query("since", "0")));
    int64_t limit = std::stoll(std::string(c.Query("limit", "0")));
    std::string body = "{\"events\":[";
    int64_t n = 0;
    // "since" serves directly as the index: since=100 starts at log[100], which holds Seq 101, the
    // first entry past that position. A limit of 0 or less means no limit.
    for (int64_t i = since; i < static_cast<int64_t>(log.size()) && (limit <= 0 || n < limit); i++, n++) {
      if (n) body += ",";
      body += log[static_cast<size_t>(i)];
    }
    body += "]}";
    c.Set("Content-Type", "application/json");
    c.Send(std::move(body));
  });
  auto ln = web::Listen("127.0.0.1", "0");
  if (!ln) return 1;
  int port = ln->Port();
  std::jthread serving([&app, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });
  auto client = std::make_shared<cloudplane::Client>("http://127.0.0.1:" + std::to_string(port), nullptr);
  std::string dir = (std::filesystem::temp_directory_path() / ("murvo-replay-bench-" + base::RandomHex(6))).string();
  std::vector<double> each, paged;
  for (int r = 0; r < rounds; r++) {
    each.push_back(replayOnce(dir, client, 1));
    // SyncRun asks for kEventPage entries at a time, so a chunk of that size takes a page in one
    // transaction.
    paged.push_back(replayOnce(dir, client, static_cast<int>(cloudplane::kEventPage)));
    std::printf("round %d: one transaction per entry %.2f s, per page %.2f s\n", r + 1, each.back(), paged.back());
    std::fflush(stdout);
  }
  std::printf("%d entries, medians: per entry %.2f s, per page %.2f s (%.1fx)\n", entries, median(each),
              median(paged), median(each) / median(paged));
  std::filesystem::remove_all(dir);
  // Needed before the return: the jthread joins when it is destroyed, which would wait for as long
  // as Serve runs.
  app.Shutdown();
  return 0;
}
