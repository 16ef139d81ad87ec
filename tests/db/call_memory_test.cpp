// The small-block heap of hook processes: blocks of every size keep what
// was written to them through a resize, report at least the size asked for,
// and SQLite runs a store's work on it with the same results.
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/internal/call_memory.h"

namespace orv::db::detail {
namespace {

TEST(CallMemory, BlocksKeepTheirBytesThroughEveryResize) {
  const sqlite3_mem_methods* m = CallMemoryMethods();
  if (m == nullptr) GTEST_SKIP() << "this build's memory checker sees SQLite's own blocks";
  // Around the largest small slot, and well past it, in both directions.
  const std::vector<int> sizes = {1, 7, 8, 9, 16, 100, 1000, 1015, 1016, 1017, 1024, 5000, 70000};
  for (int from : sizes) {
    for (int to : sizes) {
      auto* p = static_cast<unsigned char*>(m->xMalloc(from));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << from;
      EXPECT_GE(m->xSize(p), from);
      EXPECT_GE(m->xRoundup(from), from);
      for (int i = 0; i < from; ++i) p[i] = static_cast<unsigned char>(i * 7 + from);
      auto* q = static_cast<unsigned char*>(m->xRealloc(p, to));
      ASSERT_NE(q, nullptr) << from << " -> " << to;
      EXPECT_GE(m->xSize(q), to);
      for (int i = 0; i < std::min(from, to); ++i) {
        ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + from)) << from << " -> " << to << " at " << i;
      }
      std::memset(q, 0xab, static_cast<size_t>(to));
      m->xFree(q);
    }
  }
  EXPECT_EQ(m->xMalloc(0), nullptr);
  m->xFree(nullptr);
}

// A workload that allocates, grows and frees blocks of many sizes: a schema,
// rows of every length, an index, aggregates that grow their results.
std::string storeWork() {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
  std::string out;
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(
                  h, sql.c_str(),
                  [](void* o, int n, char** v, char**) {
                    for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += v[i] ? v[i] : "null";
                    *static_cast<std::string*>(o) += ";";
                    return 0;
                  },
                  &out, &err),
              SQLITE_OK)
        << (err != nullptr ? err : "");
    sqlite3_free(err);
  };
  exec("CREATE TABLE t (id TEXT PRIMARY KEY, body TEXT, n INTEGER); CREATE INDEX t_n ON t(n)");
  exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3000) "
       "INSERT INTO t SELECT 'id' || i, printf('%.*c', i % 1500, 'x'), i % 37 FROM k");
  exec("DELETE FROM t WHERE n = 3");
  exec("SELECT count(*), sum(length(body)), length(group_concat(body)), max(id) FROM t");
  exec("SELECT n, count(*) FROM t GROUP BY n ORDER BY 2 DESC, 1 LIMIT 3");
  sqlite3_close(h);
  return out;
}

TEST(CallMemory, SqliteDoesTheSameWorkOnIt) {
  const sqlite3_mem_methods* m = CallMemoryMethods();
  if (m == nullptr) GTEST_SKIP() << "this build's memory checker sees SQLite's own blocks";
  const std::string expected = storeWork();
  ASSERT_FALSE(expected.empty());

  sqlite3_mem_methods saved{};
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &saved), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, m), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  const std::string got = storeWork();
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &saved), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace orv::db::detail
