// Small helpers shared by the db tests.
#pragma once

#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "db/db.h"
#include "testing/testing.h"

namespace orv::db::testutil {

// Returns nullptr when Open fails, after recording a non-fatal failure, so callers must check the
// pointer before use.
inline std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto r = Open(path);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// Column names of a table in table order.
inline std::vector<std::string> Columns(DB& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.SQLDB()->QueryEach("SELECT name FROM pragma_table_info(?)", {table},
                                  [&](const Row& r) -> base::Status {
                                    out.push_back(r.Text(0));
                                    return base::Ok();
                                  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// The first column of the first row, as an integer.
inline int64_t Int(DB& db, std::string_view sql, Args args = {}) {
  auto rows = db.SQLDB()->Query(sql, args);
  EXPECT_TRUE(rows) << rows.error().message();
  // -1 stands for a failed query, no rows, or a first value that is not an integer, so it cannot
  // be told apart from a stored -1.
  if (!rows || rows->rows.empty()) return -1;
  const Value& v = rows->rows[0][0];
  return std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : -1;
}

inline std::vector<std::string> Strings(DB& db, std::string_view sql, Args args = {}) {
  std::vector<std::string> out;
  auto st = db.SQLDB()->QueryEach(sql, args, [&](const Row& r) -> base::Status {
    // NULL becomes "<NULL>" so it stays distinct from empty text.
    out.push_back(r.IsNull(0) ? "<NULL>" : r.Text(0));
    return base::Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// How many descriptors of this process point at path (or its -wal/-shm).
inline int OpenDescriptorsOn(const std::string& path) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  // Gives -1 where /proc is not mounted or readable.
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not NUL-terminate, so the length it returns builds the string; entries such as
    // "." fail here and are skipped.
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    std::string t(target, static_cast<size_t>(len));
    // Matches are exact, so path must be in the same absolute form the kernel reports.
    if (t == path || t == path + "-wal" || t == path + "-shm") ++n;
  }
  closedir(d);
  return n;
}

inline AuditEntry Entry(const std::string& id, int64_t ts = 1700000000) {
  AuditEntry e;
  e.ID = id;
  e.Tool = "Bash";
  e.Input = R"({"command":"ls"})";
  e.Decision = "allow";
  e.Timestamp = ts;
  return e;
}

// Runs sql on its own connection to the file, as another program would.
inline void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  // Checked only after the handle is closed, so a failing statement still releases its connection.
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

inline Rule MakeRule(const std::string& id, int64_t priority = 50) {
  Rule r;
  r.ID = id;
  r.Priority = priority;
  r.Severity = "warning";
  r.Decision = "block";
  r.Target = "execution";
  // One group with no conditions; the message "no <id>" is the text the damage test edits inside
  // the cache file.
  r.Groups = R"([{"conditions":[]}])";
  r.Message = "no " + id;
  return r;
}

}  // namespace orv::db::testutil
