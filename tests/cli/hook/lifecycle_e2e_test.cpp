// The lifecycle hooks end to end with the built binary: a temporary home, a
// project folder as working directory, and dashboard ports that refuse or
// never answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/fs.h"
#include "db/db.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A single deny rule, which is enough for health to stop reporting that no governance rules exist
// and for session-start to count exactly one rule.
constexpr char kOneRule[] =
    "rule block-rm {\n"
    "  DENY execution\n"
    "  IF command CONTAINS \"rm -rf\"\n"
    "}\n";

// Each hook call runs the built binary as a separate process. The temporary home serves as both
// HOME and the test data directory, and the project folder inside it is the working directory.
class LifecycleE2E : public ::testing::Test {
 protected:
  // The project folder is created up front because every run uses it as its working directory, and
  // a missing folder would fail the process start rather than the hook.
  LifecycleE2E() : project_(home_.dir().Sub("proj")) { EXPECT_TRUE(base::MkdirAll(project_)); }

  // The home entries are inserted before the case's own entries, so a case's entry for the same
  // variable comes after them in the list.
  testing::OrvRun Hook(const std::string& sub, const std::string& stdin_text,
                       std::vector<std::string> env = {}) {
    // The test's home unless the case names another.
    env.insert(env.begin(), {"BRINDLECOT_TEST_DIR=" + home_.path(), "HOME=" + home_.path()});
    // Each process is capped at 20 seconds. A run that hits the cap is reported through timed_out,
    // which the dead-endpoint test checks.
    return testing::RunOrv({"hook", sub}, env, stdin_text, 20s, project_);
  }

  // The temporary home owns the data directory, the global settings location and the default store
  // at .brindlecot/rules.db.
  testing::TestHome home_;
  std::string project_;
};

// The empty home shows all three problems with exit status 2. After the project is wired and given
// a rule, only the missing store is reported, and once the store exists health is silent.
TEST_F(LifecycleE2E, HealthInAnEmptyHomeThenWired) {
  testing::OrvRun r = Hook("health", "");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "\n⚠  ORV governance needs attention:\n\n"
            "   • Governance is not set up yet — run: orv init --client=claude-code\n"
            "   • No rule store at " + home_.dir().Sub(".brindlecot/rules.db") + " — run: orv init\n"
            "   • No governance rules found — run: orv init\n"
            "\nRun: orv init  (then restart Claude Code)\n\n");

  // The settings use a line comment, a block comment and trailing commas. The next expectation
  // lists no set-up problem, so health must find the "orv hook eval" command under PreToolUse in
  // this file.
  home_.dir().Write("proj/.claude/settings.json",
                    "{\n  // governance\n  \"hooks\": {\"PreToolUse\": [{\"hooks\": [\n"
                    "    {\"type\": \"command\", \"command\": \"orv hook eval\"}, /* gate */\n"
                    "  ]}]},\n}\n");
  home_.dir().Write("proj/.brindlecot/rules/main.rules", kOneRule);
  // A hook whose data home holds no store is reported, with the command
  // that makes one for that data home.
  const std::string other = home_.dir().Sub("other home");
  // An empty test-dir entry plus BRINDLECOT_HOME moves the data home to a folder whose name has a
  // space. The store is then looked for at <home>/rules.db, and the suggested init command quotes
  // that home in single quotes.
  r = Hook("health", "", {"BRINDLECOT_TEST_DIR=", "BRINDLECOT_HOME=" + other});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "\n⚠  ORV governance needs attention:\n\n"
                   "   • No rule store at " + other + "/rules.db — run: orv init --home '" + other +
                       "'\n"
                   "\nRun: orv init  (then restart Claude Code)\n\n");
  // The health probe only looks for the store and must not create it as a side effect.
  EXPECT_FALSE(base::PathExists(other + "/rules.db"));  // looking made none
  // Opening the default store creates it, which is the state init leaves behind. After that,
  // health exits 0 with nothing on either stream.
  ASSERT_TRUE(db::Open(home_.dir().Sub(".brindlecot/rules.db")));
  r = Hook("health", "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// The closed port stands in for a dashboard that is not running. The banner still names its URL
// and appends the "(run: orv serve)" hint, and both hooks record a session row.
TEST_F(LifecycleE2E, SessionStartBannerAndSessionEndRow) {
  home_.dir().Write("proj/.brindlecot/rules/main.rules", kOneRule);
  const int dead = testing::ClosedPort();
  testing::OrvRun r = Hook("session-start", R"({"session_id":"s-9"})",
                           {"ORV_SERVE_PORT=" + std::to_string(dead)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"systemMessage\":\"ORV: 1 rule active · Dashboard: http://127.0.0.1:" +
                       std::to_string(dead) + " (run: orv serve)\"}");

  // ORV_CLIENT selects the client for this run. The transcript path on stdin lands in the end row,
  // while the open row had none and records an empty string.
  r = Hook("session-end", R"({"session_id":"s-9","transcript_path":"/t.jsonl"})",
           {"ORV_SERVE_PORT=" + std::to_string(dead), "ORV_CLIENT=codex"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  // This reads back the store the two hook processes wrote in the default data home of the test
  // home.
  auto store = db::Open(home_.dir().Sub(".brindlecot/rules.db"));
  ASSERT_TRUE(store);
  // The limit of 10 exceeds what the test writes, so exactly the two session rows come back.
  auto rows = (*store)->QueryAuditRecent(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  std::vector<std::string> inputs;
  for (const auto& row : *rows) {
    EXPECT_EQ(row.Tool, "__session");
    EXPECT_EQ(row.Source, "cli");
    EXPECT_EQ(row.SessionID, "s-9");
    inputs.push_back(row.Input);
  }
  // The comparison is unordered so that the order the store returns rows in does not matter. The
  // cwd recorded in both rows is the process's working directory, the project folder.
  EXPECT_THAT(inputs, ::testing::UnorderedElementsAre(
                          R"({"cwd":")" + project_ + R"(","event":"open","transcript_path":""})",
                          R"({"cwd":")" + project_ + R"(","event":"end","transcript_path":"/t.jsonl"})"));
}

// Each process ends with 0 within its deadlines (plus start-up and a margin)
// whether the dashboard and cue ports refuse or never answer.
TEST_F(LifecycleE2E, DeadEndpointsNeverHoldAHook) {
  // A rule is present so that session-start has a count to report and does not fall into its
  // no-rules path.
  home_.dir().Write("proj/.brindlecot/rules/main.rules", kOneRule);
  // Each case holds the subcommand, its stdin, and the total network wait the hook may spend. The
  // assertion adds 1500ms on top for process start-up and scheduling.
  struct Case {
    const char* sub;
    const char* input;
    std::chrono::milliseconds deadlines;
  } cases[] = {
      {"post-eval", R"({"tool_use_id":"t","tool_name":"Bash","tool_response":"x"})", 400ms},
      {"session-start", R"({"session_id":"s"})", 400ms},
      {"pre-compact", "{}", 250ms},
      {"session-end", "{}", 250ms},
      {"stop", "{}", 250ms},
      {"subagent-stop", "{}", 250ms},
  };
  // This listener never answers, unlike the closed port, which refuses connections at once. It
  // must stay alive for the whole loop.
  testing::SilentListener silent;
  // The same port serves as both the dashboard port and the sound-cue port, so every outbound call
  // a hook makes hits the dead endpoint.
  for (int port : {testing::ClosedPort(), silent.port()}) {
    for (const auto& c : cases) {
      const auto start = std::chrono::steady_clock::now();
      testing::OrvRun r = Hook(c.sub, c.input,
                               {"ORV_SERVE_PORT=" + std::to_string(port),
                                "ORV_SFX_PORT=" + std::to_string(port)});
      // The time is measured around the whole process, start-up included, which is why the margin
      // is wider than in the in-process test.
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r.exit_code, 0) << c.sub << ": " << r.err;
      // A hook that hung would instead be stopped by the 20-second cap and show timed_out here.
      EXPECT_FALSE(r.timed_out) << c.sub;
      // For post-eval the bound is 400ms + 1500ms, so the process must finish in under 1.9 seconds
      // against either port.
      EXPECT_LT(took, c.deadlines + 1500ms) << c.sub << " port " << port;
    }
  }
}

}  // namespace
}  // namespace orv::cli
