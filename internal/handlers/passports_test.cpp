/*
 * Runs the passport routes against a test database, with a real store, keyring and authorizer
 * behind them. SetUp wires these together and mounts the routes behind a middleware that builds
 * the caller from request headers. Tests then send requests through call and compare the JSON
 * answers with the stored rows. The store's time comes from the fixture's now field, so a test
 * moves it by hand to make passports expire.
 */
#include "internal/handlers/passports.hpp"

#include "internal/handlers/api.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

// Each test gets its own key directory, app and handler. They are built in SetUp, and only when
// there is a database.
class PassportRoutesTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dir = (std::filesystem::temp_directory_path() / ("pproutes-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    auto keys = std::make_shared<passport::Keyring>(db, creds::NewSealer(dir, nullptr, nullptr));
    // The clock reads now at each call, not once at set-up, so changing the field later moves the
    // store's time.
    store = std::make_shared<passport::Store>(db, keys, [this] { return now; });
    authz = std::make_shared<gateway::Authorizer>(db, gateway::cel::NewEnvironment().value());
    // The authorizer and the store depend on each other, so both have to exist before they are
    // joined. The store gets a bare pointer to its recorder, which the authz member keeps alive.
    authz->WithPassports(keys, store);
    store->WithRecorder(authz.get());
    handler = std::make_unique<PassportsHandler>(db, store, authz);
    // The sign-in stand-in: the caller and the organisation role come from test headers.
    auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                           std::string user = c.Get("X-Test-User");
                           std::string org = c.HasHeader("X-Test-No-Org") ? "" : "o1";
                           c.Locals("claims", middleware::Claims{.UserID = user, .OrgID = org, .OrgRole = c.Get("X-Test-Role")});
                           c.Locals("userID", user);
                           c.Next();
                         }});
    handler->RegisterRoutes(api);
  }
  void TearDown() override {
    // dir is empty when SetUp stopped early; then there is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }
  // Sends the request as "owner-1" with the role "member" unless told otherwise, so the owner's
  // rights are tested without an admin role helping.
  std::pair<int, json> call(std::string method, std::string path, std::string body = "", std::string user = "owner-1",
                            std::string role = "member") {
    auto res = app.Test({.Method = method,
                         .Target = "/api/v1" + path,
                         .Headers = {{"Content-Type", "application/json"}, {"X-Test-User", user}, {"X-Test-Role", role}},
                         .Body = body});
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // status can still be checked.
    return {res.Status, json::parse(res.Body, nullptr, false)};
  }
  // extra is placed just before the closing brace, so it must begin with a comma, as in
  // ,"minutes":5.
  std::string create(std::string extra = "") {
    auto [st, j] = call("POST", "/passports",
                        R"({"agent_id":"a1","agent_name":"Ada","task":"T","wants":["read the code"],)"
                        R"("scopes":["github.repo.read:acme/app","github.contents.write:acme/app"])" + extra + "}");
    EXPECT_EQ(st, 201) << j.dump();
    return j["passport"]["id"].get<std::string>();
  }
  // Stores an open ask and then links it to the passport, in that order, so the link names a row
  // that exists.
  std::string openAsk(const std::string& passportID) {
    domain::Ask a{.ID = base::NewUUID(), .StepRunID = "sr1", .Question = "q", .Kind = "policy", .Status = "open"};
    EXPECT_TRUE(db->Insert(ctx, a));
    EXPECT_TRUE(store->LinkAsk(ctx, "o1", passportID, a.ID));
    return a.ID;
  }
  domain::Ask ask(const std::string& id) { return db->Get<domain::Ask>(ctx, {id}).value().value(); }

  web::App app;
  std::string dir;
  base::Time now = base::Time::Now();
  passport::StorePtr store;
  gateway::AuthorizerPtr authz;
  std::unique_ptr<PassportsHandler> handler;
};

TEST_P(PassportRoutesTest, CreateValidatesAndShowsTheView) {
  // One body lacks agent_id, one has an empty scope list and one is not JSON; all three end in the
  // same answer.
  for (auto body : {R"({"scopes":["x"]})", R"({"agent_id":"a1","scopes":[]})", "not json"}) {
    auto [st, j] = call("POST", "/passports", body);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(j["error"], "agent_id and scopes are required");
  }
  // This body passes the handler's own checks, so the request reaches the store, which refuses the
  // unknown parent.
  auto [st, j] = call("POST", "/passports", R"({"agent_id":"a1","scopes":["x"],"parent_id":"pp_nope","minutes":0})");
  EXPECT_EQ(st, 404);
  EXPECT_EQ(j["error"], "no such passport");
  std::tie(st, j) = call("POST", "/passports", R"({"agent_id":"a1","scopes":["x"],"minutes":0,"caps":{"steps":3}})");
  ASSERT_EQ(st, 201);
  auto v = j["passport"];
  // Asking for 0 minutes gives 10.
  EXPECT_EQ(v["minutes"], 10);
  EXPECT_EQ(v["status"], "ask");
  EXPECT_TRUE(v["allowed"].is_null());
  EXPECT_EQ(v["caps"]["steps"], 3);
  EXPECT_FALSE(v.contains("task_id"));
  // The body named no owner; it came from the sign-in.
  EXPECT_EQ(store->Get(ctx, "o1", v["id"])->OwnerID, "owner-1");
}

TEST_P(PassportRoutesTest, HostileBodiesAndCallersWithoutAnOrganisationChangeNothing) {
  std::string id = create();
  // A caller whose sign-in names no organisation is answered as the tasks API
  // answers it, on every passport route.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/passports"}, {"POST", "/passports"}, {"POST", "/passports/" + id + "/revoke"},
           {"GET", "/passports/history"}}) {
    // The request is built by hand because call has no way to send the header that removes the
    // organisation.
    auto res = app.Test({.Method = method,
                         .Target = "/api/v1" + path,
                         .Headers = {{"X-Test-User", "owner-1"}, {"X-Test-No-Org", "1"}},
                         .Body = R"({"agent_id":"a1","scopes":["x"]})"});
    EXPECT_EQ(res.Status, 403) << path;
    EXPECT_EQ(json::parse(res.Body)["error"], kNoOrganisation);
  }
  // A repeated key is refused whichever copy a reader would keep.
  auto [st, j] = call("POST", "/passports/" + id + "/approve", R"({"scopes":["x"],"scopes":[]})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "duplicate key: scopes");
  EXPECT_EQ(store->Get(ctx, "o1", id)->Status, "ask");
  // Only the passport made at the start is stored, so the refused POST to "/passports" added none.
  EXPECT_EQ(db->Count<domain::Passport>(ctx).value(), 1);
}

TEST_P(PassportRoutesTest, OnlyTheOwnerOrAnAdminDecides) {
  std::string id = create();
  std::string askID = openAsk(id);
  // Another member of the organisation cannot approve, reject or revoke it.
  for (auto action : {"approve", "reject", "revoke"}) {
    auto [st, j] = call("POST", "/passports/" + id + "/" + action, "{}", "member-2");
    EXPECT_EQ(st, 403) << action;
    EXPECT_EQ(j["error"], kNotPassportOwner);
  }
  EXPECT_EQ(store->Get(ctx, "o1", id)->Status, "ask");
  EXPECT_EQ(ask(askID).Status, "open");

  // The refusal leaves the passport waiting, so the next approval, with one of the two scopes
  // asked for, can still succeed.
  auto [st, j] = call("POST", "/passports/" + id + "/approve", R"({"scopes":["github.other:x"]})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "a granted scope was not asked for");
  std::tie(st, j) = call("POST", "/passports/" + id + "/approve", R"({"scopes":["github.repo.read:acme/app"]})");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["passport"]["status"], "active");
  EXPECT_EQ(j["passport"]["allowed"], json({"github.repo.read:acme/app"}));
  EXPECT_EQ(j["passport"]["sig"].get<std::string>().size(), 88u);
  auto answered = ask(askID);
  EXPECT_EQ(answered.Status, "answered");
  EXPECT_EQ(answered.Answer, "allow");
  EXPECT_EQ(answered.AnsweredBy, "owner-1");
  // The caller is still the owner, so this 409 comes from the passport's state and not from the
  // ownership check.
  std::tie(st, j) = call("POST", "/passports/" + id + "/approve", "{}");
  EXPECT_EQ(st, 409);
  EXPECT_EQ(j["error"], "passport is not waiting for a decision");

  // An organisation admin may reject someone else's; the linked ask reads "deny".
  std::string other = create();
  std::string otherAsk = openAsk(other);
  std::tie(st, j) = call("POST", "/passports/" + other + "/reject", "", "admin-3", "admin");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["passport"]["outcome"], "Rejected by owner");
  EXPECT_EQ(ask(otherAsk).Answer, "deny");

  // Revoking leaves the ask alone; a passport still waiting cannot be revoked.
  std::tie(st, j) = call("POST", "/passports/" + create() + "/revoke");
  EXPECT_EQ(st, 409);
  EXPECT_EQ(j["error"], "passport is not active");
  // Nor can another member end an active one, by revoking or completing it.
  for (auto action : {"revoke", "complete"}) {
    std::tie(st, j) = call("POST", "/passports/" + id + "/" + action, "{}", "member-2");
    EXPECT_EQ(st, 403) << action;
    EXPECT_EQ(j["error"], kNotPassportOwner);
  }
  EXPECT_EQ(store->Get(ctx, "o1", id)->Status, "active");
  std::tie(st, j) = call("POST", "/passports/" + id + "/revoke");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["passport"]["outcome"], "Revoked by owner");
  // The ownership check needs a passport to look at, so an unknown id gives 404 first.
  std::tie(st, j) = call("POST", "/passports/missing/approve", "{}");
  EXPECT_EQ(st, 404);
}

TEST_P(PassportRoutesTest, CompleteListExpireAndHistory) {
  std::string id = create();
  ASSERT_EQ(call("POST", "/passports/" + id + "/approve").first, 200);
  auto [st, j] = call("POST", "/passports/" + id + "/complete");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["passport"]["outcome"], "Step finished");

  std::string late = create();
  ASSERT_EQ(call("POST", "/passports/" + late + "/approve").first, 200);
  // create names no minutes, and 11 minutes are enough to take the second passport past its end.
  // The first is already completed and so does not expire.
  now = now.Add(std::chrono::minutes(11));
  // "abc" is not a number, so the default limit applies; listing also marks the second passport
  // expired.
  std::tie(st, j) = call("GET", "/passports?limit=abc");
  ASSERT_EQ(st, 200);
  ASSERT_EQ(j["passports"].size(), 2u);
  EXPECT_EQ(j["passports"][0]["id"], late);  // newest first
  EXPECT_EQ(j["passports"][0]["status"], "expired");
  EXPECT_EQ(j["passports"][0]["outcome"], "Expired before the step finished");

  // The history of one passport, newest first; unsigned entries never listed.
  ASSERT_TRUE(db->Exec(ctx,
                       "INSERT INTO audit_entries (id, org_id, actor_kind, actor_id, tool, decision, decided_at, "
                       "passport_id, seq, created_at, updated_at) VALUES ('x', 'o1', 'k', 'a', 't', 'd', ?, ?, 0, ?, ?)",
                       {now, late, now, now}));
  std::tie(st, j) = call("GET", "/passports/history?passport=" + late);
  ASSERT_EQ(st, 200);
  auto entries = j["entries"];
  // The row inserted with seq 0 belongs to this passport too; listing it would give 4.
  ASSERT_EQ(entries.size(), 3u);  // ask, approve, expire
  EXPECT_EQ(entries[0]["tool"], "passport.expire");
  EXPECT_EQ(entries[2]["tool"], "passport.ask");
  EXPECT_GT(entries[0]["seq"].get<int64_t>(), entries[1]["seq"].get<int64_t>());
  EXPECT_EQ(entries[0]["passport_id"], late);
  std::tie(st, j) = call("POST", "/passports/history/verify");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["ok"], true);
  // Each of the two passports left three entries: ask, approve and complete for the first, ask,
  // approve and expire for the second. The row with seq 0 is not counted.
  EXPECT_EQ(j["entries"], 6);
  EXPECT_FALSE(j.contains("broken_at"));
}

TEST_P(PassportRoutesTest, WithoutAStore) {
  // The database is given but the store and authorizer are not, so List stops at its availability
  // check before it uses either.
  PassportsHandler bare(db, nullptr, nullptr);
  web::App other;
  auto api = other.Group("/api/v1", {[](web::Ctx& c) {
                           c.Locals("claims", middleware::Claims{.UserID = "owner-1", .OrgID = "o1"});
                           c.Next();
                         }});
  bare.RegisterRoutes(api);
  auto res = other.Test({.Method = "GET", .Target = "/api/v1/passports"});
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(json::parse(res.Body)["error"], "passports are not enabled");
}

MURVO_DB_TEST_SUITE(PassportRoutesTest);

}  // namespace
}  // namespace murvo::handlers
