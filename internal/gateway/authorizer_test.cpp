/*
 * Tests the authorizer against a migrated test database, from single decisions up to a history
 * written by two processes at once. The shared fixture joins one authorizer, keyring, passport
 * store and integration registry, and the tests store rules and passports for organisation "o1"
 * before asking for decisions. Tests of plain decisions compare effects and exact reason texts,
 * while the history tests write entries, alter rows through SQL and see where verification stops.
 * The last test is a child program: the two-process test starts this same binary again, filtered
 * to that test, and passes its settings in an environment variable.
 */
#include "internal/gateway/authorizer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::gateway {
namespace {

// When set, this binary is a second writer of one organisation's history
// (see TwoProcessesKeepOneChain): dsn, sealer folder, organisation, count.
const char* kWriterEnv = "MURVO_HISTORY_WRITER";

// Builds the whole decision stack anew for each test, so rules, passports, keys and history do not
// carry over. The registry is held by value and the authorizer keeps a pointer to it, so a test
// can register a service after SetUp and the next decision sees it.
class AuthorizerTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database the rest is skipped; dir then stays empty, which is what TearDown tests
    // before it removes anything.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dir = (std::filesystem::temp_directory_path() / ("authz-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    env = cel::NewEnvironment().value();
    keys = std::make_shared<passport::Keyring>(db, creds::NewSealer(dir, nullptr, nullptr));
    // The store reads its clock through this lambda, which returns the fixture's fixed time, so
    // passport times do not depend on how long a test runs.
    store = std::make_shared<passport::Store>(db, keys, [this] { return now; });
    authz = std::make_shared<Authorizer>(db, env);
    authz->WithPassports(keys, store).WithIntegrations(&registry);
    // The authorizer shares ownership of the store, so the store gets only a raw pointer back; two
    // shared pointers would keep each other alive. The authorizer must therefore outlive the
    // store's use of it.
    store->WithRecorder(authz.get());
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }
  // Writes the rule straight to the table for "o1". The first call in a test also ends the use of
  // the shipped rules for that organisation. A failed insert is reported, but ASSERT_TRUE leaves
  // only this helper, and the test goes on.
  void rule(std::string id, std::string name, int64_t prio, std::string expr, std::string effect) {
    PolicyRule r{.ID = id, .OrgID = "o1", .Scope = "global", .Name = name, .Priority = prio, .CelExpr = expr,
                 .Effect = effect};
    ASSERT_TRUE(db->Insert(ctx, r));
  }
  Decision decide(std::string tool, std::string target = "", std::string passportID = "", std::string scope = "") {
    return authz->Decide(ctx, {.OrgID = "o1", .ActorKind = "agent", .ActorID = "a1", .Tool = tool,
                               .TargetJSON = target, .PassportID = passportID, .Scope = scope});
  }
  // Takes a passport through both steps, asked for agent "a1" and then approved by its owner "u1",
  // because decide() asks as the same agent. An error in either step surfaces through value().
  std::string activePassport(std::vector<std::string> scopes) {
    auto p = store->Ask(ctx, {.OrgID = "o1", .OwnerID = "u1", .AgentID = "a1", .Scopes = scopes}).value();
    return store->Approve(ctx, "o1", p.ID, "u1", {}).value().ID;
  }

  std::string dir;
  base::Time now = base::Time::Now();
  std::shared_ptr<cel::Environment> env;
  passport::KeyringPtr keys;
  passport::StorePtr store;
  passport::Registry registry;
  AuthorizerPtr authz;
};

// With no rule stored, the shipped rules judge each call and the reason says so. Two rows end
// differently: "rm_rf" matches no rule and so is denied, and "github.read_file" is a governed tool
// that is refused for lack of a passport before the rules are tried.
TEST_P(AuthorizerTest, ShippedRules) {
  struct Case {
    std::string tool, effect, reason;
  } cases[] = {
      {"read", "allow", "matched policy \"reading and searching\" (shipped default policy)"},
      {"fetch", "allow", "matched policy \"reaching the network\" (shipped default policy)"},
      {"quibra.create_page", "ask", "matched policy \"changing things in Quibra\" (shipped default policy)"},
      {"mcp.linear.create", "ask", "matched policy \"changing things through added MCP servers\" (shipped default policy)"},
      {"split", "allow", "matched policy \"breaking a step into smaller steps\" (shipped default policy)"},
      {"shell", "allow", "matched policy \"working inside the drive\" (shipped default policy)"},
      {"rm_rf", "deny", "no matching policy rule"},
      {"github.read_file", "deny", "no passport for a governed tool"},
  };
  for (const auto& c : cases) {
    auto d = decide(c.tool);
    EXPECT_EQ(d.Effect, c.effect) << c.tool;
    EXPECT_EQ(d.Reason, c.reason) << c.tool;
  }
  auto rules = DefaultRules("o9");
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(rules[0].ID, "default:egress");
  EXPECT_EQ(rules[1].Priority, 8);  // listed order, not priority order
  EXPECT_EQ(rules[6].OrgID, "o9");
}

TEST_P(AuthorizerTest, StoredRulesInOrder) {
  rule("r-read", "only reading", 20, R"(tool == "read")", "allow");
  EXPECT_EQ(decide("fetch").Reason, "no matching policy rule");  // shipped rules no longer apply
  EXPECT_EQ(decide("read").Reason, "matched policy \"only reading\"");

  // Priority 10 is tried before the matching rule at 20, so its compile error ends the decision.
  // The result is a deny although both rules say "allow".
  rule("r-broken", "broken", 10, "tool ==", "allow");
  auto d = decide("read");
  EXPECT_EQ(d.Effect, "deny");
  EXPECT_TRUE(d.Reason.starts_with("rule r-broken compilation error: compile error")) << d.Reason;
  ASSERT_TRUE(db->Delete<PolicyRule>(ctx, "WHERE id = ?", {"r-broken"}));
  rule("r-late-broken", "late", 90, "tool ==", "allow");  // after the match: never compiled
  EXPECT_EQ(decide("read").Effect, "allow");

  // The bare variable is a valid expression, so it compiles and fails only at evaluation, because
  // it yields a string. Errors name the rule by its id, so the empty name does not matter here.
  rule("r-string", "", 5, "tool", "allow");
  EXPECT_EQ(decide("read").Reason, "rule r-string evaluation error: expected boolean result, got string");
  ASSERT_TRUE(db->Delete<PolicyRule>(ctx, "WHERE id = ?", {"r-string"}));
  // A name made only of spaces counts as no name, and the reason quotes the expression instead.
  rule("r-blank", "  ", 6, R"(tool == "grep")", "ask");
  EXPECT_EQ(decide("grep").Reason, "matched policy rule `tool == \"grep\"`");
}

// What the next call meets once a rule is stored, before it is: the rule
// goes after the stored ones of its priority, and over copies of the shipped
// rules while none is stored; nothing is written.
TEST_P(AuthorizerTest, DecideWithARuleAboutToBeStored) {
  const PolicyRule allow{.ID = "new",
                         .OrgID = "o1",
                         .Scope = "global",
                         .Name = "always allow mcp.x.post",
                         .Priority = 5,
                         .CelExpr = R"(tool == "mcp.x.post")",
                         .Effect = "allow"};
  std::optional<PolicyRule> by;
  auto with = [&](std::string tool) {
    return authz->DecideWith(ctx, {.OrgID = "o1", .ActorKind = "agent", .ActorID = "a1", .Tool = tool}, allow, &by);
  };
  // Nothing is stored yet, so the new rule at priority 5 competes with copies of the shipped rules
  // and decides ahead of the one that asks about added MCP servers.
  auto d = with("mcp.x.post");
  EXPECT_EQ(d.Effect, "allow");
  EXPECT_EQ(d.Reason, "matched policy \"always allow mcp.x.post\"");
  ASSERT_TRUE(by);
  EXPECT_EQ(by->ID, "new");
  // The new rule does not match this tool, so a shipped copy decides. Its reason lacks the
  // "(shipped default policy)" ending because it is judged as if already stored.
  d = with("mcp.x.read");
  EXPECT_EQ(d.Reason, "matched policy \"changing things through added MCP servers\"") << "the shipped rules, stored";
  EXPECT_EQ(by->ID, "default:mcp-write");
  EXPECT_EQ(decide("mcp.x.post").Effect, "ask") << "nothing was stored";

  // The new rule has priority 5 and both rules match the tool. A stored rule at 1 comes first and
  // asks; at 5 the tie goes to the stored rule, which denies; at 6 the new rule comes first and
  // allows.
  struct Case {
    int64_t priority;
    std::string effect, want, by;
  } cases[] = {{1, "ask", "ask", "broad"}, {5, "deny", "deny", "broad"}, {6, "ask", "allow", "new"}};
  for (const auto& c : cases) {
    // Clears the previous case's rule, so exactly one stored rule competes with the new one.
    ASSERT_TRUE(db->Delete<PolicyRule>(ctx, "WHERE org_id = ?", {"o1"}));
    rule("broad", "mcp x", c.priority, R"(tool.startsWith("mcp.x."))", c.effect);
    d = with("mcp.x.post");
    EXPECT_EQ(d.Effect, c.want) << c.priority;
    ASSERT_TRUE(by) << c.priority;
    EXPECT_EQ(by->ID, c.by) << c.priority;
  }
  // The last case left "new" in by, so an empty value afterwards shows that the call resets it
  // when no rule decides.
  d = with("rm_rf");
  EXPECT_EQ(d.Reason, "no matching policy rule");
  EXPECT_FALSE(by) << "no rule decided";
}

// A covering passport is enough to allow a governed tool, a matching allow rule does not change
// the reason, and a deny rule still wins over both.
TEST_P(AuthorizerTest, PassportsAndRules) {
  std::string pp = activePassport({"github.repo.read:acme/*"});
  // Allowed by its passport with no rule at all, and over a matching allow rule.
  auto d = decide("github.read_file", "", pp, "github.repo.read:acme/app");
  EXPECT_EQ(d.Effect, "allow");
  EXPECT_EQ(d.Reason, "within passport " + pp);
  // The passport covers reading in acme, not writing contents. A valid passport with too narrow a
  // scope leads to "ask", unlike a missing passport, which is denied.
  EXPECT_EQ(decide("github.read_file", "", pp, "github.contents.write:acme/app").Effect, "ask");
  rule("r-gh", "gh", 10, R"(tool.startsWith("github."))", "allow");
  EXPECT_EQ(decide("github.read_file", "", pp, "github.repo.read:acme/app").Reason, "within passport " + pp);
  // A deny rule beats the passport.
  rule("r-no", "no github writes today", 1, R"(tool == "github.read_file")", "deny");
  d = decide("github.read_file", "", pp, "github.repo.read:acme/app");
  EXPECT_EQ(d.Effect, "deny");
  EXPECT_EQ(d.Reason, "matched policy \"no github writes today\"");

  // Without a passport store governed tools are refused outright.
  Authorizer bare(db, env);
  EXPECT_EQ(bare.Decide(ctx, {.OrgID = "o1", .Tool = "github.read_file"}).Reason,
            "passports are not enabled on this server");
}

// The registered host includes a path, and the fetched address lies under it, so the call is
// denied before the rule that allows fetch is reached. The address on another host falls through
// to that rule.
TEST_P(AuthorizerTest, BypassOfAConnectedService) {
  registry.Register({.Service = "github",
                     .Name = "GitHub",
                     .Hosts = {"github.com/acme"},
                     .CLIs = {"gh"},
                     .Connected = [](const base::Context&, const std::string&) { return true; }});
  auto d = decide("fetch", R"({"url":"https://github.com/acme/app"})");
  EXPECT_EQ(d.Effect, "deny");
  EXPECT_EQ(d.Reason,
            "GitHub is connected to Fenwy: use the github_* tools, which run under a passport you approve. "
            "Reaching GitHub with fetch is blocked for this organisation.");
  EXPECT_EQ(decide("fetch", R"({"url":"https://example.org"})").Effect, "allow");
}

TEST_P(AuthorizerTest, ChainOfConcurrentDecisions) {
  // An organisation without entries has an intact chain of length zero, not an error.
  EXPECT_EQ(authz->VerifyChain(ctx, "o1")->Entries, 0);
  EXPECT_TRUE(authz->VerifyChain(ctx, "o1")->OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; i++) {
    // All threads compete for the next position of one organisation. Odd numbers ask for an
    // allowed tool and even ones for a denied tool, since both outcomes must be recorded. The
    // target holds characters that JSON writers may escape, so the body must be rebuilt byte for
    // byte at verification.
    threads.emplace_back([&, i] {
      auto a = authz->Authorize(ctx, {.OrgID = "o1", .ActorKind = "agent", .ActorID = "agent",
                                      .Tool = i % 2 ? "read" : "nope", .TargetJSON = R"({"p":"<&>"})"});
      EXPECT_TRUE(a.ok()) << a.Error->What();
    });
  }
  for (auto& t : threads) t.join();
  auto seqs = db->ScanColumn<int64_t>(ctx, "SELECT seq FROM audit_entries WHERE org_id = ? ORDER BY seq", {"o1"});
  ASSERT_TRUE(seqs);
  ASSERT_EQ(seqs->size(), 50u);
  // Positions run from 1 to 50 with no gap or repeat, whatever order the threads finished in.
  for (int i = 0; i < 50; i++) EXPECT_EQ((*seqs)[i], i + 1);
  auto first = db->SelectOne<AuditEntry>(ctx, "WHERE org_id = ? AND seq = 1", {"o1"}).value().value();
  EXPECT_EQ(first.PrevHash, kGenesis);
  // A SHA-256 hash is 32 bytes, hence 64 hex digits. The signature on the next line is 64 bytes,
  // which base64 pads to 88 characters.
  EXPECT_EQ(first.Hash.size(), 64u);
  EXPECT_EQ(first.Sig.size(), 88u);
  auto second = db->SelectOne<AuditEntry>(ctx, "WHERE org_id = ? AND seq = 2", {"o1"}).value().value();
  EXPECT_EQ(second.PrevHash, first.Hash);
  auto ok = authz->VerifyChain(ctx, "o1").value();
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.Entries, 50);
  EXPECT_EQ(ToJSON(ok).dump(), R"({"ok":true,"entries":50})");

  // Tampering: the reason, then its hash as well, then a missing entry.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE audit_entries SET reason = ? WHERE org_id = ? AND seq = 5", {"edited", "o1"}));
  auto c = authz->VerifyChain(ctx, "o1").value();
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.BrokenAt, 5);
  EXPECT_EQ(c.Reason, "contents no longer match their hash");
  auto five = db->SelectOne<AuditEntry>(ctx, "WHERE org_id = ? AND seq = 5", {"o1"}).value().value();
  // Recomputes the hash over the edited contents, and the update of entry 6 below repairs the link
  // to it. Hash and link of entry 5 then agree, so only its signature can expose the edit.
  std::string rehash = base::HexEncode(base::SHA256(entryBody(five)));
  ASSERT_TRUE(db->Exec(ctx, "UPDATE audit_entries SET hash = ? WHERE org_id = ? AND seq = 5", {rehash, "o1"}));
  ASSERT_TRUE(db->Exec(ctx, "UPDATE audit_entries SET prev_hash = ? WHERE org_id = ? AND seq = 6", {rehash, "o1"}));
  c = authz->VerifyChain(ctx, "o1").value();
  EXPECT_EQ(c.BrokenAt, 5);
  EXPECT_EQ(c.Reason, "signature does not match");
  // Entry 5 is still forged, but the gap at 3 comes earlier in the chain and is the break
  // reported.
  ASSERT_TRUE(db->Exec(ctx, "DELETE FROM audit_entries WHERE org_id = ? AND seq = 3", {"o1"}));
  c = authz->VerifyChain(ctx, "o1").value();
  EXPECT_EQ(c.BrokenAt, 3);
  EXPECT_EQ(c.Reason, "an entry is missing");
  // The count is 50 less the deleted row, so it covers the stored entries and does not stop at the
  // break.
  EXPECT_EQ(ToJSON(c).dump(), R"({"ok":false,"entries":49,"broken_at":3,"reason":"an entry is missing"})");
}

TEST_P(AuthorizerTest, RecordKeepsMicrosecondsAndUnsignedEntriesStayOutside) {
  auto e = authz->Record(ctx, {.OrgID = "o1", .ActorKind = "human", .ActorID = "u1", .Tool = "t", .Decision = "allow",
                               .DecidedAt = base::Time::FromUnix(1700000000, 123456789)});
  ASSERT_TRUE(e);
  // The last 789 nanoseconds are cut before hashing. Otherwise a database that keeps microseconds
  // would give back a time that no longer matches the hash.
  EXPECT_EQ(e->DecidedAt, base::Time::FromUnix(1700000000, 123456000));
  // The body carries the time as whole nanoseconds: 1700000000 seconds followed by 123456000.
  EXPECT_NE(entryBody(*e).find(",1700000000123456000,"), std::string::npos) << entryBody(*e);
  EXPECT_TRUE(authz->VerifyChain(ctx, "o1")->OK);

  // Has no keys, so its entry for the same organisation gets position 0. The signed authorizer
  // leaves it out below and counts only the first entry.
  Authorizer unsigned_(db, env);
  auto u = unsigned_.Record(ctx, {.OrgID = "o1", .ActorKind = "agent", .ActorID = "a", .Tool = "t", .Decision = "deny"});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Seq, 0);
  EXPECT_EQ(unsigned_.VerifyChain(ctx, "o1").error().What(), "history is not signed on this server");
  auto c = authz->VerifyChain(ctx, "o1").value();
  EXPECT_TRUE(c.OK);
  EXPECT_EQ(c.Entries, 1);
}

// A keyring without a sealer still turns signing on, but signing fails. The "read" call, which the
// shipped rules allow, must then come back as a deny, and no unsigned row may be left behind.
TEST_P(AuthorizerTest, WithoutUsableKeysEveryDecisionDenies) {
  Authorizer keyless(db, env);
  auto noSealer = std::make_shared<passport::Keyring>(db, nullptr);
  keyless.WithPassports(noSealer, store);
  auto a = keyless.Authorize(ctx, {.OrgID = "o5", .ActorKind = "agent", .ActorID = "agent", .Tool = "read"});
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.Entry.Decision, "deny");
  EXPECT_EQ(a.Entry.Reason, "failed to write audit log");
  EXPECT_TRUE(a.Error->What().starts_with("audit write failure: sign history entry: ")) << a.Error->What();
  EXPECT_EQ(db->Count<AuditEntry>(ctx, "WHERE org_id = ?", {"o5"}).value(), 0);
}

// Checks the stored signatures with a separate implementation, over exactly the bytes of
// entryBody. The target contains non-ASCII text, including a line separator that some JSON writers
// escape, so a change in encoding would show up here.
TEST_P(AuthorizerTest, OpenSSLVerifiesStoredSignatures) {
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(authz->Authorize(ctx, {.OrgID = "o1", .ActorKind = "agent", .ActorID = "agent", .Tool = "read",
                                       .TargetJSON = "{\"q\":\"caf\xc3\xa9 \xe2\x80\xa8\"}"})
                    .ok());
  }
  // The organisation's public key as a SubjectPublicKeyInfo file.
  auto key = keys->Key(ctx, "o1").value();
  // The explicit length 12 is needed because the prefix ends in a zero byte, which would otherwise
  // end the string early. The public key is the part of the key after its first 32 bytes.
  std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + key.substr(32);
  std::ofstream(dir + "/pub.der", std::ios::binary) << der;
  auto entries = db->Select<AuditEntry>(ctx, "WHERE org_id = ? ORDER BY seq", {"o1"}).value();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(dir + "/body", std::ios::binary | std::ios::trunc) << entryBody(e);
    std::ofstream(dir + "/sig", std::ios::binary | std::ios::trunc) << base::Base64Decode(e.Sig).value();
    // The rawin option hands openssl the body itself as the message rather than a digest of it.
    auto r = proc::Run(ctx, {"openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", dir + "/pub.der", "-keyform",
                                         "DER", "-rawin", "-in", dir + "/body", "-sigfile", dir + "/sig"}},
                       {.CombinedOutput = true});
    EXPECT_TRUE(r.Status && r.Status->Success()) << r.Stdout;
    EXPECT_NE(r.Stdout.find("Signature Verified Successfully"), std::string::npos) << r.Stdout;
    // A changed body fails under openssl too.
    std::ofstream(dir + "/body", std::ios::binary | std::ios::trunc) << entryBody(e) << " ";
    auto bad = proc::Run(ctx, {"openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", dir + "/pub.der", "-keyform",
                                           "DER", "-rawin", "-in", dir + "/body", "-sigfile", dir + "/sig"}},
                         {.CombinedOutput = true});
    EXPECT_FALSE(bad.Status && bad.Status->Success());
  }
}

// The lock inside an authorizer cannot reach another process, so here the database's unique index
// on organisation and position has to keep the chain whole, with the losing writer trying again.
TEST_P(AuthorizerTest, TwoProcessesKeepOneChain) {
  if (!postgres()) GTEST_SKIP() << "two processes on one PostgreSQL";
  // Must be a multiple of 4, because each writer splits it evenly over four threads.
  const int perWriter = 40;
  std::vector<std::unique_ptr<proc::Process>> writers;
  for (int w = 0; w < 2; w++) {
    // Starts this binary again with only the writer test selected. The four settings are joined by
    // newlines in the order the writer reads them: connection string, sealer folder, organisation,
    // count.
    auto p = proc::Process::Start(
        {"/proc/self/exe",
         {"--gtest_filter=HistoryWriter.Write"},
         {std::string(kWriterEnv) + "=" + dsn + "\n" + dir + "\no1\n" + std::to_string(perWriter)}},
        {.StdoutPipe = true, .StderrToStdout = true});
    ASSERT_TRUE(p);
    writers.push_back(std::move(*p));
  }
  for (auto& w : writers) {
    (void)w->Wait();
    // The child's exit status carries its own test result, so a failed write there fails this test
    // too.
    EXPECT_TRUE(w->Exited() && w->Exited()->Success());
  }
  auto c = authz->VerifyChain(ctx, "o1").value();
  EXPECT_TRUE(c.OK) << c.Reason << " at " << c.BrokenAt;
  // Two writers of 40 make 80 entries. A lost write would lower the count even if the remaining
  // chain verified.
  EXPECT_EQ(c.Entries, 2 * perWriter);
}

MURVO_DB_TEST_SUITE(AuthorizerTest);

// The second process of TwoProcessesKeepOneChain; does nothing in a normal run.
TEST(HistoryWriter, Write) {
  const char* spec = std::getenv(kWriterEnv);
  if (!spec) GTEST_SKIP();
  std::vector<std::string> parts;
  std::string s = spec;
  // The condition includes the end of the string, so an empty last field would still be kept. For
  // "a\nb" the start moves from 0 to 2 and then to 4, past the length of 3, giving two parts.
  for (size_t at = 0; at <= s.size();) {
    auto nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    parts.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(parts.size(), 4u);
  auto ctx = base::Background();
  auto db = orm::testdb::Reopen("postgres", parts[0]).value();
  // Uses the parent's sealer folder, so both writers and the verifying parent work with the same
  // organisation key.
  auto keys = std::make_shared<passport::Keyring>(db, creds::NewSealer(parts[1], nullptr, nullptr));
  Authorizer authz(db, cel::NewEnvironment().value());
  // The keys alone turn on the signed chain. No passport store is needed because "read" is not a
  // governed tool.
  authz.WithPassports(keys, nullptr);
  int n = std::stoi(parts[3]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      // With n at 40, four threads write 10 entries each. Integer division would drop a remainder:
      // 42 would still give 40, and the parent's count would not match.
      for (int i = 0; i < n / 4; i++) {
        auto a = authz.Authorize(ctx, {.OrgID = parts[2], .ActorKind = "agent", .ActorID = "agent", .Tool = "read"});
        ASSERT_TRUE(a.ok()) << a.Error->What();
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace murvo::gateway
