// `orv autopilot` through the command tree: the status block, pause and
// resume with their records, the log's limits, rollback, the unknown word
// and the argument count, and writes that fail.
#include "cli/autopilot/autopilot.h"

#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "cli/cli.h"
#include "config/paths.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exit code and both captured streams of one command run.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the command tree in process with the autopilot word prepended, capturing output in string
// streams instead of the process streams.
Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), "autopilot");
  std::ostringstream out;
  std::ostringstream err;
  const int code = Execute(args, out, err);
  return {code, out.str(), err.str()};
}

// A home whose settings are the data home's config.toml, in UTC.
class AutopilotCmd : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so tzset here already sees TZ=UTC from tz_.
  AutopilotCmd() { ::tzset(); }
  ~AutopilotCmd() override { ::tzset(); }
  // Writes the whole config file with only an autopilot table, replacing earlier settings, so each
  // case starts from defaults apart from its own lines.
  void settings(const std::string& section) {
    home_.dir().Write(".brindlecot/config.toml", "[autopilot]\n" + section);
  }
  void ledger(const std::string& lines) {
    home_.dir().Write(".brindlecot/autopilot-ledger.jsonl", lines);
  }
  std::string ledgerText() const {
    return base::ReadFile(config::Path("autopilot-ledger.jsonl")).value_or("");
  }

  testing::TestHome home_;
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::ScopedEnv desktop_{"ORV_DESKTOP", "1"};
  // Unsetting these keeps environment overrides from changing the figures the tests expect.
  testing::ScopedEnv on_{"ORV_AUTOPILOT", std::nullopt};
  testing::ScopedEnv trust_{"ORV_AUTOPILOT_TRUST", std::nullopt};
};

// With no config file the bare command and status print the same defaults, and the JSON form
// starts with the config object.
TEST_F(AutopilotCmd, StatusWithoutSettings) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"status"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "Autopilot status:\n"
              "  Active:         yes\n"
              "  Enabled:        yes\n"
              "  Trust tier:     certified-signed\n"
              "  Hub update:     every 24h\n"
              "  Insights scan:  every 24h\n"
              "\n"
              "No recent autopilot actions.\n");
  }
  const Outcome j = run({"--json"});
  EXPECT_THAT(j.out, HasSubstr("  \"recent\": [],\n"));
  EXPECT_THAT(j.out, StartsWith("{\n  \"config\": {\n    \"enabled\": true,\n"));
}

// The hub interval shows in hours rounded to nearest: 5400000 ms is 1.5 h and prints 2, one
// millisecond less prints 1, and one minute prints 0; trust tier off makes Active no while Enabled
// stays yes.
TEST_F(AutopilotCmd, TheStatusFigures) {
  struct Case {
    std::string section;
    std::string line;
  } cases[] = {
      {"hub_update_interval_ms = 5400000\n", "  Hub update:     every 2h\n"},
      {"hub_update_interval_ms = 5399999\n", "  Hub update:     every 1h\n"},
      {"hub_update_interval_ms = 60000\n", "  Hub update:     every 0h\n"},
      {"insights = false\n", "  Insights scan:  disabled\n"},
      {"trust_tier = \"off\"\n", "  Active:         no\n  Enabled:        yes\n  Trust tier:     off\n"},
  };
  for (const auto& c : cases) {
    // Each call rewrites the config, so cases do not accumulate.
    settings(c.section);
    EXPECT_THAT(run({}).out, HasSubstr(c.line)) << c.section;
  }
}

// A pause makes status inactive and shows since when and why; each pause and resume appends one
// ledger line, with a reason only when one was given.
TEST_F(AutopilotCmd, PauseAndResumeAreRecorded) {
  Outcome r = run({"pause", "--reason=maint"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Autopilot paused (maint). Autonomous actions suspended.\n"
                   "Resume with: orv autopilot resume\n");
  r = run({});
  EXPECT_THAT(r.out, HasSubstr("  Active:         no\n"));
  EXPECT_THAT(r.out, HasSubstr("  Paused since:   "));
  EXPECT_THAT(r.out, HasSubstr(" — maint\n\nRecent actions:\n  "));
  EXPECT_THAT(r.out, HasSubstr("  pause  — maint\n"));

  r = run({"pause"});
  EXPECT_EQ(r.out, "Autopilot paused. Autonomous actions suspended.\nResume with: orv autopilot resume\n");
  r = run({"resume"});
  EXPECT_EQ(r.out, "Autopilot resumed.\n");
  EXPECT_THAT(run({}).out, HasSubstr("  Active:         yes\n"));
  // Three lines after two pauses and a resume show that a pause while already paused is still
  // recorded.
  const auto lines = base::Split(base::TrimSpace(ledgerText()), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\{"ts":[0-9]+,"type":"pause","reason":"maint"\})"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"(\{"ts":[0-9]+,"type":"pause"\})"));
  EXPECT_THAT(lines[2], ::testing::MatchesRegex(R"(\{"ts":[0-9]+,"type":"resume"\})"));
}

// Entries list newest first by ledger order, not by ts: the ts 0 line appended last comes first,
// then ts 60000 and 59000.
TEST_F(AutopilotCmd, TheLogAndItsLimit) {
  EXPECT_EQ(run({"log"}).out, "No autopilot actions recorded.\n");
  EXPECT_EQ(run({"log", "--json"}).out, "[]\n");
  std::string lines;
  for (int i = 1; i <= 60; ++i) lines += R"({"ts":)" + std::to_string(i * 1000) + R"(,"type":"resume"})" "\n";
  lines += R"({"ts":0,"type":"hub-update-apply","rulesetId":"acme/web","fromVersion":3,"toVersion":4,"reason":"nightly"})" "\n";
  ledger(lines);
  // A limit that is not a number, or is zero, falls back to 50 of the 61 lines.
  for (const char* limit : {"--limit=abc", "--limit=0"}) {
    EXPECT_EQ(base::Split(base::TrimSpace(run({"log", limit}).out), "\n").size(), 50u) << limit;
  }
  // ts is milliseconds shown in UTC, and a hub update shows its ruleset, version pair and reason.
  EXPECT_EQ(run({"log", "--limit=3"}).out,
            "1970-01-01 00:00:00  hub-update-apply  acme/web v3→v4  — nightly\n"
            "1970-01-01 00:01:00  resume\n"
            "1970-01-01 00:00:59  resume\n");
}

// A missing argument is a usage error, and rollback still runs while paused.
TEST_F(AutopilotCmd, Rollback) {
  Outcome r = run({"rollback"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Usage: orv autopilot rollback <ruleset-id>\n");
  ASSERT_TRUE(run({"pause"}).code == 0);
  r = run({"rollback", "acme/web"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No autopilot update found for acme/web. Nothing to roll back.\n");

  ledger(R"({"ts":1,"type":"hub-update-apply","rulesetId":"acme/web","fromVersion":1,"toVersion":2})" "\n"
         R"({"ts":2,"type":"hub-update-apply","rulesetId":"acme/web","fromVersion":3,"toVersion":4})" "\n"
         R"({"ts":3,"type":"hub-update-apply","rulesetId":"acme/web","toVersion":5})" "\n"
         R"({"ts":4,"type":"hub-update-apply","rulesetId":"other","fromVersion":8,"toVersion":9})" "\n");
  // The latest apply for the ruleset that has a fromVersion is chosen, so the later line without
  // one and the other ruleset are skipped.
  r = run({"rollback", "acme/web"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Last autopilot update: v3 → v4\n"
            "To restore v3, run:\n"
            "  orv hub pull acme/web@v3 --force-reinstall\n"
            "\n"
            "(Rollback is recorded in the ledger; actual reinstall must be confirmed by you.)\n");
  // Rollback appends its own ledger line with toVersion set to the version to restore.
  const std::string last = base::Split(base::TrimSpace(ledgerText()), "\n").back();
  EXPECT_THAT(last, ::testing::MatchesRegex(
                        R"(\{"ts":[0-9]+,"type":"rollback","rulesetId":"acme/web","toVersion":3,"reason":"user invoked rollback"\})"));
}

// An unknown word prints the subcommand list on stderr only, with exit code 1.
TEST_F(AutopilotCmd, UnknownWordsAndTooManyArguments) {
  Outcome r = run({"stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "orv autopilot: unknown subcommand 'stop'\n"
            "Available subcommands:\n"
            "  orv autopilot status               Show autopilot state + recent actions\n"
            "  orv autopilot pause [--reason=X]   Suspend autonomous actions\n"
            "  orv autopilot resume               Re-enable autonomous actions\n"
            "  orv autopilot log [--limit=N]      Dump the action ledger\n"
            "  orv autopilot rollback <ruleset>   Show the command to restore a previous version\n");
  // Three words exceed the two log accepts, and the error comes from the shared argument check.
  r = run({"log", "a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orv: accepts at most 2 arg(s), received 3\n");
}

TEST_F(AutopilotCmd, AWriteThatFailsFailsTheCommand) {
  // A rollback whose ledger line cannot be added (the full ledger cannot be
  // rotated aside) must not say the ledger holds it.
  ledger(std::string(1000001, 'x') + "\n" +
         R"({"ts":1,"type":"hub-update-apply","rulesetId":"acme/web","fromVersion":3,"toVersion":4})" "\n");
  // A folder at the .1 name blocks the rotation that the oversized ledger above needs.
  home_.dir().Write(".brindlecot/autopilot-ledger.jsonl.1/keep", "in the way");
  const Outcome rb = run({"rollback", "acme/web"});
  EXPECT_EQ(rb.code, 1);
  EXPECT_EQ(rb.out, "");
  EXPECT_THAT(rb.err, StartsWith("orv: autopilot: write ledger: "));

  // Replacing the data home folder with a plain file makes every state write fail for pause and
  // resume.
  ASSERT_TRUE(base::RemoveAll(home_.dir().Sub(".brindlecot")));
  home_.dir().Write(".brindlecot", "a file where the data home should be");
  for (const auto& args : {std::vector<std::string>{"pause"}, std::vector<std::string>{"resume"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_THAT(r.err, StartsWith("orv: autopilot: write state: ")) << args[0];
  }
}

}  // namespace
}  // namespace orv::cli
