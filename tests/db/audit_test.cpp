/*
 * Exercises the audit log store: cutting long inputs to a byte limit with a hashed suffix, how
 * each AuditEntry field lands in its audit_log column, and single, batch and replay-skipping
 * inserts with their failure and rollback behaviour. It also covers recovery when the insert
 * statement cannot be prepared, concurrent writers in one process and in two processes, and the
 * recent and by-id queries. Rows are read back and seeded with raw SQL, so the checks see the
 * stored columns rather than the API's own view. Two-tier rotation is driven through
 * detail::RotateAuditLog with a fixed clock, first with small limits and then with the defaults.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/time.h"
#include "db/db.h"
#include "db/internal/rotate.h"
#include "db_testutil.h"
#include "testing/testing.h"

namespace orv::db {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Builds the expected truncation marker from the whole input: an ellipsis, its byte count and the
// first eight hex digits of its SHA-256. For example, 8193 'b' bytes give "…[truncated 8193B #"
// plus eight hex digits and "]", so equal-length inputs with different content still end
// differently.
std::string Suffix(std::string_view whole) {
  return fmt::format("\u2026[truncated {}B #{}]", whole.size(),
                     base::Sha256Hex(whole).substr(0, 8));
}

// The cut falls at 8192 bytes unless that would split a UTF-8 character, in which case it moves
// back to where the character starts. An input of exactly 8192 bytes comes back unchanged, and so
// does the empty input.
TEST(TruncateAuditInput, CutsAtACharacterBoundaryWithTheSuffix) {
  const std::string empty;
  const std::string exact(8192, 'a');
  const std::string ascii = std::string(8193, 'b');
  // "é" is two bytes; placed at 8191..8192 its second byte is byte 8192.
  const std::string split = std::string(8191, 'c') + "\xC3\xA9" + "tail";
  // A four-byte character over the boundary moves the cut back three bytes.
  const std::string four = std::string(8190, 'd') + "\xF0\x9F\x98\x80" + "x";
  // Each case holds a reference to one of the strings above, so those strings must outlive the
  // array.
  struct Case {
    const char* name;
    const std::string& in;
    std::string want;
  } cases[] = {
      {"empty", empty, ""},
      {"exactly the limit", exact, exact},
      {"one byte over", ascii, ascii.substr(0, 8192) + Suffix(ascii)},
      {"two-byte character across the limit", split, split.substr(0, 8191) + Suffix(split)},
      {"four-byte character across the limit", four, four.substr(0, 8190) + Suffix(four)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateAuditInput(c.in), c.want) << c.name;
  }
  // The output depends only on the content: identical inputs give identical results, and a change
  // of case alters the hash part of the suffix even though the size is the same.
  EXPECT_EQ(TruncateAuditInput(ascii), TruncateAuditInput(std::string(8193, 'b')));
  EXPECT_NE(TruncateAuditInput(ascii), TruncateAuditInput(std::string(8193, 'B')));
}

class AuditTest : public ::testing::Test {
 protected:
  // Each test gets a fresh store file in its own temporary directory.
  void SetUp() override {
    db_ = MustOpen(dir_.Sub("rules.db"));
    ASSERT_TRUE(db_);
  }
  // One row of audit_log, every column as text ("<NULL>" for NULL).
  std::vector<std::string> StoredRow(const std::string& id) {
    std::vector<std::string> out;
    // SELECT * returns the columns in the table's declared order, and the ElementsAre lists in the
    // tests below depend on that order.
    auto st = db_->SQLDB()->QueryEach("SELECT * FROM audit_log WHERE id = ?", {id},
                                      [&](const Row& r) -> base::Status {
                                        for (int i = 0; i < r.ColumnCount(); ++i) {
                                          out.push_back(r.IsNull(i) ? "<NULL>" : r.Text(i));
                                        }
                                        return base::Ok();
                                      });
    EXPECT_TRUE(st);
    return out;
  }
  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// LogAudit stores DurationNS but leaves duration_ms NULL, writes synced as 0 and does not store
// the Signature field. Optional fields that Entry leaves unset become NULL rather than empty
// strings or zero.
TEST_F(AuditTest, StoresEveryFieldInItsColumn) {
  AuditEntry full{.ID = "full",
                  .Tool = "Write",
                  .Input = R"({"file_path":"/tmp/x"})",
                  .RuleID = "no-tmp",
                  .Decision = "block",
                  .Timestamp = 1700000001,
                  .DurationNS = 1234,
                  .Signature = "sig-that-is-not-stored",
                  .RulesEvaluated = 7,
                  .Source = "hook-fallback",
                  .Client = "claude-code",
                  .SessionID = "s1",
                  .UserID = "u1",
                  .RuleSource = "project",
                  .RuleSourceFile = "a.rules",
                  .ShadowedRuleIDs = "r2,r3",
                  .AdapterVersion = "1.2",
                  .ClientIP = "127.0.0.1",
                  .LinesAdded = 3,
                  .LinesRemoved = 4};
  ASSERT_TRUE(db_->LogAudit(full));
  EXPECT_THAT(StoredRow("full"),
              ElementsAre("full", "Write", R"({"file_path":"/tmp/x"})", "no-tmp", "block",
                          "1700000001", "<NULL>" /* duration_ms */, "1234", "0" /* synced */,
                          "<NULL>" /* signature */, "7", "hook-fallback", "claude-code", "s1",
                          "u1", "project", "a.rules", "r2,r3", "1.2", "127.0.0.1", "3", "4"));

  ASSERT_TRUE(db_->LogAudit(Entry("bare")));
  EXPECT_THAT(StoredRow("bare"),
              ElementsAre("bare", "Bash", R"({"command":"ls"})", "<NULL>", "allow", "1700000000",
                          "<NULL>", "<NULL>", "0", "<NULL>", "<NULL>", "<NULL>", "<NULL>",
                          "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>",
                          "<NULL>", "<NULL>"));

  auto big = Entry("big");
  big.Input = std::string(20000, 'z');
  ASSERT_TRUE(db_->LogAudit(big));
  // A 20000-byte input is stored exactly as TruncateAuditInput cuts it.
  EXPECT_EQ(StoredRow("big")[2], TruncateAuditInput(big.Input));
  EXPECT_THAT(StoredRow("big")[2], ::testing::EndsWith(Suffix(big.Input)));

  // The signature column, at index 9, is filled only by this later backfill.
  ASSERT_TRUE(db_->BackfillSignature("bare", "sig"));
  EXPECT_EQ(StoredRow("bare")[9], "sig");
}

TEST_F(AuditTest, DuplicateIdFailsBothAttemptsAndTheNextInsertWorks) {
  ASSERT_TRUE(db_->LogAudit(Entry("dup")));
  // The reported message carries the "retry" prefix, so the error that comes back is from the
  // second attempt. It is still classed as kConstraint, and the next insert with a new id shows
  // the handle still works.
  auto st = db_->LogAudit(Entry("dup"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "db.LogAudit retry: UNIQUE constraint failed: audit_log.id");
  EXPECT_TRUE(base::Is(st.error(), kConstraint));
  EXPECT_TRUE(db_->LogAudit(Entry("after")));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 2);
}

TEST_F(AuditTest, BatchIsOneTransactionAllOrNothing) {
  AuditEntry big = Entry("b2");
  big.Input = std::string(9000, 'x');
  // Batch inserts cut long inputs too: the 9000-byte input is stored shorter than 9000 bytes.
  ASSERT_TRUE(db_->LogAuditBatch({Entry("b1"), big, Entry("b3")}));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 3);
  EXPECT_EQ(Int(*db_, "SELECT length(input) < 9000 FROM audit_log WHERE id = 'b2'"), 1);
  // A duplicate in the middle takes the rows before it back out.
  auto st = db_->LogAuditBatch({Entry("c1"), Entry("b1"), Entry("c3")});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("db.LogAuditBatch: UNIQUE constraint failed"));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 3);
  // The connection is out of the transaction: the next statements work.
  EXPECT_TRUE(db_->LogAuditBatch({Entry("c1")}));
  EXPECT_TRUE(db_->LogAudit(Entry("c2")));
  // An empty batch succeeds and adds nothing. The count is the three first rows plus c1 and c2,
  // which is 5.
  EXPECT_TRUE(db_->LogAuditBatch({}));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 5);
}

TEST_F(AuditTest, BatchSkippingStoredLandsEachIdOnce) {
  ASSERT_TRUE(db_->LogAudit(Entry("a")));
  AuditEntry again = Entry("a");
  again.Tool = "Read";  // a replay never replaces the stored row
  // "a" is already stored, so its replay is skipped, and "b" appears twice but is stored once,
  // which leaves two rows.
  ASSERT_TRUE(db_->LogAuditBatchSkippingStored({again, Entry("b"), Entry("b")}));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 2);
  EXPECT_EQ(Strings(*db_, "SELECT tool FROM audit_log WHERE id = 'a'"), std::vector<std::string>{"Bash"});
  // Any other failure still takes the whole batch back.
  AuditEntry bad = Entry("c");
  bad.Decision = "";
  // The trigger aborts any insert with an empty decision, so the batch fails at "c", and "d" is
  // taken back out with it.
  ASSERT_TRUE(db_->SQLDB()->Exec("CREATE TRIGGER no_empty BEFORE INSERT ON audit_log WHEN "
                                 "NEW.decision = '' BEGIN SELECT RAISE(ABORT, 'empty'); END"));
  EXPECT_FALSE(db_->LogAuditBatchSkippingStored({Entry("d"), bad}));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 2);
}

TEST_F(AuditTest, FailedRepreparationIsRetriedAtTheNextInsert) {
  // Someone removed a column the insert names: the statement cannot be prepared.
  ASSERT_TRUE(db_->SQLDB()->Exec("ALTER TABLE audit_log DROP COLUMN lines_removed"));
  // The error carries the "reprepare:" prefix, and the handle keeps no prepared statement, so the
  // next insert prepares again.
  auto st = db_->LogAudit(Entry("a"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "db.LogAudit: reprepare: table audit_log has no column named lines_removed");
  // Still no statement: the next insert prepares again, and now succeeds.
  ASSERT_TRUE(db_->SQLDB()->Exec("ALTER TABLE audit_log ADD COLUMN lines_removed INTEGER"));
  EXPECT_TRUE(db_->LogAudit(Entry("b")));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 1);

  // Close works on a handle that lost its statement too.
  ASSERT_TRUE(db_->SQLDB()->Exec("ALTER TABLE audit_log DROP COLUMN lines_removed"));
  EXPECT_FALSE(db_->LogAudit(Entry("c")));
  // Close succeeds even though the last prepare failed and the handle holds no statement.
  EXPECT_TRUE(db_->Close());
}

TEST_F(AuditTest, ConcurrentWritersInOneProcessAllLand) {
  constexpr int kThreads = 8, kRows = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Ids of the form "t<thread>-<row>" never collide across threads, so any failure comes from
    // contention. Every 50th row also reads recent rows, so reads interleave with the writes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        if (!db_->LogAudit(Entry(fmt::format("t{}-{}", t, i)))) ++failures;
        if (i % 50 == 0 && !db_->QueryAuditRecent(5)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 200 rows must give exactly 1600 rows.
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), kThreads * kRows);
}

TEST_F(AuditTest, RecentAndByID) {
  // Rows r000..r249 get timestamps 0..249, so the newest is r249.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(db_->LogAudit(Entry(fmt::format("r{:03}", i), i)));
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 20}, {-3, 20}, {5, 5}, {200, 200}, {1000, 200}};
  for (const auto& c : cases) {
    auto rows = db_->QueryAuditRecent(c.limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.want) << c.limit;
  }
  auto rows = db_->QueryAuditRecent(3);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].ID, "r249");
  EXPECT_EQ((*rows)[2].ID, "r247");

  // An unknown id is not an error: the query succeeds with an empty optional.
  auto missing = db_->QueryAuditByID("nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto e = Entry("one", 5);
  e.RuleID = "rule";
  e.DurationNS = 99;
  e.Source = "cli";
  ASSERT_TRUE(db_->LogAudit(e));
  auto one = db_->QueryAuditByID("one");
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->has_value());
  // The JSON carries only these ten fields; client and session_id, unset in Entry, appear as null.
  EXPECT_EQ(AuditRowJSON(**one),
            R"({"id":"one","tool":"Bash","input":"{\"command\":\"ls\"}","rule_id":"rule",)"
            R"("decision":"allow","timestamp":5,"duration_ns":99,"source":"cli",)"
            R"("client":null,"session_id":null})");
}

// Clock fixed at a moment, for the age cut-off.
class FixedClock : public base::TimeSource {
 public:
  // Now always returns the same moment, so the age cut-off gives the same result on every run.
  explicit FixedClock(int64_t unix) : t_(base::FromUnixSeconds(unix)) {}
  base::TimePoint Now() const override { return t_; }

 private:
  base::TimePoint t_;
};

// Rows r0..r(n-1); row i has timestamp ts(i).
void Fill(DB& db, int n, const std::function<int64_t(int)>& ts) {
  // All inserts run in one transaction. Rows go in as r0..r(n-1), so rowid order matches timestamp
  // order.
  ASSERT_TRUE(db.SQLDB()->WithTx([&](Tx& tx) -> base::Status {
    for (int i = 0; i < n; ++i) {
      ORV_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO audit_log (id, tool, input, decision, timestamp) VALUES (?, 'T', '{}', "
          "'allow', ?)",
          {fmt::format("r{}", i), ts(i)}));
    }
    return base::Ok();
  }));
}

TEST_F(AuditTest, RotationTiersWithSmallLimits) {
  const int64_t now = 1'000'000;
  // Worked cases: 23 young rows exceed row_cap 20 by 3, which tier 1 removes in batches of 2,
  // taking 2 statements. 16 old rows drop to soft_cap 10, so 6 rows go in 3 statements. With 18
  // rows of which 4 are old, only those 4 go, in 2 statements, and 14 young rows stay above the
  // soft cap.
  const detail::RotationLimits limits{.row_cap = 20, .soft_cap = 10, .max_age_s = 100, .batch = 2};
  struct Case {
    const char* name;
    int rows;
    int old_rows;  // the first rows are older than max_age_s, the rest young
    int64_t want_left;
    int want_tier1_statements;
    int want_tier2_statements;
  } cases[] = {
      {"under the soft cap: nothing goes", 9, 9, 9, 0, 0},
      {"one over the soft cap: one goes", 11, 11, 10, 0, 1},
      {"all young: tier 2 runs no statement", 15, 0, 15, 0, 0},
      {"over the cap: oldest first, in batches", 23, 0, 20, 2, 0},
      {"old rows go down to the soft cap", 16, 16, 10, 0, 3},
      {"only old rows go, and no empty batch after them", 18, 4, 14, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->SQLDB()->Exec("DELETE FROM audit_log"));
    // Old rows sit about 1000 seconds back, far past max_age_s 100. Young rows start 50 seconds
    // back, which stays within the age limit for every row count used here.
    Fill(*db_, c.rows, [&](int i) { return i < c.old_rows ? now - 1000 + i : now - 50 + i; });
    auto stats = detail::RotateAuditLog(*db_->SQLDB(), limits, FixedClock(now));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), c.want_left);
    EXPECT_EQ(stats->tier1_statements, c.want_tier1_statements);
    EXPECT_EQ(stats->tier2_statements, c.want_tier2_statements);
    // Whatever went, it was the oldest: the newest row is always kept and
    // the survivors are one contiguous run ending there.
    EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log WHERE id = ?",
                  {fmt::format("r{}", c.rows - 1)}),
              1);
    // The first survivor is the row at index rows minus want_left, and its timestamp depends on
    // whether it was old or young. For 18 rows with 14 left it is index 4, which is not below 4,
    // so the expected minimum is now - 50 + 4.
    EXPECT_EQ(Int(*db_, "SELECT MIN(timestamp) FROM audit_log"),
              (c.rows - c.want_left) < c.old_rows ? now - 1000 + (c.rows - c.want_left)
                                                  : now - 50 + (c.rows - c.want_left));
  }
}

TEST_F(AuditTest, RotationCountsWhenTheRowidsLeaveGaps) {
  // Rows far apart by rowid but few: the rows are counted, and within the
  // caps nothing goes; past them the oldest go as ever.
  const int64_t now = 1'000'000;
  const detail::RotationLimits limits{.row_cap = 20, .soft_cap = 10, .max_age_s = 100, .batch = 2};
  for (int rows : {9, 12}) {
    SCOPED_TRACE(rows);
    ASSERT_TRUE(db_->SQLDB()->Exec("DELETE FROM audit_log"));
    Fill(*db_, rows, [&](int i) { return now - 1000 + i; });
    // Moving the newest row's rowid 100000 ahead makes the rowid span far larger than the row
    // count. With 9 rows nothing goes; with 12 old rows, two go and ten remain.
    ASSERT_TRUE(db_->SQLDB()->Exec("UPDATE audit_log SET rowid = rowid + 100000 WHERE id = ?",
                                   {fmt::format("r{}", rows - 1)}));
    auto stats = detail::RotateAuditLog(*db_->SQLDB(), limits, FixedClock(now));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), std::min(rows, 10));
  }
}

TEST_F(AuditTest, RotationAtTheRealThresholds) {
  const int64_t now = base::UnixSeconds(base::Now());
  // 500,003 rows: the first 10,003 are two days old, the rest an hour old.
  ASSERT_TRUE(db_->SQLDB()->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 500002) "
      "INSERT INTO audit_log (id, tool, input, decision, timestamp) "
      "SELECT 'r' || i, 'T', '{}', 'allow', CASE WHEN i < 10003 THEN ? - 172800 + i "
      "ELSE ? - 3600 END FROM n",
      {now, now}));
  // Taking 3 rows in tier 1 leaves 500000 rows.
  auto stats = detail::RotateAuditLog(*db_->SQLDB(), detail::RotationLimits{}, FixedClock(now));
  ASSERT_TRUE(stats) << stats.error().message();
  // Tier 1 removes the 3 oldest in one statement; tier 2 the other 10,000
  // old rows, 5,000 per statement, and stops once no old row is left.
  EXPECT_EQ(stats->tier1_statements, 1);
  EXPECT_EQ(stats->tier1_rows, 3);
  EXPECT_EQ(stats->tier2_statements, 2);
  EXPECT_EQ(stats->tier2_rows, 10000);
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 490000);
  // No row older than one day (86400 seconds) remains.
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log WHERE timestamp < ?", {now - 86400}), 0);
  // The public entry point with the same thresholds now finds nothing to do.
  EXPECT_TRUE(db_->RotateAuditLog());
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM audit_log"), 490000);
}

TEST(AuditProcesses, TwoProcessesOpenAndWriteAtOnce) {
  testing::TempDir dir;
  const std::string path = dir.Sub("store/rules.db");
  const std::string go = dir.Sub("go");
  constexpr int kRows = 400;
  // Both children wait for the go file, then create the same new store and
  // write at the same time.
  testing::OrvRun runs[2];
  std::thread children[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread runs one child with its own source label, p0 or p1, and a 60-second limit. Both
    // children share the store path and the go file.
    children[i] = std::thread([&, i] {
      runs[i] = testing::RunProgram(
          DB_STORE_WRITER, {"audit", path, fmt::format("p{}", i), std::to_string(kRows), go}, {},
          std::nullopt, std::chrono::seconds(60));
    });
  }
  // The pause gives both children time to start waiting before the go file appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(base::WriteFile(go, ""));
  for (auto& c : children) c.join();
  for (const auto& r : runs) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM audit_log"), 2 * kRows);
  // Every row a child writes carries its label as the source, so this count shows that all of p0's
  // rows landed alongside p1's.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM audit_log WHERE source = 'p0'"), kRows);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM schema_versions"), 34);
}

}  // namespace
}  // namespace orv::db
