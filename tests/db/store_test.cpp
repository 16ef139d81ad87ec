/*
 * Tests how the store opens and evolves, and the connection layer beneath it. Opening tests build
 * files with raw SQL or garbage, open them, and compare the result with a fresh store through the
 * shared ExpectedColumns map and SchemaDump. They cover schema creation, migration of older files,
 * the current-schema shortcut, failure cleanup, path handling, closing, and following a replaced
 * file. Conn tests check argument binding, strict typed reads, refusal of nested statements,
 * per-statement cancellation and transactions. The last group checks the tables the Ensure methods
 * create on demand.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/proc.h"
#include "db/db.h"
#include "db/internal/schema.h"
#include "db_testutil.h"
#include "testing/testing.h"

namespace orv::db {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Column order of every user table in a fresh store. FreshStoreHasTheWholeSchema also requires the
// table names to be exactly these keys, so a new table or column means updating this map.
const std::map<std::string, std::vector<std::string>>& ExpectedColumns() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"rules",
       {"id", "priority", "severity", "decision", "target", "groups", "message", "prompt",
        "substitute", "context", "enabled", "source_file", "exceptions_json", "category",
        "tags"}},
      {"audit_log",
       {"id", "tool", "input", "rule_id", "decision", "timestamp", "duration_ms", "duration_ns",
        "synced", "signature", "rules_evaluated", "source", "client", "session_id", "user_id",
        "rule_source", "rule_source_file", "shadowed_rule_ids", "adapter_version", "client_ip",
        "lines_added", "lines_removed"}},
      {"pending_approvals",
       {"id", "tool", "input", "rule_id", "rule_message", "prompt", "decision", "created_at",
        "resolved_at", "source", "decided_by"}},
      {"debug_frames",
       {"frame_id", "trace_id", "parent_frame_id", "stage", "tool", "rule_id", "ts_start_ns",
        "ts_end_ns", "timestamp_ms", "result", "error_json", "input_preview", "snapshot_hash"}},
      {"schema_versions", {"version", "applied_at", "sql_sha256", "description"}},
      {"exception_sources",
       {"id", "url", "auth", "interval_sec", "last_fetched_at", "etag", "last_count",
        "last_error"}},
      {"exception_audit",
       {"id", "exception_id", "rule_id", "action", "actor", "timestamp", "detail"}},
      {"config_integrity",
       {"id", "row_kind", "path", "sha256_baseline", "sha256_last", "size", "mode", "kind",
        "harness", "state", "status", "tamper_count", "timestamp_created",
        "timestamp_last_check", "drift_kind", "severity", "resolved", "domain"}},
      {"rules_stamp", {"id", "salt", "stamp"}},
  };
  return m;
}

// Everything the schema consists of, for comparing two openings.
std::vector<std::string> SchemaDump(DB& db) {
  // Ordering by type and name makes two dumps comparable whatever the creation order. Including
  // sql catches an object whose definition changed under the same name.
  return Strings(db,
                 "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master "
                 "ORDER BY type, name");
}

TEST(Open, FreshStoreHasTheWholeSchema) {
  testing::TempDir dir;
  const std::string path = dir.Sub("nested/data/rules.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);

  EXPECT_TRUE(base::IsDir(dir.Sub("nested/data")));
  // umask cannot be read without setting it, so it is set to 0 and restored at once. The created
  // directory must then have 0755 minus the process mask.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(base::StatPath(dir.Sub("nested/data")).mode & 0777, 0755u & ~mask);

  // SQLite's own sqlite_ tables are excluded, so the set holds only the store's tables.
  std::set<std::string> tables;
  for (const auto& t : Strings(*db,
                               "SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                               "NOT LIKE 'sqlite_%'")) {
    tables.insert(t);
  }
  std::set<std::string> want;
  for (const auto& [name, cols] : ExpectedColumns()) want.insert(name);
  EXPECT_EQ(tables, want);
  for (const auto& [name, cols] : ExpectedColumns()) {
    EXPECT_THAT(Columns(*db, name), ElementsAreArray(cols)) << name;
  }

  EXPECT_THAT(Strings(*db,
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                      "'sqlite_%' ORDER BY name"),
              ElementsAre("idx_audit_decision", "idx_audit_session", "idx_audit_synced",
                          "idx_audit_timestamp", "idx_audit_tool", "idx_audit_ts_decision",
                          "idx_audit_user", "idx_debug_frames_trace", "idx_debug_frames_ts",
                          "idx_except_audit_action", "idx_except_audit_rule",
                          "idx_pending_created"));
  EXPECT_THAT(Strings(*db, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              ElementsAre("rules_stamp_delete", "rules_stamp_insert", "rules_stamp_update"));
  // Exactly one stamp row must exist, with a salt of length 32.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM rules_stamp WHERE length(salt) = 32"), 1);
  // The synced index only covers rows still to upload.
  EXPECT_THAT(Strings(*db, "SELECT sql FROM sqlite_master WHERE name = 'idx_audit_synced'"),
              ElementsAre(HasSubstr("WHERE synced = 0")));

  EXPECT_THAT(Strings(*db, "PRAGMA journal_mode"), ElementsAre("wal"));
  EXPECT_EQ(Int(*db, "PRAGMA synchronous"), 1);  // NORMAL
  // A negative cache_size is a size in KiB under SQLite's rule, not a page count.
  EXPECT_EQ(Int(*db, "PRAGMA cache_size"), -16000);
  EXPECT_EQ(Int(*db, "PRAGMA temp_store"), 2);  // MEMORY
  EXPECT_EQ(Int(*db, "PRAGMA busy_timeout"), 5000);

  // Every version is recorded, including those whose column the base schema
  // already had (their ALTER failed with "duplicate column name").
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM schema_versions"), 34);
  EXPECT_EQ(Int(*db, "SELECT MIN(version) FROM schema_versions"), 0);
  EXPECT_EQ(Int(*db, "SELECT MAX(version) FROM schema_versions"), 33);
  // Each migration's row must hold the SHA-256 of its SQL, its derived description, and an
  // applied_at above a fixed lower bound, so a zero or placeholder time fails.
  for (const auto& m : detail::Migrations()) {
    auto rows = db->SQLDB()->Query(
        "SELECT sql_sha256, description, applied_at FROM schema_versions WHERE version = ?",
        {m.version});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows.size(), 1u) << m.version;
    EXPECT_EQ(std::get<std::string>(rows->rows[0][0]), base::Sha256Hex(m.sql));
    EXPECT_EQ(std::get<std::string>(rows->rows[0][1]), detail::DescriptionFor(m.sql));
    EXPECT_GT(std::get<int64_t>(rows->rows[0][2]), 1700000000);
  }
}

TEST(Open, ReopeningChangesNothing) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  std::vector<std::string> first;
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    first = SchemaDump(*db);
    // A first-opening time that a second opening would visibly overwrite.
    ASSERT_TRUE(db->SQLDB()->Exec("UPDATE schema_versions SET applied_at = 42"));
    ASSERT_TRUE(db->LogAudit(Entry("kept")));
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // The second opening must create, alter and record nothing: the dump, all 34 planted times of
  // 42, and the audit row survive.
  EXPECT_EQ(SchemaDump(*db), first);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM schema_versions WHERE applied_at = 42"), 34);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM audit_log"), 1);
}

TEST(Open, OlderStoreMigratesForward) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  // A store as an early release left it: base tables without the columns that
  // later came by migration, and the first few versions recorded.
  RawExec(path, R"(
    CREATE TABLE rules (id TEXT PRIMARY KEY, priority INTEGER NOT NULL DEFAULT 50,
      severity TEXT NOT NULL DEFAULT 'warning', decision TEXT NOT NULL DEFAULT 'log',
      target TEXT NOT NULL DEFAULT 'any', groups TEXT NOT NULL, message TEXT NOT NULL,
      prompt TEXT, enabled INTEGER NOT NULL DEFAULT 1);
    CREATE TABLE audit_log (id TEXT PRIMARY KEY, tool TEXT NOT NULL, input TEXT NOT NULL,
      rule_id TEXT, decision TEXT NOT NULL, timestamp INTEGER NOT NULL,
      duration_ms INTEGER);
    CREATE TABLE pending_approvals (id TEXT PRIMARY KEY, tool TEXT NOT NULL,
      input TEXT NOT NULL, rule_id TEXT NOT NULL, rule_message TEXT NOT NULL, prompt TEXT,
      decision TEXT, created_at INTEGER NOT NULL, resolved_at INTEGER);
    CREATE TABLE schema_versions (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL,
      sql_sha256 TEXT NOT NULL, description TEXT);
    INSERT INTO schema_versions VALUES (0, 7, 'old', 'old'), (1, 7, 'old', 'old');
    INSERT INTO audit_log VALUES ('old-row', 'Bash', '{}', NULL, 'block', 1600000000, 12);
    INSERT INTO rules (id, groups, message) VALUES ('r1', '[]', 'm');
  )");

  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // New columns come in version order after the old ones.
  EXPECT_THAT(Columns(*db, "audit_log"),
              ElementsAre("id", "tool", "input", "rule_id", "decision", "timestamp",
                          "duration_ms", "duration_ns", "synced", "signature", "rules_evaluated",
                          "source", "client", "session_id", "user_id", "rule_source",
                          "rule_source_file", "shadowed_rule_ids", "adapter_version", "client_ip",
                          "lines_added", "lines_removed"));
  // Migrated columns are appended, so in an upgraded file rules has enabled before substitute and
  // source_file before context. Column positions therefore differ between fresh and upgraded
  // files.
  EXPECT_THAT(Columns(*db, "rules"),
              ElementsAre("id", "priority", "severity", "decision", "target", "groups",
                          "message", "prompt", "enabled", "substitute", "source_file", "context",
                          "exceptions_json", "category", "tags"));
  EXPECT_THAT(Columns(*db, "pending_approvals"),
              ElementsAreArray(ExpectedColumns().at("pending_approvals")));
  EXPECT_THAT(Columns(*db, "debug_frames"),
              ElementsAreArray(ExpectedColumns().at("debug_frames")));

  // The old row keeps its values; new columns are NULL, synced takes its default.
  EXPECT_EQ(Int(*db, "SELECT synced FROM audit_log WHERE id = 'old-row'"), 0);
  EXPECT_EQ(Int(*db, "SELECT duration_ms FROM audit_log WHERE id = 'old-row'"), 12);
  // Strings renders NULL as "<NULL>".
  EXPECT_THAT(Strings(*db, "SELECT source FROM audit_log"), ElementsAre("<NULL>"));
  EXPECT_THAT(Strings(*db, "SELECT client FROM audit_log"), ElementsAre("<NULL>"));

  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM schema_versions"), 34);
  // Versions already recorded keep their rows, including the placeholder hashes. Only the missing
  // versions are added.
  EXPECT_THAT(Strings(*db, "SELECT sql_sha256 FROM schema_versions WHERE version <= 1"),
              ElementsAre("old", "old"));

  // The rules the old file held still list, with the new columns absent.
  auto rules = db->ListRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].ID, "r1");
  EXPECT_FALSE((*rules)[0].Substitute.has_value());

  // Writes with the full insert work on the migrated file.
  EXPECT_TRUE(db->LogAudit(Entry("new-row")));

  // The deferred back-fill marks only the rows without a writer.
  auto e = Entry("with-source");
  e.Source = "cli";
  ASSERT_TRUE(db->LogAudit(e));
  // new-row was logged with no source, so it is back-filled just like the old row. with-source
  // keeps cli.
  ASSERT_TRUE(db->RunDeferredMigrations());
  EXPECT_THAT(Strings(*db, "SELECT id || '=' || source FROM audit_log ORDER BY id"),
              ElementsAre("new-row=legacy", "old-row=legacy", "with-source=cli"));
}

// An opening skips the schema statements only when they would change
// nothing; anything they would still create, add or record brings them all
// back, and the store ends up as a full run leaves it.
TEST(Open, CurrentSchemaCheckSeesEveryGap) {
  ASSERT_FALSE(detail::CurrentSchemaQuery().empty());  // else every opening runs them
  // Each gap is made in its own fresh store. The first case only checks that a fresh store passes
  // the check.
  struct Case {
    const char* name;
    const char* gap_sql;  // run on a current store, outside the store's code
  } cases[] = {
      {"nothing missing", ""},
      {"a migration's column", "ALTER TABLE audit_log DROP COLUMN lines_removed"},
      {"a base table", "DROP TABLE debug_frames"},
      {"a base index", "DROP INDEX idx_audit_tool"},
      {"a migration's index", "DROP INDEX idx_except_audit_action"},
      {"a migration's table", "DROP TABLE exception_sources"},
      {"an index as a table of that name",
       "DROP INDEX idx_audit_user; CREATE TABLE idx_audit_user (x)"},
      {"a recorded version", "DELETE FROM schema_versions WHERE version = 7"},
      {"a rules trigger", "DROP TRIGGER rules_stamp_update"},
      {"a rules trigger that does something else",
       "DROP TRIGGER rules_stamp_delete; CREATE TRIGGER rules_stamp_delete AFTER DELETE ON rules "
       "BEGIN SELECT 1; END"},
      {"the stamp row", "DELETE FROM rules_stamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Sub("rules.db");
    std::vector<std::string> full;
    {
      auto db = MustOpen(path);
      ASSERT_TRUE(db);
      full = SchemaDump(*db);
      // The check query yields 1 on a complete store.
      EXPECT_EQ(Int(*db, detail::CurrentSchemaQuery()), 1);
    }
    if (*c.gap_sql == 0) continue;
    RawExec(path, c.gap_sql);
    {
      // The check is read through the raw SQLite API rather than Open, because Open would already
      // repair the gap. current starts at -1, so a failed prepare or step cannot pass for 0.
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      int current = -1;
      if (sqlite3_prepare_v2(h, detail::CurrentSchemaQuery().c_str(), -1, &stmt, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        current = sqlite3_column_int(stmt, 0);
      }
      sqlite3_finalize(stmt);
      sqlite3_close(h);
      EXPECT_EQ(current, 0);
    }
    auto db = Open(path);
    if (std::string_view(c.name) == "an index as a table of that name") {
      // The full run meets the table where its index belongs, as it always did.
      ASSERT_FALSE(db);
      // The error names migration 14 as the step that failed.
      EXPECT_THAT(db.error().message(), HasSubstr("db.applyMigrations[14]"));
      continue;
    }
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(Int(**db, "SELECT COUNT(*) FROM schema_versions"), 34);
    EXPECT_EQ(Int(**db, "SELECT COUNT(*) FROM rules_stamp"), 1);
    // ALTER TABLE edits the stored CREATE text in sqlite_master, so after a drop and re-add only
    // the column list is compared.
    if (std::string_view(c.name) != "a migration's column") {
      EXPECT_EQ(SchemaDump(**db), full);
    } else {
      EXPECT_THAT(Columns(**db, "audit_log"), ElementsAreArray(ExpectedColumns().at("audit_log")));
    }
  }
}

TEST(Open, FailuresLeaveNothingOpen) {
  struct Case {
    const char* name;
    const char* setup_sql;  // run on a fresh file before Open; empty: write garbage
    const char* error_prefix;
    const char* error_part;
  } cases[] = {
      // exception_audit as a foreign tool might have made it, without `action`:
      // migration 21 cannot index it, which is no "already exists".
      {"non-benign migration",
       "CREATE TABLE exception_audit (id INTEGER PRIMARY KEY, exception_id TEXT, rule_id TEXT, "
       "timestamp INTEGER)",
       "db.applyMigrations[21]: ", "no such column: action"},
      {"foreign file", "", "db.applyPragmas \"PRAGMA journal_mode = WAL\": ",
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Sub("rules.db");
    // Foreign bytes the open must reject and then leave exactly as they were.
    const std::string garbage(4096, 'x');
    if (*c.setup_sql) {
      RawExec(path, c.setup_sql);
    } else {
      ASSERT_TRUE(base::WriteFile(path, garbage));
    }
    auto db = Open(path);
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().message(), StartsWith(c.error_prefix));
    EXPECT_THAT(db.error().message(), HasSubstr(c.error_part));
    ASSERT_NE(db.error().cause(), nullptr);  // the SQLite error stays inspectable
    // No descriptor stays open on the path, so the failed open released its handle.
    EXPECT_EQ(OpenDescriptorsOn(path), 0);
    if (!*c.setup_sql) {
      EXPECT_EQ(*base::ReadFile(path), garbage);  // never deleted or rewritten
    }
  }
}

TEST(Open, UnopenablePathNamesThePath) {
  testing::TempDir dir;
  // The folder cannot be made: a file is in the way.
  ASSERT_TRUE(base::WriteFile(dir.Sub("blocker"), "x"));
  auto db = Open(dir.Sub("blocker/rules.db"));
  ASSERT_FALSE(db);
  // The error puts the step names first, then the quoted path it could not open.
  EXPECT_THAT(db.error().message(),
              StartsWith("db.Open: sql.Open \"" + dir.Sub("blocker/rules.db") + "\": "));
}

TEST(Open, FileColonNameIsAPlainFileName) {
  testing::TempDir dir;
  const std::string old_cwd = base::CurrentDir();
  // A relative name resolves against the working directory, so the file lands in the temporary
  // directory. The old directory is restored at the end.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    auto db = Open("file:rules.db?mode=ro");
    EXPECT_TRUE(db) << db.error().message();
    if (db) {
      EXPECT_TRUE((*db)->LogAudit(Entry("a")));
    }
  }
  // The whole string, colon and question mark included, becomes the file name. The mode=ro part
  // has no effect, as the write above succeeded.
  EXPECT_TRUE(base::IsRegularFile(dir.Sub("file:rules.db?mode=ro")));
  EXPECT_FALSE(base::PathExists(dir.Sub("rules.db")));
  ASSERT_EQ(chdir(old_cwd.c_str()), 0);
}

TEST(Open, CloseIsFinalAndRepeatable) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_NE(db->SQLDB(), nullptr);
  // A second Close succeeds too, and SQLDB() is null afterwards.
  EXPECT_TRUE(db->Close());
  EXPECT_TRUE(db->Close());
  EXPECT_EQ(db->SQLDB(), nullptr);
  EXPECT_EQ(OpenDescriptorsOn(path), 0);

  // After closing, reads fail with the step name in front of the connection's closed error.
  // LogAudit also names its reprepare step.
  auto rules = db->ListRules();
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "db.ListRules: sql: database is closed");
  auto logged = db->LogAudit(Entry("x"));
  ASSERT_FALSE(logged);
  EXPECT_EQ(logged.error().message(), "db.LogAudit: reprepare: sql: database is closed");
  // Ask records are best effort: nothing to do without a store.
  EXPECT_TRUE(db->InsertAskApproval({.ID = "ask_1"}));
  EXPECT_TRUE(db->TrimAskApprovals(10));
}

// A long-lived holder follows its store when the file at the path is
// replaced or deleted: later rows land in the file the path names, and
// closing the old file never takes the new file's sidecars with it.
TEST(Open, FollowsAReplacedOrDeletedFile) {
  // Errors are ignored, since the sidecar files may not exist.
  auto removeWithSidecars = [](const std::string& p) {
    for (const char* suffix : {"", "-wal", "-shm"}) (void)base::RemoveFile(p + suffix);
  };
  struct Case {
    const char* name;
    // Changes the file at path; may leave a store open in *other.
    std::function<void(const std::string& path, std::unique_ptr<DB>* other)> change;
    // The value FollowReplacedFile must return for this case.
    bool follows;
    std::vector<std::string> ids;  // what the path holds afterwards
  } cases[] = {
      {"unchanged", [](const std::string&, std::unique_ptr<DB>*) {}, false, {"after", "before"}},
      {"deleted with its sidecars", [&](const std::string& p, std::unique_ptr<DB>*) { removeWithSidecars(p); },
       true, {"after"}},
      {"deleted, then made again by another holder that stays open",
       [&](const std::string& p, std::unique_ptr<DB>* other) {
         removeWithSidecars(p);
         *other = MustOpen(p);
         ASSERT_TRUE((*other)->LogAudit(Entry("other")));  // still in the other's WAL
       },
       true, {"after", "other"}},
      {"replaced by a rename",
       [](const std::string& p, std::unique_ptr<DB>*) {
         const std::string fresh = p + ".new";
         {
           auto db = MustOpen(fresh);
           ASSERT_TRUE(db->LogAudit(Entry("fresh")));
         }
         ASSERT_EQ(::rename(fresh.c_str(), p.c_str()), 0);
       },
       true, {"after", "fresh"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.Sub("rules.db");
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->LogAudit(Entry("before")));
    std::unique_ptr<DB> other;
    c.change(path, &other);
    // FollowReplacedFile reports whether the holder switched to the file now at the path.
    // Generation counts those switches, so it is 1 after one follow and 0 otherwise.
    auto followed = db->FollowReplacedFile();
    ASSERT_TRUE(followed) << c.name << ": " << followed.error().message();
    EXPECT_EQ(*followed, c.follows) << c.name;
    EXPECT_EQ(db->Generation(), c.follows ? 1u : 0u) << c.name;
    ASSERT_TRUE(db->LogAudit(Entry("after"))) << c.name;
    auto reader = MustOpen(path);
    // A fresh reader must see "after" in the file the path names now. In the other-holder case it
    // also sees "other", still in that holder's WAL, so closing the old file did not remove the
    // new file's sidecars.
    EXPECT_EQ(Strings(*reader, "SELECT id FROM audit_log ORDER BY id"), c.ids) << c.name;
    // value_or(true) makes an error count as a failure here too.
    EXPECT_FALSE(db->FollowReplacedFile().value_or(true)) << c.name;  // current again
  }
}

TEST(Schema, Descriptions) {
  const auto migrations = detail::Migrations();
  // There are 34 migrations, and each one's version equals its index.
  ASSERT_EQ(migrations.size(), 34u);
  for (size_t i = 0; i < migrations.size(); ++i) EXPECT_EQ(migrations[i].version, int(i));

  EXPECT_EQ(detail::DescriptionFor(migrations[0].sql),
            "ALTER TABLE rules ADD COLUMN substitute TEXT");
  // Migration 9 is 81 characters, one over the 80-character cut. Its description is therefore the
  // first 80 characters plus an ellipsis, and the cut lands just after "= ".
  ASSERT_EQ(migrations[9].sql.size(), 81u);
  EXPECT_EQ(detail::DescriptionFor(migrations[9].sql),
            std::string(migrations[9].sql.substr(0, 80)) + "\u2026");
  EXPECT_THAT(detail::DescriptionFor(migrations[9].sql), ::testing::EndsWith("= \u2026"));
  // A multi-line creating statement collapses to one line, then is cut.
  const std::string d29 = detail::DescriptionFor(migrations[29].sql);
  EXPECT_EQ(d29,
            "CREATE TABLE IF NOT EXISTS config_integrity ( id TEXT PRIMARY KEY, row_kind TEXT"
            "\u2026");
  // Runs of whitespace, including tab, newline, form feed and carriage return, collapse to one
  // space, and both ends are trimmed.
  EXPECT_EQ(detail::DescriptionFor(" a\t\n\f\r b  "), "a b");

  // The match ignores case, and "already exists" also counts as benign.
  EXPECT_TRUE(detail::IsBenignMigrationError("Duplicate Column Name: x"));
  EXPECT_TRUE(detail::IsBenignMigrationError("index idx already exists"));
  EXPECT_FALSE(detail::IsBenignMigrationError("no such column: action"));

  // Pieces are trimmed and empty ones are dropped.
  EXPECT_THAT(detail::SplitStatements(" a ;\n; b;c "), ElementsAre("a", "b", "c"));
}

TEST(Conn, BoundValuesNeverBecomeSQL) {
  testing::TempDir dir;
  auto db = MustOpen(dir.Sub("rules.db"));
  ASSERT_TRUE(db);
  Conn& c = *db->SQLDB();
  const std::string hostile = "x'); DROP TABLE rules; --";
  // The hostile text is bound as a parameter, so it is stored verbatim and the rules table
  // survives.
  ASSERT_TRUE(c.Exec("INSERT INTO rules (id, groups, message) VALUES (?, ?, ?)",
                     {hostile, "[]", std::optional<std::string>("m")}));
  EXPECT_THAT(Strings(*db, "SELECT id FROM rules"), ElementsAre(hostile));

  // A mismatch between placeholders and arguments is refused before running.
  auto wrong = c.Exec("SELECT ?", {1, 2});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sql: expected 1 arguments, got 2");
  // Exec refuses text that holds more than one statement.
  EXPECT_FALSE(c.Exec("SELECT 1; SELECT 2"));

  auto rows = c.Query("SELECT 1, 2.5, 't', NULL, x'00ff'");
  ASSERT_TRUE(rows);
  // Column names are the expression text as written.
  EXPECT_THAT(rows->columns, ElementsAre("1", "2.5", "'t'", "NULL", "x'00ff'"));
  ASSERT_EQ(rows->rows.size(), 1u);
  // Integers come back as int64_t, reals as double, and text as std::string. A blob is also a
  // std::string that keeps its zero byte, and NULL is std::monostate.
  EXPECT_EQ(std::get<int64_t>(rows->rows[0][0]), 1);
  EXPECT_EQ(std::get<double>(rows->rows[0][1]), 2.5);
  EXPECT_EQ(std::get<std::string>(rows->rows[0][2]), "t");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows->rows[0][3]));
  EXPECT_EQ(std::get<std::string>(rows->rows[0][4]), std::string("\0\xff", 2));
}

TEST(Conn, StrictReadsReportTheColumn) {
  testing::TempDir dir;
  auto db = MustOpen(dir.Sub("rules.db"));
  ASSERT_TRUE(db);
  // A foreign writer put text where an integer belongs.
  ASSERT_TRUE(db->SQLDB()->Exec(
      "INSERT INTO rules (id, priority, groups, message) VALUES ('r', 'high', '[]', 'm')"));
  // Reads are strictly typed: text "high" in the integer priority column fails the whole listing.
  // The error names column index 1, the column name and the value.
  auto rules = db->ListRules();
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(),
            "db.ListRules scan: sql: Scan error on column index 1, name \"priority\": "
            "converting text \"high\" to int64: invalid syntax");
  auto fp = db->RulesFingerprint();
  ASSERT_FALSE(fp);
  // The fingerprint scan reads the same column, so it fails too.
  EXPECT_THAT(fp.error().message(), StartsWith("db.RulesFingerprint scan: "));
}

TEST(Conn, NestedStatementFailsInsteadOfDeadlocking) {
  testing::TempDir dir;
  auto db = MustOpen(dir.Sub("rules.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->UpsertRule(MakeRule("a")));
  base::Status inner;
  // A statement started from inside another's row callback on the same connection fails with
  // kNested instead of waiting on the connection. The outer query still succeeds because its
  // callback returned Ok.
  auto st = db->SQLDB()->QueryEach("SELECT id FROM rules", {}, [&](const Row&) {
    inner = db->LogAudit(Entry("nested"));
    return base::Ok();
  });
  EXPECT_TRUE(st);
  ASSERT_FALSE(inner);
  EXPECT_TRUE(base::Is(inner.error(), kNested));

  base::Status in_tx;
  auto tx = db->SQLDB()->WithTx([&](Tx& t) -> base::Status {
    return t.QueryEach("SELECT id FROM rules", {}, [&](const Row&) -> base::Status {
      auto r = t.Exec("DELETE FROM rules");
      in_tx = r ? base::Status() : base::Fail(r.error());
      return base::Ok();
    });
  });
  EXPECT_TRUE(tx);
  ASSERT_FALSE(in_tx);
  EXPECT_TRUE(base::Is(in_tx.error(), kNested));
  // Inside a transaction the nested delete is refused as well, so the one rule remains.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM rules"), 1);
}

TEST(Conn, CancellationStopsOnlyItsOwnStatement) {
  testing::TempDir dir;
  auto db = MustOpen(dir.Sub("rules.db"));
  ASSERT_TRUE(db);
  Conn& conn = *db->SQLDB();
  // Counting to two billion runs far longer than the test allows, so only cancellation can end it
  // within five seconds.
  constexpr std::string_view kLong =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
      "SELECT COUNT(*) FROM n";

  // A statement running when its request goes away stops soon after.
  base::Cancellation cancel;
  std::thread canceller([&] {
    // Cancels after 50 ms, while the query is already running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = conn.Query(&cancel, kLong);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Once cancelled, a statement is not run at all ...
  auto ins = conn.Exec(&cancel, "DELETE FROM schema_versions");
  ASSERT_FALSE(ins);
  EXPECT_TRUE(base::Is(ins.error(), base::kCanceled));
  EXPECT_GT(Int(*db, "SELECT COUNT(*) FROM schema_versions"), 0);
  // ... and the connection's other statements are untouched: the check
  // left with the statement it belonged to.
  EXPECT_EQ(Int(*db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                     "SELECT COUNT(*) FROM n"),
            200000);
  // A fresh token that was never cancelled lets its statement run normally.
  base::Cancellation idle;
  auto ok = conn.Query(&idle, "SELECT COUNT(*) FROM rules");
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST(Conn, TransactionsCommitOrRollBack) {
  testing::TempDir dir;
  auto db = MustOpen(dir.Sub("rules.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->UpsertRule(MakeRule("a")));
  ASSERT_TRUE(db->InsertAskApproval({.ID = "ask_1", .CreatedAt = 1}));

  // The callback's own error is returned unchanged, and the delete inside it is rolled back.
  auto failed = db->SQLDB()->WithTx([](Tx& t) -> base::Status {
    ORV_RETURN_IF_ERROR(t.Exec("DELETE FROM rules"));
    return base::Failf("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stop");
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM rules"), 1);

  // When the callback succeeds, both deletes commit together.
  ASSERT_TRUE(db->SQLDB()->WithTx([](Tx& t) -> base::Status {
    ORV_RETURN_IF_ERROR(t.Exec("DELETE FROM rules"));
    ORV_RETURN_IF_ERROR(t.Exec("DELETE FROM pending_approvals"));
    return base::Ok();
  }));
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM rules"), 0);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM pending_approvals"), 0);
}

TEST(OnDemandTables, CreateOnceAndRepeatHarmlessly) {
  testing::TempDir dir;
  auto db = MustOpen(dir.Sub("rules.db"));
  ASSERT_TRUE(db);
  // Two rounds show each Ensure method can run again on existing tables without error or duplicate
  // objects.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(db->EnsureCostLedger());
    ASSERT_TRUE(db->EnsureWorkflow());
    ASSERT_TRUE(db->EnsureProductivity());
    ASSERT_TRUE(db->EnsureSinkCursor());
    ASSERT_TRUE(db->EnsureConfigIntegrityIndexes());
  }
  EXPECT_THAT(Columns(*db, "cost_ledger"),
              ElementsAre("id", "ts", "client", "tool", "capability", "decision", "usd"));
  EXPECT_THAT(Columns(*db, "workflow_runs"),
              ElementsAre("id", "workflow_name", "started_at", "finished_at", "status",
                          "trigger"));
  EXPECT_THAT(Columns(*db, "workflow_gate_runs"),
              ElementsAre("id", "run_id", "gate_id", "started_at", "finished_at", "exit_code",
                          "decision", "command", "stdout_tail", "stderr_tail", "duration_ms"));
  EXPECT_THAT(Columns(*db, "productivity_daily"),
              ElementsAre("date", "project", "agent", "score", "total_decisions",
                          "decisions_per_min", "retry_rate", "force_rate", "blocked_ratio",
                          "approval_latency_p50_ms", "window_start_ts", "window_end_ts",
                          "computed_at"));
  // productivity_daily's primary key spans three columns.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM pragma_table_info('productivity_daily') WHERE pk > 0"),
            3);
  EXPECT_THAT(Columns(*db, "audit_sink_cursor"),
              ElementsAre("sink_id", "last_rowid", "last_sent_at", "last_status", "last_error",
                          "dropped_count"));
  EXPECT_THAT(Strings(*db,
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN "
                      "('cost_ledger', 'workflow_runs', 'workflow_gate_runs', "
                      "'productivity_daily', 'config_integrity') AND name NOT LIKE 'sqlite_%' "
                      "ORDER BY name"),
              ElementsAre("idx_cfgintegrity_created", "idx_cfgintegrity_dom_kind",
                          "idx_cfgintegrity_dom_res", "idx_cfgintegrity_kind",
                          "idx_cfgintegrity_path", "idx_cfgintegrity_resolved",
                          "idx_cost_capability", "idx_cost_client", "idx_cost_ts",
                          "idx_gate_runs_gate", "idx_gate_runs_run", "idx_prod_daily_date",
                          "idx_workflow_runs_name", "idx_workflow_runs_started",
                          "idx_workflow_runs_status"));
}

TEST(OnDemandTables, OlderGateTableGainsDuration) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  // A gate-run table that lacks the duration_ms column.
  RawExec(path,
          "CREATE TABLE workflow_gate_runs (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, "
          "gate_id TEXT NOT NULL, started_at INTEGER NOT NULL, finished_at INTEGER, "
          "exit_code INTEGER, decision TEXT NOT NULL, command TEXT NOT NULL, "
          "stdout_tail TEXT, stderr_tail TEXT)");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->EnsureWorkflow());
  // EnsureWorkflow appends duration_ms as the last column.
  EXPECT_EQ(Columns(*db, "workflow_gate_runs").back(), "duration_ms");
}

TEST(OnDemandTables, FailingStatementIsNamed) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  // A view by that name makes the index statements fail.
  RawExec(path, "CREATE VIEW cost_ledger AS SELECT 1 AS ts");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  auto st = db->EnsureCostLedger();
  ASSERT_FALSE(st);
  // The error starts with execAll and ends with the failing statement in parentheses, so the
  // caller sees which statement of the batch failed.
  EXPECT_THAT(st.error().message(), StartsWith("execAll: "));
  EXPECT_THAT(st.error().message(),
              ::testing::EndsWith("(stmt: CREATE INDEX IF NOT EXISTS idx_cost_ts ON cost_ledger(ts))"));
}

}  // namespace
}  // namespace orv::db
