/*
 * Tests the rule store and the tables beside it through the DB interface. It covers rule listing
 * and whole-row upserts, the exact byte layout of the rules fingerprint and what does or does not
 * move it, the data-version counter across processes, ask-approval inserts and trimming, and
 * debug-frame storage and queries. The StoreTest fixture opens a fresh store file in its own
 * temporary directory before each test. Raw SQL through SQLDB() sets up states the typed methods
 * cannot reach, such as failing triggers and direct renames.
 */
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "db/db.h"
#include "db_testutil.h"
#include "testing/testing.h"

namespace orv::db {
namespace {

using namespace testutil;
using ::testing::ElementsAre;

// Each test gets its own temporary directory, so stores never share a file. dir_ is declared
// before db_, so it outlives the store that lives in it when the fixture is destroyed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.Sub("rules.db"));
    ASSERT_TRUE(db_);
  }
  // Uses EXPECT rather than ASSERT so it can still return a value. On failure the empty string
  // makes any later comparison against a real digest fail as well.
  std::string Fingerprint() {
    auto fp = db_->RulesFingerprint();
    EXPECT_TRUE(fp) << fp.error().message();
    return fp ? *fp : "";
  }
  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// Sets every optional column to a non-empty value, so equality after a round trip checks all
// fields and not just the defaults. Priority 70 places it between the 10 and 90 rules in listing
// order.
Rule FullRule(const std::string& id) {
  Rule r = MakeRule(id, 70);
  r.Prompt = "sure?";
  r.Substitute = "echo no";
  r.Context = "ctx";
  r.Enabled = 1;
  r.SourceFile = "/p/.brindlecot/rules/a.rules";
  r.ExceptionsJSON = "[]";
  r.Category = "safety";
  r.Tags = R"(["a","b"])";
  return r;
}

TEST_F(StoreTest, ListAndUpsertRules) {
  auto empty = db_->ListRules();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(db_->UpsertRule(MakeRule("low", 10)));
  ASSERT_TRUE(db_->UpsertRule(FullRule("full")));
  ASSERT_TRUE(db_->UpsertRule(MakeRule("high", 90)));
  // ListRules returns rules by descending priority, so the 90, 70 and 10 rules come back in that
  // order whatever order they were written in.
  auto rules = db_->ListRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].ID, "high");
  EXPECT_EQ((*rules)[1], FullRule("full"));  // every field round-trips
  EXPECT_EQ((*rules)[2].ID, "low");

  // An upsert replaces the whole row: what the new record leaves absent is gone.
  Rule replaced = MakeRule("full", 70);
  // The bare MakeRule record has no prompt, so the stored prompt must become absent rather than
  // keep "sure?" from the earlier full row.
  ASSERT_TRUE(db_->UpsertRule(replaced));
  rules = db_->ListRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[1], replaced);
  EXPECT_FALSE((*rules)[1].Prompt.has_value());

  // A rule that breaks a constraint names itself.
  Rule bad = MakeRule("bad\"id");
  // The trigger aborts inserts of this one id only, so every other write in the test still
  // succeeds.
  ASSERT_TRUE(db_->SQLDB()->Exec(
      "CREATE TRIGGER no_bad BEFORE INSERT ON rules WHEN NEW.id = 'bad\"id' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto st = db_->UpsertRule(bad);
  ASSERT_FALSE(st);
  // The message names the method, then the id in quotes with its inner quote escaped, then the
  // text RAISE gave.
  EXPECT_EQ(st.error().message(), R"(db.UpsertRule "bad\"id": refused)");
}

TEST_F(StoreTest, FingerprintHasTheDocumentedLayout) {
  // An empty table digests zero bytes.
  EXPECT_EQ(Fingerprint(), base::Sha256Hex(""));

  // Priority -5 checks that negative numbers are written in decimal with their sign. Disabling b
  // makes its enabled column appear as "0".
  Rule a = FullRule("a");
  a.Priority = -5;
  Rule b = MakeRule("b", 7);
  b.Enabled = 0;
  ASSERT_TRUE(db_->UpsertRule(b));  // stored out of id order on purpose
  ASSERT_TRUE(db_->UpsertRule(a));
  using namespace std::string_literals;
  // Each row contributes its 15 columns in schema order, each followed by a NUL byte, and rows are
  // sorted by id even though b was stored first. Absent values contribute only their terminator,
  // as b's empty prompt through context show. The literal is split after "b\0" so the following 7
  // is not read into an octal escape. The s suffix builds a std::string that keeps the embedded
  // NULs.
  const std::string bytes =
      "a\0-5\0warning\0block\0execution\0[{\"conditions\":[]}]\0no a\0sure?\0echo no\0ctx\0"
      "1\0/p/.brindlecot/rules/a.rules\0[]\0safety\0[\"a\",\"b\"]\0"
      "b\0" "7\0warning\0block\0execution\0[{\"conditions\":[]}]\0no b\0\0\0\0"
      "0\0\0\0\0\0"s;
  EXPECT_EQ(Fingerprint(), base::Sha256Hex(bytes));
}

TEST_F(StoreTest, FingerprintMovesWithEveryColumnAndOnlyThen) {
  ASSERT_TRUE(db_->UpsertRule(FullRule("one")));
  ASSERT_TRUE(db_->UpsertRule(MakeRule("two", 20)));
  const std::string base_fp = Fingerprint();
  // A SHA-256 digest in hex is 64 characters.
  EXPECT_EQ(base_fp.size(), 64u);

  // Writing the same rows again, or touching other tables, changes nothing.
  ASSERT_TRUE(db_->UpsertRule(FullRule("one")));
  // An audit write touches another table only, so the rules digest must not move.
  ASSERT_TRUE(db_->LogAudit(Entry("x")));
  EXPECT_EQ(Fingerprint(), base_fp);

  struct Case {
    const char* column;
    std::function<void(Rule&)> change;
  } cases[] = {
      {"priority", [](Rule& r) { r.Priority = 71; }},
      {"severity", [](Rule& r) { r.Severity = "error"; }},
      {"decision", [](Rule& r) { r.Decision = "ask"; }},
      {"target", [](Rule& r) { r.Target = "read"; }},
      {"groups", [](Rule& r) { r.Groups = "[]"; }},
      {"message", [](Rule& r) { r.Message += "!"; }},
      {"prompt", [](Rule& r) { r.Prompt = "really?"; }},
      {"substitute", [](Rule& r) { r.Substitute.reset(); }},
      {"context", [](Rule& r) { r.Context = "other"; }},
      {"enabled", [](Rule& r) { r.Enabled = 0; }},
      {"source_file", [](Rule& r) { r.SourceFile = "b.rules"; }},
      {"exceptions_json", [](Rule& r) { r.ExceptionsJSON = R"([{"id":"w"}])"; }},
      {"category", [](Rule& r) { r.Category = "cost"; }},
      {"tags", [](Rule& r) { r.Tags = R"(["a"])"; }},
  };
  // Seeding the set with the base digest makes a case fail if it reproduces the base or any
  // earlier case's digest. Each column must therefore change the bytes in its own way.
  std::set<std::string> seen{base_fp};
  for (const auto& c : cases) {
    Rule r = FullRule("one");
    c.change(r);
    ASSERT_TRUE(db_->UpsertRule(r));
    const std::string fp = Fingerprint();
    EXPECT_TRUE(seen.insert(fp).second) << c.column << " did not give a new fingerprint";
    // Restoring the full rule must give back the base digest exactly. This shows the fingerprint
    // depends only on current content, not on the history of writes.
    ASSERT_TRUE(db_->UpsertRule(FullRule("one")));
    EXPECT_EQ(Fingerprint(), base_fp) << c.column;
  }

  // The id takes part too: renaming a rule moves the fingerprint.
  ASSERT_TRUE(db_->SQLDB()->Exec("UPDATE rules SET id = 'uno' WHERE id = 'one'"));
  EXPECT_NE(Fingerprint(), base_fp);
  // Deleting one moves it, and adding it back restores it.
  ASSERT_TRUE(db_->SQLDB()->Exec("DELETE FROM rules WHERE id = 'uno'"));
  EXPECT_NE(Fingerprint(), base_fp);
  ASSERT_TRUE(db_->UpsertRule(FullRule("one")));
  EXPECT_EQ(Fingerprint(), base_fp);

  // Absent and empty text give the same bytes, by design.
  Rule empty_prompt = FullRule("one");
  empty_prompt.Prompt = "";
  Rule no_prompt = FullRule("one");
  no_prompt.Prompt.reset();
  // The prompt goes from "sure?" to "" and then to absent. Both must give one digest, since each
  // writes only the terminator.
  ASSERT_TRUE(db_->UpsertRule(empty_prompt));
  const std::string with_empty = Fingerprint();
  ASSERT_TRUE(db_->UpsertRule(no_prompt));
  EXPECT_EQ(Fingerprint(), with_empty);
}

// The same five ids are written in opposite orders into two files and must digest alike, so the
// byte stream follows id order, not storage order. The ids mix upper and lower case and include a
// shared prefix.
TEST(Fingerprint, IndependentOfPhysicalOrder) {
  testing::TempDir dir;
  auto one = MustOpen(dir.Sub("one.db"));
  auto two = MustOpen(dir.Sub("two.db"));
  ASSERT_TRUE(one && two);
  const std::vector<std::string> ids = {"m", "a", "z", "B", "a2"};
  for (const auto& id : ids) ASSERT_TRUE(one->UpsertRule(MakeRule(id)));
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) ASSERT_TRUE(two->UpsertRule(MakeRule(*it)));
  EXPECT_EQ(*one->RulesFingerprint(), *two->RulesFingerprint());
}

TEST_F(StoreTest, DataVersionMovesOnlyWithOtherConnectionsCommits) {
  auto v1 = db_->DataVersion();
  ASSERT_TRUE(v1);
  // Our own commits do not move it.
  ASSERT_TRUE(db_->UpsertRule(MakeRule("mine")));
  EXPECT_EQ(*db_->DataVersion(), *v1);

  // Another process commits a rule.
  auto run = testing::RunProgram(DB_STORE_WRITER, {"rule", dir_.Sub("rules.db"), "theirs"}, {},
                                 std::nullopt, std::chrono::seconds(30));
  // A separate writer program opens the same file and commits a rule named "theirs". The run is
  // bounded to 30 seconds.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto v2 = db_->DataVersion();
  ASSERT_TRUE(v2);
  // The version must differ after the other process's commit, then stay the same on a second read
  // with no new commits.
  EXPECT_NE(*v2, *v1);
  EXPECT_EQ(*db_->DataVersion(), *v2);
  auto rules = db_->ListRules();
  ASSERT_TRUE(rules);
  // The listing sees both this connection's rule and the one the other process wrote.
  EXPECT_EQ(rules->size(), 2u);
}

TEST_F(StoreTest, AskApprovals) {
  ASSERT_TRUE(db_->InsertAskApproval({.ID = "ask_1",
                                      .Tool = "Bash",
                                      .Input = "{}",
                                      .RuleID = "r",
                                      .RuleMessage = "first",
                                      .Source = "claude-code",
                                      .CreatedAt = 100}));
  // Reusing id ask_1 leaves the first record as it was: the row still shows the first tool,
  // message and time. The stored decision is 'ask', resolved_at equals created_at, and the unset
  // prompt stays NULL.
  ASSERT_TRUE(db_->InsertAskApproval({.ID = "ask_1", .RuleMessage = "second", .CreatedAt = 200}));
  EXPECT_THAT(Strings(*db_,
                      "SELECT id || '|' || tool || '|' || rule_message || '|' || IFNULL(prompt, "
                      "'null') || '|' || decision || '|' || created_at || '|' || resolved_at || "
                      "'|' || source FROM pending_approvals"),
              ElementsAre("ask_1|Bash|first|null|ask|100|100|claude-code"));
}

TEST_F(StoreTest, TrimAskApprovalsKeepsTheNewestAsksAndEverythingElse) {
  // Writes 2005 ask rows with created_at 1000 to 2004, then three non-ask rows at time 1, older
  // than every ask.
  ASSERT_TRUE(db_->SQLDB()->WithTx([](Tx& tx) -> base::Status {
    for (int i = 0; i < 2005; ++i) {
      ORV_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO pending_approvals (id, tool, input, rule_id, rule_message, decision, "
          "created_at, resolved_at, source) VALUES (?, 'T', '{}', 'r', 'm', 'ask', ?, ?, 'x')",
          {fmt::format("ask_{}", i), 1000 + i, 1000 + i}));
    }
    // A dashboard approval still pending, and decided ones, all very old.
    ORV_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO pending_approvals (id, tool, input, rule_id, rule_message, created_at) "
        "VALUES ('pending', 'T', '{}', 'r', 'm', 1)"));
    ORV_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO pending_approvals (id, tool, input, rule_id, rule_message, decision, "
        "created_at) VALUES ('allowed', 'T', '{}', 'r', 'm', 'allow', 1), "
        "('blocked', 'T', '{}', 'r', 'm', 'block', 1)"));
    return base::Ok();
  }));
  // Keep counts of zero and below delete nothing, so all 2008 rows remain.
  ASSERT_TRUE(db_->TrimAskApprovals(0));
  ASSERT_TRUE(db_->TrimAskApprovals(-1));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM pending_approvals"), 2008);

  // The five oldest asks go, leaving created_at 1005 to 2004, which pins the kept count at 2000.
  // Rows with another decision or none are never trimmed, however old.
  ASSERT_TRUE(db_->TrimAskApprovals(kAskApprovalsKept));
  EXPECT_EQ(Int(*db_, "SELECT COUNT(*) FROM pending_approvals WHERE decision = 'ask'"), 2000);
  EXPECT_EQ(Int(*db_, "SELECT MIN(created_at) FROM pending_approvals WHERE decision = 'ask'"),
            1005);
  // IS NOT also matches the NULL decision of the pending row.
  EXPECT_THAT(Strings(*db_,
                      "SELECT id FROM pending_approvals WHERE decision IS NOT 'ask' ORDER BY id"),
              ElementsAre("allowed", "blocked", "pending"));
}

// Frame ids are zero-padded to five digits, so their text order matches i. Odd i get a parent.
// TimestampMs of 1000 + i lets the cases below derive times from i.
DebugFrameRow Frame(int i, const std::string& trace) {
  return DebugFrameRow{.FrameID = fmt::format("f{:05}", i),
                       .TraceID = trace,
                       .ParentFrameID = i % 2 ? std::optional<std::string>("p") : std::nullopt,
                       .Stage = "match",
                       .Tool = "Bash",
                       .RuleID = std::nullopt,
                       .TsStartNs = std::to_string(1700000000000000000LL + i),
                       .TsEndNs = std::to_string(1700000000000000100LL + i),
                       .TimestampMs = 1000 + i,
                       .Result = "allow",
                       .ErrorJSON = R"({"type":"x","message":"y"})",
                       .InputPreview = std::nullopt,
                       .SnapshotHash = "h"};
}

TEST_F(StoreTest, DebugFrames) {
  auto none = db_->QueryDebugFrames({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Every third frame goes to trace t0 (100 frames: i = 0, 3, …, 297) and the other 200 go to t1.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db_->InsertDebugFrame(Frame(i, i % 3 == 0 ? "t0" : "t1")));
  }
  // Replacing by frame id keeps one row.
  ASSERT_TRUE(db_->InsertDebugFrame(Frame(299, "t1")));

  auto all = db_->QueryDebugFrames({});
  ASSERT_TRUE(all);
  // An empty query returns the newest 128 rows, oldest first: frames 172 to 299.
  ASSERT_EQ(all->size(), 128u);
  EXPECT_EQ(all->front(), Frame(172, "t1"));  // the newest 128, oldest first
  EXPECT_EQ(all->back(), Frame(299, "t1"));

  // Trace t0 returns all its 100 frames from ts 1000. Since 1290 keeps i = 290 to 299. Trace t0
  // since 1150 keeps the multiples of 3 from 150 to 297, which is 50 frames. Trace t1 with limit 3
  // takes the newest three t1 frames, 296, 298 and 299 (297 is in t0), and lists 296 first.
  struct Case {
    const char* name;
    DebugFrameQuery q;
    size_t want;
    int64_t first_ts;
  } cases[] = {
      {"trace", {.TraceID = "t0", .Limit = 1000}, 100, 1000},
      {"since", {.SinceMs = 1290, .Limit = 1000}, 10, 1290},
      {"trace and since", {.TraceID = "t0", .SinceMs = 1150, .Limit = 1000}, 50, 1150},
      {"limit", {.TraceID = "t1", .Limit = 3}, 3, 1296},
  };
  for (const auto& c : cases) {
    auto rows = db_->QueryDebugFrames(c.q);
    ASSERT_TRUE(rows) << c.name;
    ASSERT_EQ(rows->size(), c.want) << c.name;
    EXPECT_EQ(rows->front().TimestampMs, c.first_ts) << c.name;
    for (const auto& r : *rows) {
      if (!c.q.TraceID.empty()) {
        EXPECT_EQ(r.TraceID, c.q.TraceID);
      }
    }
  }

  // Limits above the cap are capped.
  ASSERT_TRUE(db_->SQLDB()->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
      "INSERT INTO debug_frames (frame_id, trace_id, stage, tool, ts_start_ns, ts_end_ns, "
      "timestamp_ms, result, snapshot_hash) SELECT 'g' || i, 't', 's', 'T', '0', '0', i, 'r', "
      "'h' FROM n"));
  // The recursive insert added 5101 rows with timestamps 0 to 5100, so the table holds well over
  // 5000. A limit of 10000 still yields only 5000 rows.
  auto capped = db_->QueryDebugFrames({.Limit = 10000});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 5000u);
}

}  // namespace
}  // namespace orv::db
