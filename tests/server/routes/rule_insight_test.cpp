// The rule insight routes on a real `orv serve` (free loopback port) with
// audit rows and rules put into its store by the test: one rule's audit
// history and explanation, recent triggers with their rates, the enforcing
// rules by project under each governance mode, and the category catalogue;
// plus the word tables and the project attribution as tables of cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"
#include "server/routes/rule_insight.h"
#include "testing/serve.h"
#include "testing/serve_json.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// The ask rule of the explanation: a command that pushes, outside docs/.
constexpr char kPushGroups[] =
    R"([{"conditions":[{"field":"command","operator":"CONTAINS","opTag":1,"value":"git push","negate":false},)"
    R"({"field":"path","operator":"STARTS_WITH","opTag":4,"value":"docs/","negate":true}]}])";

// Builds a store row with a fixed priority of 50, severity "warning" and the message "About
// <id>."; the decision and target strings go in as given, so the word tables can be fed decisions
// such as "deny", "maybe" or an empty one.
db::Rule StoreRule(std::string id, std::string decision, std::string target, std::string groups = "[]") {
  db::Rule r;
  r.ID = std::move(id);
  r.Priority = 50;
  r.Severity = "warning";
  r.Decision = std::move(decision);
  r.Target = std::move(target);
  r.Groups = std::move(groups);
  r.Message = "About " + r.ID + ".";
  return r;
}

// An audit row whose input is always the same push command and whose decision is always "ask"; a
// null rule marks a call that matched no rule, and ts sets the order the routes return rows in,
// newest first.
db::AuditEntry Audit(std::string id, std::string tool, std::optional<std::string> rule, int64_t ts) {
  db::AuditEntry e;
  e.ID = std::move(id);
  e.Tool = std::move(tool);
  e.Input = R"({"command":"git push"})";
  e.RuleID = std::move(rule);
  e.Decision = "ask";
  e.Timestamp = ts;
  return e;
}

// Runs one `orv serve` over a fresh test home and opens a second connection of the test's own to
// the same database file, so rows the test writes are the rows the served routes read.
class RuleInsightServe : public ::testing::Test {
 protected:
  // An ASSERT inside a void helper only leaves the helper, so the calling test goes on to its next
  // line after a failed start; the message carries the server's error output.
  void Start() {
    serve_ = testing::StartServe(home_);
    ASSERT_TRUE(serve_->ready()) << serve_->Err();
  }
  // On a failed open the EXPECT records the error and a null pointer comes back, which every
  // caller stops on with ASSERT_NE.
  std::unique_ptr<db::DB> Store() const {
    auto store = db::Open(config::DBPath());
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  // A GET through the running server, with the reply body parsed as JSON and the raw text kept
  // beside it.
  testing::JSONReply Get(const std::string& path) const { return testing::CallJSON(*serve_, "GET", path); }

  testing::TestHome home_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

TEST_F(RuleInsightServe, AuditHistoryCountsOnlyTheRulesOwnRowsAndCapsTheLimit) {
  Start();
  auto store = Store();
  ASSERT_NE(store, nullptr);
  const int64_t now = base::UnixSeconds(base::Now());
  std::vector<db::AuditEntry> rows;
  // Rows a0 to a204 are one second apart and end at now-796, so a204 is the newest counted row and
  // the 200-row cap drops the five oldest.
  for (int i = 0; i < 205; ++i) rows.push_back(Audit("a" + std::to_string(i), "Bash", "push-ask", now - 1000 + i));
  rows.push_back(Audit("marker", "__session_start", "push-ask", now));  // internal: never counted
  rows.push_back(Audit("other", "Bash", "other-rule", now));
  // "_" alone is a LIKE wildcard: a tool with one underscore is not internal.
  rows.push_back(Audit("single", "_x", "push-ask", now - 2000));
  ASSERT_TRUE(store->LogAuditBatch(rows));
  // Rows of an older schema carry milliseconds only.
  ASSERT_TRUE(store->SQLDB()->Exec("UPDATE audit_log SET duration_ms = 3 WHERE id = 'a204'"));
  // a203 has the nanosecond column set instead, and that value is reported unchanged.
  ASSERT_TRUE(store->SQLDB()->Exec("UPDATE audit_log SET duration_ns = 7 WHERE id = 'a203'"));

  // total counts every push-ask row except the internal marker: the 205 rows plus "_x" give 206,
  // while "other" belongs to another rule; the limit of 999 is held to 200.
  auto all = Get("/api/json/rule-audit?ruleId=push-ask&limit=999");
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(all.body["ruleId"], "push-ask");
  EXPECT_EQ(all.body["total"], 206);
  ASSERT_THAT(all.body["rows"], SizeIs(200));
  EXPECT_EQ(all.body["rows"][0]["id"], "a204");
  // The 3 ms from the older column becomes 3 × 1,000,000 = 3,000,000 ns.
  EXPECT_EQ(all.body["rows"][0]["duration_ns"], 3000000);
  EXPECT_EQ(all.body["rows"][1]["duration_ns"], 7);
  // a202 has neither column set, so its duration is null rather than 0.
  EXPECT_TRUE(all.body["rows"][2]["duration_ns"].is_null());
  EXPECT_EQ(all.body["rows"][0]["input"], R"({"command":"git push"})");

  // The limit: 0 and text give 25, a negative number 1; the id is cleaned.
  const std::pair<std::string, size_t> limits[] = {{"0", 25}, {"abc", 25}, {"-5", 1}, {"3", 3}};
  for (const auto& [limit, want] : limits) {
    auto got = Get("/api/json/rule-audit?ruleId=push-ask&limit=" + limit);
    EXPECT_THAT(got.body["rows"], SizeIs(want)) << limit;
  }
  // %21%20 decodes to "! ", which the cleaning strips, leaving push-ask with its 206 rows.
  EXPECT_EQ(Get("/api/json/rule-audit?ruleId=push-ask%21%20").body["total"], 206);

  // %21%21 decodes to "!!", which cleans to nothing, so the id is refused as missing rather than
  // looked up.
  auto missing = Get("/api/json/rule-audit?ruleId=%21%21");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.raw, R"({"error":"missing_ruleId"})");
  EXPECT_EQ(Get("/api/json/rule-explain").raw, R"({"error":"missing_ruleId"})");
}

TEST_F(RuleInsightServe, ExplainsAStoredRuleInWords) {
  Start();
  auto store = Store();
  ASSERT_NE(store, nullptr);
  // kPushGroups is one group holding two conditions, so one condition group is reported and the
  // two are joined with AND, the negated STARTS_WITH worded as "does NOT".
  ASSERT_TRUE(store->UpsertRule(StoreRule("push-ask", "ask", "execution", kPushGroups)));

  auto got = Get("/api/json/rule-explain?ruleId=push-ask");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["ok"], true);
  EXPECT_EQ(got.body["headline"], "Asks before allowing shell commands");
  EXPECT_EQ(got.body["summary"],
            "This rule asks before allowing shell commands when the shell command contains \"git push\" "
            "AND the file path does NOT starts with \"docs/\".");
  EXPECT_EQ(got.body["hints"][0], "You will be prompted each time this matches.");
  EXPECT_THAT(got.body["conditions"], SizeIs(1));
  // The row has no source file and no prompt, so both come back as null.
  EXPECT_TRUE(got.body["file"].is_null());
  EXPECT_TRUE(got.body["prompt"].is_null());

  auto unknown = Get("/api/json/rule-explain?ruleId=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.raw, R"({"error":"unknown_rule"})");
}

TEST_F(RuleInsightServe, RecentTriggersWithRates) {
  Start();
  auto store = Store();
  ASSERT_NE(store, nullptr);
  const int64_t now = base::UnixSeconds(base::Now());
  // No rule id, a 1000-byte input and 1,234,567 ns: the reply rounds this to 1.23 ms and cuts the
  // input to its first 200 bytes.
  db::AuditEntry fresh = Audit("fresh", "Bash", std::nullopt, now);
  fresh.Input = std::string(1000, 'x');
  fresh.DurationNS = 1234567;
  db::AuditEntry minute = Audit("minute", "Read", "r1", now - 120);
  minute.DurationNS = 2500000;
  minute.RulesEvaluated = 4;
  // Rows at now, now-120 and now-7200: only fresh falls in the last 60 s, and fresh and minute
  // fall in the last hour.
  ASSERT_TRUE(store->LogAuditBatch({fresh, minute, Audit("hour", "Bash", "r1", now - 7200)}));

  auto got = Get("/api/json/rule-triggers/recent?limit=2");
  ASSERT_EQ(got.status, 200) << got.raw;
  ASSERT_THAT(got.body["rows"], SizeIs(2));
  const auto& first = got.body["rows"][0];
  EXPECT_EQ(first["id"], "fresh");
  EXPECT_EQ(first["input"], std::string(200, 'x'));
  EXPECT_EQ(first["durationMs"], 1.23);
  EXPECT_TRUE(first["ruleId"].is_null());
  EXPECT_TRUE(first["rulesEvaluated"].is_null());
  EXPECT_EQ(got.body["rows"][1]["durationMs"], 2.5);
  EXPECT_EQ(got.body["rows"][1]["rulesEvaluated"], 4);
  EXPECT_EQ(got.body["evalsLast60s"], 1);
  EXPECT_EQ(got.body["evalsLastHour"], 2);
  EXPECT_GE(got.body["generatedAt"].get<int64_t>(), now);
  // A limit of 0 is raised to 1, and text falls back to the default of 30, of which only the three
  // stored rows exist.
  EXPECT_THAT(Get("/api/json/rule-triggers/recent?limit=0").body["rows"], SizeIs(1));
  EXPECT_THAT(Get("/api/json/rule-triggers/recent?limit=abc").body["rows"], SizeIs(3));
}

// The rule's history and the recent triggers show the same calls as the
// activity feed, credentials included: masked there, masked here, and in
// the triggers masked before the input is cut to its first 200 bytes.
TEST_F(RuleInsightServe, AuditInputsShowSecretsMasked) {
  Start();
  auto store = Store();
  ASSERT_NE(store, nullptr);
  const int64_t now = base::UnixSeconds(base::Now());
  // A credential-shaped token, a fixed prefix and 36 letters, that must appear masked in every
  // reply that carries it.
  const std::string token = "ghp_" + std::string(36, 'a');
  db::AuditEntry call = Audit("leak", "Bash", "push-ask", now);
  call.Input = R"({"command":"git push https://)" + token + R"(@github.com/x/y"})";
  db::AuditEntry cut = Audit("cut", "Bash", std::nullopt, now - 1);
  cut.Input = std::string(190, 'x') + token;  // the cut falls inside the token
  ASSERT_TRUE(store->LogAuditBatch({call, cut}));

  auto history = Get("/api/json/rule-audit?ruleId=push-ask");
  ASSERT_EQ(history.status, 200) << history.raw;
  ASSERT_THAT(history.body["rows"], SizeIs(1));
  EXPECT_EQ(history.body["rows"][0]["input"],
            R"({"command":"git push https://[REDACTED_SECRET]@github.com/x/y"})");

  auto triggers = Get("/api/json/rule-triggers/recent");
  ASSERT_EQ(triggers.status, 200) << triggers.raw;
  ASSERT_THAT(triggers.body["rows"], SizeIs(2));
  // The history and the triggers mask the same input to the same text.
  EXPECT_EQ(triggers.body["rows"][0]["input"], history.body["rows"][0]["input"]);
  // Masking comes before the cut: 190 x's followed by "[REDACTED_SECRET]", cut at 200 bytes,
  // leaves the 10 bytes "[REDACTED_"; cutting first would have kept the prefix and part of the
  // token.
  EXPECT_EQ(triggers.body["rows"][1]["input"], std::string(190, 'x') + "[REDACTED_");
  EXPECT_EQ(triggers.raw.find("ghp_"), std::string::npos) << triggers.raw;
}

TEST_F(RuleInsightServe, RulesByProjectFollowTheMode) {
  // The project's rule file is written before the server starts, and the sync then stores
  // proj-block with this file as its source.
  const std::string project = home_.dir().Sub("project");
  home_.dir().Write("project/.brindlecot/rules/p.rules",
                    "rule proj-block {\n  DENY execution\n  IF command CONTAINS \"rm -rf\"\n  MESSAGE \"No.\"\n}\n");
  Start();
  ASSERT_EQ(testing::CallJSON(*serve_, "POST", "/api/rules/sync-to-db").status, 200);
  auto store = Store();
  ASSERT_NE(store, nullptr);
  // Two more rows credited to the same file, one disabled and one whose decision is not a known
  // word; neither is listed or counted.
  db::Rule off = StoreRule("proj-off", "block", "any");
  off.Enabled = 0;
  off.SourceFile = project + "/.brindlecot/rules/p.rules";
  db::Rule odd = StoreRule("proj-odd", "maybe", "any");  // reads as allow: not listed
  odd.SourceFile = off.SourceFile;
  ASSERT_TRUE(store->UpsertRule(off));
  ASSERT_TRUE(store->UpsertRule(odd));

  // Finds the group whose root is the project folder, or null when the reply lists none for it.
  auto group = [&](const nlohmann::json& body) -> nlohmann::json {
    for (const auto& g : body["projects"]) {
      if (g["root"] == project) return g;
    }
    return nullptr;
  };
  auto on = Get("/api/json/rules-by-project");
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.body["mode"], "on");
  EXPECT_EQ(on.body["policy_source"], "configured");
  nlohmann::json g = group(on.body);
  ASSERT_FALSE(g.is_null()) << on.raw;
  EXPECT_EQ(g["name"], "project");
  // Only proj-block counts: the disabled row and the unknown decision are both left out.
  EXPECT_EQ(g["counts"], nlohmann::json::parse(R"({"block":1,"ask":0,"force":0})"));
  ASSERT_THAT(g["rules"], SizeIs(1));
  EXPECT_EQ(g["rules"][0]["id"], "proj-block");

  // Each mode is set for 600000 ms, ten minutes. Under soft the blocking rule is shown and counted
  // as ask; under audit no project is listed at all.
  const std::pair<std::string, std::string> modes[] = {{"soft", "ask"}, {"audit", ""}};
  for (const auto& [mode, want] : modes) {
    auto set = testing::CallJSON(*serve_, "POST", "/api/json/mode",
                                 R"({"mode":")" + mode + R"(","forMs":600000})");
    ASSERT_EQ(set.status, 200) << set.raw;
    auto got = Get("/api/json/rules-by-project");
    EXPECT_EQ(got.body["mode"], mode);
    if (want.empty()) {
      EXPECT_EQ(got.body["projects"], nlohmann::json::array()) << got.raw;
      continue;
    }
    nlohmann::json soft = group(got.body);
    ASSERT_FALSE(soft.is_null()) << got.raw;
    EXPECT_EQ(soft["rules"][0]["decision"], want);
    EXPECT_EQ(soft["counts"]["ask"], 1);
    EXPECT_EQ(soft["counts"]["block"], 0);
  }
}

TEST_F(RuleInsightServe, CategoryCatalogue) {
  Start();
  auto got = Get("/api/json/rules/categories");
  ASSERT_EQ(got.status, 200);
  const auto& list = got.body["categories"];
  // Eleven named categories plus uncategorized, which comes last with order 99, no linked tactic
  // and its own icon.
  ASSERT_THAT(list, SizeIs(12));
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c["id"]);
  EXPECT_THAT(ids, ElementsAre("destructive-ops", "privilege-escalation", "code-execution", "credential-access",
                               "network-egress", "supply-chain", "process-control", "version-control",
                               "source-integrity", "data-handling", "agent-hygiene", "uncategorized"));
  EXPECT_EQ(list[11]["order"], 99);
  EXPECT_TRUE(list[11]["attack"].is_null());
  EXPECT_EQ(list[11]["icon"], "\u25AB\uFE0F");
  EXPECT_EQ(list[0]["attack"], nlohmann::json::parse(R"({"id":"TA0040","name":"Impact"})"));
  // Each entry is a record in field order.
  EXPECT_TRUE(got.raw.starts_with(R"({"categories":[{"id":"destructive-ops","title":"Destructive Operations",)"
                                  R"("description":)"));
}

// ---- the pure parts ----

TEST(RuleExplain, WordTables) {
  // Each case pairs a row with the headline, summary and hint lines its explanation must give.
  struct Case {
    const char* name;
    db::Rule rule;
    std::string headline;
    std::string summary;
    std::vector<std::string> hints;
  };
  // A disabled block rule at error level yields three hints in this order: what the decision does,
  // the severity, then the off state.
  db::Rule disabled = StoreRule("d", "block", "execution");
  disabled.Severity = "error";
  disabled.Enabled = 0;
  // Three groups: a REGEX on input.url, an empty group and an operator the tables have no words
  // for; the empty group is dropped and the other two are joined with "; OR ".
  db::Rule prompted = StoreRule("p", "ask", "network",
                                R"([{"conditions":[{"field":"input.url","operator":"REGEX","value":"^https://x"}]},)"
                                R"({"conditions":[]},{"conditions":[{"field":"size","operator":"LENGTH_GT","value":"9"}]}])");
  prompted.Prompt = "Really?";
  const Case cases[] = {
      {"unknown decision and no conditions", StoreRule("x", "deny", "read"), "Deny file reads",
       "This rule deny every file reads unconditionally.", {}},
      {"disabled error block", disabled, "Blocks shell commands",
       "This rule blocks every shell commands unconditionally.",
       {"The tool call is rejected before it runs.", "Marked as an error-level rule.",
        "Currently OFF — does not affect tool calls."}},
      {"argument fields, unknown operators, empty groups left out", prompted,
       "Asks before allowing network calls (fetch/curl)",
       "This rule asks before allowing network calls (fetch/curl) when any of these match: the `url` argument "
       "matches the regex \"^https://x\"; OR `size` LENGTH_GT \"9\".",
       {"You will be prompted each time this matches.", "Prompt: \"Really?\""}},
      {"empty decision", StoreRule("e", "", "mcp"), "Affects mcp", "This rule  every mcp unconditionally.", {}},
      {"groups that are not JSON", StoreRule("j", "log", "any", "{oops"), "Records (and allows) any tool call",
       "This rule records (and allows) every any tool call unconditionally.", {}},
  };
  for (const Case& c : cases) {
    // rulesExplain works from the row alone: an unknown decision is echoed as written, lower case
    // in the summary and capitalised in the headline; an unknown target such as "mcp" is echoed
    // too; groups that fail to parse read as unconditional.
    const ruleExplanation e = rulesExplain(c.rule);
    EXPECT_EQ(e.headline, c.headline) << c.name;
    EXPECT_EQ(e.summary, c.summary) << c.name;
    EXPECT_EQ(e.hints, c.hints) << c.name;
  }
}

TEST(RuleInsightParams, IdsAndLimits) {
  // Cleaning drops spaces and punctuation, so "my rule!" becomes "myrule", and a longer id is cut
  // to 200 characters.
  EXPECT_EQ(ruleInsightCleanID("my rule!"), "myrule");
  EXPECT_EQ(ruleInsightCleanID(std::string(250, 'a')), std::string(200, 'a'));
  // The cut comes before the cleaning: a long run of punctuation leaves nothing.
  EXPECT_EQ(ruleInsightCleanID(std::string(200, '!') + "abc"), "");
  // Triggers: empty or text gives 30, anything below 1 becomes 1, and anything above 100 becomes
  // 100.
  const std::pair<const char*, int64_t> triggers[] = {{"", 30}, {"abc", 30}, {"0", 1}, {"500", 100}, {"7", 7}};
  for (const auto& [raw, want] : triggers) EXPECT_EQ(ruleTriggersClampLimit(raw), want) << raw;
  // Audit: empty, 0 and a non-integer such as "2.5" give 25, a negative number becomes 1, and the
  // cap is 200.
  const std::pair<const char*, int64_t> audit[] = {{"", 25}, {"0", 25}, {"2.5", 25}, {"-5", 1}, {"999", 200}};
  for (const auto& [raw, want] : audit) EXPECT_EQ(ruleAuditClampLimit(raw), want) << raw;
}

TEST(RulesByProject, Attribution) {
  testing::TestHome home;
  const std::string dataRules = config::Path("rules");
  struct Case {
    std::optional<std::string> source;
    std::string name;
    std::string root;
  };
  // A source is credited to a project only when it is an absolute path with a file below
  // .brindlecot/rules/. The root is the folder holding the nearest .brindlecot, after // and ./
  // are folded, and the name is that root's last part. Files under the data rules folder are
  // credited to all projects; anything else is ungrouped with an empty root.
  const Case cases[] = {
      {std::nullopt, "Ungrouped (database)", ""},
      {"relative/.brindlecot/rules/x.rules", "Ungrouped (database)", ""},
      {dataRules + "/allowlist.rules", "All projects", dataRules},
      {dataRules, "Ungrouped (database)", ""},  // the folder itself holds no rule
      {"/work/app/.brindlecot/rules/team/x.rules", "app", "/work/app"},
      {"/work//app/./.brindlecot/rules/x.rules", "app", "/work/app"},
      // A project kept inside another's .brindlecot folder: the nearer wins.
      {"/work/outer/.brindlecot/rules/inner/.brindlecot/rules/x.rules", "inner",
       "/work/outer/.brindlecot/rules/inner"},
      {"/work/app/.brindlecot/rules", "Ungrouped (database)", ""},  // no file below rules
      {"/.brindlecot/rules/x.rules", "Ungrouped (database)", ""},
      {"/work/app/rules/x.rules", "Ungrouped (database)", ""},
  };
  for (const Case& c : cases) {
    auto [name, root] = rulesByProjectAttribution(c.source);
    EXPECT_EQ(name, c.name) << c.source.value_or("<none>");
    EXPECT_EQ(root, c.root) << c.source.value_or("<none>");
  }
}

}  // namespace
}  // namespace orv::server
