// The steps of the eval command that stand on their own: the global rule
// store merge and its settings (with the data-home containment of a
// project's global_db_path), the loop guard, the audit row, the session
// statistics and the notices, and the output line.
#include "cli/eval/eval.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/rule_files.h"
#include "config/paths.h"
#include "db/db.h"
#include "rules/rules.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a fresh test home, and the members below are built in declaration order: home_
// exists before project_ is derived from it and before the environment overrides apply. SetUp then
// opens the main store inside that home.
class EvalStepsTest : public ::testing::Test {
 protected:
  // An ASSERT failure in SetUp stops the test before its body runs, so no test body reaches the
  // store calls with a null store_.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(project_));
    // config::DBPath() is resolved with the overrides below already in place, including
    // ORV_DB_PATH unset, so the store lands inside the test home.
    auto s = db::Open(config::DBPath());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // Writes the project's own config.toml under project/.brindlecot. With ORV_DESKTOP unset and
  // ORV_PROJECT_CWD set to project_, this is the file the database settings are read from, as the
  // containment test shows by contrast with the desktop case.
  void WriteConfig(const std::string& toml) {
    home_.dir().Write("project/.brindlecot/config.toml", toml);
  }
  // Logs one audit row straight into store_. A zero ts means now in Unix seconds. ns fills
  // DurationNS and stays empty when not given, which matters to the average in the session
  // statistics.
  void Audit(const std::string& tool, const std::string& input, const std::string& decision,
             const std::string& source = "daemon", std::optional<std::string> rule = std::nullopt,
             int64_t ts = 0, std::optional<int64_t> ns = std::nullopt) {
    // The counter is a function-local static, so it keeps counting across tests in one process and
    // every row gets a distinct ID such as a1, a2, a3.
    static int n = 0;
    db::AuditEntry e{.ID = "a" + std::to_string(++n), .Tool = tool, .Input = input,
                     .RuleID = rule, .Decision = decision,
                     .Timestamp = ts ? ts : base::UnixSeconds(base::Now()), .DurationNS = ns,
                     .Source = source};
    ASSERT_TRUE(store_->LogAudit(e));
  }
  // Only id and priority vary; every other field is fixed, so the merge test can compare rules by
  // id:priority alone.
  static db::Rule Rule(const std::string& id, int64_t priority) {
    return {.ID = id, .Priority = priority, .Severity = "warning", .Decision = "block",
            .Target = "any", .Groups = "[]", .Message = "m"};
  }

  testing::TestHome home_;
  // Derived from home_, which is declared first and so is already built here.
  std::string project_ = home_.dir().Sub("project");
  // Points the project lookup at project_, so a relative path in configuration resolves into this
  // folder.
  testing::ScopedEnv project_cwd_{"ORV_PROJECT_CWD", project_};
  // A ScopedEnv given std::nullopt removes its variable for the test's life. Values from the
  // calling shell then cannot change which config, store, session start or client the code under
  // test sees.
  testing::ScopedEnv desktop_{"ORV_DESKTOP", std::nullopt};
  testing::ScopedEnv db_path_{"ORV_DB_PATH", std::nullopt};
  testing::ScopedEnv session_{"ORV_SESSION_START", std::nullopt};
  testing::ScopedEnv client_{"ORV_CLIENT", std::nullopt};
  // Opened in SetUp and shared by Audit, the loop guard and the audit-writing tests.
  std::unique_ptr<db::DB> store_;
  // Collects every warning and notice; tests clear it with str("") before the step they inspect.
  std::ostringstream err_;
};

// The global store holds r1 at 90 and g1 at 50; the local list holds r1 at 10 and l2 at 20. When
// merging is on, local rules keep their order and priorities, and the global r1 is dropped because
// its id is already local. g1 is appended with its priority shifted by the offset: the default
// turns 50 into 40, and an offset of 5 turns it into 55.
TEST_F(EvalStepsTest, GlobalStoreMerge) {
  {
    // The inner scope closes this handle before the merge opens the same file.
    auto g = db::Open(config::Path("global.db"));
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->UpsertRule(Rule("r1", 90)));
    ASSERT_TRUE((*g)->UpsertRule(Rule("g1", 50)));
  }
  const std::vector<db::Rule> local = {Rule("r1", 10), Rule("l2", 20)};
  // Renders each rule as "id:priority " so order, presence and priority are compared in one
  // string.
  auto ids = [](const std::vector<db::Rule>& rs) {
    std::string s;
    for (const auto& r : rs) s += r.ID + ":" + std::to_string(r.Priority) + " ";
    return s;
  };
  // Off unless a boolean true says so.
  EXPECT_EQ(ids(evalMergeGlobalStoreRules(local, true, err_)), "r1:10 l2:20 ");
  // With no configuration the merge is skipped, and in this call, whose second argument is true,
  // the note about legacy global-store rules is written to err_.
  EXPECT_THAT(err_.str(), HasSubstr("legacy global-store rules not merged"));
  // The string "true" is not a TOML boolean, so merging stays off and the output equals the local
  // list.
  WriteConfig("[database]\nglobal_store = \"true\"\n");
  EXPECT_EQ(ids(evalMergeGlobalStoreRules(local, false, err_)), "r1:10 l2:20 ");

  WriteConfig("[database]\nglobal_store = true\n");
  // No offset is configured: g1's 50 becomes 40.
  EXPECT_EQ(ids(evalMergeGlobalStoreRules(local, false, err_)), "r1:10 l2:20 g1:40 ");
  WriteConfig("[database]\nglobal_store = true\nglobal_priority_offset = 5\n");
  // 50 + 5 = 55.
  EXPECT_EQ(ids(evalMergeGlobalStoreRules(local, false, err_)), "r1:10 l2:20 g1:55 ");
  WriteConfig("[database]\nglobal_store = true\nglobal_priority_offset = \"5\"\n");
  // A quoted "5" is a string, not an integer, so the default offset applies again and g1 is back
  // at 40.
  EXPECT_EQ(ids(evalMergeGlobalStoreRules(local, false, err_)), "r1:10 l2:20 g1:40 ");
  // The sum saturates at the ends of the range instead of wrapping.
  WriteConfig("[database]\nglobal_store = true\nglobal_priority_offset = 9223372036854775807\n");
  // 50 plus the int64 maximum would overflow; the sum is clamped to 9223372036854775807.
  EXPECT_EQ(ids(evalMergeGlobalStoreRules(local, false, err_)),
            "r1:10 l2:20 g1:9223372036854775807 ");
  {
    // g1 is rewritten at -50 so that adding the int64 minimum underflows. The result is clamped to
    // -9223372036854775808 instead of wrapping to a large positive value.
    auto g = db::Open(config::Path("global.db"));
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->UpsertRule(Rule("g1", -50)));
  }
  WriteConfig("[database]\nglobal_store = true\nglobal_priority_offset = -9223372036854775808\n");
  EXPECT_EQ(ids(evalMergeGlobalStoreRules(local, false, err_)),
            "r1:10 l2:20 g1:-9223372036854775808 ");

  // A store that cannot be opened is reported whatever --verbose says.
  err_.str("");
  // The path lies inside the data home, so containment accepts it. The file written at the same
  // spot makes sub a regular file, and opening sub/g.db then fails.
  const std::string blocker = config::Path("sub");
  home_.dir().Write(".brindlecot/sub", "a file, not a folder");
  WriteConfig("[database]\nglobal_store = true\nglobal_db_path = \"" + blocker + "/g.db\"\n");
  // The local rules come back unchanged even though the second argument is false, and the report
  // below is still printed.
  EXPECT_EQ(ids(evalMergeGlobalStoreRules(local, false, err_)), "r1:10 l2:20 ");
  // The message carries the configured path, followed after the colon by the open error.
  EXPECT_THAT(err_.str(), HasSubstr("[orv] ⚠ [database].global_store is enabled but the global "
                                    "rule store could not be opened (" + blocker + "/g.db): "));
  EXPECT_THAT(err_.str(), HasSubstr(" — continuing WITHOUT global rules\n"));
}

// The loop also runs the merge with each path, so the checks after it can prove that no store file
// was created outside. Every refused value, judged after links and ".." are followed, is replaced
// by the data home's global.db and produces a warning.
TEST_F(EvalStepsTest, ProjectGlobalDBPathMustStayInsideTheDataHome) {
  const std::string outside = home_.dir().Sub("elsewhere/evil.db");
  ASSERT_TRUE(base::MkdirAll(home_.dir().Sub("elsewhere")));
  const std::string inside = config::Path("stores", "team.db");
  ASSERT_TRUE(base::MkdirAll(config::Path("stores")));
  // A directory link inside the data home that leads out of it: the written path looks contained,
  // but the resolved one is not.
  ASSERT_EQ(::symlink(home_.dir().Sub("elsewhere").c_str(), config::Path("link").c_str()), 0);
  // The link's target does not exist yet, so containment must follow the link itself and cannot
  // rely on resolving an existing file.
  ASSERT_EQ(::symlink(outside.c_str(), config::Path("dangling.db").c_str()), 0);
  struct {
    std::string path;
    bool used;
  } cases[] = {
      {inside, true},
      {outside, false},
      {config::Dir() + "/../elsewhere/evil.db", false},
      {config::Path("link") + "/evil.db", false},  // a link out of the data home
      {config::Path("dangling.db"), false},        // a link to a file not yet created
      {"relative.db", false},                      // the working folder is the project
      {config::Dir(), false},
  };
  for (const auto& c : cases) {
    WriteConfig("[database]\nglobal_store = true\nglobal_db_path = \"" + c.path + "\"\n");
    err_.str("");
    evalDatabaseConfig cfg = evalReadDatabaseConfig(err_);
    // A refusal replaces only the path; global_store stays enabled.
    EXPECT_TRUE(cfg.globalStore);
    if (c.used) {
      EXPECT_EQ(cfg.globalDBPath, c.path);
      EXPECT_EQ(err_.str(), "");
    } else {
      // c.path is streamed so that a failing row names its case.
      EXPECT_EQ(cfg.globalDBPath, config::Path("global.db")) << c.path;
      EXPECT_THAT(err_.str(), HasSubstr("lies outside the data home")) << c.path;
    }
    (void)evalMergeGlobalStoreRules({}, false, err_);
  }
  // The refused outside path, the ".." path (data home/../elsewhere), the directory link and the
  // dangling link all resolve to this same file, so its absence covers all four.
  EXPECT_FALSE(base::PathExists(outside)) << "no store may be created outside the data home";
  // A relative path would resolve against the project folder; it was refused, so nothing appears
  // there.
  EXPECT_FALSE(base::PathExists(project_ + "/relative.db"));
  // The one accepted path was opened by the merge and so created.
  EXPECT_TRUE(base::PathExists(inside));

  // The data home's own configuration file is the user's: any path goes.
  testing::ScopedEnv desktop("ORV_DESKTOP", "1");
  // With ORV_DESKTOP=1 the data home's own config.toml is read, as the next check confirms. The
  // same outside path that the project file could not use is kept.
  home_.dir().Write(".brindlecot/config.toml",
                    "[database]\nglobal_store = true\nglobal_db_path = \"" + outside + "\"\n");
  EXPECT_EQ(evalConfigTOMLPath(), config::Path("config.toml"));
  EXPECT_EQ(evalReadDatabaseConfig(err_).globalDBPath, outside);
}

// The guard blocks when the request's command matches the two newest Bash rows, making three in a
// row. Rows of other tools are passed over, and a row's source and decision do not matter.
// Commands are compared after the JSON input is parsed, so the spaced and compact forms of ls
// count as the same command.
TEST_F(EvalStepsTest, LoopGuard) {
  const wire::Request ls{.Tool = "Bash", .Input = R"({"command":"ls"})"};
  EXPECT_EQ(evalCheckLoopGuard(*store_, ls), std::nullopt) << "no rows yet";
  // Timestamps are explicit so the order of rows is fixed: 100 and 101, then two rows at 102, and
  // the Read row at 103.
  Audit("Bash", R"({"command":"ls"})", "allow", "hook-fallback", std::nullopt, 100);
  EXPECT_EQ(evalCheckLoopGuard(*store_, ls), std::nullopt) << "one row is not enough";
  Audit("Bash", R"({"command":"ls -a"})", "allow", "cli", std::nullopt, 101);
  EXPECT_EQ(evalCheckLoopGuard(*store_, ls), std::nullopt);
  Audit("Read", R"({"file_path":"x"})", "allow", "cli", std::nullopt, 103);
  // At this point the two newest Bash rows are this one (command ls) at 102 and "ls -a" at 101, so
  // the guard stays quiet.
  Audit("Bash", R"({ "command" : "ls" })", "block", "daemon", std::nullopt, 102);
  EXPECT_EQ(evalCheckLoopGuard(*store_, ls), std::nullopt) << "the second newest differs";
  // Now both Bash rows at 102 carry ls, and together with the request that makes three.
  Audit("Bash", R"({"command":"ls"})", "allow", "cli", std::nullopt, 102);
  auto v = evalCheckLoopGuard(*store_, ls);
  ASSERT_TRUE(v);
  // The verdict uses the fixed rule id loop-guard and names the tool in its reason.
  EXPECT_EQ(v->MarshalJSON(),
            R"({"decision":"block","rule_id":"loop-guard","reason":"Bash command repeated 3 times )"
            R"(consecutively — possible agent loop. Change approach or use a different command."})");
  // Tool names are compared with their case, so "bash" does not match the Bash rows.
  EXPECT_EQ(evalCheckLoopGuard(*store_, {.Tool = "bash", .Input = R"({"command":"ls"})"}),
            std::nullopt);
  EXPECT_EQ(evalCheckLoopGuard(*store_, {.Tool = "Bash", .Input = R"({"command":""})"}),
            std::nullopt);
  EXPECT_EQ(evalCheckLoopGuard(*store_, {.Tool = "Bash", .Input = R"({"command":"pwd"})"}),
            std::nullopt);
}

// The padded ORV_SESSION_START " 1000 " is accepted. evalWriteAudit writes one cli row per call
// and returns statistics computed only over the daemon's rows since the session start.
TEST_F(EvalStepsTest, AuditRowAndSessionStatistics) {
  testing::ScopedEnv client("ORV_CLIENT", "cursor");
  testing::ScopedEnv start("ORV_SESSION_START", " 1000 ");
  const wire::Request req{.Tool = "Bash", .Input = R"({"command":"ls"})", .Client = "x",
                          .SessionID = "s1"};
  // Only the daemon's rows count; without any, no statistics.
  EXPECT_EQ(evalWriteAudit(*store_, req, {.Decision = "allow"}), std::nullopt);
  // The call above wrote a cli row even though it returned no statistics; the two cli rows are
  // counted below. These daemon rows at 2000 fall after the start; the block row took 300 ns and
  // the force row records no duration.
  Audit("Bash", "{}", "block", "daemon", "r", 2000, 300);
  Audit("Bash", "{}", "force", "daemon", "r", 2000);
  // Timestamp 999 is before the session start of 1000, so this row and its large duration stay out
  // of every count.
  Audit("Bash", "{}", "block", "daemon", "r", 999, 100000);  // before the session
  // Two daemon rows fall since 1000: one block and one force. The average covers only rows that
  // carry a duration. Only the block row has one, so the average is 300 / 1 = 300, not 300 / 2.
  // The cli rows, including this call's 7 ns, are not counted.
  auto stats = evalWriteAudit(*store_, req, {.Decision = "block", .RuleID = "r9", .DurationNs = 7});
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->evals, 2);
  EXPECT_EQ(stats->blocked, 1);
  EXPECT_EQ(stats->forced, 1);
  EXPECT_EQ(stats->avg_ns, 300);

  auto rows = store_->QueryAuditRecent(10);
  ASSERT_TRUE(rows);
  int cli_rows = 0;
  // Each cli row takes its client from ORV_CLIENT rather than from the request's "x", and records
  // no session even though the request names s1. Its ID is a 36-character UUID.
  for (const db::AuditRow& r : *rows) {
    if (r.Source != "cli") continue;
    ++cli_rows;
    EXPECT_EQ(r.Client, "cursor");
    EXPECT_EQ(r.SessionID, std::nullopt);
    EXPECT_EQ(r.Input, R"({"command":"ls"})");
    EXPECT_EQ(r.ID.size(), 36u);
    // The first call had no rule and no duration; the second had r9 and 7 ns.
    if (r.RuleID) {
      EXPECT_EQ(r.RuleID, "r9");
      EXPECT_EQ(r.DurationNS, 7);
    } else {
      EXPECT_EQ(r.DurationNS, std::nullopt);
    }
  }
  EXPECT_EQ(cli_rows, 2);
}

// Without a file or a variable, the session is taken to start an hour ago (now - 3600), within 5 s
// of slack. The session-start file is read with its white space trimmed. A negative
// ORV_SESSION_START is ignored in favour of the file, while a valid one takes precedence over it.
TEST_F(EvalStepsTest, SessionStart) {
  const int64_t now = base::UnixSeconds(base::Now());
  EXPECT_NEAR(evalSessionStart(), now - 3600, 5);
  home_.dir().Write(".brindlecot/session-start", " 1234\n");
  EXPECT_EQ(evalSessionStart(), 1234);
  testing::ScopedEnv bad("ORV_SESSION_START", "-4");
  EXPECT_EQ(evalSessionStart(), 1234);
  testing::ScopedEnv good("ORV_SESSION_START", "77");
  EXPECT_EQ(evalSessionStart(), 77);
}

// The first block prints a notice and creates the .first-block marker; while the marker exists, no
// further notice is printed. The preview is the command cut to 80 characters, here 80 of the 100
// 'c's.
TEST_F(EvalStepsTest, FirstBlockNoticeOnce) {
  const wire::Request req{.Tool = "Bash", .Input = R"({"command":")" + std::string(100, 'c') + "\"}"};
  evalFirstBlock(req, {.Decision = "block", .RuleID = "r1"}, err_);
  EXPECT_EQ(err_.str(), "\n[orv] 🛡️  First block! Prevented: " + std::string(80, 'c') +
                            "\n[orv]    Rule: r1\n[orv]    View all blocks: orv blocked\n"
                            "[orv]    Tune your rules: orv tune\n\n");
  const std::string marker = config::Path(".first-block");
  // The marker has mode 0600 and holds the time of the first block in Unix milliseconds.
  EXPECT_EQ(base::StatPath(marker).mode & 0777, 0600u);
  int64_t ms = 0;
  EXPECT_TRUE(base::ParseInt(base::ReadFile(marker).value_or(""), &ms));
  EXPECT_NEAR(ms, base::UnixMillis(base::Now()), 60000);
  err_.str("");
  evalFirstBlock(req, {.Decision = "block", .RuleID = "r1"}, err_);
  EXPECT_EQ(err_.str(), "");

  ASSERT_TRUE(base::RemoveFile(marker));
  // For a Write call the preview is the file_path.
  evalFirstBlock({.Tool = "Write", .Input = R"({"file_path":"/etc/x"})"},
                 {.Decision = "block", .RuleID = "r2"}, err_);
  EXPECT_THAT(err_.str(), HasSubstr("Prevented: /etc/x\n"));
  ASSERT_TRUE(base::RemoveFile(marker));
  err_.str("");
  // An input that is not a JSON object has no field to show, so the tool name is shown instead.
  evalFirstBlock({.Tool = "WebFetch", .Input = "[]"}, {.Decision = "block", .RuleID = "r3"}, err_);
  EXPECT_THAT(err_.str(), HasSubstr("Prevented: WebFetch\n"));
}

// Each pass adds one force row for rule noisy at 2000, after the session start of 1000, and then
// asks for the nudge. The nudge appears only when the session count is a multiple of 5, so of 11
// passes only the 5th and 10th print.
TEST_F(EvalStepsTest, ForceNoticeEveryFifth) {
  testing::ScopedEnv start("ORV_SESSION_START", "1000");
  std::string seen;
  for (int i = 1; i <= 11; ++i) {
    Audit("Bash", "{}", "force", "cli", "noisy", 2000);
    err_.str("");
    evalNoisyRuleNudge(*store_, "noisy", err_);
    if (!err_.str().empty()) seen += std::to_string(i) + " ";
  }
  EXPECT_EQ(seen, "5 10 ");
  err_.str("");
  // Four more rows bring the count from 11 to 15, a multiple of 5, and that count appears in the
  // message.
  for (int i = 0; i < 4; ++i) Audit("Bash", "{}", "force", "cli", "noisy", 2000);
  evalNoisyRuleNudge(*store_, "noisy", err_);
  EXPECT_EQ(err_.str(), "[orv] ⚠️  Rule 'noisy' was force-allowed 15× this session.\n"
                        "[orv]    Consider disabling or tuning it: orv tune\n");
}

// The mode file decides what a matched rule's decision becomes. on keeps it; soft turns block into
// ask and turns ask or force into log; audit turns every match into log; off allows without naming
// a rule. Under soft or audit a force loses its substitute. A command that matches nothing is
// allowed in every mode.
TEST_F(EvalStepsTest, EvaluationUnderEachMode) {
  auto parsed = rules::ParseRulesText(
      "rule no-rm {\n  DENY execution\n  MESSAGE \"no rm\"\n  IF command CONTAINS \"rm \"\n}\n"
      "rule ask-push {\n  ASK execution\n  MESSAGE \"push?\"\n  PROMPT \"ok?\"\n"
      "  IF command CONTAINS \"git push\"\n}\n"
      "rule safe-ls {\n  FORCE execution\n  MESSAGE \"use ls\"\n  SUBSTITUTE \"ls -la\"\n"
      "  IF command EQUALS \"ls\"\n}\n",
      "t.rules");
  ASSERT_TRUE(parsed) << parsed.error().Error();
  std::vector<db::Rule> rs;
  // Each parsed rule becomes a store row, the form that evalEvaluate takes.
  for (const auto& p : *parsed) rs.push_back(*rules::ParsedRuleToDBRule(p));
  auto eval = [&](const std::string& command) {
    wire::EvalResult r = evalEvaluate({.Tool = "Bash", .Input = R"({"command":")" + command + "\"}"},
                                      rs, false, err_);
    // Renders the decision, an optional +substitute and the rule id, for example force+ls
    // -la/safe-ls.
    return r.Decision + (r.Substitute.empty() ? "" : "+" + r.Substitute) + "/" + r.RuleID;
  };
  struct {
    const char* mode;
    std::string rm, push, ls;
  } cases[] = {
      {"on", "block/no-rm", "ask/ask-push", "force+ls -la/safe-ls"},
      {"soft", "ask/no-rm", "log/ask-push", "log/safe-ls"},
      {"audit", "log/no-rm", "log/ask-push", "log/safe-ls"},
      {"off", "allow/", "allow/", "allow/"},
  };
  for (const auto& c : cases) {
    // setAt is fixed; only the mode varies per case.
    home_.dir().Write(".brindlecot/mode-state.json",
                      std::string(R"({"mode":")") + c.mode + R"(","setAt":1})");
    EXPECT_EQ(eval("rm -rf x"), c.rm) << c.mode;
    EXPECT_EQ(eval("git push"), c.push) << c.mode;
    EXPECT_EQ(eval("ls"), c.ls) << c.mode;
    EXPECT_EQ(eval("pwd"), "allow/") << c.mode;
  }
  // The mode file still says off here and there are no rules. The printed allow has only the
  // decision, because empty fields are left out of the JSON.
  EXPECT_EQ(evalEvaluate({.Tool = "Bash", .Input = R"({"command":"rm -rf x"})"}, {}, false, err_)
                .MarshalJSON(),
            R"({"decision":"allow"})");
}

// A rule's RUN and WEBHOOK are its own: a rule read from a file brings them,
// a store row takes them from its own file, and a rule of the same id in
// another file never lends its trigger. One row whose groups cannot be read
// costs the others nothing (their substitutes stay).
TEST_F(EvalStepsTest, TriggersAndSubstitutesBelongToTheirRule) {
  // a.rules defines r1 with no RUN.
  const std::string a = home_.dir().Write("rules/a.rules",
      "rule r1 {\n  LOG execution\n  MESSAGE \"m\"\n  IF command CONTAINS \"curl\"\n}\n");
  // b.rules defines r1 again, this time with a RUN, and defines r2 with both RUN and WEBHOOK. The
  // duplicate warning below shows that a.rules is read first.
  const std::string b = home_.dir().Write("rules/b.rules",
      "rule r1 {\n  LOG execution\n  MESSAGE \"m\"\n  RUN \"echo lent\"\n  IF command CONTAINS \"curl\"\n}\n"
      "rule r2 {\n  LOG execution\n  MESSAGE \"m\"\n  RUN \"echo own\"\n  WEBHOOK \"https://h.example/x\"\n"
      "  IF command CONTAINS \"wget\"\n}\n");
  // Every row has priority 50 and decision log, so only the matched value and SourceFile tell the
  // rows apart.
  auto row = [](std::string id, std::string file, std::string value) {
    db::Rule r{.ID = std::move(id), .Priority = 50, .Severity = "warning", .Decision = "log",
               .Target = "execution",
               .Groups = R"([{"conditions":[{"field":"command","operator":"CONTAINS","opTag":0,"value":")" +
                         value + R"(","negate":false}]}])",
               .Message = "m"};
    r.SourceFile = std::move(file);
    return r;
  };
  auto eval = [&](const std::vector<db::Rule>& rs, const std::string& command) {
    return evalEvaluate({.Tool = "Bash", .Input = R"({"command":")" + command + "\"}"}, rs, false, err_);
  };
  // Store rows: r1 comes from a.rules (no RUN), r2 from b.rules.
  std::vector<db::Rule> store = {row("r1", a, "curl"), row("r2", b, "wget")};
  // The r1 row points at a.rules, so the RUN that b.rules gives its r1 is not used.
  wire::EvalResult v = eval(store, "curl x");
  EXPECT_EQ(v.RuleID, "r1");
  EXPECT_EQ(v.Run, "");
  // The r2 row points at b.rules and gets both of that rule's triggers.
  v = eval(store, "wget x");
  EXPECT_EQ(v.Run, "echo own");
  EXPECT_EQ(v.Webhook, "https://h.example/x");
  // Rows read from the files carry what each parsed rule has.
  std::ostringstream quiet;
  // Both r1 rules are kept as rows, giving 3, and the duplicate is reported on the stream passed
  // in.
  std::vector<db::Rule> files = loadGatingDBRules(home_.dir().Sub("rules"), false, quiet);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(eval(files, "curl x").Run, "") << "the first r1 (a.rules) decides and has no RUN";
  EXPECT_THAT(quiet.str(), HasSubstr("Duplicate rule id \"r1\" in " + b + ":1 (first defined in " + a + ":1)"));

  // Its groups cannot be parsed, so it cannot match; evaluation goes on to the next row.
  db::Rule broken = row("broken", a, "x");
  broken.Groups = "{not json";
  db::Rule force = row("force-ls", a, "ls");
  force.Decision = "force";
  force.Substitute = "ls -la";
  v = eval({broken, force}, "ls");
  EXPECT_EQ(v.Decision, "force");
  EXPECT_EQ(v.Substitute, "ls -la");
}

TEST(EvalPrintResult, PlainAndWithSession) {
  std::ostringstream out;
  wire::EvalResult v{.Decision = "block", .RuleID = "r1", .Reason = "no <rm>", .DurationNs = 42};
  ASSERT_TRUE(evalPrintResult(v, std::nullopt, out));
  EXPECT_EQ(out.str(),
            R"({"decision":"block","rule_id":"r1","reason":"no \u003crm\u003e","duration_ns":42})"
            "\n");
  out.str("");
  // Aggregate order of evalSessionStatsRow: evals 3, blocked 1, forced 0, avg_ns 250.
  ASSERT_TRUE(evalPrintResult(v, evalSessionStatsRow{3, 1, 0, 250}, out));
  EXPECT_EQ(out.str(),
            R"({"decision":"block","duration_ns":42,"reason":"no \u003crm\u003e","rule_id":"r1",)"
            R"("session":{"evals":3,"blocked":1,"forced":0,"avg_ns":250}})"
            "\n");
}

// A version-4 UUID has 36 characters, a '4' at index 14 and one of 8, 9, a, b at index 19, and two
// calls differ. The start of today lies at or before now and less than 26 hours back.
TEST(EvalShared, UUIDAndMidnight) {
  const std::string a = evalRandomUUID();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, evalRandomUUID());
  const int64_t midnight = evalStartOfTodayEpoch();
  const int64_t now = base::UnixSeconds(base::Now());
  EXPECT_LE(midnight, now);
  EXPECT_GT(midnight, now - 26 * 3600);
}

}  // namespace
}  // namespace orv::cli
