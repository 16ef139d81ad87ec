// The posture switches run as the built binary in a fresh data home: `mode`
// and its shortcuts, `banner` and `level`. A pseudo-terminal with no agent
// markers stands in for a person; a marker or piped output is an AI agent.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "cli/human_guard.h"
#include "cli/posture/mode.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;

// A run that takes longer than this is reported by person() as timed out.
constexpr auto kWait = std::chrono::seconds(20);

class PostureE2E : public ::testing::Test {
 protected:
  PostureE2E() {
    // The marker names are copied into a member vector so the strings last for the whole fixture,
    // because their c_str() pointers are handed to ScopedEnv below.
    for (std::string_view m : kAgentMarkers) markers_.emplace_back(m);
    for (const char* name : {"ORV_SESSION_BANNER", "ORV_GUARDRAILS_LEVEL", "ORV_DESKTOP",
                             "ORV_PROJECT_CWD", "ORV_DB_PATH"}) {
      // Each ScopedEnv unsets its variable. Keeping them in cleared_ keeps the variables unset
      // until the fixture is destroyed.
      cleared_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    for (const std::string& m : markers_) {
      cleared_.push_back(std::make_unique<testing::ScopedEnv>(m.c_str(), std::nullopt));
    }
    (void)base::MkdirAll(project_ + "/.brindlecot");
  }

  // A person: the binary on a terminal of its own, no agent markers. The
  // terminal's "\r\n" line ends read back as "\n".
  testing::OrvRun person(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
    // A timeout fails the test, but the captured exit code and output are still returned so later
    // checks report on them.
    testing::PtyRun r = testing::RunOrvOnTerminal(args, env, markers_, kWait, project_);
    EXPECT_FALSE(r.timed_out) << base::Join(args, " ");
    // On a terminal, error and normal output come back together in out, which is why refusals and
    // errors in person runs are checked there.
    return {.exit_code = r.exit_code, .out = base::ReplaceAll(r.out, "\r\n", "\n")};
  }
  // Output read through pipes, as an agent's shell tool reads it.
  testing::OrvRun piped(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
    // With no terminal, the binary sees pipes, which the tests below treat as an agent, even
    // though no marker is set.
    return testing::RunOrv(args, env, std::nullopt, kWait, project_);
  }

  // The mode record lives in the data home, not in the project, so every project shares it.
  std::string modeFile() const { return home_.dir().Sub(".brindlecot/mode-state.json"); }
  // Banner and level settings are written to the project's own config.toml.
  std::string configFile() const { return project_ + "/.brindlecot/config.toml"; }

  testing::TestHome home_;
  std::vector<std::string> markers_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared_;
  // Members are built in declaration order, and project_ is declared after home_, so home_.dir()
  // exists when this initializer runs.
  std::string project_ = home_.dir().Sub("project");
};

TEST_F(PostureE2E, OffForTwoHoursAsJSONIsTheFileItWrote) {
  testing::OrvRun r = person({"off", "--for", "2h", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto file = base::ReadFile(modeFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(r.out, *file);
  // ordered_json keeps keys in the order the file has them, which lets the key order be checked
  // below.
  auto rec = nlohmann::ordered_json::parse(*file);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("mode", "setAt", "rearmAt", "setBy"));
  EXPECT_EQ(rec["mode"], "off");
  EXPECT_EQ(rec["setBy"], "cli");
  // A --for of 2h gives 2 × 3600000 = 7200000 ms between setAt and rearmAt.
  EXPECT_EQ(rec["rearmAt"].get<int64_t>() - rec["setAt"].get<int64_t>(), 7200000);
  EXPECT_TRUE(file->starts_with("{\n  \"mode\": \"off\",\n  \"setAt\": ")) << *file;
  // Only the permission bits are compared: owner read-write, others read-only.
  EXPECT_EQ(base::StatPath(modeFile()).mode & 0777, 0644u);

  // Reading it back: the same record, and the re-arm time of day.
  const std::string hhmm = modeFmtRearm(rec["rearmAt"].get<int64_t>());
  // Reading the mode is allowed from piped output, and --json prints the stored file byte for
  // byte.
  EXPECT_EQ(piped({"mode", "--json"}).out, *file);
  EXPECT_EQ(piped({"mode"}).out, "ORV: OFF (rearms On at " + hhmm + ")\n");

  // A bad or overflowing --for fails and leaves the record alone.
  for (const char* bad : {"1.5h", "0s", "-5m", "1w", "9223372036854775s", "9223372036854775807"}) {
    r = person({"off", "--for", bad});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_EQ(r.out, "orv: orv off: invalid --for value '" + std::string(bad) +
                         "'.\nExamples: --for=30s, --for=15m, --for=1h, --for=2d.\n");
    // The record is still byte-identical after every refused --for, so a bad value is rejected
    // before anything is written.
    EXPECT_EQ(*base::ReadFile(modeFile()), *file) << bad;
  }
}

// Mode words are accepted in any case, as "OFF" and "Soft" show. A --for adds rearmAt, and the
// confirmation then names the re-arm time. With on, --for is not parsed at all, so "nonsense"
// still succeeds with no rearmAt. A --reason is stored as given.
TEST_F(PostureE2E, SwitchesAndTheirConfirmations) {
  struct {
    std::vector<std::string> args;
    std::string out;
    std::string mode;
    bool rearm;
    std::string reason;
  } cases[] = {
      {{"soft"},
       "ORV: SOFT - blocks downgraded to prompts, prompts downgraded to logs.\n"
       "  Re-enable strict enforcement: orv on\n",
       "soft", false, ""},
      {{"soft-mode", "--for", "15 M"}, "", "soft", true, ""},
      {{"audit-only", "--reason", "triage"},
       "ORV: AUDIT - rules logged, nothing blocked or prompted.\n  Re-enable enforcement: orv on\n",
       "audit", false, "triage"},
      {{"audit-mode", "--for=90"}, "", "audit", true, ""},
      {{"mode", "OFF"},
       "ORV: OFF - evaluator short-circuiting to allow.\n  Re-enable enforcement: orv on\n", "off",
       false, ""},
      {{"on", "--for", "nonsense"}, "ORV: ON - normal evaluation resumed.\n", "on", false, ""},
      {{"mode", "Soft", "--for", "1d"}, "", "soft", true, ""},
  };
  for (const auto& c : cases) {
    const std::string what = base::Join(c.args, " ");
    testing::OrvRun r = person(c.args);
    ASSERT_EQ(r.exit_code, 0) << what << ": " << r.out;
    auto rec = nlohmann::json::parse(*base::ReadFile(modeFile()));
    EXPECT_EQ(rec["mode"], c.mode) << what;
    EXPECT_EQ(rec.contains("rearmAt"), c.rearm) << what;
    EXPECT_EQ(rec.value("reason", ""), c.reason) << what;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << what;
    } else {
      // The full line depends on the clock, so only the " until HH:MM." part, built from the
      // stored rearmAt, is checked.
      EXPECT_THAT(r.out, HasSubstr(" until " + modeFmtRearm(rec["rearmAt"].get<int64_t>()) + "."))
          << what;
    }
  }
}

// Every argument error prints one line to stderr, nothing to stdout, and exits 1. The unknown
// level is echoed in lower case, so "Paranoid" becomes "paranoid".
TEST_F(PostureE2E, ArgumentErrors) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"mode", "bogus"}, "orv: mode: unknown mode 'bogus'. Use one of: on, soft, audit, off\n"},
      {{"mode", "a", "b"}, "orv: accepts at most 1 arg(s), received 2\n"},
      {{"off", "now"}, "orv: unknown command \"now\" for \"orv off\"\n"},
      {{"banner", "toggle"}, "orv: orv banner: unknown action 'toggle'. Use 'on', 'off', or 'status'.\n"},
      {{"banner", "a", "b"}, "orv: accepts at most 1 arg(s), received 2\n"},
      {{"level", "Paranoid"},
       "orv: unknown level \"paranoid\" — choose one of: monitor, minimal, balanced, strict, lockdown\n"},
      {{"level", "a", "b"}, "orv: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    testing::OrvRun r = piped(c.args);
    EXPECT_EQ(r.exit_code, 1) << base::Join(c.args, " ");
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, "");
  }
  // No failed command, in any case above, created the mode record or the project's config.
  EXPECT_FALSE(base::PathExists(modeFile()));
  EXPECT_FALSE(base::PathExists(configFile()));
}

// Each loosening command is refused with exit 2. Without --json the denial goes to stderr; with
// --json the denial JSON goes to stdout and stderr stays empty. "off --for 1.5h" exits 2, not 1,
// so the actor check runs before the --for value is parsed.
TEST_F(PostureE2E, LooseningRefusedUnderAnAgent) {
  struct {
    std::vector<std::string> args;
    std::string action;
    bool json;
  } cases[] = {
      {{"off"}, "change the governance mode to off", false},
      {{"soft", "--for", "1h"}, "change the governance mode to soft", false},
      {{"audit-mode"}, "change the governance mode to audit", false},
      {{"mode", "off", "--json"}, "", true},
      {{"mode", "Audit"}, "change the governance mode to audit", false},
      {{"off", "--for", "1.5h"}, "change the governance mode to off", false},
      {{"level", "monitor"}, "lower the guardrails level to monitor", false},
  };
  const std::string denied = "[orv] DENY: AI agents cannot ";
  const std::string human = ".\nA human must run this from a real interactive terminal.\n";
  for (const auto& c : cases) {
    const std::string what = base::Join(c.args, " ");
    // Output piped: no terminal, so not a person.
    testing::OrvRun r = piped(c.args);
    EXPECT_EQ(r.exit_code, 2) << what;
    if (c.json) {
      EXPECT_EQ(r.out, std::string(kHumanGovernanceDeniedJSON) + "\n") << what;
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, denied + c.action + human) << what;
    }
    // A terminal, but an agent's marker in the environment.
    testing::OrvRun t = person(c.args, {"CLAUDE_CODE_ENTRYPOINT=cli"});
    EXPECT_EQ(t.exit_code, 2) << what;
    EXPECT_EQ(t.out, c.json ? std::string(kHumanGovernanceDeniedJSON) + "\n" : denied + c.action + human)
        << what;
  }
  // None of the refused runs, piped or on a terminal, wrote a file.
  EXPECT_FALSE(base::PathExists(modeFile()));
  EXPECT_FALSE(base::PathExists(configFile()));

  // Tightening, reading and the banner run under an agent as well.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"on"}, {"mode", "on", "--json"}, {"mode"}, {"mode", "--json"},
        {"banner", "off"}, {"level", "strict"}, {"level", "strict"}, {"level", "lockdown"},
        {"level"}, {"level", "list"}}) {
    testing::OrvRun r = piped(args);
    EXPECT_EQ(r.exit_code, 0) << base::Join(args, " ") << ": " << r.err;
  }
  // The banner section is written first, and the guardrails section is added after a blank line;
  // each write keeps what the other wrote.
  EXPECT_EQ(*base::ReadFile(configFile()),
            "[hook]\nsession_banner = false\n\n[guardrails]\nlevel = \"lockdown\"\n");
  // Down from lockdown is lowering, even to strict.
  testing::OrvRun r = piped({"level", "strict"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, denied + "lower the guardrails level to strict" + human);
  EXPECT_EQ(person({"level", "strict"}).exit_code, 0);
  EXPECT_THAT(*base::ReadFile(configFile()), HasSubstr("level = \"strict\"\n"));
}

TEST_F(PostureE2E, AnAgentsOwnOverridesDoNotLowerTheStoredLevel) {
  const std::string lockdown = "[guardrails]\nlevel = \"lockdown\"\n";
  struct {
    std::string env;
    std::string level;
  } cases[] = {
      // The pin makes the level in force equal the one asked for.
      {"ORV_GUARDRAILS_LEVEL=monitor", "monitor"},
      // An unknown pin reads as balanced without looking at the file.
      {"ORV_GUARDRAILS_LEVEL=bogus", "balanced"},
      // The configuration services then read the data home's file instead.
      {"ORV_DESKTOP=1", "balanced"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(configFile(), lockdown));
    // Each run asks for exactly the level its own override would make current. The refusal, with
    // the file left unchanged, shows the request is measured against the stored lockdown and not
    // against that override.
    testing::OrvRun r = piped({"level", c.level}, {c.env});
    EXPECT_EQ(r.exit_code, 2) << c.env;
    EXPECT_THAT(r.err, HasSubstr("AI agents cannot lower the guardrails level to " + c.level)) << c.env;
    EXPECT_EQ(*base::ReadFile(configFile()), lockdown) << c.env;
  }
  // Raising it under the same overrides still runs.
  ASSERT_TRUE(base::WriteFile(configFile(), "[guardrails]\nlevel = \"minimal\"\n"));
  // Raising from minimal to strict succeeds under ORV_DESKTOP=1 and writes the project's file.
  EXPECT_EQ(piped({"level", "strict"}, {"ORV_DESKTOP=1"}).exit_code, 0);
  EXPECT_EQ(*base::ReadFile(configFile()), "[guardrails]\nlevel = \"strict\"\n");
}

// The agent case runs first, so the absence of the mode file is checked before the person case
// creates it; with the loop order reversed, the agent case would find the file already there.
TEST_F(PostureE2E, InjectedActorCheckDecides) {
  std::ostringstream out, err;
  for (bool agent : {true, false}) {
    // newModeCmd takes the actor check as a function returning true for an agent, so the decision
    // is made without any terminal or environment.
    auto cmd = newModeCmd([agent] { return agent; });
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    base::Status st = cmd->Execute({"soft"});
    EXPECT_EQ(st.has_value(), !agent);
    EXPECT_EQ(base::PathExists(modeFile()), !agent);
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), humanGovernanceDenied));
    }
  }
}

TEST_F(PostureE2E, Banner) {
  // Off on a missing file: exactly the new section.
  testing::OrvRun r = piped({"banner", "off"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SessionStart banner disabled (takes effect next session).\n");
  EXPECT_EQ(*base::ReadFile(configFile()), "[hook]\nsession_banner = false\n");
  EXPECT_EQ(piped({"banner"}).out,
            "SessionStart banner: off\n"
            "  Config: .brindlecot/config.toml → [hook] session_banner\n"
            "  Toggle: orv banner on | orv banner off\n");

  // Any letter case; the nearest config.toml above the working folder.
  ASSERT_TRUE(base::MkdirAll(project_ + "/src/deep"));
  // Run from a nested folder, the command updates the nearest config.toml above it and creates no
  // .brindlecot folder where it runs.
  r = testing::RunOrv({"banner", "ON"}, {}, std::nullopt, kWait, project_ + "/src/deep");
  EXPECT_EQ(r.out, "SessionStart banner enabled (takes effect next session).\n");
  EXPECT_EQ(*base::ReadFile(configFile()), "[hook]\nsession_banner = true\n");
  EXPECT_FALSE(base::PathExists(project_ + "/src/deep/.brindlecot"));
  EXPECT_THAT(piped({"banner", "Status"}).out, ::testing::StartsWith("SessionStart banner: on\n"));

  // The environment pin overrides the file: on still writes, and warns.
  r = piped({"banner", "on"}, {"ORV_SESSION_BANNER=0"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "SessionStart banner enabled (takes effect next session).\n"
            "  ⚠ ORV_SESSION_BANNER=0 is set and overrides config.toml; unset it for this change to "
            "take effect.\n");
  EXPECT_EQ(*base::ReadFile(configFile()), "[hook]\nsession_banner = true\n");
  EXPECT_EQ(piped({"banner", "status"}, {"ORV_SESSION_BANNER=0"}).out,
            "SessionStart banner: off\n"
            "  (pinned by ORV_SESSION_BANNER=0 — env overrides config.toml)\n"
            "  Config: .brindlecot/config.toml → [hook] session_banner\n"
            "  Toggle: orv banner on | orv banner off\n");
  // The matching pin gives no warning.
  EXPECT_EQ(piped({"banner", "on"}, {"ORV_SESSION_BANNER=1"}).out,
            "SessionStart banner enabled (takes effect next session).\n");
}

TEST_F(PostureE2E, LevelListShowAndSet) {
  const std::string list_tail =
      "monitor   observe only — every guardrail records to the audit log, nothing is blocked or asked\n"
      "%minimal   catastrophic only — DENY disk-wipe / ransomware / key-theft etc.; no ASK prompts\n"
      "%balanced  recommended default — DENY catastrophic, ASK on dual-use danger, normal coding untouched\n"
      "%strict    balanced + every dual-use ASK becomes a DENY (more blocking, fewer prompts)\n"
      "%lockdown  strict + extra coverage incl. confirming outbound network calls\n";
  // A "%" marks the start of each level line, so splitting on it keeps each line's newline. The
  // line that starts with the current level's name gets "* ", and every other line gets two
  // blanks.
  auto listing = [&](std::string_view current) {
    std::string body = "%" + list_tail;
    std::string out = "Guardrails strictness levels (least → most strict):\n";
    for (const std::string& line : base::Split(body, "%")) {
      if (line.empty()) continue;
      out += (line.starts_with(current) ? "* " : "  ") + line;
    }
    return out + "\nCurrent: " + std::string(current) + "   (set with: orv level <name>)\n";
  };
  EXPECT_EQ(piped({"level", "list"}).out, listing("balanced"));
  // "ls" works as list, a pin of strict becomes the current level, and an unknown pin reads as
  // balanced.
  EXPECT_EQ(piped({"level", "ls"}, {"ORV_GUARDRAILS_LEVEL=strict"}).out, listing("strict"));
  EXPECT_EQ(piped({"level", "list"}, {"ORV_GUARDRAILS_LEVEL=paranoid"}).out, listing("balanced"));

  // No rules: no posture line.
  const std::string balanced_line =
      "Guardrails level: balanced — recommended default — DENY catastrophic, ASK on dual-use "
      "danger, normal coding untouched\n";
  // With no rules files there is no baseline pack to count, so only the level line prints.
  EXPECT_EQ(piped({"level"}).out, balanced_line);

  // The baseline pack's posture at each level.
  home_.dir().Write(".brindlecot/rules/baseline.rules",
                    "rule baseline-rm {\n  severity error\n  DENY execution\n  IF command CONTAINS \"rm -rf /\"\n  MESSAGE \"m\"\n}\n"
                    "rule baseline-curl {\n  severity warning\n  ASK execution\n  IF command CONTAINS \"curl\"\n  MESSAGE \"m\"\n  PROMPT \"p\"\n}\n"
                    "rule baseline-lockdown-net {\n  enabled false\n  DENY network\n  IF command CONTAINS \"http\"\n  MESSAGE \"m\"\n}\n"
                    "rule mine {\n  LOG execution\n  IF command CONTAINS \"ls\"\n  MESSAGE \"m\"\n}\n");
  // A file that cannot be parsed is skipped with a warning on stderr, and the count still comes
  // from the other file.
  home_.dir().Write(".brindlecot/rules/broken.rules", "rule {\n");
  testing::OrvRun r = piped({"level", "show"});
  EXPECT_EQ(r.out, balanced_line + "  baseline pack at this level: 1 DENY · 1 ASK · 0 LOG · 1 off\n");
  EXPECT_THAT(r.err, HasSubstr("Skipped unparseable rule file"));

  // Setting: any case, blanks around; the store file is touched, not created.
  const std::string store = home_.dir().Sub(".brindlecot/rules.db");
  ASSERT_TRUE(base::WriteFile(store, ""));
  // Both the access and modification times are set to 1000000000 seconds, so any later touch moves
  // the mtime past that mark.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, store.c_str(), old_times, 0), 0);
  r = piped({"level", "  STRICT "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Guardrails level → strict — balanced + every dual-use ASK becomes a DENY (more "
            "blocking, fewer prompts)\n"
            "  saved to " + configFile() +
                "; applies to the agent-safety-baseline pack on the next eval.\n"
                "  baseline pack at this level: 2 DENY · 0 ASK · 0 LOG · 1 off\n");
  EXPECT_EQ(*base::ReadFile(configFile()), "[guardrails]\nlevel = \"strict\"\n");
  // 1000000000 seconds in nanoseconds, plus one: the level change must have touched the existing
  // store.
  EXPECT_GT(base::StatPath(store).mtime_ns, int64_t{1000000000} * 1000000000 + 1);
  ASSERT_TRUE(base::RemoveFile(store));
  EXPECT_EQ(person({"level", "monitor"}).exit_code, 0);
  // Once the store is gone, setting a level does not create it again.
  EXPECT_FALSE(base::PathExists(store));
  EXPECT_THAT(piped({"level"}).out, HasSubstr("0 DENY · 0 ASK · 2 LOG · 1 off"));

  // An existing [guardrails] level line is replaced, the rest kept.
  ASSERT_TRUE(base::WriteFile(configFile(), "# mine\r\n[guardrails]\r\nlevel = \"minimal\" # old\r\n[hook]\r\n"));
  EXPECT_EQ(piped({"level", "lockdown"}).exit_code, 0);
  EXPECT_EQ(*base::ReadFile(configFile()), "# mine\r\n[guardrails]\r\nlevel = \"lockdown\"\n[hook]\r\n");

  // An invalid environment value reads as balanced, though the file says otherwise.
  EXPECT_EQ(piped({"level"}, {"ORV_GUARDRAILS_LEVEL=paranoid"}).out,
            balanced_line + "  baseline pack at this level: 1 DENY · 1 ASK · 0 LOG · 1 off\n");
}

}  // namespace
}  // namespace orv::cli
