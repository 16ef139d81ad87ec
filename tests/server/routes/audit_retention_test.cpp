// The audit log's settings and prune inside a real `orv serve`: validation
// of posted settings, usage figures, the prune's counts, its deletion-log
// line and its batches. The pure helpers are checked on their own first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "db/db.h"
#include "server/events.h"
#include "server/router.h"
#include "server/server_testutil.h"
#include "server/routes/audit.h"
#include "testing/serve.h"
#include "testing/shared_serve.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

TEST(AuditConfigValidation, ClampsRoundsAndDefaults) {
  const struct {
    const char* body;
    const char* want;  // the settings after validation, compact
  } cases[] = {
      {"{}", R"({"maxRows":50000,"absoluteMaxRows":500000,"minRetentionHours":24,"maxBytes":null})"},
      {R"({"maxRows":10})", R"({"maxRows":100,"absoluteMaxRows":500000,"minRetentionHours":24,"maxBytes":null})"},
      {R"({"maxRows":200000000})",
       R"({"maxRows":100000000,"absoluteMaxRows":100000000,"minRetentionHours":24,"maxBytes":null})"},
      {R"({"maxRows":20000.7})", R"({"maxRows":20000,"absoluteMaxRows":500000,"minRetentionHours":24,"maxBytes":null})"},
      {R"({"maxRows":600000})",
       R"({"maxRows":600000,"absoluteMaxRows":600000,"minRetentionHours":24,"maxBytes":null})"},
      {R"({"maxRows":"20000","absoluteMaxRows":true})",
       R"({"maxRows":50000,"absoluteMaxRows":500000,"minRetentionHours":24,"maxBytes":null})"},
      {R"({"maxBytes":5,"minRetentionHours":0.5})",
       R"({"maxRows":50000,"absoluteMaxRows":500000,"minRetentionHours":0.5,"maxBytes":1000000})"},
      {R"({"maxBytes":1e30,"minRetentionHours":-1})",
       R"({"maxRows":50000,"absoluteMaxRows":500000,"minRetentionHours":0,"maxBytes":107374182400})"},
      {R"({"MaxRows":10})", R"({"maxRows":50000,"absoluteMaxRows":500000,"minRetentionHours":24,"maxBytes":null})"},
  };
  for (const auto& c : cases) {
    auto doc = base::json::Parse(c.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(base::json::Write(auditConfigJSON(auditValidateConfig(*doc))), c.want) << c.body;
  }
}

TEST(AuditConfigValidation, GroupsThousandsInMessages) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0"}, {999, "999"}, {1234, "1,234"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
               {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(auditGroupThousands(c.n), c.want) << c.n;
  EXPECT_EQ(auditPruneMessage(5000, 25000), "Trimmed 5,000 oldest entries; 25,000 kept.");
}

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

class AuditRetentionTest : public testing::SharedServeTest {
 protected:
  void SetUp() override {
    SharedServeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store_->SQLDB()->Exec("DELETE FROM audit_log"));
    ASSERT_TRUE(base::RemoveFile(configPath()));
    ASSERT_TRUE(base::RemoveFile(deletionLog()));
  }

  static std::string configPath() { return serve_->dataHome() + "/audit-config.json"; }
  static std::string deletionLog() { return serve_->dataHome() + "/audit-deletions.log"; }

  static Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = serve_->Do({.method = method, .url = serve_->url() + path, .body = body,
                           .timeout = std::chrono::seconds(30)});
    Reply r;
    if (!res) {
      ADD_FAILURE() << path << ": " << res.error().message();
      return r;
    }
    r.status = res->status;
    r.raw = res->body;
    r.body = nlohmann::json::parse(res->body, nullptr, false);
    return r;
  }

  // n rows stamped from ts on, one second apart, in one transaction.
  void rows(int n, int64_t ts) {
    std::vector<db::AuditEntry> batch;
    for (int i = 0; i < n; ++i) {
      db::AuditEntry e;
      e.ID = "row-" + std::to_string(++seq_);
      e.Tool = "Bash";
      e.Input = "{}";
      e.Decision = "allow";
      e.Timestamp = ts + i;
      batch.push_back(std::move(e));
    }
    ASSERT_TRUE(store_->LogAuditBatch(batch));
  }
  int64_t count() {
    auto r = store_->SQLDB()->Query("SELECT COUNT(*) FROM audit_log");
    return r ? std::get<int64_t>(r->rows[0][0]) : -1;
  }

  static int64_t now() { return base::UnixSeconds(base::Now()); }

  int seq_ = 0;
};

TEST_F(AuditRetentionTest, SettingsReadValidateAndPersist) {
  Reply fresh = call("GET", "/api/json/audit-config");
  ASSERT_EQ(fresh.status, 200) << fresh.raw;
  EXPECT_EQ(fresh.body["config"].dump(), fresh.body["defaults"].dump());
  EXPECT_NE(fresh.raw.find(R"("config":{"maxRows":50000,"absoluteMaxRows":500000,"minRetentionHours":24,"maxBytes":null})"),
            std::string::npos)
      << fresh.raw;
  EXPECT_EQ(fresh.body["usage"], (nlohmann::json{{"rows", 0}, {"oldestTimestampSec", nullptr},
                                                 {"newestTimestampSec", nullptr}, {"bytes", fresh.body["usage"]["bytes"]}}));
  EXPECT_TRUE(fresh.body["usage"]["bytes"].is_number_integer()) << fresh.raw;
  EXPECT_EQ(fresh.body["limits"]["maxBytes"], (nlohmann::json{{"min", 1000000}, {"max", 107374182400}}));

  Reply raised = call("POST", "/api/json/audit-config", R"({"maxRows":600000})");
  ASSERT_EQ(raised.status, 200) << raised.raw;
  EXPECT_EQ(raised.raw,
            R"({"config":{"maxRows":600000,"absoluteMaxRows":600000,"minRetentionHours":24,"maxBytes":null}})");
  auto file = base::ReadFile(configPath());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file,
            "{\n  \"maxRows\": 600000,\n  \"absoluteMaxRows\": 600000,\n  \"minRetentionHours\": 24,\n  \"maxBytes\": "
            "null\n}\n");
  EXPECT_EQ((base::StatPath(configPath()).mode & 0777), 0644u);
  // Left-out members keep their value; null takes the default.
  Reply partial = call("POST", "/api/json/audit-config", R"({"maxBytes":2000000,"absoluteMaxRows":null})");
  EXPECT_EQ(partial.body["config"]["maxRows"], 600000);
  EXPECT_EQ(partial.body["config"]["absoluteMaxRows"], 600000);  // the default, raised to maxRows
  EXPECT_EQ(partial.body["config"]["maxBytes"], 2000000);

  const struct {
    const char* body;
    const char* error;
  } bad[] = {{"[]", "Body must be an object"}, {"null", "Body must be an object"}, {"7", "Body must be an object"},
             {"", "Invalid JSON"}, {"{", "Invalid JSON"}};
  for (const auto& b : bad) {
    Reply r = call("POST", "/api/json/audit-config", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, (nlohmann::json{{"error", b.error}})) << b.body;
  }
  // A broken file reads as the defaults.
  for (const char* text : {"null", "[1]", "{broken"}) {
    ASSERT_TRUE(base::WriteFile(configPath(), text));
    EXPECT_EQ(call("GET", "/api/json/audit-config").body["config"]["maxRows"], 50000) << text;
  }
}

TEST_F(AuditRetentionTest, UsageCountsRowsAndBytes) {
  rows(40, 1000);
  Reply r = call("GET", "/api/json/audit-config");
  EXPECT_EQ(r.body["usage"]["rows"], 40) << r.raw;
  EXPECT_EQ(r.body["usage"]["oldestTimestampSec"], 1000);
  EXPECT_EQ(r.body["usage"]["newestTimestampSec"], 1039);
  EXPECT_GT(r.body["usage"]["bytes"].get<int64_t>(), 40 * 10);
}

TEST_F(AuditRetentionTest, PruneTrimsTheOldestToHalfTheTarget) {
  ASSERT_EQ(call("POST", "/api/json/audit-config", R"({"maxRows":150})").status, 200);
  rows(130, now() - 3 * 86400);
  Reply r = call("POST", "/api/json/audit/prune");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw, R"({"ok":true,"pruned_count":30,"remaining_count":100,"message":"Trimmed 30 oldest entries; 100 kept."})");
  auto oldest = store_->SQLDB()->Query("SELECT MIN(timestamp) FROM audit_log");
  ASSERT_TRUE(oldest);
  EXPECT_EQ(std::get<int64_t>(oldest->rows[0][0]), now() - 3 * 86400 + 30);

  auto log = base::ReadFile(deletionLog());
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(std::count(log->begin(), log->end(), '\n'), 1) << *log;
  auto line = nlohmann::json::parse(*log);
  EXPECT_EQ(line["source"], "pruneAuditLogTo");
  EXPECT_EQ(line["deleted"], 30);
  EXPECT_EQ(line["detail"], "target=100 retentionMs=86400000");
  EXPECT_EQ(line["pid"], serve_->pid());
  EXPECT_EQ(line["argv"], "serve --no-browser");
  EXPECT_EQ(line["ts"].get<std::string>().size(), 24u);
  EXPECT_NE(log->find(R"("stack":"orv:handleAuditPrune \u003c- pruneAuditLogTo")"), std::string::npos) << *log;
  const std::string keys = R"({"ts":)";
  EXPECT_TRUE(log->starts_with(keys)) << *log;

  // Within the target now.
  EXPECT_EQ(call("POST", "/api/json/audit/prune").raw,
            R"({"ok":true,"pruned_count":0,"remaining_count":100,"message":"Audit log is already within the target size."})");
}

TEST_F(AuditRetentionTest, PruneSparesYoungRowsAndWritesNoLineForNothing) {
  ASSERT_EQ(call("POST", "/api/json/audit-config", R"({"maxRows":150})").status, 200);
  rows(130, now() - 600);
  Reply r = call("POST", "/api/json/audit/prune");
  EXPECT_EQ(r.raw, R"({"ok":true,"pruned_count":0,"remaining_count":130,"message":"Trimmed 0 oldest entries; 130 kept."})");
  EXPECT_FALSE(base::PathExists(deletionLog()));

  // Without a retention the excess goes whatever its age.
  ASSERT_EQ(call("POST", "/api/json/audit-config", R"({"minRetentionHours":0})").status, 200);
  r = call("POST", "/api/json/audit/prune");
  EXPECT_EQ(r.body["pruned_count"], 30) << r.raw;
  EXPECT_EQ(count(), 100);
}

// The hooks keep writing while the prune deletes: here every deleted row
// brings a new one (a trigger), so the log does not shrink. The reply says
// so; the deletion log still accounts for every row that went.
TEST_F(AuditRetentionTest, DeletionLogCountsRowsRemovedWhileOthersInsert) {
  ASSERT_EQ(call("POST", "/api/json/audit-config", R"({"maxRows":150,"minRetentionHours":0})").status, 200);
  rows(130, now() - 3 * 86400);
  ASSERT_TRUE(store_->SQLDB()->Exec(
      "CREATE TRIGGER refill AFTER DELETE ON audit_log WHEN old.id NOT LIKE 'new-%' BEGIN "
      "INSERT INTO audit_log (id, tool, input, decision, timestamp) "
      "VALUES ('new-' || old.id, 'Bash', '{}', 'allow', CAST(strftime('%s','now') AS INTEGER)); END"));
  Reply r = call("POST", "/api/json/audit/prune");
  ASSERT_TRUE(store_->SQLDB()->Exec("DROP TRIGGER refill"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["pruned_count"], 0) << r.raw;
  EXPECT_EQ(r.body["remaining_count"], 130);

  auto log = base::ReadFile(deletionLog());
  ASSERT_TRUE(log) << "no deletion line for 30 removed rows";
  EXPECT_EQ(nlohmann::json::parse(*log)["deleted"], 30) << *log;
}

TEST_F(AuditRetentionTest, LargePruneRunsInBatchesWithTheSameCounts) {
  // 12,000 old rows, 50 young: the excess of 11,950 over the target of
  // 100 takes three batches, and the young rows all stay.
  ASSERT_EQ(call("POST", "/api/json/audit-config", R"({"maxRows":100})").status, 200);
  rows(12'000, now() - 10 * 86400);
  rows(50, now() - 60);
  Reply r = call("POST", "/api/json/audit/prune");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["pruned_count"], 11'950);
  EXPECT_EQ(r.body["remaining_count"], 100);
  EXPECT_EQ(r.body["message"], "Trimmed 11,950 oldest entries; 100 kept.");
  auto young = store_->SQLDB()->Query("SELECT COUNT(*) FROM audit_log WHERE timestamp >= ?", {now() - 120});
  ASSERT_TRUE(young);
  EXPECT_EQ(std::get<int64_t>(young->rows[0][0]), 50);
}

TEST(AuditPruneBatches, EachBatchCommitsOnItsOwn) {
  testing::TestHome home;
  auto opened = db::Open(home.dir().Sub("a.db"));
  ASSERT_TRUE(opened);
  std::unique_ptr<db::DB> store = std::move(*opened);
  std::vector<db::AuditEntry> batch;
  for (int i = 0; i < 11'000; ++i) {
    db::AuditEntry e;
    e.ID = "r" + std::to_string(i);
    e.Tool = "Bash";
    e.Decision = "allow";
    e.Timestamp = 1000 + i;
    batch.push_back(std::move(e));
  }
  ASSERT_TRUE(store->LogAuditBatch(batch));
  const auditPruneResult r = auditPruneOldest(*store->SQLDB(), nullptr, 10'500, int64_t{1000 + 10'800});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.deleted, 10'500);
  EXPECT_EQ(r.batches, 3);
  // Fewer old enough than the excess: only those go.
  const auditPruneResult rest = auditPruneOldest(*store->SQLDB(), nullptr, 400, int64_t{1000 + 10'800});
  EXPECT_EQ(rest.deleted, 300);
  EXPECT_EQ(rest.batches, 1);
}

TEST(AuditPruneEvents, APruneThatRanAnnouncesActivityEvenWithNothingOldEnough) {
  testing::TestHome home;
  Router router("", "1.1.8", nullptr);
  auto events = std::make_shared<testutil::RecordingHub>();
  router.setEventHub(events);
  auto prune = [&] {
    return testutil::CallRouter(router, "POST", "/api/json/audit/prune").body;
  };
  // No store: as if within the target, and nothing announced.
  EXPECT_EQ(prune(), R"({"ok":true,"pruned_count":0,"remaining_count":0,"message":"Audit log is already within the target size."})");
  EXPECT_TRUE(events->names().empty());

  auto opened = db::Open(home.dir().Sub("store.db"));
  ASSERT_TRUE(opened);
  std::vector<db::AuditEntry> batch;
  for (int i = 0; i < 30'000; ++i) {
    db::AuditEntry e;
    e.ID = "r" + std::to_string(i);
    e.Tool = "Bash";
    e.Decision = "allow";
    e.Timestamp = base::UnixSeconds(base::Now()) - 60;
    batch.push_back(std::move(e));
  }
  ASSERT_TRUE((*opened)->LogAuditBatch(batch));
  router.setDB(std::move(*opened));
  EXPECT_EQ(prune(), R"({"ok":true,"pruned_count":0,"remaining_count":30000,"message":"Trimmed 0 oldest entries; 30,000 kept."})");
  EXPECT_EQ(events->names(), std::vector<std::string>{"activity-updated"});
}

}  // namespace
}  // namespace orv::server
