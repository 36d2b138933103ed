/*
 * Checks that cloud tokens are kept sealed in the settings table, one row for each pair of
 * organisation and user. The fixture migrates the settings table and builds a sealer in a
 * temporary directory; the tests write through the store function, then read the rows directly and
 * open their values with the same sealer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/server/sign_in.hpp"
#include "internal/domain/frame_records.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

using namespace murvo;

namespace {

class CloudTokenStoreTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&domain::Setting::Schema()}));
    dir = std::filesystem::temp_directory_path() / ("murvo-cts-" + base::NewUUID());
    std::filesystem::create_directories(dir);
    // A key of the test's own, so no keyring or file of the machine is touched.
    setenv("MURVO_SECRET_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=", 1);
    sealer = creds::NewSealer(dir.string(), logger::Discard(), nullptr);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so the base teardown still runs.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    DBTest::TearDown();
  }
  // The ordering lets the test address rows by index: o1 with ann, o1 with bob, then o2.
  std::vector<domain::Setting> rows() {
    return *db->Select<domain::Setting>(ctx, "WHERE key LIKE ? ORDER BY org_id, key", {"murvo_cloud_pat:%"});
  }
  std::filesystem::path dir;
  creds::SealerPtr sealer;
};

}  // namespace

TEST_P(CloudTokenStoreTest, KeepsOneSealedRowPerOrganisationAndUser) {
  auto store = server::CloudTokenStoreOf(db, sealer);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store(ctx, "o1", "ann", "qb_pat_first"));
  ASSERT_TRUE(store(ctx, "o1", "ann", "qb_pat_second"));  // replaces, not adds
  ASSERT_TRUE(store(ctx, "o1", "bob", "qb_pat_bob"));
  ASSERT_TRUE(store(ctx, "o2", "ann", "qb_pat_other_org"));
  auto got = rows();
  // Four writes leave three rows, because the second for o1 and ann overwrote the first.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].OrgID, "o1");
  EXPECT_EQ(got[0].UserID, "");  // organisation-wide rows
  EXPECT_EQ(got[0].Key, "murvo_cloud_pat:ann");
  EXPECT_EQ(got[1].Key, "murvo_cloud_pat:bob");
  EXPECT_EQ(got[2].OrgID, "o2");
  for (const auto& r : got) EXPECT_TRUE(r.Value.starts_with(creds::kSealedPrefix)) << r.Value;
  EXPECT_EQ(sealer->Open(got[0].Value), "qb_pat_second");
  EXPECT_EQ(sealer->Open(got[2].Value), "qb_pat_other_org");
}

// Without a database the result is an empty function, which callers can test before use.
TEST_P(CloudTokenStoreTest, NothingWithoutADatabase) {
  EXPECT_FALSE(server::CloudTokenStoreOf(nullptr, sealer));
}

MURVO_DB_TEST_SUITE(CloudTokenStoreTest);
