/*
 * Exercises storing and looking up sealed credentials with a real sealer and a test database. The
 * cases cover replacing a token, falling back to another member's token, keeping to the person's
 * own, and refusing to store when sealing fails. The fallback order depends on update times, so
 * the stores it compares are separated by short pauses.
 */
#include "internal/creds/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/domain/frame_records.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::creds {
namespace {

namespace fs = std::filesystem;
using domain::Setting;

// Gives every test its own sealer directory, so a key kept there is not shared between tests. The
// environment key is cleared before the sealer is made, because it would otherwise take part in
// the choice of key.
class CredentialsTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&Setting::Schema()}));
    ::unsetenv("MURVO_SECRET_KEY");
    dir = (fs::temp_directory_path() / ("murvo-creds-" + base::RandomHex(6))).string();
    sealer = NewSealer(dir, nullptr, nullptr);
  }
  void TearDown() override {
    fs::remove_all(dir);
    DBTest::TearDown();
  }
  std::vector<Setting> Rows() { return db->Select<Setting>(ctx, "ORDER BY key").value_or(std::vector<Setting>{}); }
  // Two rows stored within the same clock step could tie in the newest-first order and make the
  // fallback result unpredictable.
  void Tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }  // distinct update times

  std::string dir;
  SealerPtr sealer;
};

TEST_P(CredentialsTest, StoresSealedAndUpdatesOneRow) {
  ASSERT_TRUE(StoreCloudToken(ctx, db, *sealer, "org-a", "u1", "pat-one"));
  Tick();
  ASSERT_TRUE(StoreCloudToken(ctx, db, *sealer, "org-a", "u1", "pat-two"));
  auto rows = Rows();
  // One row after two stores shows that the second replaced the first under the same key.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Key, "murvo_cloud_pat:u1");
  EXPECT_EQ(rows[0].UserID, "");
  EXPECT_TRUE(rows[0].Value.starts_with("mvseal1:"));
  // The prefix alone would not show that the token is hidden, so the plain text is searched for as
  // well.
  EXPECT_EQ(rows[0].Value.find("pat-two"), std::string::npos);
  EXPECT_EQ(CloudToken(ctx, db, *sealer, "org-a", "u1"), "pat-two");

  ASSERT_TRUE(StoreSecret(ctx, db, *sealer, "org-a", "passport_signing_key", "k"));
  EXPECT_EQ(sealer->Open(db->SelectOne<Setting>(ctx, "WHERE key = ?", {"passport_signing_key"}).value()->Value), "k");
}

TEST_P(CredentialsTest, FallsBackToTheNewestTokenOfTheOrganisation) {
  ASSERT_TRUE(StoreCloudToken(ctx, db, *sealer, "org-a", "u1", "pat-u1"));
  Tick();
  ASSERT_TRUE(StoreCloudToken(ctx, db, *sealer, "org-a", "u2", "pat-u2"));
  Tick();
  // A token under another key of the same organisation and a look-alike key.
  ASSERT_TRUE(StoreCloudToken(ctx, db, *sealer, "org-b", "u9", "pat-b"));
  // Differs from the real prefix only where that has underscores. A LIKE pattern would match it,
  // and as the newer row it would be returned in place of u2's token.
  ASSERT_TRUE(StoreSecret(ctx, db, *sealer, "org-a", "murvoXcloudXpat:u7", "not a cloud token"));
  Tick();
  // u3's own row is empty; u4's was sealed under another machine's key.
  Setting empty{.OrgID = "org-a", .UserID = "", .Key = "murvo_cloud_pat:u3", .Value = "", .UpdatedAt = base::Time::Now()};
  ASSERT_TRUE(db->Insert(ctx, empty));
  // Another directory gives this sealer another key, so its value is well formed but does not open
  // with the fixture's sealer.
  auto foreign = NewSealer(dir + "-other", nullptr, nullptr);
  Setting alien{.OrgID = "org-a", .UserID = "", .Key = "murvo_cloud_pat:u4",
                .Value = foreign->Seal("pat-foreign").value(), .UpdatedAt = base::Time::Now()};
  ASSERT_TRUE(db->Insert(ctx, alien));
  fs::remove_all(dir + "-other");

  EXPECT_EQ(CloudToken(ctx, db, *sealer, "org-a", "u1"), "pat-u1");
  // The query drops u3's empty row, the newer u4 row does not open, and u2's is the next newest,
  // ahead of u1's.
  EXPECT_EQ(CloudToken(ctx, db, *sealer, "org-a", "u3"), "pat-u2");  // newest that opens
  EXPECT_EQ(CloudToken(ctx, db, *sealer, "org-a", "u4"), "pat-u2");
  EXPECT_EQ(CloudToken(ctx, db, *sealer, "org-a", "nobody"), "pat-u2");
  EXPECT_EQ(CloudToken(ctx, db, *sealer, "org-a", ""), "pat-u2");
  // u1 has a token in org-a, but the own lookup is tied to the organisation too, so org-b's only
  // token is returned.
  EXPECT_EQ(CloudToken(ctx, db, *sealer, "org-b", "u1"), "pat-b");
  EXPECT_EQ(CloudToken(ctx, db, *sealer, "org-c", "u1"), "");
  EXPECT_EQ(CloudToken(ctx, db, *sealer, "", "u1"), "");
  EXPECT_EQ(CloudToken(ctx, nullptr, *sealer, "org-a", "u1"), "");
  // A person's own only: no other member's token stands in.
  EXPECT_EQ(OwnCloudToken(ctx, db, *sealer, "org-a", "u1"), "pat-u1");
  EXPECT_EQ(OwnCloudToken(ctx, db, *sealer, "org-a", "u3"), "");
  // u4 has a row, but it does not open, and the own lookup stops there instead of turning to u2's
  // token.
  EXPECT_EQ(OwnCloudToken(ctx, db, *sealer, "org-a", "u4"), "");
  EXPECT_EQ(OwnCloudToken(ctx, db, *sealer, "org-a", "nobody"), "");
  EXPECT_EQ(OwnCloudToken(ctx, db, *sealer, "org-a", ""), "");
}

TEST_P(CredentialsTest, NothingIsStoredWithoutAKey) {
  ::setenv("MURVO_SECRET_KEY", base::Base64Encode(base::RandomBytes(16)).c_str(), 1);
  // Made after the variable is set, so that the 16 byte key is the one it tries. Creating the
  // sealer still succeeds; the bad length comes back as the error of Seal.
  auto keyless = NewSealer(dir, nullptr, nullptr);
  auto st = StoreCloudToken(ctx, db, *keyless, "org-a", "u1", "pat");
  ::unsetenv("MURVO_SECRET_KEY");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("MURVO_SECRET_KEY: want 32 bytes, got 16"), std::string::npos);
  // The failed seal must end the store before the upsert, so not even an empty row is left behind.
  EXPECT_TRUE(Rows().empty());
}

MURVO_DB_TEST_SUITE(CredentialsTest);

}  // namespace
}  // namespace murvo::creds
