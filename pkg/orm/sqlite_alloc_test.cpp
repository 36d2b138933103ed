/*
 * Opens a pooled SQLite file database, fills it with 50 rows, reads it from four threads at once
 * and then asks SQLite how much memory it has counted. The threads share one handle and one atomic
 * total.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "pkg/base/context.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::orm {
namespace {

// SQLite's allocations go uncounted (no process-wide mutex per allocation),
// and the handle still works from several threads at once.
TEST(OpenSQLite, AllocatesWithoutTheProcessWideCount) {
  auto dir = std::filesystem::temp_directory_path() / ("murvo-sqlite-alloc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = OpenSQLite((dir / "a.db").string(), Options{.pool_size = 4});
  ASSERT_TRUE(db) << db.error().What();
  ASSERT_TRUE((*db)->Exec(base::Background(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE((*db)->Exec(base::Background(), "INSERT INTO t (v) VALUES (?)", {std::string(100, 'x')}));
  }
  std::vector<std::thread> readers;
  std::atomic<int> rows{0};
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      for (int k = 0; k < 20; k++) {
        auto r = (*db)->Scan<int64_t, std::string>(base::Background(), "SELECT id, v FROM t ORDER BY id");
        // A failed scan adds nothing, so it shows up as a total below 4000.
        if (r) rows += static_cast<int>(r->size());
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(rows.load(), 4 * 20 * 50);
  // Asked while the handle is still open: with counting on, an open database would show bytes in
  // use here.
  EXPECT_EQ(sqlite3_memory_used(), 0);
  db->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace murvo::orm
