/*
 * Runs the passport store and keyring against a test database, with the history replaced by a
 * recorder in memory and the clock by a variable the tests can move. The fixture migrates the
 * database, gives the sealer its own temporary directory and builds the keyring and store on top;
 * its helpers ask and approved then make passports under organisation o1. Tests go through the
 * public calls and turn to direct SQL for states those calls do not produce, such as a grant
 * changed after signing.
 */
#include "internal/passport/store.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::passport {
namespace {

// Keeps every entry it is handed, as the history would.
class MemoryRecorder : public Recorder {
 public:
  // The entry is handed back unchanged, with no ID, time or chain field filled in, so tests
  // compare just what the store set.
  base::Result<AuditEntry> Record(const base::Context&, AuditEntry e) override {
    std::lock_guard lock(mu);
    entries.push_back(e);
    return e;
  }
  std::mutex mu;
  std::vector<AuditEntry> entries;
};

class PassportStoreTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // With no database there is nothing to build on, and dir stays empty, which TearDown tests
    // before it removes anything.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dir = (std::filesystem::temp_directory_path() / ("pp-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    keys = std::make_shared<Keyring>(db, creds::NewSealer(dir, nullptr, nullptr));
    // The clock reads the fixture's now at each call, so changing now moves the store's time.
    store = std::make_shared<Store>(db, keys, [this] { return now; });
    store->WithRecorder(&rec);
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }
  Passport ask(std::vector<std::string> scopes, std::string parent = "", std::string kind = "") {
    auto p = store->Ask(ctx, {.OrgID = "o1", .OwnerID = "u1", .AgentID = "a1", .AgentName = "Ada",
                              .TaskTitle = "T", .ParentID = parent, .Kind = kind, .Wants = {"read code"},
                              .Scopes = scopes});
    EXPECT_TRUE(p) << p.error().What();
    return p.value_or(Passport{});
  }
  // An empty selection grants all scopes asked for. A call that succeeds leaves two history
  // entries, one for the request and one for the approval, which is why tests clear rec.entries
  // before counting.
  Passport approved(std::vector<std::string> scopes, std::string parent = "") {
    auto p = ask(scopes, parent);
    auto a = store->Approve(ctx, "o1", p.ID, "u1", {});
    EXPECT_TRUE(a) << a.error().What();
    return a.value_or(Passport{});
  }

  std::string dir;
  // The part below a second stays out of the signed body, which holds whole seconds: 1700000000 at
  // issue and 1700000600 as the default expiry.
  base::Time now = base::Time::FromUnix(1700000000, 123456789);
  KeyringPtr keys;
  StorePtr store;
  MemoryRecorder rec;
};

TEST_P(PassportStoreTest, AskValidatesAndStoresDefaults) {
  auto none = store->Ask(ctx, {.OrgID = "o1", .AgentID = "a1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "a passport needs at least one scope");
  EXPECT_EQ(db->Count<Passport>(ctx).value(), 0);

  auto p = store->Ask(ctx, {.OrgID = "o1", .AgentID = "a1", .Scopes = {"github.repo.read:acme/app"}, .Minutes = -5});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ID.starts_with("pp_"));
  // Three characters of "pp_" and the first 16 of the UUID's 32 hex digits.
  EXPECT_EQ(p->ID.size(), 19u);
  auto stored = store->Get(ctx, "o1", p->ID).value();
  EXPECT_EQ(stored.Minutes, 10);
  EXPECT_EQ(stored.WantsJSON, "[]");
  EXPECT_EQ(stored.Kind, "request");
  EXPECT_EQ(stored.Status, "ask");
  ASSERT_EQ(rec.entries.size(), 1u);
  EXPECT_EQ(rec.entries[0].Tool, "passport.ask");
  // No Wants were given, so nothing follows the prefix.
  EXPECT_EQ(rec.entries[0].Reason, "Asked for: ");

  // Parents: another organisation's is not found, an unapproved one covers nothing, widen is not compared.
  auto other = store->Ask(ctx, {.OrgID = "o2", .AgentID = "a1", .Scopes = {"x"}}).value();
  EXPECT_TRUE(base::Is(store->Ask(ctx, {.OrgID = "o1", .AgentID = "a1", .ParentID = other.ID, .Scopes = {"x"}}).error(),
                       ErrNotFound));
  EXPECT_TRUE(base::Is(store->Ask(ctx, {.OrgID = "o1", .AgentID = "a1", .ParentID = p->ID, .Scopes = {"x"}}).error(),
                       ErrWiderChild));
  EXPECT_TRUE(store->Ask(ctx, {.OrgID = "o1", .AgentID = "a1", .ParentID = p->ID, .Kind = "widen", .Scopes = {"y"}}));
}

TEST_P(PassportStoreTest, ApproveSignsAndCheckVerifies) {
  auto p = ask({"github.repo.read:acme/*", "github.branch.create:acme/app", "github.contents.write:acme/app"});
  // The refusal comes before the update, so the row still waits for a decision.
  EXPECT_TRUE(base::Is(store->Approve(ctx, "o1", p.ID, "u1", {"github.other:x"}).error(), ErrNotAsked));
  EXPECT_EQ(store->Get(ctx, "o1", p.ID)->Status, "ask");

  rec.entries.clear();
  // Naming the same scope twice shows that the grant, and so the signed list, holds it once.
  auto a = store->Approve(ctx, "o1", p.ID, "u1", {"github.repo.read:acme/*", "github.repo.read:acme/*"});
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->AllowedJSON, R"(["github.repo.read:acme/*"])");
  // An Ed25519 signature has 64 bytes; base64 turns that into 22 groups of 4 characters, 88 with
  // padding.
  EXPECT_EQ(a->Sig.size(), 88u);
  ASSERT_EQ(rec.entries.size(), 2u);
  EXPECT_EQ(rec.entries[0].Reason, "Approved: github.repo.read:acme/*");
  // Three scopes were asked for and one granted, so the other two share one deny entry, in the
  // order asked.
  EXPECT_EQ(rec.entries[1].Decision, "deny");
  EXPECT_EQ(rec.entries[1].Reason, "Not granted: github.branch.create:acme/app, github.contents.write:acme/app");
  EXPECT_EQ(rec.entries[0].TargetJSON, R"(["Ada","T"])");
  EXPECT_TRUE(base::Is(store->Approve(ctx, "o1", p.ID, "u1", {}).error(), ErrNotAsking));
  EXPECT_TRUE(base::Is(store->Reject(ctx, "o1", p.ID, "u1").error(), ErrNotAsking));

  struct Case {
    std::string id, agent, scope, effect, reason;
  } cases[] = {
      {"", "a1", "x", "deny", "no passport for a governed tool"},
      {"pp_missing", "a1", "x", "deny", "passport not found"},
      {p.ID, "a2", "github.repo.read:acme/app", "deny", "passport belongs to another agent"},
      {p.ID, "a1", "github.repo.read:acme/app", "allow", "within passport " + p.ID},
      {p.ID, "", "github.repo.read:acme/deep/x", "allow", "within passport " + p.ID},
      {p.ID, "a1", "github.contents.write:acme/app", "ask", "github.contents.write:acme/app is outside this passport"},
  };
  for (const auto& c : cases) {
    auto d = store->Check(ctx, "o1", c.id, c.agent, c.scope);
    EXPECT_EQ(d.Effect, c.effect) << c.scope;
    EXPECT_EQ(d.Reason, c.reason);
  }

  // Widening the grant in the database breaks the signature.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE passports SET allowed_json = ? WHERE id = ?", {R"(["*"])", p.ID}));
  // This scope was allowed a moment ago and ["*"] is a wider grant, so only the changed signed
  // body can cause the refusal.
  auto d = store->Check(ctx, "o1", p.ID, "a1", "github.repo.read:acme/app");
  EXPECT_EQ(d.Reason, "passport signature does not verify");
}

TEST_P(PassportStoreTest, CapsExpiryAndUse) {
  auto p = ask({"google.drive.read:*"});
  // The cap must be set before approval because cap_steps is in the signed body; setting it later
  // would fail the signature test before the cap test is reached.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE passports SET cap_steps = 60 WHERE id = ?", {p.ID}));
  auto a = store->Approve(ctx, "o1", p.ID, "u1", {}).value();
  // Uses exactly the cap, as 60 of 60 already counts as reached.
  ASSERT_TRUE(store->Use(ctx, "o1", p.ID, 60, 0.5));
  EXPECT_EQ(store->Check(ctx, "o1", p.ID, "a1", "google.drive.read:f").Reason, "passport step cap reached");

  auto q = approved({"google.drive.read:*"});
  int hooks = 0;
  store->OnEnd([&](const base::Context&, const Passport& ended) {
    hooks++;
    EXPECT_EQ(ended.Status, "expired");
  });
  now = now.Add(std::chrono::minutes(11));
  EXPECT_EQ(store->Check(ctx, "o1", q.ID, "a1", "google.drive.read:f").Reason, "passport expired");
  // Check refuses by time alone and writes nothing, so the row stays "active" until ExpireDue ends
  // it.
  EXPECT_EQ(store->Get(ctx, "o1", q.ID)->Status, "active");
  EXPECT_TRUE(store->ActiveFor(ctx, "o1", "", "a1").empty());
  rec.entries.clear();
  EXPECT_EQ(store->ExpireDue(ctx).value(), 2);  // both approved passports were for 10 minutes
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(rec.entries.size(), 2u);
  auto got = store->Get(ctx, "o1", q.ID).value();
  EXPECT_EQ(got.Status, "expired");
  EXPECT_EQ(got.Outcome, "Expired before the step finished");
  // The ended rows no longer match the active filter, so a second run finds none and calls no
  // hook.
  EXPECT_EQ(store->ExpireDue(ctx).value(), 0);
  EXPECT_EQ(hooks, 2);
  // Use adds to an ended passport too.
  ASSERT_TRUE(store->Use(ctx, "o1", q.ID, 1, 0));
  EXPECT_EQ(store->Get(ctx, "o1", q.ID)->UsedSteps, 1);
}

// The tree is root with child and done below it, and grandchild below child. Each parent is
// approved before its child is asked for, since an unapproved parent has no grant to narrow.
TEST_P(PassportStoreTest, RevokeCascadesToDescendants) {
  auto root = approved({"github.repo.read:acme/*"});
  auto child = approved({"github.repo.read:acme/app"}, root.ID);
  auto grandchild = approved({"github.repo.read:acme/app"}, child.ID);
  auto done = approved({"github.repo.read:acme/lib"}, root.ID);
  // Completed before the revoke, so the query for active and waiting children passes it by.
  ASSERT_TRUE(store->Complete(ctx, "o1", done.ID, "u1", ""));
  EXPECT_EQ(store->Get(ctx, "o1", done.ID)->Outcome, "Step finished");
  // A passport still waiting cannot be revoked; Reject is the call for that state.
  EXPECT_TRUE(base::Is(store->Revoke(ctx, "o1", ask({"x"}).ID, "u1").error(), ErrNotActive));

  rec.entries.clear();
  std::vector<std::string> ended;
  store->OnEnd([&](const base::Context&, const Passport& p) { ended.push_back(p.ID); });
  auto r = store->Revoke(ctx, "o1", root.ID, "u1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "Revoked by owner");
  // The named passport ends first, then the levels below it in turn.
  EXPECT_EQ(ended, (std::vector<std::string>{root.ID, child.ID, grandchild.ID}));
  ASSERT_EQ(rec.entries.size(), 3u);
  for (const auto& id : {child.ID, grandchild.ID}) {
    auto p = store->Get(ctx, "o1", id).value();
    EXPECT_EQ(p.Status, "rejected");
    EXPECT_EQ(p.Outcome, "Revoked with its parent");
  }
  EXPECT_EQ(store->Get(ctx, "o1", done.ID)->Status, "completed");  // already ended: left alone
}

TEST_P(PassportStoreTest, KeyringKeepsSeedsSealed) {
  auto k = keys->Key(ctx, "o1");
  ASSERT_TRUE(k) << k.error().What();
  EXPECT_EQ(k->size(), 64u);
  auto stored = db->ScanValue<std::string>(ctx, "SELECT value FROM settings WHERE org_id = ? AND key = ?",
                                           {"o1", kSigningKeySetting});
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->starts_with(creds::kSealedPrefix));

  // A second keyring on the same database (another process) reads the same key.
  Keyring second(db, creds::NewSealer(dir, nullptr, nullptr));
  auto sig = keys->Sign(ctx, "o1", "body");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(second.Verify(ctx, "o1", "body", *sig));
  EXPECT_FALSE(second.Verify(ctx, "o1", "other", *sig));
  EXPECT_FALSE(second.Verify(ctx, "o1", "body", "not base64!"));

  // No sealer: no key, and nothing is stored in the clear.
  Keyring unsealed(db, nullptr);
  auto none = unsealed.Sign(ctx, "o2", "body");
  ASSERT_FALSE(none);
  EXPECT_EQ(db->Count<domain::Setting>(ctx, "WHERE org_id = ?", {"o2"}).value(), 0);
  // Asking signs nothing, so the request can be stored for o2 without a key; approval is the first
  // step that needs one.
  auto p = store->Ask(ctx, {.OrgID = "o2", .AgentID = "a1", .Scopes = {"x"}}).value();
  Store keyless(db, std::make_shared<Keyring>(db, nullptr), {});
  auto a = keyless.Approve(ctx, "o2", p.ID, "u1", {});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().What().starts_with("sign passport: ")) << a.error().What();

  // Another sealing key: an organisation not yet loaded cannot read its key; a seed stored in the clear is refused.
  auto otherDir = dir + "-other";
  std::filesystem::create_directories(otherDir);
  Keyring foreign(db, creds::NewSealer(otherDir, nullptr, nullptr));
  auto bad = foreign.Key(ctx, "o1");
  // Removed before the assertions, which may leave the test early. The directory lies beside dir,
  // not inside it, so TearDown would not take it along.
  std::filesystem::remove_all(otherDir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "passport signing key is unreadable on this machine");
  // The value is well-formed base64 of 32 bytes, the length of a seed, so what it lacks is the
  // seal.
  domain::Setting clear{.OrgID = "o3", .Key = kSigningKeySetting, .Value = base::Base64Encode(std::string(32, 'k'))};
  ASSERT_TRUE(db->Insert(ctx, clear));
  EXPECT_EQ(keys->Key(ctx, "o3").error().What(), "passport signing key is unreadable on this machine");
}

MURVO_DB_TEST_SUITE(PassportStoreTest);

}  // namespace
}  // namespace murvo::passport
