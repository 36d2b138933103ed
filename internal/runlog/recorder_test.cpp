#include "internal/runlog/recorder.hpp"

#include <gtest/gtest.h>

#include "internal/domain/frame_records.hpp"
#include "pkg/orm/testdb/testdb.hpp"

// Stand-ins for the stored records the recorder reads, with the fields of
// theirs that it touches (the real ones live with the data layer).
namespace murvo::runlog::testrec {

// The TaskID link is how an event that names only a run also yields its task. Each Schema() here
// builds its table once, in a function-local static, and hands out a reference to it, so the
// pointers passed to Migrate stay valid.
struct Run {
  std::string ID, TaskID, Status;
  base::Time CreatedAt, UpdatedAt;
  static const orm::Table<Run>& Schema() {
    static const auto t = orm::Table<Run>("runs")
                              .Column(MURVO_ORM_FIELD(Run, ID), orm::Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Run, TaskID), orm::Text(64).NotNull())
                              .Column(MURVO_ORM_FIELD(Run, Status), orm::Text(32).NotNull())
                              .Column(MURVO_ORM_FIELD(Run, CreatedAt), orm::Timestamp().CreatedAt())
                              .Column(MURVO_ORM_FIELD(Run, UpdatedAt), orm::Timestamp().UpdatedAt());
    return t;
  }
};
MURVO_ORM_JSON(Run)

struct Task {
  std::string ID, Title;
  base::Time CreatedAt;
  static const orm::Table<Task>& Schema() {
    static const auto t = orm::Table<Task>("tasks")
                              .Column(MURVO_ORM_FIELD(Task, ID), orm::Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Task, Title), orm::Text())
                              .Column(MURVO_ORM_FIELD(Task, CreatedAt), orm::Timestamp().CreatedAt());
    return t;
  }
};
MURVO_ORM_JSON(Task)

struct StepRun {
  // RunID ties a step run to its run, and ComputerID is where a run's computers come from. EndedAt
  // is optional, so a step run without an end time is expected in the log as a null field, not as
  // a missing one.
  std::string ID, RunID, ComputerID, Status;
  std::optional<base::Time> EndedAt;
  base::Time CreatedAt;
  static const orm::Table<StepRun>& Schema() {
    static const auto t = orm::Table<StepRun>("step_runs")
                              .Column(MURVO_ORM_FIELD(StepRun, ID), orm::Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(StepRun, RunID), orm::Text(64).NotNull().Index())
                              .Column(MURVO_ORM_FIELD(StepRun, ComputerID), orm::Text(64).Index())
                              .Column(MURVO_ORM_FIELD(StepRun, Status), orm::Text(32).NotNull())
                              .Column(MURVO_ORM_FIELD(StepRun, EndedAt), orm::Timestamp())
                              .Column(MURVO_ORM_FIELD(StepRun, CreatedAt), orm::Timestamp().CreatedAt());
    return t;
  }
};
MURVO_ORM_JSON(StepRun)

struct Ask {
  // An ask has no run of its own. It is reached through StepRunID, so k1 leads to s2, then to r1
  // and t1.
  std::string ID, StepRunID, Question;
  base::Time CreatedAt;
  static const orm::Table<Ask>& Schema() {
    static const auto t = orm::Table<Ask>("asks")
                              .Column(MURVO_ORM_FIELD(Ask, ID), orm::Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Ask, StepRunID), orm::Text(64))
                              .Column(MURVO_ORM_FIELD(Ask, Question), orm::Text())
                              .Column(MURVO_ORM_FIELD(Ask, CreatedAt), orm::Timestamp().CreatedAt());
    return t;
  }
};
MURVO_ORM_JSON(Ask)

// The records keyed by a step run: an id, the step run and one more field.
#define MURVO_TEST_CHILD(Name, table, Extra, ExtraType, ExtraCol)                                              \
  struct Name {                                                                                                \
    std::string ID, StepRunID;                                                                                 \
    ExtraType Extra{};                                                                                         \
    base::Time CreatedAt;                                                                                      \
    static const orm::Table<Name>& Schema() {                                                                  \
      static const auto t = orm::Table<Name>(table)                                                            \
                                .Column(MURVO_ORM_FIELD(Name, ID), orm::Text(64).PrimaryKey())                 \
                                .Column(MURVO_ORM_FIELD(Name, StepRunID), orm::Text(64).NotNull())             \
                                .Column(MURVO_ORM_FIELD(Name, Extra), ExtraCol)                                \
                                .Column(MURVO_ORM_FIELD(Name, CreatedAt), orm::Timestamp().CreatedAt());       \
      return t;                                                                                                \
    }                                                                                                          \
  };                                                                                                           \
  MURVO_ORM_JSON(Name)

MURVO_TEST_CHILD(StepTodo, "step_todos", Ord, int64_t, orm::Integer().NotNull())
MURVO_TEST_CHILD(StepSummary, "step_summaries", Body, std::string, orm::Text())
MURVO_TEST_CHILD(Artifact, "artifacts", URI, std::string, orm::Text())

struct TaskSummary {
  // Unlike the records keyed by a step run, this one names both its task and its run.
  std::string ID, TaskID, RunID, Body;
  base::Time CreatedAt;
  static const orm::Table<TaskSummary>& Schema() {
    static const auto t = orm::Table<TaskSummary>("task_summaries")
                              .Column(MURVO_ORM_FIELD(TaskSummary, ID), orm::Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(TaskSummary, TaskID), orm::Text(64).NotNull())
                              .Column(MURVO_ORM_FIELD(TaskSummary, RunID), orm::Text(64).NotNull())
                              .Column(MURVO_ORM_FIELD(TaskSummary, Body), orm::Text())
                              .Column(MURVO_ORM_FIELD(TaskSummary, CreatedAt), orm::Timestamp().CreatedAt());
    return t;
  }
};
MURVO_ORM_JSON(TaskSummary)

struct Computer {
  std::string ID, Status;
  base::Time CreatedAt;
  static const orm::Table<Computer>& Schema() {
    static const auto t = orm::Table<Computer>("computers")
                              .Column(MURVO_ORM_FIELD(Computer, ID), orm::Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Computer, Status), orm::Text(32).NotNull())
                              .Column(MURVO_ORM_FIELD(Computer, CreatedAt), orm::Timestamp().CreatedAt());
    return t;
  }
};
MURVO_ORM_JSON(Computer)

// The run log is the recorder's output, not a row it reads: the real record.
using RunEvent = domain::RunEvent;

// The recorder is a template over one struct of record types and looks them up by these alias
// names. The names must match those in DomainRecords, or one of the two instantiations would not
// compile.
struct Records {
  using Run = testrec::Run;
  using Task = testrec::Task;
  using StepRun = testrec::StepRun;
  using Ask = testrec::Ask;
  using StepTodo = testrec::StepTodo;
  using StepSummary = testrec::StepSummary;
  using TaskSummary = testrec::TaskSummary;
  using Artifact = testrec::Artifact;
  using Computer = testrec::Computer;
  using RunEvent = testrec::RunEvent;
};

}  // namespace murvo::runlog::testrec

namespace murvo::runlog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testrec;

// Seeds run r1 of task t1 with three step runs, and run r2 of task t2 with one. The ids ending in
// 9 hang off r2, so finding one in an entry for r1 means that a query was not limited to its run.
class RecorderTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The base set-up can leave db unset. Nothing can be migrated or inserted then, and rec stays
    // null.
    if (!db) return;
    // Run has to be qualified inside the fixture, because testing::Test has a member function
    // called Run that hides the type.
    ASSERT_TRUE(db->Migrate(ctx, {&testrec::Run::Schema(), &Task::Schema(), &StepRun::Schema(), &Ask::Schema(),
                                  &StepTodo::Schema(), &StepSummary::Schema(), &TaskSummary::Schema(),
                                  &Artifact::Schema(), &Computer::Schema(), &RunEvent::Schema()}));
    // Explicit times one second apart, starting an hour back, give the step runs, summaries and
    // computers a fixed order by creation. Without them, rows inserted in quick succession could
    // tie.
    base::Time t = base::Time::Now().Add(-1h);
    auto at = [&](int s) { return t.Add(std::chrono::seconds(s)); };
    // ASSERT_TRUE returns only from this lambda. A failed insert marks the test as failed, but the
    // inserts after it are still tried.
    auto ins = [&](auto rec) { ASSERT_TRUE(db->Insert(ctx, rec)); };
    ins(Task{.ID = "t1", .Title = "Write the report"});
    ins(Task{.ID = "t2", .Title = "Other"});
    ins(testrec::Run{.ID = "r1", .TaskID = "t1", .Status = "running"});
    ins(testrec::Run{.ID = "r2", .TaskID = "t2", .Status = "running"});
    ins(Computer{.ID = "c1", .Status = "active", .CreatedAt = at(1)});
    // No step run uses c5, so it can enter an entry only through the computer_id of the event
    // itself.
    ins(Computer{.ID = "c5", .Status = "active", .CreatedAt = at(2)});
    ins(Computer{.ID = "c9", .Status = "active", .CreatedAt = at(3)});
    ins(StepRun{.ID = "s1", .RunID = "r1", .ComputerID = "c1", .Status = "completed", .CreatedAt = at(1)});
    // Shares c1 with s1, so the expected computer list of r1, which holds c1 once, also proves
    // that duplicates are dropped.
    ins(StepRun{.ID = "s2", .RunID = "r1", .ComputerID = "c1", .Status = "running", .CreatedAt = at(2)});
    // The empty ComputerID stands for a step run without a computer. It must add nothing to the
    // computers of r1.
    ins(StepRun{.ID = "s3", .RunID = "r1", .ComputerID = "", .Status = "running", .CreatedAt = at(3)});
    ins(StepRun{.ID = "s9", .RunID = "r2", .ComputerID = "c9", .Status = "running", .CreatedAt = at(4)});
    ins(StepSummary{.ID = "sum1", .StepRunID = "s1", .Body = "done one", .CreatedAt = at(1)});
    ins(StepSummary{.ID = "sum2", .StepRunID = "s2", .Body = "done two", .CreatedAt = at(2)});
    ins(StepSummary{.ID = "sum9", .StepRunID = "s9", .Body = "elsewhere", .CreatedAt = at(3)});
    ins(Artifact{.ID = "a1", .StepRunID = "s1", .URI = "drive:/out.md"});
    ins(Artifact{.ID = "a9", .StepRunID = "s9", .URI = "drive:/other.md"});
    ins(StepTodo{.ID = "td2", .StepRunID = "s1", .Ord = 2});
    ins(StepTodo{.ID = "td1", .StepRunID = "s1", .Ord = 1});
    ins(StepTodo{.ID = "td9", .StepRunID = "s9", .Ord = 1});
    ins(Ask{.ID = "k1", .StepRunID = "s2", .Question = "May I?"});
    ins(TaskSummary{.ID = "ts1", .TaskID = "t1", .RunID = "r1", .Body = "all done"});
    ins(TaskSummary{.ID = "ts9", .TaskID = "t2", .RunID = "r2", .Body = "other"});
    rec = NewRecorder<Records>(db, nullptr);
  }

  // Sorting by seq puts the newest entry last, which the tests rely on when they take back() or a
  // fixed index. A failed query gives an empty list.
  std::vector<RunEvent> Entries() { return db->Select<RunEvent>(ctx, "ORDER BY seq").value_or(std::vector<RunEvent>{}); }

  // The payload is raw text rather than a JSON value, so that tests can also send arrays, bare
  // strings and null. All events share the ID e1, and the recorder is still expected to write one
  // entry for each.
  static events::Event Ev(const std::string& type, const std::string& payload) {
    return {.ID = "e1", .Type = type, .OrgID = "org-a", .TS = base::Time::Now(), .Payload = payload};
  }

  std::shared_ptr<Recorder<Records>> rec;
};

// The ids of one list of an entry's rows.
std::vector<std::string> Ids(const json& rows, const char* key) {
  std::vector<std::string> out;
  // Lists without rows are absent from an entry, so a missing key counts as no ids. The check must
  // come first, since operator[] on a const json object requires the key to exist.
  if (!rows.contains(key)) return out;
  for (auto& r : rows[key]) out.push_back(r["ID"]);
  return out;
}
using V = std::vector<std::string>;

// Follows each event from the ids in its payload to its run and checks every list of rows. For
// step.completed with s1 the path is s1, r1, t1, and the entry holds all three step runs of r1,
// both summaries, a1 and c1. For step.started with s9 it holds only that step run, with r2, t2 and
// c9. The last case names an ask that does not exist, and its run_id still leads to r2.
TEST_P(RecorderTest, RecordsTheRowsEachEventConcerns) {
  struct Case {
    std::string type, payload;
    V runs, tasks, step_runs, asks, todos, summaries, task_summaries, artifacts, computers;
  } cases[] = {
      {"run.status", R"({"run_id":"r1","status":"running"})", {"r1"}, {"t1"}, {}, {}, {}, {}, {}, {}, {"c1"}},
      {"step.completed", R"({"step_run_id":"s1"})", {"r1"}, {"t1"}, {"s1", "s2", "s3"}, {}, {}, {"sum1", "sum2"}, {},
       {"a1"}, {"c1"}},
      {"step.started", R"({"step_run_id":"s9"})", {"r2"}, {"t2"}, {"s9"}, {}, {}, {}, {}, {}, {"c9"}},
      {"ask.open", R"({"ask_id":"k1"})", {"r1"}, {"t1"}, {"s2"}, {"k1"}, {}, {}, {}, {}, {"c1"}},
      {"todo.updated", R"({"run_id":"r1"})", {"r1"}, {"t1"}, {}, {}, {}, {}, {}, {}, {"c1"}},
      {"todo.updated", R"({"step_run_id":"s1","items":3})", {"r1"}, {"t1"}, {}, {}, {"td1", "td2"}, {}, {}, {},
       {"c1"}},
      {"computer.status", R"({"run_id":"r1","computer_id":"c5"})", {"r1"}, {"t1"}, {}, {}, {}, {}, {}, {},
       {"c1", "c5"}},
      {"computer.status", R"({"run_id":"r1","computer_id":"c1"})", {"r1"}, {"t1"}, {}, {}, {}, {}, {}, {}, {"c1"}},
      {"task.summary", R"({"run_id":"r1","task_id":"t1"})", {"r1"}, {"t1"}, {}, {}, {}, {}, {"ts1"}, {}, {"c1"}},
      {"ask.answered", R"({"ask_id":"missing","run_id":"r2"})", {"r2"}, {"t2"}, {}, {}, {}, {}, {}, {}, {"c9"}},
  };
  for (const auto& c : cases) {
    // Entries pile up over the whole table of cases, so each case compares with the count just
    // before it and must add exactly one.
    size_t before = Entries().size();
    rec->Record(Ev(c.type, c.payload));
    auto entries = Entries();
    // This has to be fatal, because the next lines take the last entry and would read from an
    // empty vector if nothing had been recorded.
    ASSERT_EQ(entries.size(), before + 1) << c.type << " " << c.payload;
    const auto& got = entries.back();
    EXPECT_EQ(got.RunID, c.runs[0]);
    EXPECT_EQ(got.Type, c.type);
    // ordered_json keeps the keys as they were written, whereas plain json sorts them. The check
    // that org_id comes first depends on this.
    auto entry = nlohmann::ordered_json::parse(got.Payload);
    ASSERT_EQ(entry.begin().key(), "org_id");
    EXPECT_EQ(entry["org_id"], "org-a");
    // Two ordered_json objects are equal only if their keys also come in the same order. The
    // payload with step_run_id before items would fail here if the recorder sorted it.
    EXPECT_EQ(entry["event"], nlohmann::ordered_json::parse(c.payload));
    // Converting to plain json sorts the keys, which does not matter for looking up lists by name.
    // The order check further down goes back to the ordered entry.
    json rows = entry["rows"];
    std::string where = c.type + " " + c.payload;
    EXPECT_EQ(Ids(rows, "runs"), c.runs) << where;
    EXPECT_EQ(Ids(rows, "tasks"), c.tasks) << where;
    EXPECT_EQ(Ids(rows, "step_runs"), c.step_runs) << where;
    EXPECT_EQ(Ids(rows, "asks"), c.asks) << where;
    EXPECT_EQ(Ids(rows, "step_todos"), c.todos) << where;
    EXPECT_EQ(Ids(rows, "step_summaries"), c.summaries) << where;
    EXPECT_EQ(Ids(rows, "task_summaries"), c.task_summaries) << where;
    EXPECT_EQ(Ids(rows, "artifacts"), c.artifacts) << where;
    EXPECT_EQ(Ids(rows, "computers"), c.computers) << where;
    // Empty lists are left out; the rest keep their order.
    std::vector<std::string> keys;
    for (auto it = entry["rows"].begin(); it != entry["rows"].end(); ++it) {
      EXPECT_FALSE(it.value().empty()) << it.key();
      keys.push_back(it.key());
    }
    const V order = {"runs", "tasks", "step_runs", "asks", "step_todos", "step_summaries", "task_summaries",
                     "artifacts", "computers"};
    // Compares keys by their position in the list above, so absent lists leave gaps without
    // breaking the order. For ask.open the keys are runs, tasks, step_runs, asks and computers, at
    // positions 0, 1, 2, 3 and 8.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
      return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    })) << where;
  }
  // Whole rows with their field names, absent values null, times as RFC 3339.
  auto last = nlohmann::json::parse(Entries()[1].Payload);
  // Entry 1 belongs to the second case, step.completed. Its first step run is s1, the oldest of
  // r1, which was inserted without an EndedAt. Adding or moving cases in the table shifts this
  // index.
  const auto& sr = last["rows"]["step_runs"][0];
  EXPECT_EQ(sr["RunID"], "r1");
  EXPECT_TRUE(sr.contains("EndedAt") && sr["EndedAt"].is_null());
  EXPECT_TRUE(base::ParseRFC3339(sr["CreatedAt"].get<std::string>()));
}

// Covers ids that match no row, a payload that names no run, and payloads of the wrong shape, such
// as a number for run_id or a bare array. Record must return normally for each of them and write
// nothing.
TEST_P(RecorderTest, EventsThatConcernNoRunAreNotRecorded) {
  for (auto [type, payload] : std::vector<std::pair<std::string, std::string>>{
           {"run.status", R"({"run_id":"nope"})"},
           {"step.started", R"({"step_run_id":"nope"})"},
           {"ask.open", R"({"ask_id":"nope"})"},
           {"channel.message", R"({"channel_id":"ch1"})"},
           {"run.status", R"(["r1"])"},
           {"run.status", R"({"run_id":5})"},
           {"run.status", "\"r1\""},
           {"run.status", "null"},
       }) {
    rec->Record(Ev(type, payload));
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_P(RecorderTest, RecordsThroughTheHubHook) {
  events::Hub hub(nullptr);
  // The hook holds its own shared_ptr, so the recorder lives as long as the hub keeps the hook.
  hub.OnPublish([r = rec](const events::Event& e) { r->Record(e); });
  hub.Publish("org-a", "run.status", {{"run_id", "r1"}, {"status", "paused"}, {"pause_reason", "ceiling"}});
  // An agent event names no run, so it passes through the same hook without adding an entry. The
  // count of one below depends on that.
  hub.Publish("org-a", "agent.created", {{"agent_id", "ag1"}});
  // Read straight after Publish with no waiting, so the hook must have finished by the time
  // Publish returns.
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  // Matches raw text to pin the stored layout: the event's keys in sorted order, then rows,
  // starting with runs, whose first field is ID.
  EXPECT_NE(entries[0].Payload.find(
                R"("event":{"pause_reason":"ceiling","run_id":"r1","status":"paused"},"rows":{"runs":[{"ID":"r1")"),
            std::string::npos)
      << entries[0].Payload;
  hub.Publish("org-a", "run.status", {{"run_id", "r1"}});
  entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  // Seq must grow from one entry to the next, since readers sort by it.
  EXPECT_GT(entries[1].Seq, entries[0].Seq);
}

MURVO_DB_TEST_SUITE(RecorderTest);

}  // namespace
}  // namespace murvo::runlog

#include "internal/domain/migrate.hpp"
#include "internal/runlog/runlog.hpp"

namespace murvo::runlog {
namespace {

// The recorder over the server's own records and its whole migrated schema.
class DomainRecorderTest : public orm::testdb::DBTest {};

// Runs the same recorder on the server's real tables, where a renamed field or column would show
// up. It uses json, V and Ids from the first half, which are visible because both unnamed
// namespaces are the same one within a translation unit.
TEST_P(DomainRecorderTest, RecordsTheServersRows) {
  ASSERT_TRUE(domain::Migrate(ctx, *db));
  // The type name in the message tells which record the real schema refused, as all the inserts
  // share this line.
  auto ins = [&](auto rec) { ASSERT_TRUE(db->Insert(ctx, rec)) << typeid(rec).name(); };
  ins(domain::Task{.ID = "t1", .OrgID = "org-a"});
  ins(domain::Run{.ID = "r1", .TaskID = "t1"});
  ins(domain::Computer{.ID = "c1", .OrgID = "org-a", .Class = "base", .Provider = "podman", .ExternalID = "x",
                       .Status = "active"});
  ins(domain::StepRun{.ID = "s1", .RunID = "r1", .StepID = "st1", .ComputerID = "c1", .Status = "completed"});
  ins(domain::StepSummary{.ID = "sum1", .StepRunID = "s1", .Body = "done", .AuthoredAt = base::Time::Now()});
  ins(domain::Artifact{.ID = "a1", .StepRunID = "s1", .Kind = "file", .URI = "drive:/out.md"});
  ins(domain::Ask{.ID = "k1", .StepRunID = "s1"});
  // Without a template argument this picks the overload from runlog.hpp, which fixes the record
  // types to DomainRecords.
  auto rec = NewRecorder(db, nullptr);
  rec->Record({.ID = "e", .Type = "step.completed", .OrgID = "org-a", .TS = base::Time::Now(),
               .Payload = R"({"step_run_id":"s1","run_id":"r1"})"});
  // Only the ask is named, so its step run has to be found through the StepRunID of k1.
  rec->Record({.ID = "e", .Type = "ask.open", .OrgID = "org-a", .TS = base::Time::Now(),
               .Payload = R"({"ask_id":"k1"})"});
  auto entries = db->Select<domain::RunEvent>(ctx, "ORDER BY seq").value();
  ASSERT_EQ(entries.size(), 2u);
  auto rows = json::parse(entries[0].Payload)["rows"];
  EXPECT_EQ(Ids(rows, "runs"), V{"r1"});
  EXPECT_EQ(Ids(rows, "tasks"), V{"t1"});
  EXPECT_EQ(Ids(rows, "step_runs"), V{"s1"});
  EXPECT_EQ(Ids(rows, "step_summaries"), V{"sum1"});
  EXPECT_EQ(Ids(rows, "artifacts"), V{"a1"});
  EXPECT_EQ(Ids(rows, "computers"), V{"c1"});
  EXPECT_EQ(rows["runs"][0]["TaskID"], "t1");
  auto ask = json::parse(entries[1].Payload)["rows"];
  EXPECT_EQ(Ids(ask, "asks"), V{"k1"});
  EXPECT_EQ(Ids(ask, "step_runs"), V{"s1"});
  // The stored row of an ask must not carry a passport key into the log.
  EXPECT_FALSE(ask["asks"][0].contains("passport"));
}

MURVO_DB_TEST_SUITE(DomainRecorderTest);

}  // namespace
}  // namespace murvo::runlog
