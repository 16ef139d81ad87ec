/*
 * Tests the store that keeps baseline and drift rows for a domain in the config_integrity table.
 * StoreTest opens a fresh database in a temporary folder, present() builds a baseline record, and
 * col and count read rows back. The cases cover row ids per domain, upsert, how new drift
 * supersedes or resolves older drift, auto-advance, pruning, rollback of failed writes, and a
 * store with no database.
 */
#include "configguard/store.h"

#include <gtest/gtest.h>

#include "db/conn.h"
#include "db/db.h"
#include "configguard/fixture.h"
#include "testing/testing.h"

namespace orv::configguard {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own database file under dir_.
    auto opened = db::Open(dir_.Sub("rules.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }

  // present builds a record for a present file with size 3, mode 0644, and creation and check
  // times of 1000.
  baseline present(const std::string& path, const std::string& hash) {
    baseline b;
    b.Path = path;
    b.SHA256Baseline = b.SHA256Last = hash;
    b.Size = 3;
    b.Mode = 0644;
    b.Kind = "settings";
    b.Harness = "claude";
    b.State = "present";
    b.Status = "ok";
    b.CreatedAt = b.LastCheckAt = 1000;
    return b;
  }

  std::string col(const std::string& id, const std::string& column) {
    return testfix::Cell(*db_, id, column);
  }
  int64_t count(const std::string& where) { return testfix::CountRows(*db_, where); }

  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(StoreTest, BaselineIdsAndUpsertKeepsTheFirstCreationTime) {
  // The config domain and the empty domain both use the b: prefix, while memory rows use mem:b:.
  store cfg(db_.get(), "config"), mem(db_.get(), "memory"), empty(db_.get(), "");
  EXPECT_EQ(cfg.baselineID("/p/x"), "b:/p/x");
  EXPECT_EQ(empty.baselineID("/p/x"), "b:/p/x");
  EXPECT_EQ(mem.baselineID("/p/x"), "mem:b:/p/x");

  ASSERT_TRUE(cfg.UpsertBaseline(present("/p/x", "h1")));
  baseline second = present("/p/x", "h2");
  second.CreatedAt = 5000;
  second.LastCheckAt = 6000;
  second.TamperCount = 4;
  second.Status = "drift";
  // A second upsert for the same path updates every field shown except CreatedAt, which keeps the
  // first value, 1000.
  ASSERT_TRUE(cfg.UpsertBaseline(second));
  auto loaded = cfg.LoadBaselines();
  ASSERT_FALSE(loaded.err);
  ASSERT_EQ(loaded.rows.size(), 1u);
  const baseline& b = loaded.rows["/p/x"];
  EXPECT_EQ(b.CreatedAt, 1000);
  EXPECT_EQ(b.LastCheckAt, 6000);
  EXPECT_EQ(b.SHA256Baseline, "h2");
  EXPECT_EQ(b.TamperCount, 4);
  EXPECT_EQ(b.Status, "drift");

  // The domains never see each other's rows, even for one path.
  ASSERT_TRUE(mem.UpsertBaseline(present("/p/x", "m1")));
  // The memory drift is stored with domain memory and appears in neither config's history nor its
  // health counts.
  ASSERT_TRUE(mem.MarkDrift("d-mem", "/p/x", "modified", "warning", "m1", "m2", "present", 7000));
  EXPECT_EQ(mem.LoadBaselines().rows["/p/x"].SHA256Baseline, "m1");
  EXPECT_EQ(cfg.LoadBaselines().rows["/p/x"].SHA256Baseline, "h2");
  EXPECT_TRUE(cfg.DriftHistory("/p/x").empty());
  EXPECT_EQ(cfg.HealthCounts().driftOpen, 0);
  EXPECT_EQ(mem.HealthCounts().driftOpen, 1);
  EXPECT_EQ(col("d-mem", "domain"), "memory");
}

TEST_F(StoreTest, DriftSupersedesWarningsAndCriticalResolvesAll) {
  store s(db_.get(), "config");
  ASSERT_TRUE(s.UpsertBaseline(present("/p/x", "h0")));
  ASSERT_TRUE(s.MarkDrift("c1", "/p/x", "modified", "critical", "h0", "h1", "present", 100));
  // A warning does not supersede an open critical: c1 and w1 are both open, and the latest open
  // drift for the path is the warning at 200.
  ASSERT_TRUE(s.MarkDrift("w1", "/p/x", "modified", "warning", "h0", "h2", "present", 200));
  EXPECT_EQ(col("c1", "resolved"), "0");  // an open critical stays open
  EXPECT_EQ(col("w1", "resolved"), "0");
  auto latest = s.LatestOpenDriftByPath();
  EXPECT_EQ(latest["/p/x"].severity, "warning");
  EXPECT_EQ(latest["/p/x"].atMs, 200);
  // A new warning resolves the older open warning and sets its check time to the new time, 300,
  // while the critical stays open.
  ASSERT_TRUE(s.MarkDrift("w2", "/p/x", "deleted", "warning", "h0", "", "absent", 300));
  EXPECT_EQ(col("w1", "resolved"), "1");
  EXPECT_EQ(col("w1", "timestamp_last_check"), "300");
  EXPECT_EQ(col("c1", "resolved"), "0");
  // A new critical resolves every open drift row for the path, critical and warning alike.
  ASSERT_TRUE(s.MarkDrift("c2", "/p/x", "modified", "critical", "h0", "h3", "present", 400));
  EXPECT_EQ(col("c1", "resolved"), "1");
  EXPECT_EQ(col("w2", "resolved"), "1");
  EXPECT_EQ(col("b:/p/x", "status"), "drift");
  // tamper_count counts all four marks, and sha256_last follows the newest hash.
  EXPECT_EQ(col("b:/p/x", "tamper_count"), "4");
  EXPECT_EQ(col("b:/p/x", "sha256_last"), "h3");
  // Drift rows hold size 0, an empty kind and status drift.
  EXPECT_EQ(col("c2", "size") + col("c2", "kind") + col("c2", "status"), "0drift");
  EXPECT_EQ(s.DriftCountsByPath()["/p/x"], 4);

  auto h = s.HealthCounts();
  EXPECT_EQ(h.baselineCount, 1);
  EXPECT_EQ(h.driftOpen, 1);
  EXPECT_EQ(h.driftCriticalOpen, 1);
  EXPECT_EQ(h.lastEventMs, 400);

  // ResolveDrift closes the open row and sets the baseline status back to ok.
  ASSERT_TRUE(s.ResolveDrift("/p/x", 500));
  EXPECT_EQ(count("row_kind = 'drift' AND resolved = 0"), 0);
  EXPECT_EQ(col("b:/p/x", "status"), "ok");
  EXPECT_EQ(col("c2", "timestamp_last_check"), "400");  // resolving keeps the row's time
  // History runs oldest first: h1 at index 0, the deletion at index 2 and the last critical, at
  // 400, at index 3.
  auto hist = s.DriftHistory("/p/x");
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[0].newHash, "h1");
  EXPECT_EQ(hist[2].state, "absent");
  EXPECT_EQ(hist[3].atMs, 400);
}

TEST_F(StoreTest, AutoAdvanceMovesTheBaselineAndLeavesOpenDrift) {
  store s(db_.get(), "config");
  ASSERT_TRUE(s.UpsertBaseline(present("/p/x", "h0")));
  ASSERT_TRUE(s.MarkDrift("open", "/p/x", "modified", "warning", "h0", "h1", "present", 100));
  // Auto-advance writes an already resolved row and sets both hashes to h2, but leaves the earlier
  // open warning open. tamper_count is 2.
  ASSERT_TRUE(s.AutoAdvanceBaseline("adv", "/p/x", "modified", "warning", "h0", "h2", "present", 200));
  EXPECT_EQ(col("adv", "resolved"), "1");
  EXPECT_EQ(col("open", "resolved"), "0");
  EXPECT_EQ(col("b:/p/x", "sha256_baseline") + "/" + col("b:/p/x", "sha256_last"), "h2/h2");
  EXPECT_EQ(col("b:/p/x", "tamper_count"), "2");
  EXPECT_EQ(col("b:/p/x", "status"), "ok");
}

TEST_F(StoreTest, PruneKeepsOpenCriticalAndTheCutOffItself) {
  store s(db_.get(), "config");
  ASSERT_TRUE(s.UpsertBaseline(present("/p/x", "h0")));
  ASSERT_TRUE(s.AutoAdvanceBaseline("old", "/p/x", "modified", "warning", "h0", "h1", "present", 100));
  ASSERT_TRUE(s.AutoAdvanceBaseline("edge", "/p/x", "modified", "warning", "h1", "h2", "present", 200));
  ASSERT_TRUE(s.MarkDrift("crit", "/p/x", "modified", "critical", "h2", "h3", "present", 50));
  ASSERT_TRUE(s.MarkDrift("openw", "/p/x", "modified", "warning", "h2", "h4", "present", 60));
  ASSERT_TRUE(s.ResolveDrift("/p/x", 70));  // crit resolved but critical
  store other(db_.get(), "memory");
  ASSERT_TRUE(other.AutoAdvanceBaseline("mem", "/p/x", "modified", "warning", "", "h", "present", 1));
  // Pruning removes resolved warnings in this domain older than 200: old (100) and openw (60).
  // edge at exactly 200, the resolved critical, the memory row and the baseline row all stay.
  auto n = s.PruneResolvedWarnings(200);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);  // "old" and the resolved "openw"
  EXPECT_EQ(col("old", "id"), "<none>");
  EXPECT_EQ(col("edge", "id"), "edge");
  EXPECT_EQ(col("crit", "id"), "crit");
  EXPECT_EQ(col("mem", "id"), "mem");
  EXPECT_EQ(col("b:/p/x", "id"), "b:/p/x");
}

TEST_F(StoreTest, FailedStepsRollTheWholeWriteBack) {
  store s(db_.get(), "config");
  ASSERT_TRUE(s.UpsertBaseline(present("/p/x", "h0")));
  ASSERT_TRUE(s.MarkDrift("first", "/p/x", "modified", "warning", "h0", "h1", "present", 100));
  // Every later baseline update fails, so each write fails at its last step.
  ASSERT_TRUE(db_->SQLDB()->Exec(
      "CREATE TRIGGER no_baseline_update BEFORE UPDATE ON config_integrity"
      " WHEN OLD.row_kind = 'baseline' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The trigger aborts any update to a baseline row, so each write below fails at the step that
  // changes the baseline.
  struct Case {
    const char* name;
    std::function<base::Status()> write;
    const char* wantText;
  } cases[] = {
      {"mark drift",
       [&] { return s.MarkDrift("second", "/p/x", "modified", "warning", "h0", "h2", "present", 200); },
       "configguard: bump baseline on drift: "},
      {"auto advance",
       [&] {
         return s.AutoAdvanceBaseline("third", "/p/x", "modified", "warning", "h0", "h3", "present",
                                      300);
       },
       "configguard: auto-advance baseline: "},
      {"resolve drift", [&] { return s.ResolveDrift("/p/x", 400); },
       "configguard: clear baseline status \"/p/x\": "},
  };
  for (const auto& c : cases) {
    // Each write must fail with its own step's message and leave nothing of itself behind.
    base::Status st = c.write();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.wantText)) << st.error().message();
    // Nothing of the write stayed: the first drift is open, not superseded
    // or resolved, and no new drift row exists.
    EXPECT_EQ(col("first", "resolved"), "0") << c.name;
    EXPECT_EQ(count("row_kind = 'drift'"), 1) << c.name;
  }
  // The baseline's last hash is still the one from the first drift.
  EXPECT_EQ(col("b:/p/x", "sha256_last"), "h1");
}

// With a null database, every write reports success and every read is empty or zero.
TEST(StoreWithoutDBTest, WritesSucceedAndReadsAreEmpty) {
  store s(nullptr, "config");
  baseline b;
  b.Path = "/p/x";
  EXPECT_TRUE(s.UpsertBaseline(b));
  EXPECT_TRUE(s.MarkDrift("id", "/p/x", "modified", "warning", "", "", "present", 1));
  EXPECT_TRUE(s.ResolveDrift("/p/x", 1));
  EXPECT_TRUE(s.AutoAdvanceBaseline("id", "/p/x", "modified", "warning", "", "", "present", 1));
  EXPECT_TRUE(s.LoadBaselines().rows.empty());
  EXPECT_TRUE(s.DriftHistory("/p/x").empty());
  EXPECT_EQ(*s.PruneResolvedWarnings(1), 0);
  EXPECT_EQ(s.HealthCounts().baselineCount, 0);
}

}  // namespace
}  // namespace orv::configguard
