// The file layer of one-shot openings reads the log in runs while its index
// is rebuilt: whatever the log holds (more frames than a run, a last run cut
// short by the end of the file, frames of an earlier round past the live
// ones after a restart), an opening through it must see exactly what an
// opening through SQLite's own layer sees.
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "db/internal/log_read_vfs.h"
#include "testing/testing.h"

namespace orv::db::detail {
namespace {

// A connection that leaves the log to the next opening when it closes, as a
// one-shot opening does.
sqlite3* openKeepingLog(const std::string& path, const char* vfs) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  return h;
}

void exec(sqlite3* h, const std::string& sql) {
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err != nullptr ? err : "") << " in " << sql;
  sqlite3_free(err);
}

// Rows written by separate connections, one transaction each, so that each
// adds frames to the log and nothing copies them back.
void addRows(const std::string& path, int from, int to) {
  for (int i = from; i < to; ++i) {
    sqlite3* h = openKeepingLog(path, nullptr);
    exec(h, "CREATE TABLE IF NOT EXISTS t (n INTEGER PRIMARY KEY, pad BLOB)");
    // A page and a half of padding: each row takes pages of its own.
    exec(h, "INSERT INTO t VALUES (" + std::to_string(i) + ", zeroblob(6000))");
    sqlite3_close(h);
  }
}

// What an opening through vfs sees: the rows' count and sum, and the
// store's own check of itself.
std::string seen(const std::string& path, const char* vfs) {
  sqlite3* h = openKeepingLog(path, vfs);
  std::string out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h,
                               "SELECT count(*), total(n), total(length(pad)), "
                               "(SELECT group_concat(integrity_check) FROM pragma_integrity_check) "
                               "FROM t",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < 4; ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      out += (text != nullptr ? reinterpret_cast<const char*>(text) : "null");
      out += "|";
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(h);
  return out;
}

int64_t logBytes(const std::string& path) {
  struct stat st {};
  return ::stat((path + "-wal").c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(LogReadVfs, AnOpeningThroughTheLayerSeesWhatSqliteSees) {
  ASSERT_NE(LogReadVfsName(), nullptr);
  orv::testing::TempDir dir;
  const std::string path = dir.Sub("store.db");

  // Enough rows for several runs, and a last run that the file's end cuts.
  addRows(path, 0, 23);
  ASSERT_GT(logBytes(path), 40 * 4096) << "the log should hold more than two runs";
  const std::string expected = seen(path, nullptr);
  EXPECT_EQ(expected, "23|253.0|138000.0|ok|");
  EXPECT_EQ(seen(path, LogReadVfsName()), expected);

  // Copied back and started again: the new round's frames lie in front of
  // the old round's, which must not be taken for live ones.
  {
    sqlite3* h = openKeepingLog(path, LogReadVfsName());
    int frames = -1;
    int copied = -1;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_RESTART, &frames, &copied),
              SQLITE_OK);
    ASSERT_EQ(frames, copied);
    exec(h, "DELETE FROM t WHERE n < 5");
    sqlite3_close(h);
  }
  addRows(path, 100, 103);
  const std::string restarted = seen(path, nullptr);
  EXPECT_EQ(restarted, "21|546.0|126000.0|ok|");
  EXPECT_EQ(seen(path, LogReadVfsName()), restarted);

  // And the layer's own writes read back the same through SQLite's.
  {
    sqlite3* h = openKeepingLog(path, LogReadVfsName());
    exec(h, "INSERT INTO t VALUES (200, zeroblob(10))");
    sqlite3_close(h);
  }
  EXPECT_EQ(seen(path, nullptr), "22|746.0|126010.0|ok|");
  EXPECT_EQ(seen(path, LogReadVfsName()), "22|746.0|126010.0|ok|");
}

}  // namespace
}  // namespace orv::db::detail
