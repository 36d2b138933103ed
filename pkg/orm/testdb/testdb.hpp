#pragma once
// Every store test runs on SQLite and on PostgreSQL. A test suite derives
// from DBTest and is instantiated over both databases:
//
//   class WorkQueueTest : public orm::testdb::DBTest {};
//   TEST_P(WorkQueueTest, LeasesOldestFirst) { auto q = workq::Queue(db); ... }
//   MURVO_DB_TEST_SUITE(WorkQueueTest);
//
// Each test gets an empty database of its own: a new SQLite file in a
// temporary folder, or a new schema in the test cluster named by
// MURVO_TEST_PG_URL (scripts/test starts one). Without that variable the
// PostgreSQL cases are skipped, except on CI (CI=true), where they fail.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/orm/orm.hpp"

namespace murvo::orm::testdb {

// "sqlite" and "postgres".
std::vector<std::string> Backends();
std::string Name(const ::testing::TestParamInfo<std::string>& info);

// A fresh database of one backend.
struct Fresh {
  std::shared_ptr<DB> db;
  // How to open the same database again (a second process, a reopened handle):
  // the SQLite file path or the PostgreSQL connection string.
  std::string dsn;
  std::string skip;   // why it is unavailable (then db is null)
  bool fail = false;  // unavailable where it must be (CI)
  std::string dir;    // SQLite: the temporary folder
  std::string schema; // PostgreSQL: the schema
};
Fresh Open(const std::string& backend, Options o = {});
void Remove(const Fresh& f);
// Opens the database of f once more (a second handle with its own connections).
Result<std::shared_ptr<DB>> Reopen(const std::string& backend, const std::string& dsn, Options o = {});

// One background context for the whole test program.
const Context& BackgroundContext();

class DBTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& backend() const { return GetParam(); }
  bool postgres() const { return GetParam() == "postgres"; }

  std::shared_ptr<DB> db;
  std::string dsn;
  // The background context, shared by every test: most tests only pass it on,
  // so they need no more than a declaration of Context.
  const Context& ctx = BackgroundContext();

 private:
  Fresh fresh_;
};

}  // namespace murvo::orm::testdb

#define MURVO_DB_TEST_SUITE(Suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Databases, Suite, ::testing::ValuesIn(::murvo::orm::testdb::Backends()), \
                           ::murvo::orm::testdb::Name)
