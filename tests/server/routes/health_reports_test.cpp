// The three health reports inside a real `orv serve`: the tokenomics proof
// (probes through the store's rules, live hits, harnesses, the verdict and
// its cache), the observability report and today's counters, over rules and
// audit rows written into the service's store by a connection of the
// test's own. Most services run with a daemon that cannot listen, so the
// reports see the daemon down; one runs the real daemon.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "db/db.h"
#include "rules/rules.h"
#include "server/router.h"
#include "testing/serve.h"
#include "testing/serve_json.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Reply = testing::JSONReply;

// One rule per technique, deciding its probe as the catalog expects. The
// korrin file rule loses to no-find-command on the same call, as the
// catalog's advisory row says it does in a real ruleset.
constexpr const char* kTechniqueRules = R"(rule force-kvd-bare-git-status-diff-log {
  FORCE any
  IF command EQUALS "git status"
  SUBSTITUTE "kvd git status"
  MESSAGE "kvd"
}
rule prefer-kvd-token-reducer {
  LOG any
  IF command STARTS_WITH "git show"
  MESSAGE "kvd nudge"
}
rule prefer-loftwell-compress {
  LOG any
  IF command STARTS_WITH "cat "
  MESSAGE "loftwell"
}
rule prefer-plexor-over-recursive-search {
  FORCE any
  IF command CONTAINS "grep -r"
  SUBSTITUTE "plexor foo"
  MESSAGE "plexor"
}
rule enforce-korrin-over-grep-tool {
  FORCE any
  priority 60
  IF tool EQUALS "Grep"
  AND input.glob EQUALS "*.ts"
  SUBSTITUTE "korrin symbol"
  MESSAGE "korrin symbol"
}
rule force-grep-tool-to-plexor {
  FORCE any
  IF tool EQUALS "Grep"
  SUBSTITUTE "plexor"
  MESSAGE "plexor tool"
}
rule no-find-command {
  FORCE any
  priority 80
  IF command STARTS_WITH "find "
  SUBSTITUTE "glob"
  MESSAGE "no find"
}
rule enforce-korrin-for-ts-files {
  FORCE any
  priority 70
  IF command CONTAINS "*.ts"
  SUBSTITUTE "korrin files"
  MESSAGE "korrin file"
}
rule session-economics-quiet-reporter {
  FORCE any
  IF command EQUALS "vitest run"
  SUBSTITUTE "vitest run --reporter=dot"
  MESSAGE "quiet"
}
rule enforce-docs-over-browser {
  FORCE any
  IF command CONTAINS "www.npmjs.com/package/left-pad"
  SUBSTITUTE "docs left-pad"
  MESSAGE "docs"
}
rule enforce-docs-over-fetch {
  ASK any
  IF command CONTAINS "registry.npmjs.org/left-pad"
  PROMPT "fetch the registry?"
  MESSAGE "docs fetch"
}
rule prefer-lsp-before-rules-edit {
  LOG any
  IF path ENDS_WITH ".rules"
  MESSAGE "lsp"
}
rule decision-ladder-new-source-file {
  LOG any
  IF path ENDS_WITH ".ts"
  MESSAGE "ladder"
}
rule ask-js-package-add {
  ASK any
  IF command STARTS_WITH "pnpm add "
  PROMPT "add a package?"
  MESSAGE "dep guard"
}
rule agent-md-token-budget {
  ASK any
  IF path CONTAINS ".claude/agents/"
  PROMPT "write it?"
  MESSAGE "budget"
}
rule feedback_vrel_removed_do_not_reintroduce {
  DENY any
  IF command CONTAINS "vrel-rewrite"
  MESSAGE "vrel is gone"
}
)";

// The report's techniques in the exact order the test expects; sixteen ids, matching probesTotal
// below.
const std::vector<std::string> kTechniqueIDs = {
    "kvd",           "kvd-nudge",         "loftwell",          "plexor-shell",       "plexor-tool",
    "korrin-symbol", "korrin-file",       "no-find",           "quiet-reporter",     "docs-over-browser",
    "docs-over-fetch", "lsp",             "larkspin-new-file", "larkspin-dep-guard", "agent-md-budget",
    "vrel-banned"};
// The report's harnesses in order; the list includes two harnesses that share one audit client id.
const std::vector<std::string> kHarnessIDs = {"claude-code", "codex",       "gemini-cli", "cursor", "copilot",
                                              "opencode",    "generic-mcp", "antigravity", "agy",   "grok"};

// Always the first reason while the daemon cannot be reached.
constexpr const char* kDaemonDownReason =
    "eval daemon unreachable over evald.sock \u2014 enforcement cannot be proven live";
// The last reason when no technique rule has an audit row inside the window.
constexpr const char* kZeroLiveReason = "zero tokenomics-technique rules have live audit hits in the current window";

int64_t now() { return base::UnixSeconds(base::Now()); }

// Collects the given key of each entry in order; the observability table list uses "name" instead
// of "id".
std::vector<std::string> ids(const json& list, const char* key = "id") {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[key].get<std::string>());
  return out;
}

// Linear search by id; on a miss it records a non-fatal failure and returns a static null value so
// the caller still gets a reference.
const json& byID(const json& list, const std::string& id) {
  for (const auto& item : list) {
    if (item["id"] == id) return item;
  }
  static const json none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

// Each test starts its own service through start(), then opens its own connection to that
// service's rules.db to seed rules and write audit rows the reports read back.
class HealthServe : public ::testing::Test {
 protected:
  // A service whose daemon cannot listen (its socket and log would sit
  // under a regular file), and no watchdog to try again; daemonUp keeps
  // the real daemon instead.
  void start(bool daemonUp = false, std::vector<std::string> rulesFiles = {}) {
    // Rule files are written as r0.rules, r1.rules and so on in the project's rules folder before
    // the service starts, so it finds them there.
    const std::string rulesDir = home_.dir().Sub("project/.brindlecot/rules");
    ASSERT_TRUE(base::MkdirAll(rulesDir));
    for (size_t i = 0; i < rulesFiles.size(); ++i) {
      ASSERT_TRUE(base::WriteFile(rulesDir + "/r" + std::to_string(i) + ".rules", rulesFiles[i]));
    }
    testing::ServeOptions opts;
    if (!daemonUp) {
      // The socket and log paths sit under a regular file, so the daemon cannot create them; a
      // watchdog of 0 keeps the service from starting it again.
      const std::string blocked = home_.dir().Write("blocked", "a file, not a folder");
      opts.env = {"ORV_DAEMON_SOCKET=" + blocked + "/evald.sock", "ORV_DAEMON_LOG=" + blocked + "/evald.log",
                  "ORV_SERVE_DAEMON_WATCHDOG=0"};
    }
    serve_ = testing::StartServe(home_, opts);
    ASSERT_TRUE(serve_->ready()) << serve_->Err();
    // A second connection to the same store file the service uses, so rows written here are what
    // the reports read.
    auto opened = db::Open(serve_->dataHome() + "/rules.db");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    // Clears the audit table so only rows the test writes are counted.
    ASSERT_TRUE(store_->SQLDB()->Exec("DELETE FROM audit_log"));
  }

  // Parses rules text and upserts each rule into the store, not into the rules folder, so store
  // and files can hold different rule sets.
  void seedRules(const std::string& text) {
    auto parsed = rules::ParseRulesText(text, "fixture.rules");
    ASSERT_TRUE(parsed) << parsed.error().Error();
    for (const rules::ParsedRule& r : *parsed) {
      auto row = rules::ParsedRuleToDBRule(r);
      ASSERT_TRUE(row);
      ASSERT_TRUE(store_->UpsertRule(*row));
    }
  }

  // Row ids run row-1, row-2 and so on from seq_, so ids never repeat within a test; rule and
  // client stay null when not given.
  void audit(int64_t ts, std::string decision, std::optional<std::string> rule = std::nullopt,
             std::optional<std::string> client = std::nullopt) {
    db::AuditEntry e;
    e.ID = "row-" + std::to_string(++seq_);
    e.Tool = "Bash";
    e.Input = R"({"command":"ls"})";
    e.RuleID = std::move(rule);
    e.Decision = std::move(decision);
    e.Timestamp = ts;
    e.Client = std::move(client);
    ASSERT_TRUE(store_->LogAudit(e));
  }

  Reply get(const std::string& path) { return testing::CallJSON(*serve_, "GET", path); }

  testing::TestHome home_;
  std::unique_ptr<testing::ServeProcess> serve_;
  std::unique_ptr<db::DB> store_;
  int seq_ = 0;
};

// Daemon down: every probe is checked, live hits and harnesses are counted from the day's audit
// rows, and the whole report is cached.
TEST_F(HealthServe, TokenomicsProvesEachTechniqueAndCachesTheReport) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(seedRules(kTechniqueRules));
  const int64_t t = now();
  // Three rows 100 to 102 s ago under one client and one 50 s ago; the row 90000 s back falls
  // outside the 86400 s window and counts nowhere.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(audit(t - 100 - i, "force", "no-find-command", "antigravity"));
  ASSERT_NO_FATAL_FAILURE(audit(t - 50, "log", "prefer-lsp-before-rules-edit", "generic-mcp"));
  ASSERT_NO_FATAL_FAILURE(audit(t - 90'000, "force", "no-find-command", "codex"));  // outside the day

  const Reply first = get("/api/json/tokenomics/enforcement");
  ASSERT_EQ(first.status, 200) << first.raw;
  const json& r = first.body;
  EXPECT_EQ(r["windowSec"], 86400);
  EXPECT_EQ(r["daemon"]["up"], false);
  EXPECT_EQ(r["daemon"]["source"], "serve-local");
  // At least the sixteen fixture rules, loaded by the service itself since the daemon is down.
  EXPECT_GE(r["daemon"]["rulesLoaded"].get<int64_t>(), 16);
  EXPECT_EQ(r["verdict"], "not_enforced");
  ASSERT_FALSE(r["reasons"].empty());
  EXPECT_EQ(r["reasons"][0], kDaemonDownReason);
  EXPECT_EQ(ids(r["techniques"]), kTechniqueIDs);
  EXPECT_EQ(ids(r["harnesses"]), kHarnessIDs);

  // Every probe passes but the advisory one, whose call the higher-priority
  // no-find rule decides.
  for (const auto& tech : r["techniques"]) {
    // The advisory probe's call is decided by no-find-command, whose priority 80 beats the file
    // rule's 70, so it alone fails.
    const bool advisory = tech["id"] == "korrin-file";
    EXPECT_EQ(tech["probe"]["pass"], !advisory) << tech.dump();
    if (!advisory) {
      EXPECT_TRUE(tech["probe"]["error"].is_null()) << tech.dump();
    }
  }
  const std::string advisoryError =
      "korrin-file: expected rule \"enforce-korrin-for-ts-files\" to fire force (decision \"force\"); "
      "evaluator returned decision=\"force\" ruleId=\"no-find-command\" (advisory: permanently shadowed by a "
      "higher-priority rule in this ruleset \u2014 not verdict-gating)";
  EXPECT_EQ(byID(r["techniques"], "korrin-file")["probe"]["error"], advisoryError);
  // Four reasons: daemon down, the advisory probe, then one per harness that the shared client id
  // marks observed but not wired.
  ASSERT_EQ(r["reasons"].size(), 4u) << r["reasons"].dump();
  EXPECT_EQ(r["reasons"][1], advisoryError);
  EXPECT_EQ(r["reasons"][2],
            "harness antigravity observed (3 sessions in window) but not fully wired: "
            "preToolHook=unknown postToolHook=unknown");
  EXPECT_TRUE(r["reasons"][3].get<std::string>().starts_with("harness agy observed (3 sessions in window)"));

  const json& vrel = byID(r["techniques"], "vrel-banned");
  // The technique expects deny and the evaluator reports block, and the probe still passes, so
  // deny is reported as block.
  EXPECT_EQ(vrel["expected"], "deny");
  EXPECT_EQ(vrel["probe"]["actual"], "block");
  EXPECT_EQ(vrel["probe"]["ruleId"], "feedback_vrel_removed_do_not_reintroduce");
  // The input goes out as the probe sent it: keys sorted.
  EXPECT_NE(first.raw.find(R"("input":{"path":"brindlecot-gov/src","pattern":"handleRequest"})"), std::string::npos);

  // Live hits: the day's rows per rule, of any client.
  EXPECT_EQ(byID(r["techniques"], "no-find")["live"], (json{{"count", 3}, {"lastSeen", t - 100}}));
  EXPECT_EQ(byID(r["techniques"], "lsp")["live"], (json{{"count", 1}, {"lastSeen", t - 50}}));
  EXPECT_EQ(byID(r["techniques"], "kvd")["live"], (json{{"count", 0}, {"lastSeen", nullptr}}));

  // Calls recorded under "antigravity" count for both of its harnesses;
  // generic-mcp has no client id of its own and stays unobserved.
  const json& agy = byID(r["harnesses"], "agy");
  EXPECT_EQ(agy["observed"], true);
  EXPECT_EQ(agy["sessions"], 3);
  EXPECT_EQ(agy["note"], "audit_log attribution uses client id \"antigravity\" for harness \"agy\"");
  EXPECT_EQ(agy["state"], "unwired");
  EXPECT_EQ(byID(r["harnesses"], "antigravity")["sessions"], 3);
  EXPECT_FALSE(byID(r["harnesses"], "antigravity").contains("note"));
  // The row written under generic-mcp does not make it observed, since it has no client id of its
  // own.
  EXPECT_EQ(byID(r["harnesses"], "generic-mcp")["observed"], false);
  EXPECT_EQ(byID(r["harnesses"], "generic-mcp")["note"],
            "no distinct audit_log `client` id is assigned to this harness \u2014 attribution unavailable, "
            "treated as unobserved");
  const json& codex = byID(r["harnesses"], "codex");
  // Its only row is outside the window, so it is n/a and excluded from the verdict.
  EXPECT_EQ(codex["state"], "n/a");
  EXPECT_EQ(codex["preToolHook"], "unknown");
  EXPECT_EQ(codex["note"], "not observed in the last windowSec of audit_log \u2014 excluded from the verdict");
  // 15 of 16 probes pass; two rules have live hits (no-find and lsp); two harnesses are observed,
  // via the shared client id; none are wired.
  EXPECT_EQ(r["summary"], (json{{"probesPassed", 15},
                                {"probesTotal", 16},
                                {"rulesWithLiveHits", 2},
                                {"observedHarnesses", 2},
                                {"wiredHarnesses", 0}}));

  // Within 10 s the same report comes back, new rows and all.
  ASSERT_NO_FATAL_FAILURE(audit(now(), "force", "force-kvd-bare-git-status-diff-log", "codex"));
  const Reply second = get("/api/json/tokenomics/enforcement");
  EXPECT_EQ(second.raw, first.raw);
}

// A posture set through the mode route is applied to every probe: soft turns force into log and
// deny into ask, off turns all into allow.
TEST_F(HealthServe, TokenomicsAppliesThePostureToEveryProbe) {
  const struct {
    const char* mode;
    const char* kvdActual;
    const char* vrelActual;
  } cases[] = {{"soft", "log", "ask"}, {"off", "allow", "allow"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each posture needs a service of its own: a report is kept 10 s.
    serve_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(seedRules(kTechniqueRules));
    // forMs of 600000 holds the posture for ten minutes, well past the test.
    const Reply set = testing::CallJSON(*serve_, "POST", "/api/json/mode",
                                        std::string(R"({"mode":")") + c.mode + R"(","forMs":600000})");
    ASSERT_EQ(set.status, 200) << set.raw;

    const Reply r = get("/api/json/tokenomics/enforcement");
    ASSERT_EQ(r.status, 200) << r.raw;
    const json& kvd = byID(r.body["techniques"], "kvd")["probe"];
    EXPECT_EQ(kvd["pass"], false);
    EXPECT_EQ(kvd["actual"], c.kvdActual);
    EXPECT_EQ(byID(r.body["techniques"], "vrel-banned")["probe"]["actual"], c.vrelActual);
    // Under off no rule is returned, so the error shows ruleId="" and the ruleId field is null.
    const std::string returned = std::string(c.mode) == "off" ? "" : "force-kvd-bare-git-status-diff-log";
    EXPECT_EQ(kvd["error"], std::string("kvd: expected rule \"force-kvd-bare-git-status-diff-log\" to fire force "
                                        "(decision \"force\"); evaluator returned decision=\"") +
                                c.kvdActual + "\" ruleId=\"" + returned + "\"");
    if (returned.empty()) {
      EXPECT_TRUE(kvd["ruleId"].is_null());
    }
    // The verdict is not_enforced under either posture, with the daemon down in any case.
    EXPECT_EQ(r.body["verdict"], "not_enforced");

    // No audit rows: nothing live, no harness observed, and the last
    // reason says so.
    for (const auto& tech : r.body["techniques"]) EXPECT_EQ(tech["live"]["count"], 0);
    for (const auto& h : r.body["harnesses"]) EXPECT_EQ(h["state"], "n/a");
    EXPECT_EQ(r.body["reasons"].back(), kZeroLiveReason);
  }
}

// Daemon up: the rules go to the rules folder before start-up for the daemon and into the store
// for the report, with one live row for no-find-command.
TEST_F(HealthServe, TokenomicsWithTheDaemonUpCanBeEnforced) {
  ASSERT_NO_FATAL_FAILURE(start(/*daemonUp=*/true, {kTechniqueRules}));
  ASSERT_NO_FATAL_FAILURE(seedRules(kTechniqueRules));
  ASSERT_NO_FATAL_FAILURE(audit(now() - 10, "force", "no-find-command"));
  // The daemon answers once it has started; the report is asked only then,
  // so the cached report is the daemon-up one.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = get("/api/json/daemon-status").body.value("status", "");
    if (status == "running") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, "running") << serve_->Err();

  const Reply r = get("/api/json/tokenomics/enforcement");
  EXPECT_EQ(r.body["daemon"]["up"], true) << r.raw;
  EXPECT_EQ(r.body["daemon"]["source"], "daemon");
  EXPECT_EQ(r.body["verdict"], "enforced") << r.body["reasons"].dump();
  // Only the advisory reason remains: it does not gate the verdict, and the live no-find row keeps
  // the zero-live reason out.
  ASSERT_EQ(r.body["reasons"].size(), 1u);  // the advisory row alone
  EXPECT_TRUE(r.body["reasons"][0].get<std::string>().starts_with("korrin-file: "));
  EXPECT_EQ(get("/api/json/observability").body["daemon"], "connected");
}

// Observability over a folder of two rule files (one unparsable), a store with an overlapping rule
// set, and 12345 bulk audit rows.
TEST_F(HealthServe, ObservabilityReportsStoreAuditDriftProcessAndFlightRecorder) {
  ASSERT_NO_FATAL_FAILURE(start(false, {"rule both {\n  DENY any\n  IF command CONTAINS \"rm\"\n  MESSAGE \"b\"\n}\n"
                                        "rule file-only {\n  LOG any\n  IF command CONTAINS \"ls\"\n  MESSAGE \"f\"\n}\n",
                                        "rule broken {\n  NOT A DIRECTIVE\n}\n"}));
  // Neither an upper-case suffix nor a folder counts as a rule file.
  home_.dir().Write("project/.brindlecot/rules/UPPER.RULES", "rule upper {\n  LOG any\n  IF command CONTAINS \"x\"\n  MESSAGE \"u\"\n}\n");
  ASSERT_TRUE(base::MkdirAll(home_.dir().Sub("project/.brindlecot/rules/folder.rules")));
  ASSERT_NO_FATAL_FAILURE(seedRules("rule both {\n  DENY any\n  IF command CONTAINS \"rm\"\n  MESSAGE \"b\"\n}\n"
                                    "rule db-only {\n  LOG any\n  IF command CONTAINS \"cd\"\n  MESSAGE \"d\"\n}\n"));
  // A recursive CTE inserts rows bulk-1 to bulk-12345 with timestamps 1700000001 to 1700012345,
  // the bounds the audit section reports.
  ASSERT_TRUE(store_->SQLDB()->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12345) "
      "INSERT INTO audit_log (id, tool, input, decision, timestamp) "
      "SELECT 'bulk-' || i, 'Bash', '{}', 'allow', 1700000000 + i FROM n"));

  const Reply r = get("/api/json/observability");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& d = r.body["db"];
  // Tables are listed in this fixed order; the second is the audit table.
  EXPECT_EQ(ids(d["tables"], "name"), (std::vector<std::string>{"rules", "audit_log", "pending_approvals"}));
  EXPECT_EQ(d["tables"][1]["row_count"], 12345);
  EXPECT_EQ(d["path"], serve_->dataHome() + "/rules.db");
  EXPECT_EQ(d["journal_mode"], "wal");
  EXPECT_EQ(d["synchronous"], "NORMAL");
  // Allocated bytes equals page size times page count.
  EXPECT_EQ(d["allocated_bytes"], d["page_size"].get<int64_t>() * d["page_count"].get<int64_t>());
  EXPECT_TRUE(d["wal_checkpoint"].is_object()) << d.dump();

  // Utilization is 12345 / 50000 = 24.69%, reported to one decimal as 24.7.
  EXPECT_EQ(r.body["audit"], (json{{"total_rows", 12345},
                                   {"max_rows", 50000},
                                   {"utilization_pct", 24.7},
                                   {"oldest_timestamp", 1700000001},
                                   {"newest_timestamp", 1700012345}}));

  const json& rules = r.body["rules"];
  EXPECT_EQ(rules["rules_dir"], home_.dir().Sub("project/.brindlecot/rules"));
  // Rule ids come only from r0.rules ("both" and "file-only"); r1.rules still counts as a file.
  EXPECT_EQ(rules["file_count"], 2);  // the broken file counts, adding no ids
  EXPECT_EQ(rules["file_rule_count"], 2);
  EXPECT_EQ(rules["drift_detected"], true);
  // "both" is in files and store, so it appears in neither drift list; only_in_db is checked by
  // membership because the store may hold other rules.
  EXPECT_EQ(rules["drift_details"]["only_in_files"], (json{"file-only"}));
  const json& onlyDB = rules["drift_details"]["only_in_db"];
  EXPECT_NE(std::find(onlyDB.begin(), onlyDB.end(), "db-only"), onlyDB.end()) << onlyDB.dump();
  EXPECT_EQ(std::find(onlyDB.begin(), onlyDB.end(), "both"), onlyDB.end()) << onlyDB.dump();
  EXPECT_TRUE(rules["last_reload_at"].is_null());

  const json& p = r.body["process"];
  EXPECT_EQ(p["pid"], serve_->pid());
  EXPECT_EQ(p["platform"], "linux");
#if defined(__x86_64__)
  EXPECT_EQ(p["arch"], "amd64");
#endif
  // node_version is built as runtime "/" runtime_version.
  EXPECT_EQ(p["node_version"], p["runtime"].get<std::string>() + "/" + p["runtime_version"].get<std::string>());
  EXPECT_EQ(p["bun_version"], "unknown");
  EXPECT_GT(p["memory_rss_mb"].get<double>(), 0);
  EXPECT_EQ(r.body["daemon"], "disconnected");

  // The daemon's own log cannot be made, so the report reads the older
  // one in the data home; about 200 bytes a line, halves rounded up.
  const std::string legacy = serve_->dataHome() + "/evald.log";
  // 299 bytes is 1.495 lines, giving 1; 300 is exactly 1.5, rounded up to 2; an empty file gives
  // 0.
  for (const auto& [size, entries] : std::vector<std::pair<size_t, int>>{{299, 1}, {300, 2}, {0, 0}}) {
    ASSERT_TRUE(base::WriteFile(legacy, std::string(size, 'x')));
    const json fr = get("/api/json/observability").body["flight_recorder"];
    EXPECT_EQ(fr["path"], legacy);
    EXPECT_EQ(fr["file_size_bytes"], size);
    EXPECT_EQ(fr["approx_entries"], entries) << size;
  }
}

// The report's checkpoint is a passive one: a writer holding the store
// (the daemon in the middle of a batch) must not make the request wait for
// the store's busy time-out.
TEST_F(HealthServe, ObservabilityDoesNotWaitForAWriter) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(audit(now(), "allow"));
  std::chrono::steady_clock::duration took{};
  Reply r;
  // WithTx rolls back when the callback returns a failure, which the last step does on purpose.
  auto st = store_->SQLDB()->WithTx([&](db::Tx& tx) -> base::Status {
    if (auto ins = tx.Exec("INSERT INTO audit_log (id, tool, input, decision, timestamp) "
                           "VALUES ('held', 'Bash', '{}', 'allow', 1)");
        !ins) {
      return base::Fail(ins.error());
    }
    const auto start = std::chrono::steady_clock::now();
    r = get("/api/json/observability");
    took = std::chrono::steady_clock::now() - start;
    // Fails on purpose so the held row is rolled back; st is checked false below.
    return base::Fail(base::Error("roll back"));
  });
  EXPECT_FALSE(st);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["db"]["wal_checkpoint"].is_object()) << r.raw;
  // One row, the committed one written before the transaction.
  EXPECT_EQ(r.body["audit"]["total_rows"], 1);  // the uncommitted row is not seen
  EXPECT_LT(took, 2500ms) << "the report waited for the writer";
}

// Counters: "today" begins at local midnight, and only block and ask decisions get their own
// counts.
TEST_F(HealthServe, CountersStartAtLocalMidnight) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Rows at midnight - 1 and at midnight fall on either side of the boundary.
  const int64_t midnight = base::LocalMidnightUnix(now());
  EXPECT_EQ(get("/api/json/counters").raw, R"({"evals_today":0,"blocked_today":0,"asked_today":0,"total_evals":0})");
  ASSERT_NO_FATAL_FAILURE(audit(midnight - 1, "block"));
  ASSERT_NO_FATAL_FAILURE(audit(midnight, "block"));
  for (const char* d : {"ask", "log", "shadow", "force", "allow"}) ASSERT_NO_FATAL_FAILURE(audit(midnight, d));
  // Six rows at midnight count today (one block, one ask); the row before midnight adds only to
  // total_evals, 7.
  EXPECT_EQ(get("/api/json/counters").raw, R"({"evals_today":6,"blocked_today":1,"asked_today":1,"total_evals":7})");
}

// Without a store every report still answers, with its fallbacks.
TEST(HealthReports, WithoutAStoreEveryReportFallsBack) {
  testing::TestHome home;
  testing::ScopedEnv socket("ORV_DAEMON_SOCKET", home.dir().Sub("none.sock"));
  Router router("", "1.1.8", nullptr);
  auto call = [&](const std::string& path) {
    Request req;
    req.method = "GET";
    req.SetTarget(path);
    req.remoteAddr = "127.0.0.1:40000";
    auto w = std::make_shared<Response>();
    router.ServeHTTP(*w, req);
    EXPECT_EQ(w->status(), 200) << path;
    // Parsing without exceptions turns a malformed body into a discarded value, so checks fail
    // instead of the test throwing.
    return json::parse(w->body(), nullptr, false);
  };
  const json obs = call("/api/json/observability");
  // Store-backed sections are dropped and the db section carries an error, while process and
  // flight recorder sections are still filled.
  EXPECT_EQ(obs["db"]["error"], "database unavailable") << obs.dump();
  EXPECT_FALSE(obs.contains("audit"));
  EXPECT_FALSE(obs.contains("rules"));
  EXPECT_TRUE(obs.contains("process") && obs.contains("flight_recorder"));
  EXPECT_EQ(call("/api/json/counters"),
            (json{{"evals_today", 0}, {"blocked_today", 0}, {"asked_today", 0}, {"total_evals", 0}}));
  const json tok = call("/api/json/tokenomics/enforcement");
  // The tokenomics report marks the daemon unreachable, with no rules loaded and no probes passed.
  EXPECT_EQ(tok["daemon"]["source"], "unreachable");
  EXPECT_EQ(tok["daemon"]["rulesLoaded"], 0);
  EXPECT_EQ(tok["summary"]["probesPassed"], 0);
}

}  // namespace
}  // namespace orv::server
