/*
 * Runs the ORM against live databases and checks what a caller gets back: rows, counts, log lines
 * and errors. The records at the top each carry a static Schema() that Migrate turns into a table,
 * and the typed calls (Insert, Get, Select, Update and so on) then read and write those tables.
 * The helpers for names, timestamps, base64 and JSON are tested without a database. The ORMTest
 * cases share the fixture's db, ctx and dsn; where a test needs its own options it reopens the
 * same dsn as a second handle, and db then plays the other process. A test has to create its
 * tables, through Migrate or raw SQL, before it touches records.
 */
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/orm/busy.hpp"
#include "pkg/orm/orm.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::orm {
namespace {

using base::Time;
using namespace std::chrono_literals;

// One field for each kind of column under test: plain values, optionals that become NULL, a list
// kept in a text column, raw bytes, and two times the ORM fills in itself. Tests use designated
// initialisers on it, so the fields must stay in this order relative to those lists.
struct Gadget {
  std::string ID;
  std::string Name;
  std::string Notes;
  int64_t Count = 0;
  bool Enabled = false;
  double Ratio = 0;
  // An empty optional is stored as NULL and read back empty, which is not the same as an empty
  // string.
  std::optional<std::string> OwnerID;
  std::optional<Time> SeenAt;
  std::vector<std::string> Tags;
  // Declared with NoJson, so the bytes go to the database but have no key in the record's JSON.
  Bytes Data;
  // Insert fills both times in on the object it is given and not just in the row, which is why the
  // tests insert named variables and can read the times afterwards.
  Time CreatedAt;
  Time UpdatedAt;

  // The table is built on the first call and lives until the program ends, so the address passed
  // to Migrate stays valid. Column names come from the field names in snake case: OwnerID becomes
  // owner_id, the spelling that Index() and hand-written SQL must use.
  static const Table<Gadget>& Schema() {
    static const auto t = Table<Gadget>("gadgets")
                              .Column(MURVO_ORM_FIELD(Gadget, ID), Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Gadget, Name), Text(8).NotNull().UniqueIndex())
                              .Column(MURVO_ORM_FIELD(Gadget, Notes), Text())
                              .Column(MURVO_ORM_FIELD(Gadget, Count), Integer().NotNull().Default("0"))
                              .Column(MURVO_ORM_FIELD(Gadget, Enabled), Boolean())
                              .Column(MURVO_ORM_FIELD(Gadget, Ratio), Real())
                              .Column(MURVO_ORM_FIELD(Gadget, OwnerID), Text(64).Index())
                              .Column(MURVO_ORM_FIELD(Gadget, SeenAt), Timestamp())
                              .Column(MURVO_ORM_FIELD(Gadget, Tags), Text())
                              .Column(MURVO_ORM_FIELD(Gadget, Data), Blob().NoJson())
                              .Column(MURVO_ORM_FIELD(Gadget, CreatedAt), Timestamp().CreatedAt())
                              .Column(MURVO_ORM_FIELD(Gadget, UpdatedAt), Timestamp().UpdatedAt())
                              .Index("idx_gadgets_owner_seen", {"owner_id", "seen_at", "id"});
    return t;
  }
};
// Gives Gadget its conversions to and from nlohmann::json, which the JSON test uses when it
// assigns a record to a json value and calls get<Gadget>().
MURVO_ORM_JSON(Gadget)

// The same table as an older build declared it: fewer columns, a shorter name.
struct OldGadget {
  std::string ID;
  std::string Name;
  static const Table<OldGadget>& Schema() {
    // The table name equals Gadget's, so migrating Gadget afterwards upgrades this table where it
    // stands. Besides the missing columns, name is nullable here and has no unique index, so the
    // upgrade has an index to add as well.
    static const auto t = Table<OldGadget>("gadgets")
                              .Column(MURVO_ORM_FIELD(OldGadget, ID), Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(OldGadget, Name), Text(4));
    return t;
  }
};

struct LogEntry {
  // Stays 0 until Insert writes the number assigned by the database back into the record.
  int64_t Seq = 0;
  std::string Body;
  static const Table<LogEntry>& Schema() {
    static const auto t = Table<LogEntry>("log_entries")
                              .Column(MURVO_ORM_FIELD(LogEntry, Seq), Integer().AutoIncrement())
                              .Column(MURVO_ORM_FIELD(LogEntry, Body), Text().NotNull());
    return t;
  }
};

// The key is made of three columns together, so ("o", "", "k") and ("o", "u", "k") are two
// separate rows. An empty UserID is a real key value, stored as an empty string and not as NULL;
// the default is SQL text, hence the quotes inside the quotes.
struct Pair {
  std::string OrgID, UserID, Key, Value;
  Time UpdatedAt;
  static const Table<Pair>& Schema() {
    static const auto t = Table<Pair>("pairs")
                              .Column(MURVO_ORM_FIELD(Pair, OrgID), Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Pair, UserID), Text(64).PrimaryKey().Default("''"))
                              .Column(MURVO_ORM_FIELD(Pair, Key), Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Pair, Value), Text())
                              .Column(MURVO_ORM_FIELD(Pair, UpdatedAt), Timestamp().UpdatedAt());
    return t;
  }
};

// A run of capitals counts as one word. Its last capital starts the next word when lower case
// follows, so MCPServers splits as mcp and servers, yet a plural s stays with its run, so AgentIDs
// ends in ids. A change in these rules would rename columns in existing tables.
TEST(SnakeCase, FieldNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"ID", "id"},           {"StepRunID", "step_run_id"},   {"PayloadJSON", "payload_json"},
      {"TS", "ts"},           {"MCPServers", "mcp_servers"},  {"URI", "uri"},
      {"VaskMessageID", "vask_message_id"}, {"KeyExpiresAt", "key_expires_at"}, {"UsedSec", "used_sec"},
      {"RepoURL", "repo_url"}, {"AgentIDs", "agent_ids"},     {"Ord", "ord"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(SnakeCase(in), want) << in;
}

TEST(Timestamp, FormatAndParse) {
  // The nanoseconds 123456789 are cut to six digits, not rounded: rounding would give .123457,
  // while the text must end in .123456.
  auto t = Time::FromUnix(1765770057, 123456789);
  EXPECT_EQ(FormatTimestamp(t), "2025-12-15 03:40:57.123456+00:00");
  // The zero Time is the start of year 1, not the Unix epoch, and both of its written forms below
  // must parse back to Time().
  EXPECT_EQ(FormatTimestamp(Time()), "0001-01-01 00:00:00.000000+00:00");
  // An empty want means that the text must be refused. The 05:40:57+02 case is 03:40:57 in UTC, so
  // it must give the same second as the others, and a valid time followed by other text is not
  // accepted in part.
  struct Case {
    const char* in;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {"2025-12-15 03:40:57.123456+00:00", Time::FromUnix(1765770057, 123456000)},
      {"2025-12-15 03:40:57.123456+00", Time::FromUnix(1765770057, 123456000)},  // PostgreSQL's form
      {"2025-12-15 05:40:57+02", Time::FromUnix(1765770057)},
      {"2025-12-15T03:40:57Z", Time::FromUnix(1765770057)},
      {"0001-01-01 00:00:00+00", Time()},
      {"0001-01-01 00:00:00.000000+00:00", Time()},
      {"yesterday", std::nullopt},
      {"2025-12-15 03:40:57 junk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimestamp(c.in), c.want) << c.in;
}

TEST(RecordJSON, BytesAreBase64) {
  // Lengths 0 to 4 go through each padding case: one byte left over ends in two equals signs, two
  // bytes in one, none in no padding. The last string starts with a zero byte, so its length is
  // given; built from the literal alone it would be empty.
  for (std::string b : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\0\xff\x10\x80", 4)}) {
    auto enc = detail::Base64(b);
    // A failed decode turns into "?", which differs from each input, so even the empty string
    // cannot pass by failing.
    EXPECT_EQ(detail::FromBase64(enc).value_or("?"), b) << enc;
  }
  EXPECT_EQ(detail::Base64("hello"), "aGVsbG8=");
  // The dollar sign is outside the base64 alphabet, so the whole text is refused; the character is
  // not skipped.
  EXPECT_FALSE(detail::FromBase64("a$==").has_value());
  // Padding belongs at the end: text after it is refused, not ignored.
  EXPECT_FALSE(detail::FromBase64("ab=c").has_value());
}

TEST(RecordJSON, FieldNamesInOrder) {
  Gadget g{.ID = "g1", .Name = "n", .Count = 3, .Enabled = true, .Tags = {"b", "a"}};
  g.CreatedAt = Time::FromUnix(1765770057, 500000000);
  // An ordered_json keeps keys as they were added, while a plain nlohmann::json sorts them, so
  // field order can only be checked on this type.
  nlohmann::ordered_json j = ToJSON(g);
  // Keys are the C++ field names, not the column names. Empty optionals appear as null, Data is
  // absent, and the half second set above is written as .5 without trailing zeros.
  EXPECT_EQ(j.dump(),
            R"({"ID":"g1","Name":"n","Notes":"","Count":3,"Enabled":true,"Ratio":0.0,"OwnerID":null,"SeenAt":null,)"
            R"("Tags":["b","a"],"CreatedAt":"2025-12-15T03:40:57.5Z","UpdatedAt":"0001-01-01T00:00:00Z"})");
  // This json sorts its keys, so reading the record back shows that fields are found by name and
  // not by position.
  nlohmann::json plain = g;
  auto back = plain.get<Gadget>();
  EXPECT_EQ(back.Tags, g.Tags);
  EXPECT_EQ(back.CreatedAt, g.CreatedAt);
  EXPECT_FALSE(back.OwnerID.has_value());
  // A value of the wrong type comes back as an empty result, so a caller can test for it without
  // catching an exception.
  EXPECT_FALSE(FromJSON<Gadget>(nlohmann::json{{"Count", "three"}}).has_value());
}

// A count, or -1 for an error or no row.
int64_t Num(const Result<std::optional<int64_t>>& r) { return r && *r ? **r : -1; }

class ORMTest : public testdb::DBTest {
 protected:
  // Creates the three tables the record tests work on. The function returns void because
  // ASSERT_TRUE returns from the function it stands in and needs that type.
  void Migrate() {
    auto r = db->Migrate(ctx, {&Gadget::Schema(), &LogEntry::Schema(), &Pair::Schema()});
    ASSERT_TRUE(r) << r.error().What();
  }
};

TEST_P(ORMTest, MigrationIsIdempotentAndAddsColumns) {
  // Starts from the older table with one row in it, so the upgrade below has to deal with existing
  // data and not just an empty table.
  auto old = db->Migrate(ctx, {&OldGadget::Schema()});
  ASSERT_TRUE(old) << old.error().What();
  OldGadget og{.ID = "old-1", .Name = "abc"};
  ASSERT_TRUE(db->Insert(ctx, og));

  auto first = db->Migrate(ctx, {&Gadget::Schema()});
  ASSERT_TRUE(first) << first.error().What();
  // The report's changes are the statements that were run, so an upgrade must list some and a
  // repeat must list none.
  EXPECT_FALSE(first->changes.empty());
  for (auto col : {"notes", "count", "enabled", "tags", "created_at"}) {
    // A lookup that fails counts as a missing column here, so an error cannot pass as success.
    EXPECT_TRUE(db->HasColumn(ctx, "gadgets", col).value_or(false)) << col;
  }
  // The names of single-column indexes are built from the table and the column, both for Index()
  // and for UniqueIndex(), as the next line shows for name.
  EXPECT_TRUE(db->HasIndex(ctx, "idx_gadgets_owner_id").value_or(false));
  EXPECT_TRUE(db->HasIndex(ctx, "idx_gadgets_name").value_or(false));
  // An index declared over several columns keeps the order it was given, not
  // the columns' declaration order.
  auto cols = postgres() ? db->ScanColumn<std::string>(
                               ctx, "SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
                               {"idx_gadgets_owner_seen"})
                         : db->ScanColumn<std::string>(
                               ctx, "SELECT group_concat(name, ', ') FROM (SELECT name FROM pragma_index_info(?) ORDER BY seqno)",
                               {"idx_gadgets_owner_seen"});
  ASSERT_TRUE(cols && cols->size() == 1) << (cols ? "" : cols.error().What());
  EXPECT_NE(cols->front().find("owner_id, seen_at, id"), std::string::npos) << cols->front();
  // A column name the table does not have is caught while the declaration is built, long before a
  // database sees it.
  EXPECT_THROW(Table<Gadget>("x").Index("idx_x", {"nope"}), std::logic_error);

  // Running the same migration again must find nothing to do; otherwise each start of a program
  // would alter its tables. The streamed front() is evaluated only on failure, when the list has
  // an element.
  auto second = db->Migrate(ctx, {&Gadget::Schema()});
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_TRUE(second->changes.empty()) << second->changes.front();

  // The old row is kept; new not-null columns read as their defaults.
  auto got = db->Get<Gadget>(ctx, {"old-1"});
  // Get answers with a result around an optional: the outer one is false for an error, the inner
  // one is empty when no row matches. Both are tested before the record is read.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "abc");
  EXPECT_EQ((*got)->Count, 0);
  // The name column grew from 4 to 8 characters where the database can alter it.
  if (postgres()) {
    // Eight characters would be refused by the old width of 4, so this update succeeds only if the
    // column was really widened.
    auto n = db->UpdateColumns<Gadget>(ctx, {{"name", "abcdefgh"}}, "WHERE id = ?", {"old-1"});
    EXPECT_TRUE(n && *n == 1) << (n ? "" : n.error().What());
  }
}

// A list of tables is migrated against one read of the schema; an older
// table must come out as it does when it is migrated on its own.
TEST_P(ORMTest, AListOfTablesIsBroughtUpAsEachAlone) {
  // This is a second, separate database and not another handle on the first one; both get the same
  // old table and the same row, so their reports can be compared.
  auto other = testdb::Open(backend(), Options{.log = [](std::string_view) {}});
  ASSERT_TRUE(other.db) << other.skip;
  DB* dbs[2] = {db.get(), other.db.get()};
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(dbs[i]->Migrate(ctx, {&OldGadget::Schema()}));
    OldGadget og{.ID = "old-1", .Name = "abc"};
    ASSERT_TRUE(dbs[i]->Insert(ctx, og));
  }
  auto alone = db->Migrate(ctx, {&Gadget::Schema()});
  auto listed = other.db->Migrate(ctx, {&Gadget::Schema(), &LogEntry::Schema()});
  ASSERT_TRUE(alone) << alone.error().What();
  ASSERT_TRUE(listed) << listed.error().What();
  ASSERT_FALSE(listed->changes.empty());
  // Changes follow the order of the list, so the new table's statement comes last. With it taken
  // off, what is left must match the lone migration statement for statement.
  EXPECT_TRUE(listed->changes.back().starts_with("CREATE TABLE \"log_entries\"")) << listed->changes.back();
  listed->changes.pop_back();
  EXPECT_EQ(listed->changes, alone->changes);
  for (auto col : {"notes", "count", "tags", "created_at"}) {
    EXPECT_TRUE(other.db->HasColumn(ctx, "gadgets", col).value_or(false)) << col;
  }
  EXPECT_TRUE(other.db->HasIndex(ctx, "idx_gadgets_owner_seen").value_or(false));
  auto again = other.db->Migrate(ctx, {&Gadget::Schema(), &LogEntry::Schema(), &Pair::Schema()});
  ASSERT_TRUE(again) << again.error().What();
  // The first two tables are already up to date, so adding a third to the list must cost exactly
  // one statement.
  ASSERT_EQ(again->changes.size(), 1u);
  EXPECT_TRUE(again->changes[0].starts_with("CREATE TABLE \"pairs\"")) << again->changes[0];
  auto none = other.db->Migrate(ctx, {&Gadget::Schema(), &LogEntry::Schema(), &Pair::Schema()});
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->changes.empty()) << none->changes.front();
  // The test opened this database itself, so it also removes it.
  testdb::Remove(other);
}

// A table whose declaration the database refuses (its default is no SQL).
struct Refused {
  std::string ID;
  std::string Body;
  static const Table<Refused>& Schema() {
    // Default() puts its text into the SQL as it is. The open parenthesis here is never closed, so
    // neither database can parse the CREATE TABLE.
    static const auto t = Table<Refused>("refused_things")
                              .Column(MURVO_ORM_FIELD(Refused, ID), Text(64).PrimaryKey())
                              .Column(MURVO_ORM_FIELD(Refused, Body), Text().Default("nope("));
    return t;
  }
};

// The refused table stands in the middle on purpose of the check: the one before it must be
// complete with its indexes, and the one after it must not have been started.
TEST_P(ORMTest, AFailedMigrationKeepsTheTablesBeforeItAndNamesItsTable) {
  auto r = db->Migrate(ctx, {&Gadget::Schema(), &Refused::Schema(), &Pair::Schema()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("migrate refused_things: ")) << r.error().What();
  EXPECT_TRUE(db->HasTable(ctx, "gadgets").value_or(false));
  EXPECT_TRUE(db->HasIndex(ctx, "idx_gadgets_name").value_or(false));
  // The fallback is true here and false above, in each case the opposite of what is expected, so a
  // lookup that fails cannot look like the right answer.
  EXPECT_FALSE(db->HasTable(ctx, "refused_things").value_or(true));
  EXPECT_FALSE(db->HasTable(ctx, "pairs").value_or(true));

  // The next migration reports only what it still had to do, in list order.
  auto next = db->Migrate(ctx, {&Gadget::Schema(), &LogEntry::Schema(), &Pair::Schema()});
  ASSERT_TRUE(next) << next.error().What();
  // Gadgets was kept from the failed run and needs nothing, which leaves log_entries and pairs:
  // two statements.
  ASSERT_EQ(next->changes.size(), 2u);
  EXPECT_TRUE(next->changes[0].starts_with("CREATE TABLE \"log_entries\"")) << next->changes[0];
  EXPECT_TRUE(next->changes[1].starts_with("CREATE TABLE \"pairs\"")) << next->changes[1];
}

// Servers sharing one database start together: each migrates, the schema is
// made once, and every one of them finds it whole.
TEST_P(ORMTest, MigrationsOfSeveralHandlesAtOnceMakeTheSchemaOnce) {
  // The list and the array behind it live until the test ends, and the threads that read it by
  // reference are joined before that. Building it here also runs each Schema() once before any
  // thread starts.
  const std::initializer_list<const TableDef*> tables = {&Gadget::Schema(), &LogEntry::Schema(), &Pair::Schema()};
  constexpr int kHandles = 4;
  std::vector<std::shared_ptr<DB>> handles;
  for (int i = 0; i < kHandles; i++) {
    // Each thread gets a handle of its own on the same database, standing for one server.
    auto h = testdb::Reopen(backend(), dsn, Options{.log = [](std::string_view) {}});
    ASSERT_TRUE(h) << h.error().What();
    handles.push_back(*h);
  }
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed; the results are read after the joins.
  std::vector<Result<MigrationReport>> got(kHandles, MigrationReport{});
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandles; i++) {
    threads.emplace_back([&, i] { got[i] = handles[i]->Migrate(ctx, tables); });
  }
  for (auto& t : threads) t.join();
  size_t made = 0, creates = 0;
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().What();
    // Counts the handles that changed anything. With four handles and three tables, one report
    // must hold all three CREATE TABLE statements and the other three must be empty; a schema made
    // piecemeal by several handles would push made above 1.
    made += r->changes.empty() ? 0 : 1;
    for (const auto& s : r->changes) creates += s.starts_with("CREATE TABLE") ? 1 : 0;
  }
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(creates, 3u);
  auto again = db->Migrate(ctx, tables);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_TRUE(again->changes.empty()) << again->changes.front();
}

TEST_P(ORMTest, RoundTripsEveryColumnType) {
  Migrate();
  // Finer than a stored timestamp can hold, so what is read back is compared with StoredTime(seen)
  // and not with seen itself.
  auto seen = Time::FromUnix(1765770057, 987654321);
  // The name is 7 characters but 11 bytes in UTF-8, so it fits the limit of 8 only when characters
  // are counted. The notes hold quotes and SQL, which must come back as plain text because values
  // are bound and not pasted into the statement.
  Gadget g{.ID = "g1", .Name = "ünïcödé", .Notes = "it's \"quoted\"; DROP TABLE gadgets; --", .Count = -42,
           .Enabled = true, .Ratio = 0.25, .OwnerID = "o1", .SeenAt = seen, .Tags = {"x", "y z"}};
  // Starts with a zero byte, so the length of 7 is given: three raw bytes, the letters zip and a
  // newline.
  g.Data.data = std::string("\0\xff\x80zip\n", 7);
  ASSERT_TRUE(db->Insert(ctx, g));
  EXPECT_FALSE(g.CreatedAt.IsZero());
  EXPECT_EQ(g.CreatedAt, g.UpdatedAt);

  // Sets nothing but the key and the name, to see how empty optionals, false and an empty list
  // come back.
  Gadget bare{.ID = "g2", .Name = "bare"};
  ASSERT_TRUE(db->Insert(ctx, bare));

  auto all = db->Select<Gadget>(ctx, "ORDER BY id");
  ASSERT_TRUE(all) << all.error().What();
  ASSERT_EQ(all->size(), 2u);
  const Gadget& a = (*all)[0];
  EXPECT_EQ(a.Name, g.Name);
  EXPECT_EQ(a.Notes, g.Notes);
  EXPECT_EQ(a.Count, -42);
  EXPECT_TRUE(a.Enabled);
  EXPECT_DOUBLE_EQ(a.Ratio, 0.25);
  EXPECT_EQ(a.OwnerID, "o1");
  EXPECT_EQ(a.SeenAt, StoredTime(seen));
  EXPECT_EQ(a.Tags, g.Tags);
  EXPECT_EQ(a.Data, g.Data);
  // Equal without StoredTime, so Insert must leave in the record the very time that a later read
  // returns, already at stored precision.
  EXPECT_EQ(a.CreatedAt, g.CreatedAt);
  const Gadget& b = (*all)[1];
  EXPECT_FALSE(b.OwnerID.has_value());
  EXPECT_FALSE(b.SeenAt.has_value());
  EXPECT_FALSE(b.Enabled);
  EXPECT_TRUE(b.Tags.empty());

  // Typed scans over hand-written queries, times compared as times.
  auto rows = db->Scan<std::string, int64_t, std::optional<Time>>(
      ctx, "SELECT id, count, seen_at FROM gadgets WHERE seen_at < ? ORDER BY id", {seen.Add(1s)});
  ASSERT_TRUE(rows) << rows.error().What();
  // The second record's seen_at is NULL, and a comparison with NULL is not true in SQL, so just g1
  // is returned.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(std::get<0>((*rows)[0]), "g1");
  EXPECT_EQ(std::get<2>((*rows)[0]), StoredTime(seen));
  EXPECT_EQ(db->Count<Gadget>(ctx, "WHERE enabled = ?", {true}).value_or(-1), 1);
  // No matching row is a success with an empty optional, not an error.
  EXPECT_EQ(db->ScanValue<std::string>(ctx, "SELECT name FROM gadgets WHERE id = ?", {"nope"}).value(), std::nullopt);
}

TEST_P(ORMTest, BadInputComesBackAsErrors) {
  Migrate();
  Gadget g{.ID = "g1", .Name = "short"};
  ASSERT_TRUE(db->Insert(ctx, g));

  Gadget dup{.ID = "g1", .Name = "other"};
  // A repeated primary key and, below, a repeated unique name give the same error kind on both
  // databases, so callers can test for ErrDuplicateKey without knowing which one they run on.
  auto d = db->Insert(ctx, dup);
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrDuplicateKey)) << d.error().What();

  Gadget same_name{.ID = "g2", .Name = "short"};
  auto u = db->Insert(ctx, same_name);
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrDuplicateKey)) << u.error().What();

  Gadget long_name{.ID = "g3", .Name = "ninechars"};
  // SQLite does not enforce a declared text length, so the same error on both databases cannot
  // come from the column type alone. The message carries the measured and the allowed length, here
  // 9 > 8.
  auto l = db->Insert(ctx, long_name);
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Is(l.error(), ErrTooLong));
  EXPECT_EQ(l.error().What(), "value too long for column gadgets.name (9 > 8 characters)");
  // Eight characters of several bytes each fit.
  Gadget wide{.ID = "g4", .Name = "ääääääää"};
  // The name takes 16 bytes but only 8 characters.
  EXPECT_TRUE(db->Insert(ctx, wide));

  // A column name cannot be bound as a parameter, so a name that the record does not declare has
  // to end in an error.
  auto bad_col = db->UpdateColumns<Gadget>(ctx, {{"name; DROP TABLE gadgets", "x"}}, "WHERE id = ?", {"g1"});
  ASSERT_FALSE(bad_col);
  auto syntax = db->Exec(ctx, "SELEKT 1");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(syntax.error().What().empty());
  // The statement has one placeholder and gets no value. The mismatch must be an error and must
  // not delete rows.
  auto params = db->Exec(ctx, "DELETE FROM gadgets WHERE id = ?", {});
  ASSERT_FALSE(params);
  // Only g1 and g4 went in, so the failed calls above must have left neither rows nor changes in
  // the count.
  EXPECT_EQ(db->Count<Gadget>(ctx).value_or(0), 2);
}

TEST_P(ORMTest, InsertOrIgnoreUpsertAndConditionalUpdates) {
  Migrate();
  Gadget g{.ID = "g1", .Name = "first", .Count = 1};
  auto ins = db->InsertOrIgnore(ctx, g);
  // The outer result tells whether the call worked, the inner bool whether a row was inserted. For
  // the taken key below, the call succeeds with false and the first row stays as it was.
  ASSERT_TRUE(ins && *ins);
  Gadget again{.ID = "g1", .Name = "second", .Count = 2};
  ins = db->InsertOrIgnore(ctx, again);
  ASSERT_TRUE(ins);
  EXPECT_FALSE(*ins);
  EXPECT_EQ(db->Get<Gadget>(ctx, {"g1"}).value()->Name, "first");

  Pair p{.OrgID = "o", .UserID = "", .Key = "k", .Value = "v1"};
  ASSERT_TRUE(db->Upsert(ctx, p));
  Pair user{.OrgID = "o", .UserID = "u", .Key = "k", .Value = "mine"};
  ASSERT_TRUE(db->Upsert(ctx, user));
  Pair p2{.OrgID = "o", .UserID = "", .Key = "k", .Value = "v2"};
  // The conflict columns name the key that decides whether the row exists, and update names the
  // columns to overwrite when it does. This key matches the first pair, so v1 becomes v2 and no
  // third row appears.
  ASSERT_TRUE(db->Upsert(ctx, p2, {.conflict = {"org_id", "user_id", "key"}, .update = {"value", "updated_at"}}));
  auto pairs = db->Select<Pair>(ctx, "ORDER BY user_id");
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 2u);
  // The empty user_id sorts before "u", so the first row is the one written twice and the second
  // must be untouched.
  EXPECT_EQ((*pairs)[0].Value, "v2");
  EXPECT_EQ((*pairs)[1].Value, "mine");
  EXPECT_FALSE(db->Upsert(ctx, p2, {.conflict = {"nope"}}));

  auto before = db->Get<Gadget>(ctx, {"g1"}).value().value();
  // Lets the clock move on, so that the later update time can be told from the earlier one.
  std::this_thread::sleep_for(2ms);
  // The old value in the condition makes this a compare-and-set. The first call finds 1 and writes
  // 5, changing one row; the second still asks for 1, matches nothing and reports 0 rows as a
  // success.
  auto n = db->UpdateColumns<Gadget>(ctx, {{"count", 5}}, "WHERE id = ? AND count = ?", {"g1", 1});
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 1);
  n = db->UpdateColumns<Gadget>(ctx, {{"count", 6}}, "WHERE id = ? AND count = ?", {"g1", 1});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto after = db->Get<Gadget>(ctx, {"g1"}).value().value();
  EXPECT_EQ(after.Count, 5);
  // The update named only count, yet the ORM moves updated_at along with it and leaves created_at
  // alone.
  EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);

  after.Notes = "saved";
  // Update finds the row by the record's primary key. For a key that is not stored it changes 0
  // rows and does not insert one.
  EXPECT_EQ(db->Update(ctx, after).value_or(-1), 1);
  Gadget ghost{.ID = "ghost", .Name = "g"};
  EXPECT_EQ(db->Update(ctx, ghost).value_or(-1), 0);
  EXPECT_EQ(db->Delete<Gadget>(ctx, "WHERE id = ?", {"g1"}).value_or(-1), 1);
  // An empty condition would clear the whole table, so Delete refuses it.
  EXPECT_FALSE(db->Delete<Gadget>(ctx, ""));

  LogEntry e1{.Body = "a"}, e2{.Body = "b"};
  ASSERT_TRUE(db->Insert(ctx, e1));
  ASSERT_TRUE(db->Insert(ctx, e2));
  EXPECT_GT(e1.Seq, 0);
  EXPECT_GT(e2.Seq, e1.Seq);
}

TEST_P(ORMTest, TransactionsCommitOrRollBack) {
  Migrate();
  {
    // The transaction sees its own insert, but leaving the scope without Commit undoes it, so the
    // count outside is back to 0.
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().What();
    Gadget g{.ID = "gone", .Name = "x"};
    ASSERT_TRUE(tx->Insert(ctx, g));
    EXPECT_EQ(tx->Count<Gadget>(ctx).value_or(0), 1);
  }  // leaves without Commit
  EXPECT_EQ(db->Count<Gadget>(ctx).value_or(-1), 0);

  // The returned Status decides the outcome: success commits, an error rolls back and is passed on
  // to the caller.
  auto st = db->Transaction(ctx, [&](Tx& tx) -> Status {
    Gadget g{.ID = "kept", .Name = "y"};
    return tx.Insert(ctx, g);
  });
  ASSERT_TRUE(st) << st.error().What();
  st = db->Transaction(ctx, [&](Tx& tx) -> Status {
    Gadget g{.ID = "half", .Name = "z"};
    if (auto s = tx.Insert(ctx, g); !s) return s;
    // The key is already taken, so the second insert fails after the first one worked. The row
    // "half" must vanish with it, leaving just "kept".
    Gadget dup{.ID = "kept", .Name = "w"};
    return tx.Insert(ctx, dup);
  });
  EXPECT_FALSE(st);
  auto ids = db->ScanColumn<std::string>(ctx, "SELECT id FROM gadgets ORDER BY id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"kept"});

  // Writers in several threads, each in its own transaction, all land.
  std::vector<std::jthread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; i++) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; k++) {
        auto s = db->Transaction(ctx, [&](Tx& tx) -> Status {
          // Reading first and writing second is the hard order on SQLite, where a transaction that
          // began as a reader can be refused once another has written. All of these must still
          // succeed.
          auto n = tx.Count<Gadget>(ctx);
          if (!n) return std::unexpected(n.error());
          Gadget g{.ID = "t" + std::to_string(i) + "-" + std::to_string(k), .Name = "t" + std::to_string(i) + std::to_string(k)};
          g.Count = *n;
          return tx.Insert(ctx, g);
        });
        if (!s) failed++;
      }
    });
  }
  // Destroying a jthread joins it, so the counts below are read after the last writer has
  // finished.
  threads.clear();
  EXPECT_EQ(failed.load(), 0);
  // The row "kept" plus 4 threads times 10 inserts makes 41.
  EXPECT_EQ(db->Count<Gadget>(ctx).value_or(0), 41);
}

TEST_P(ORMTest, StatementLogNamesErrorsAndSlowStatementsWithoutValues) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback writes to mu and lines, which are declared before the handle and so outlive it.
  // The lock lets the callback be called from different threads; the test itself reads lines only
  // between its own calls.
  auto h = testdb::Reopen(backend(), dsn, Options{.log = [&](std::string_view l) {
                                                   std::lock_guard g(mu);
                                                   lines.emplace_back(l);
                                                 },
                                                 .slow_threshold = 50ms});
  ASSERT_TRUE(h) << h.error().What();
  auto& d = *h;
  ASSERT_TRUE(d->Migrate(ctx, {&Gadget::Schema()}));
  // Drops whatever the migration logged, so that the later checks count only their own statements.
  lines.clear();
  ASSERT_TRUE(d->ScanValue<std::string>(ctx, "SELECT name FROM gadgets WHERE id = ?", {"none"}));
  Gadget g{.ID = "g1", .Name = "n", .Notes = "secret-value"};
  ASSERT_TRUE(d->Insert(ctx, g));
  EXPECT_TRUE(lines.empty()) << lines.front();  // no row found is not an error

  // The same record again breaks the primary key and must give exactly one line.
  ASSERT_FALSE(d->Insert(ctx, g));
  ASSERT_EQ(lines.size(), 1u);
  // A line opens with a date: a digit first and a slash after four characters, as in 2025/.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[0][0]))) << lines[0];
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_NE(lines[0].find("INSERT INTO \"gadgets\""), std::string::npos) << lines[0];
  // The statement text is logged with its placeholders, so the value of Notes must not turn up in
  // the line.
  EXPECT_EQ(lines[0].find("secret-value"), std::string::npos) << lines[0];

  lines.clear();
  // Both queries must run longer than the 50 ms threshold. PostgreSQL sleeps for 100 ms; SQLite
  // has no such function in SQL, so it is made to count three million generated rows.
  std::string slow = postgres() ? "SELECT 1 FROM pg_sleep(0.1)"
                                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
                                  "SELECT count(*) FROM c";
  ASSERT_TRUE(d->ScanValue<int64_t>(ctx, slow));
  // The statement succeeded, so this one line is there because of its duration alone.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SLOW SQL >= 50ms"), std::string::npos) << lines[0];
}

// One connection, so that every statement meets what the ones before it left
// on that connection: kept statements (none, one at a time, the default) must
// answer as fresh ones would after errors, failed transactions and NULLs.
TEST_P(ORMTest, KeptStatementsAnswerAsFreshOnesAfterErrorsAndFailedTransactions) {
  Migrate();
  for (int cache : {-1, 1, 0}) {
    SCOPED_TRACE("statement_cache " + std::to_string(cache));
    // Clears the rows of the previous round through the other handle, since the three rounds share
    // one database and reuse the same keys.
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM gadgets"));
    auto h = testdb::Reopen(backend(), dsn, Options{.pool_size = 1, .statement_cache = cache,
                                                    .log = [](std::string_view) {}});
    ASSERT_TRUE(h) << h.error().What();
    auto& d = *h;
    // An error turns into the single name "?", so it shows up as a mismatch in the comparisons.
    auto names = [&] {
      return d->ScanColumn<std::string>(ctx, "SELECT name FROM gadgets ORDER BY id").value_or(
          std::vector<std::string>{"?"});
    };

    Gadget a{.ID = "a", .Name = "one"};
    ASSERT_TRUE(d->Insert(ctx, a));
    Gadget dup{.ID = "a", .Name = "two"};
    auto taken = d->Insert(ctx, dup);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(base::Is(taken.error(), ErrDuplicateKey)) << taken.error().What();
    Gadget b{.ID = "b", .Name = "two"};
    ASSERT_TRUE(d->Insert(ctx, b));  // the statement that failed, once more
    EXPECT_EQ(names(), (std::vector<std::string>{"one", "two"}));

    // A transaction that fails after using (and first preparing) statements:
    // on PostgreSQL every statement after the failure is refused, and the
    // ones prepared in it must outlive its rollback.
    auto st = d->Transaction(ctx, [&](Tx& tx) -> Status {
      Gadget c{.ID = "c", .Name = "three"};
      if (auto s = tx.Insert(ctx, c); !s) return s;
      // The first use of this statement on the connection, so it is prepared inside the
      // transaction that is about to fail, and the same text is run again after the rollback.
      if (auto n = tx.ScanValue<int64_t>(ctx, "SELECT count(*) FROM gadgets WHERE name <> ?", {"x"}); !n) {
        return std::unexpected(n.error());
      }
      if (auto s = tx.Insert(ctx, dup); !s) {
        // Refused inside the failed transaction on PostgreSQL, prepared or not.
        auto after = tx.ScanValue<int64_t>(ctx, "SELECT count(*) FROM gadgets WHERE id <> ?", {"y"});
        // After an error PostgreSQL refuses each further query until the rollback, while SQLite
        // undoes only the failed statement and still answers.
        EXPECT_EQ(after.has_value(), !postgres());
        return s;
      }
      return base::Failf("the duplicate went in");
    });
    EXPECT_FALSE(st);
    // The row c went in before the duplicate failed, so its absence shows that the whole
    // transaction was undone.
    EXPECT_EQ(names(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(Num(d->ScanValue<int64_t>(ctx, "SELECT count(*) FROM gadgets WHERE name <> ?", {"x"})), 2);
    EXPECT_EQ(Num(d->ScanValue<int64_t>(ctx, "SELECT count(*) FROM gadgets WHERE id <> ?", {"y"})), 2);

    // NULL and a value take turns at one parameter of one statement.
    for (std::optional<std::string> owner : {std::optional<std::string>(), std::optional<std::string>("o1"),
                                             std::optional<std::string>()}) {
      // The order NULL, "o1", NULL would reveal a value left bound from the run before, because
      // the last round would then read "o1" again.
      ASSERT_TRUE(d->UpdateColumns<Gadget>(ctx, {{"owner_id", owner}}, "WHERE id = ?", {"a"}));
      auto got = d->Get<Gadget>(ctx, {"a"});
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->OwnerID, owner);
    }

    // A query left at its first row must not keep that connection's view of
    // the data from moving on.
    ASSERT_TRUE(d->Exec(ctx, "SELECT id FROM gadgets WHERE id <> ?", {"z"}));
    Gadget e{.ID = "e", .Name = "five"};
    ASSERT_TRUE(db->Insert(ctx, e));
    // The rows a and b plus e, which came in through the other handle, make 3. A SQLite statement
    // still standing on its first row would hold the older view and give 2.
    EXPECT_EQ(Num(d->ScanValue<int64_t>(ctx, "SELECT count(*) FROM gadgets WHERE name <> ?", {"x"})), 3);
  }
}

// Rows handed over in place: every row in order with its NULLs, on a kept
// statement and a fresh one; a row the caller refuses stops the query with
// the caller's error, and the same statement answers whole afterwards (on
// SQLite the statement left mid-way must not hold its read snapshot).
TEST_P(ORMTest, RowsAreHandedOverInOrderAndARefusalStopsTheQuery) {
  Migrate();
  for (int cache : {-1, 0}) {
    SCOPED_TRACE("statement_cache " + std::to_string(cache));
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM gadgets"));
    auto h = testdb::Reopen(backend(), dsn, Options{.pool_size = 1, .statement_cache = cache,
                                                    .log = [](std::string_view) {}});
    ASSERT_TRUE(h) << h.error().What();
    auto& d = *h;
    const std::string longText(300, 'x');
    // Odd rows have an owner and even rows have NULL there, and row 2 carries a long text, so a
    // cell carried over from the row before would show in the comparison.
    for (int i = 0; i < 5; i++) {
      Gadget g{.ID = "g" + std::to_string(i), .Name = "n" + std::to_string(i), .Notes = i == 2 ? longText : "",
               .Count = i * 10};
      if (i % 2) g.OwnerID = "owner-" + std::to_string(i);
      ASSERT_TRUE(d->Insert(ctx, g));
    }
    const std::string q = "SELECT id, owner_id, notes, count FROM gadgets WHERE id <> ? ORDER BY id";
    using Row = std::tuple<std::string, std::optional<std::string>, size_t, std::string>;
    std::vector<Row> got;
    // The 4 is the number of columns in the query, which each row view must report as its size.
    auto st = d->QueryRows(ctx, q, {"none"}, 4, [&](RowView r) -> Status {
      EXPECT_EQ(r.size(), 4u);
      // Cells arrive as optional text, even the integer count, and are copied because a row handed
      // over in place need not last beyond the callback. The size 999 marks a NULL, so it cannot
      // be taken for an empty text of size 0.
      got.emplace_back(std::string(r[0].value_or("?")), r[1] ? std::optional<std::string>(*r[1]) : std::nullopt,
                       r[2] ? r[2]->size() : 999, std::string(r[3].value_or("?")));
      return {};
    });
    ASSERT_TRUE(st) << st.error().What();
    const std::vector<Row> want = {{"g0", std::nullopt, 0, "0"},
                                   {"g1", "owner-1", 0, "10"},
                                   {"g2", std::nullopt, 300, "20"},
                                   {"g3", "owner-3", 0, "30"},
                                   {"g4", std::nullopt, 0, "40"}};
    EXPECT_EQ(got, want);

    int seen = 0;
    st = d->QueryRows(ctx, q, {"none"}, 4, [&](RowView r) -> Status {
      // The error is returned at the second row, g1, so the callback must not run for the third
      // and seen has to stop at 2.
      if (++seen == 2) return base::Failf("refused at {}", std::string(*r[0]));
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "refused at g1");
    EXPECT_EQ(seen, 2);

    // Another connection's write is seen by the next reading.
    Gadget late{.ID = "g5", .Name = "n5"};
    ASSERT_TRUE(db->Insert(ctx, late));
    // Runs the very query that was just broken off. It must start again from the first row and
    // include g5, so six rows come back.
    auto all = d->Scan<std::string, std::optional<std::string>, std::string, int64_t>(ctx, q, {"none"});
    ASSERT_TRUE(all) << all.error().What();
    ASSERT_EQ(all->size(), 6u);
    EXPECT_EQ(std::get<2>((*all)[2]), longText);
    EXPECT_EQ(std::get<3>((*all)[4]), 40);
    // Sorted downwards without g5 the first row is g4, whose count is 40. ScanValue takes that
    // first row although more would follow.
    EXPECT_EQ(Num(d->ScanValue<int64_t>(ctx, "SELECT count FROM gadgets WHERE id <> ? ORDER BY id DESC", {"g5"})),
              40);
    auto none = d->ScanValue<int64_t>(ctx, "SELECT count FROM gadgets WHERE id = ?", {"nobody"});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
}

// Tables changed under kept statements, by this handle (as the migration
// does) and by another one (another process).
TEST_P(ORMTest, KeptStatementsFollowSchemaChanges) {
  // With a single connection, each call on this handle meets the statements kept by the calls
  // before it; db acts as the other process.
  auto h = testdb::Reopen(backend(), dsn, Options{.pool_size = 1, .log = [](std::string_view) {}});
  ASSERT_TRUE(h) << h.error().What();
  auto& d = *h;
  ASSERT_TRUE(d->Exec(ctx, "CREATE TABLE notes (id text PRIMARY KEY, body text)"));
  auto put = [&](const std::string& id, const std::string& body) {
    auto r = d->Exec(ctx, "INSERT INTO notes (id, body) VALUES (?, ?)", {id, body});
    EXPECT_TRUE(r) << r.error().What();
  };
  auto body = [&](const std::string& id) {
    auto r = d->ScanValue<std::string>(ctx, "SELECT body FROM notes WHERE id = ?", {id});
    // The error text is returned as the value, so a failing read shows its cause in the
    // comparison.
    if (!r) return "error: " + r.error().What();
    return r->value_or("none");
  };
  auto prepared = [&] {
    // This view lists the prepared statements of the current session, and the pool of one makes
    // that the same session each time.
    return Num(d->ScanValue<int64_t>(ctx, "SELECT count(*) FROM pg_prepared_statements"));
  };
  put("1", "first");
  EXPECT_EQ(body("1"), "first");

  int64_t kept = 0;
  for (int round = 0; round < 3; round++) {
    // A column added through this handle, then the same statements again.
    ASSERT_TRUE(d->Exec(ctx, "ALTER TABLE notes ADD COLUMN n" + std::to_string(round) + " integer"));
    // Both statements were used before the column was added, so they must work on the changed
    // table without the caller doing anything.
    put("r" + std::to_string(round), "added");
    EXPECT_EQ(body("r" + std::to_string(round)), "added");
    if (!postgres()) continue;
    // Statements let go are deallocated on the server, not piled up there.
    if (round == 0) kept = prepared();
    EXPECT_EQ(prepared(), kept) << "round " << round;
  }

  // Another handle drops the table and makes it anew with the columns in
  // another order.
  ASSERT_TRUE(db->Exec(ctx, "DROP TABLE notes"));
  // The column id moves from first to third place while body stays second, and the table is a new
  // object under an old name. The kept statements must go by the names.
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE notes (n integer, body text, id text PRIMARY KEY)"));
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO notes (id, body, n) VALUES (?, ?, ?)", {"2", "second", 7}));
  EXPECT_EQ(body("2"), "second");
  put("3", "third");
  EXPECT_EQ(body("3"), "third");

  if (postgres()) {
    // The type of a column a kept query answers changes: through this handle
    // it costs nothing, not even inside a transaction.
    auto n = d->ScanValue<std::string>(ctx, "SELECT n FROM notes WHERE id = ?", {"2"});
    ASSERT_TRUE(n) << n.error().What();
    // PostgreSQL refuses to run a prepared query whose result type has changed. The change goes
    // through this handle, so its kept statement has to be dropped in time: inside a transaction
    // such an error could not be repaired by trying again.
    ASSERT_TRUE(d->Exec(ctx, "ALTER TABLE notes ALTER COLUMN n TYPE text"));
    auto same = d->Transaction(ctx, [&](Tx& tx) -> Status {
      auto v = tx.ScanValue<std::string>(ctx, "SELECT n FROM notes WHERE id = ?", {"2"});
      if (!v) return std::unexpected(v.error());
      EXPECT_EQ(v->value_or(""), "7");
      return {};
    });
    EXPECT_TRUE(same) << same.error().What();
    // Through another handle, a query outside a transaction is prepared anew.
    ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE notes ALTER COLUMN n TYPE bigint USING n::bigint"));
    // This handle could not know of the change beforehand, but outside a transaction nothing is
    // lost by preparing the query again, so the caller must see a plain success.
    n = d->ScanValue<std::string>(ctx, "SELECT n FROM notes WHERE id = ?", {"2"});
    ASSERT_TRUE(n) << n.error().What();
    EXPECT_EQ(n->value_or(""), "7");
    // Inside a transaction such a change fails that transaction once; the
    // next one prepares anew.
    ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE notes ALTER COLUMN n TYPE text"));
    auto first = d->Transaction(ctx, [&](Tx& tx) -> Status {
      auto v = tx.ScanValue<std::string>(ctx, "SELECT n FROM notes WHERE id = ?", {"2"});
      if (!v) return std::unexpected(v.error());
      return {};
    });
    // The first transaction may fail, and its result is only printed, not checked. What counts is
    // that the stale statement is gone afterwards and the second one succeeds.
    auto second = d->Transaction(ctx, [&](Tx& tx) -> Status {
      auto v = tx.ScanValue<std::string>(ctx, "SELECT n FROM notes WHERE id = ?", {"2"});
      if (!v) return std::unexpected(v.error());
      EXPECT_EQ(v->value_or(""), "7");
      return {};
    });
    EXPECT_TRUE(second) << second.error().What() << " (first: " << (first ? "ok" : first.error().What()) << ")";
  }
}

// Every connection taken: a call waits for one as long as its context lets
// it, and the waiters are served as connections come back.
TEST_P(ORMTest, AFullPoolWaitsForAConnectionWhileTheCallersContextLasts) {
  auto h = testdb::Reopen(backend(), dsn, Options{.pool_size = 1, .log = [](std::string_view) {}});
  ASSERT_TRUE(h) << h.error().What();
  auto& d = *h;
  // Takes the only connection and keeps it until the Commit further down.
  auto tx = d->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().What();

  // The clock starts before the deadline is set: started after it, a busy
  // machine's delay between the two lines is taken off the wait measured.
  auto start = std::chrono::steady_clock::now();
  auto deadline = base::WithTimeout(ctx, 100ms);
  auto late = d->Ping(deadline.ctx);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded)) << late.error().What();
  // The lower bound shows that the call really waited for its 100 ms and did not give up at once;
  // the upper one shows that it ended with the deadline, with room for a slow machine.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);

  std::atomic<int> served{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      if (d->Ping(ctx)) served++;
    });
  }
  // Gives the three threads time to start waiting. None can be served yet, because the transaction
  // still holds the connection.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(served.load(), 0);
  // Returns the connection to the pool. With just one to share, the waiters must pass it on among
  // themselves until each has had its turn.
  ASSERT_TRUE(tx->Commit());
  waiters.clear();
  EXPECT_EQ(served.load(), 3);
}

// SQLite's writers of one handle take turns: a crowd whose writes together
// last well past the busy timeout all land (transactions and single
// statements alike), while reads go on beside them. Only a store where no
// write ends for a whole busy timeout answers "busy", and then as ErrBusy.
TEST_P(ORMTest, SQLiteWritersTakeTurnsAndOnlyAStuckStoreIsBusy) {
  if (postgres()) GTEST_SKIP() << "PostgreSQL has no single write lock";
  Migrate();
  auto h = testdb::Reopen(backend(), dsn, Options{.pool_size = 8, .log = [](std::string_view) {},
                                                  .busy_timeout = 400ms});
  ASSERT_TRUE(h) << h.error().What();
  auto& d = *h;
  // SQLite keeps this setting for each connection, so it is read through the handle under test.
  auto sync = d->ScanValue<int64_t>(ctx, "PRAGMA synchronous");
  ASSERT_TRUE(sync && *sync);
  EXPECT_EQ(**sync, 1) << "NORMAL under WAL";

  // 10 transactions of 60 ms each: the last comes 540 ms or more after the
  // first, past the busy timeout.
  std::atomic<int> landed{0};
  std::mutex mu;
  std::vector<std::string> errors;
  {
    std::vector<std::jthread> crowd;
    for (int i = 0; i < 15; i++) {
      crowd.emplace_back([&, i] {
        Status st;
        const std::string id = "w" + std::to_string(i);
        if (i < 10) {
          st = d->Transaction(ctx, [&](Tx& tx) -> Status {
            Gadget g{.ID = id, .Name = id};
            if (auto s = tx.Insert(ctx, g); !s) return s;
            // Sleeps while the insert is still uncommitted, so the write lock is held for the
            // whole 60 ms.
            std::this_thread::sleep_for(60ms);
            return {};
          });
        } else {
          // Raw SQL gets none of the values a record insert fills in, so the statement supplies
          // both times itself.
          auto n = d->Exec(ctx, "INSERT INTO gadgets (id, name, count, created_at, updated_at) VALUES (?, ?, 0, ?, ?)",
                           {id, id, std::string("2026-01-01T00:00:00Z"), std::string("2026-01-01T00:00:00Z")});
          if (!n) st = std::unexpected(n.error());
        }
        // Taken after the write is done, so this lock guards the error list and does not put the
        // writers in line.
        std::lock_guard g(mu);
        if (st) landed++;
        else errors.push_back(st.error().What());
      });
    }
    // A read meanwhile waits for no writer.
    auto t0 = std::chrono::steady_clock::now();
    // Under WAL a reader works beside a writer, so this count need not wait for the queue of
    // transactions.
    EXPECT_TRUE(d->Count<Gadget>(ctx));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  EXPECT_EQ(landed.load(), 15) << ::testing::PrintToString(errors);

  // Stuck: a transaction that does not end. A write waits the busy timeout
  // and is told the store is busy; a read still answers.
  auto stuck = d->Begin(ctx);
  // Nothing has been written in this transaction, yet it blocks the writers below: beginning one
  // already takes the turn to write.
  ASSERT_TRUE(stuck) << stuck.error().What();
  for (bool inTx : {true, false}) {
    SCOPED_TRACE(inTx ? "a transaction" : "a single statement");
    auto t0 = std::chrono::steady_clock::now();
    // The callback does nothing, so the busy error must come from starting the transaction and not
    // from a statement inside it.
    Status st = inTx ? d->Transaction(ctx, [&](Tx&) -> Status { return {}; })
                     : [&]() -> Status {
                         auto n = d->Exec(ctx, "DELETE FROM gadgets WHERE id = ?", {std::string("w1")});
                         if (!n) return std::unexpected(n.error());
                         return {};
                       }();
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrBusy)) << st.error().What();
    // A shorter wait would mean that the call gave up before the 400 ms of the busy timeout had
    // passed.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 5s);
  }
  // The read still answers while the store is stuck, and w1 is still there because the refused
  // delete changed nothing.
  EXPECT_EQ(d->Count<Gadget>(ctx).value_or(-1), 15);
  ASSERT_TRUE(stuck->Commit());
  // The same delete goes through once the stuck transaction has ended.
  EXPECT_TRUE(d->Exec(ctx, "DELETE FROM gadgets WHERE id = ?", {std::string("w1")}));
}

TEST_P(ORMTest, LostConnectionIsAnErrorAndTheNextCallReconnects) {
  if (!postgres()) GTEST_SKIP() << "a PostgreSQL server can end a session; a SQLite file cannot";
  auto h = testdb::Reopen(backend(), dsn, Options{.pool_size = 1, .log = [](std::string_view) {}});
  ASSERT_TRUE(h);
  auto& d = *h;
  {
    auto tx = d->Begin(ctx);
    ASSERT_TRUE(tx);
    // Asks the server for the process that serves this session, so that the other handle can end
    // exactly that one.
    auto pid = tx->ScanValue<int64_t>(ctx, "SELECT pg_backend_pid()");
    ASSERT_TRUE(pid && *pid);
    ASSERT_TRUE(db->Exec(ctx, "SELECT pg_terminate_backend(?)", {**pid}));
    // Ending a session takes effect a moment after the call returns.
    std::this_thread::sleep_for(50ms);
    auto lost = tx->Exec(ctx, "SELECT 1");
    ASSERT_FALSE(lost);
    EXPECT_FALSE(lost.error().What().empty());
    // The work in the lost session is gone, so Commit must not report success.
    EXPECT_FALSE(tx->Commit());
  }
  // The pool notices the dead session and opens a new one; statements kept
  // on the dead one are not used there.
  auto again = d->Ping(ctx);
  EXPECT_TRUE(again) << again.error().What();
  auto pid = d->ScanValue<int64_t>(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid && *pid) << (pid ? "no row" : pid.error().What());

  // A handle that goes while its session is dead, with statements kept.
  ASSERT_TRUE(db->Exec(ctx, "SELECT pg_terminate_backend(?)", {**pid}));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(d->ScanValue<int64_t>(ctx, "SELECT pg_backend_pid()"));
  // Destroys the handle while its only session is dead and statements are still kept for it, which
  // must end cleanly. The reference d names the same pointer, so it is empty from here on.
  h->reset();
}

// Runs the parameterised cases above once for each backend; without an instantiation, googletest
// would not run a TEST_P body.
MURVO_DB_TEST_SUITE(ORMTest);

}  // namespace
}  // namespace murvo::orm
