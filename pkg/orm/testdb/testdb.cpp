/*
 * Gives a test a database of its own and clears it away afterwards. SetUp calls Open, which
 * records in a Fresh either a handle or the reason there is none, and turns that reason into a
 * failure or a skip. TearDown hands the same Fresh to Remove, which goes by the folder and schema
 * names noted in it.
 */
#include "pkg/orm/testdb/testdb.hpp"

#include <cstdlib>
#include <filesystem>

#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"

namespace murvo::orm::testdb {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string WithSchema(const std::string& url, const std::string& schema) {
  std::string opt = "options=-csearch_path%3D" + schema;
  if (url.find("://") == std::string::npos) return url + " options=-csearch_path=" + schema;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + opt;
}

}  // namespace

std::vector<std::string> Backends() { return {"sqlite", "postgres"}; }

const Context& BackgroundContext() {
  static const Context background = base::Background();
  return background;
}

std::string Name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

Fresh Open(const std::string& backend, Options o) {
  Fresh f;
  if (backend == "sqlite") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "murvo-db.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so from here on tmpl is the name of the folder it
    // made.
    if (!mkdtemp(tmpl.data())) {
      f.skip = "cannot make a temporary folder";
      f.fail = true;
      return f;
    }
    f.dir = tmpl;
    f.dsn = tmpl + "/test.db";
    auto db = OpenSQLite(f.dsn, o);
    if (!db) {
      f.skip = "sqlite: " + db.error().What();
      f.fail = true;
      return f;
    }
    f.db = *db;
    return f;
  }
  std::string url = Env("MURVO_TEST_PG_URL");
  if (url.empty()) {
    f.skip = "MURVO_TEST_PG_URL is not set (scripts/test starts a PostgreSQL cluster)";
    f.fail = Env("CI") == "true";
    return f;
  }
  auto admin = OpenPostgres(url, Options{.pool_size = 1, .log = [](std::string_view) {}});
  if (!admin) {
    f.skip = "postgres: " + admin.error().What();
    f.fail = true;
    return f;
  }
  // Noted before the schema exists, so Remove may be given one that was never created; its IF
  // EXISTS covers that.
  f.schema = "t_" + base::RandomHex(8);
  auto made = (*admin)->Exec(base::Background(), "CREATE SCHEMA " + f.schema);
  if (!made) {
    f.skip = "postgres: " + made.error().What();
    f.fail = true;
    return f;
  }
  f.dsn = WithSchema(url, f.schema);
  auto db = OpenPostgres(f.dsn, o);
  if (!db) {
    f.skip = "postgres: " + db.error().What();
    f.fail = true;
    return f;
  }
  f.db = *db;
  return f;
}

void Remove(const Fresh& f) {
  if (!f.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(f.dir, ec);
  }
  if (!f.schema.empty()) {
    auto admin = OpenPostgres(Env("MURVO_TEST_PG_URL"), Options{.pool_size = 1, .log = [](std::string_view) {}});
    if (admin) (void)(*admin)->Exec(base::Background(), "DROP SCHEMA IF EXISTS " + f.schema + " CASCADE");
  }
}

Result<std::shared_ptr<DB>> Reopen(const std::string& backend, const std::string& dsn, Options o) {
  return backend == "sqlite" ? OpenSQLite(dsn, o) : OpenPostgres(dsn, o);
}

void DBTest::SetUp() {
  // FAIL and GTEST_SKIP both return from SetUp, leaving db null; gtest then skips the test body
  // but still runs TearDown.
  fresh_ = Open(GetParam());
  if (!fresh_.db) {
    if (fresh_.fail) {
      FAIL() << fresh_.skip;
    }
    GTEST_SKIP() << fresh_.skip;
  }
  db = fresh_.db;
  dsn = fresh_.dsn;
}

void DBTest::TearDown() {
  db.reset();
  Remove(fresh_);
}

}  // namespace murvo::orm::testdb
