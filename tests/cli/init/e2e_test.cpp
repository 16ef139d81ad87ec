// `orv init` and `orv setup` through the built binary in a fresh test home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include <algorithm>

#include "base/fs.h"
#include "base/jsontree.h"
#include "base/text.h"
#include "config/paths.h"
#include "db/db.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;

// Hook commands written by init contain the binary's resolved path, so expectations compare
// against realpath's result. If resolution fails, the unresolved path from OrvBinary is used
// instead.
std::string realOrv() {
  char buf[4096];
  return ::realpath(testing::OrvBinary().c_str(), buf) ? std::string(buf) : testing::OrvBinary();
}

// Runs the binary with the test home as its working directory. Stdin defaults to an empty string,
// and ORV_CLIENT=none is the only variable added.
testing::OrvRun initIn(const testing::TestHome& home, std::vector<std::string> args,
                       std::optional<std::string> stdin_data = std::string()) {
  return testing::RunOrv(args, {"ORV_CLIENT=none"}, std::move(stdin_data), std::chrono::seconds(30),
                         home.path());
}

// Each refusal must exit 1 with exactly the given stderr and no stdout, and leave the test home
// empty, so validation happens before any write. Client ids, profile names and hook ids are all
// matched case-sensitively.
TEST(InitBinary, RefusalsWriteNothing) {
  testing::TestHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"init", "--client=Cursor"},
       "orv: init: unknown adapter: \"Cursor\". Available: claude-code, antigravity, gemini, "
       "codex, codex-desktop, copilot, cursor, grok, grok-bot, replit, opencode, aider, pi\n"},
      {{"init", "--profile=Observe", "--accept-terms"},
       "orv: init: unknown --profile 'Observe'. Use 'observe' (watch, log-only — nothing "
       "blocked) or 'guarded' (default enforcement).\n"},
      // A misspelt id would have left Claude Code with no hook at all.
      {{"init", "--hooks=pretooluse,Stop", "--client=claude-code", "--accept-terms"},
       "orv: init: --hooks: unknown hook id \"pretooluse\" (known: PreToolUse, PostToolUse, "
       "UserPromptSubmit, SessionStart, PreCompact, SessionEnd, Stop, SubagentStop; or none)\n"},
  };
  for (const auto& c : cases) {
    testing::OrvRun r = initIn(home, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // An empty home after each case shows that no config, scaffold or terms record was created by
    // the refused run.
    EXPECT_TRUE(base::ListDir(home.path())->empty()) << c.args[1];
  }
}

TEST(InitBinary, GlobalWiresClaudeCodeAndASecondRunVerifies) {
  testing::TestHome home;
  testing::OrvRun r = initIn(home, {"init", "--global", "--accept-terms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string path = home.dir().Sub(".claude/settings.json");
  EXPECT_THAT(r.err, HasSubstr("[orv] Created " + path + "\n"));
  const std::string first = *base::ReadFile(path);
  auto s = base::json::ParseTree(first);
  ASSERT_TRUE(s);
  // The first PreToolUse group has an empty matcher. Its command is the quoted resolved binary
  // path followed by hook eval.
  const base::json::Node& pre = s->Find("hooks")->Find("PreToolUse")->Items().at(0);
  EXPECT_EQ(pre.Find("matcher")->Text(), "");
  EXPECT_EQ(pre.Find("hooks")->Items().at(0).Find("command")->Text(),
            "\"" + realOrv() + "\" hook eval");
  // The test expects 8 hook events, 14 allow entries and 18 deny entries. Any change to the
  // built-in lists must update these counts.
  EXPECT_EQ(s->Find("hooks")->Members().size(), 8u);
  EXPECT_EQ(s->Find("permissions")->Find("allow")->Items().size(), 14u);
  EXPECT_EQ(s->Find("permissions")->Find("deny")->Items().size(), 18u);
  // --global writes no scaffold and asks for no terms.
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot")));

  // A second global run must report Verified and leave the file byte-identical to the first.
  r = initIn(home, {"init", "--global", "--accept-terms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv] Verified " + path + " (no changes needed)\n"));
  EXPECT_EQ(*base::ReadFile(path), first);
}

TEST(InitBinary, TermsGate) {
  testing::TestHome home;
  // Without --accept-terms the run exits 1 and no wizard.json is written.
  testing::OrvRun r = initIn(home, {"init", "--client=generic", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("[orv] terms of service not accepted.\nRe-run with --accept-terms; "
                               "full terms at "));
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot/wizard.json")));

  r = initIn(home, {"init", "--client=generic", "--yes", "--accept-terms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Acceptance is stored in wizard.json together with the terms version and the data home it was
  // accepted for.
  auto wizard = base::json::ParseTree(*base::ReadFile(home.dir().Sub(".brindlecot/wizard.json")));
  ASSERT_TRUE(wizard);
  EXPECT_TRUE(wizard->Find("termsAccepted")->AsBool());
  EXPECT_EQ(wizard->Find("termsVersion")->Text(), "2026-06-13");
  EXPECT_EQ(wizard->Find("dataHome")->Text(), home.dir().Sub(".brindlecot"));

  // Accepted once: later runs pass without the flag.
  r = initIn(home, {"init", "--client=generic", "--yes"});
  // This run passes without the flag only because the acceptance stored in wizard.json is read
  // back.
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(InitBinary, ListAndSmartWriteNothing) {
  testing::TestHome home;
  testing::OrvRun r = initIn(home, {"init", "--list"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("Available ORV client adapters:"));
  r = initIn(home, {"init", "--list", "--json"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(base::json::ParseTree(r.out));
  r = initIn(home, {"setup", "--smart", "--global"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "  No recognized tech stack detected. Running standard init...\n"
            "  Tip: Run `orv setup` to browse Hub rulesets manually.\n\n");
  EXPECT_TRUE(base::ListDir(home.path())->empty());
  r = initIn(home, {"setup", "--list"});
  // setup rejects --list as an unknown flag with exit 1, even though init accepts it.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orv: unknown flag: --list\n");
}

// A project-only install of the claude-code client, used by the scaffold tests so reruns are
// directly comparable.
const std::vector<std::string> kProjectInit = {"init", "--yes", "--accept-terms",
                                               "--client=claude-code", "--project-only"};

// Counts the lines that equal the needle exactly, so the trailing empty piece after a final
// newline never matches. For example, "a\nb\na\n" with needle "a" gives 2.
int countLines(const std::string& text, std::string_view needle) {
  int n = 0;
  for (const auto& line : base::Split(text, "\n")) n += line == needle;
  return n;
}

// The project is the test home itself, so the store under the test home is
// the one seeding fills.
TEST(InitScaffoldBinary, FirstAndSecondRun) {
  testing::TestHome home;
  testing::OrvRun r = initIn(home, kProjectInit);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // All six starter files must be reported as Created and exist as regular files.
  for (const char* rel :
       {".brindlecot/config.toml", ".brindlecot/rules/security.rules",
        ".brindlecot/rules/agent-safety-baseline.rules", ".brindlecot/rules/self-preservation.rules",
        ".brindlecot/presets/minimal.rules", ".brindlecot/presets/strict.rules"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("Created: ") + rel + "\n"));
    EXPECT_TRUE(base::IsRegularFile(home.dir().Sub(rel))) << rel;
  }
  // The .gitkeep markers keep the rules and presets folders in place even when they hold no rules.
  for (const char* keep : {".brindlecot/.gitkeep", ".brindlecot/rules/.gitkeep",
                           ".brindlecot/presets/.gitkeep"}) {
    EXPECT_TRUE(base::PathExists(home.dir().Sub(keep))) << keep;
  }
  EXPECT_THAT(r.out, HasSubstr("Updated: .gitignore (added autopilot.rules)\n"));
  EXPECT_THAT(r.out, HasSubstr("Seeded "));
  EXPECT_THAT(r.out, HasSubstr("Governance scope: ORV wired its hook for THIS directory only"));
  EXPECT_THAT(r.err, HasSubstr("[orv] Installing adapter: claude-code\n"));
  EXPECT_THAT(r.err, HasSubstr("[orv] Claude Code adapter installed.\n"));

  {
    // Clearing ORV_DB_PATH makes config::DBPath resolve to the default store under the test home,
    // which is the store init seeded.
    testing::ScopedEnv noDbOverride("ORV_DB_PATH", std::nullopt);
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store) << store.error().message();
    auto rows = (*store)->ListRules();
    ASSERT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.ID);
    EXPECT_THAT(ids, ::testing::IsSupersetOf({"no-destructive-ops", "no-secrets",
                                              "orv_self_preservation_cli",
                                              "baseline-ask-curl-pipe-shell"}));
    // The test expects exactly 121 ids with the baseline- prefix. A change to the baseline ruleset
    // must update this number.
    const auto baseline = std::count_if(ids.begin(), ids.end(),
                                        [](const std::string& id) { return id.starts_with("baseline-"); });
    EXPECT_EQ(baseline, 121);
    // Preset files are copied but not seeded, so a rule that only the presets define is absent
    // from the store.
    EXPECT_THAT(ids, ::testing::Not(::testing::Contains("require-approval-deploy")));  // presets stay inactive
    // The count in the Seeded line must equal every row in the store, so before init the store
    // held no rules of its own.
    EXPECT_THAT(r.out, HasSubstr("Seeded " + std::to_string(ids.size()) + " rule(s) into the governance database.\n"));
  }

  const std::string manifestPath = home.dir().Sub(".brindlecot/install-manifest.json");
  const std::string manifest = *base::ReadFile(manifestPath);
  auto doc = base::json::ParseTree(manifest);
  ASSERT_TRUE(doc);
  const size_t entries = doc->Find("entries")->Items().size();
  // One manifest entry per file init wrote or changed.
  EXPECT_EQ(entries, 8u);  // six starter files, .gitignore and the Claude Code settings
  const std::string settings = *base::ReadFile(home.dir().Sub(".claude/settings.json"));
  EXPECT_THAT(settings, HasSubstr("\" hook eval\""));

  // The second run must create, keep and seed nothing, and report 6 preserved starters.
  r = initIn(home, kProjectInit);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Created: ")));
  EXPECT_THAT(r.out, Not(HasSubstr("Kept: ")));
  EXPECT_THAT(r.out, Not(HasSubstr("Seeded ")));
  EXPECT_THAT(r.out, HasSubstr("\nExisting ORV config detected -- your rules and customizations "
                               "were preserved (6 kept). Re-run with --force to reset to starters "
                               "(backs up first).\n"));
  EXPECT_THAT(r.err, HasSubstr("(no changes needed)"));
  // The .gitignore entry must still appear once, so reruns do not append duplicates.
  EXPECT_EQ(countLines(*base::ReadFile(home.dir().Sub(".gitignore")),
                       ".brindlecot/rules/autopilot.rules"),
            1);
  // The manifest and settings files must be byte-identical to those from the first run.
  EXPECT_EQ(*base::ReadFile(manifestPath), manifest);
  EXPECT_EQ(*base::ReadFile(home.dir().Sub(".claude/settings.json")), settings);
}

// The closing report claims protection only when a client was wired and a
// rule is enabled; otherwise it says what the agent meets and what to run.
TEST(InitScaffoldBinary, TheReportClaimsOnlyWhatWasDone) {
  const std::string protectedLine = "\n✓  You are now protected.\n";
  const std::string noRule = "\n⚠  No rule is enabled, so ORV enforces nothing yet.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> has, hasNot;
    // Written as an empty file at this path before the run, so any installer that needs a folder
    // there fails.
    const char* blocker = "";  // a file where the installers want a folder
  } cases[] = {
      {"wired, with rules", kProjectInit, 0, {protectedLine}, {noRule, "Not wired"}},
      // Every detected installer fails: nothing governs the agent.
      {"nothing wired", {"init", "--yes", "--accept-terms", "--project-only"}, 1,
       {"\n✗  No AI client was wired, so ORV governs no agent yet.\n"
        "   Not wired: cursor, grok-bot (see the warnings above).\n"
        "   Wire Claude Code with:  orv init --client=claude-code\n"},
       {protectedLine, "Next steps"}, ".cursor"},
      {"no rules",
       {"init", "--yes", "--accept-terms", "--client=claude-code", "--project-only", "--no-rules",
        "--no-self-protection"},
       0,
       {noRule + "   Every agent tool call is allowed and logged, and Claude Code's prompt check\n"
                 "   (orv hook health) stops each prompt with \"No governance rules found\".\n"
                 "   To enable the starter rules: run `orv init` again without --no-rules\n"},
       {protectedLine}},
      {"hooks alone", {"init", "--global"}, 0,
       {noRule, "To enable the starter rules: run `orv init` in your project to scaffold and load them\n"},
       {protectedLine}},
  };
  for (const auto& c : cases) {
    testing::TestHome home;
    if (*c.blocker != '\0') home.dir().Write(c.blocker, "");
    // PATH points at a folder that does not exist, so no program on the search path can be reached
    // during the run.
    testing::OrvRun r = testing::RunOrv(c.args, {"ORV_CLIENT=none", "PATH=/nonexistent"},
                                        std::string(), std::chrono::seconds(30), home.path());
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    for (const auto& s : c.has) EXPECT_THAT(r.out, HasSubstr(s)) << c.name;
    for (const auto& s : c.hasNot) EXPECT_THAT(r.out, Not(HasSubstr(s))) << c.name;
    if (c.code != 0) {
      // A failed run also prints one error line on stderr that names every client that could not
      // be wired.
      EXPECT_THAT(r.err, HasSubstr("orv: init: no AI client was wired (not wired: cursor, grok-bot)\n"));
    }
    // Every command the report tells the user to run is one this build has.
    std::set<std::string> named;
    // The pattern matches orv followed by a lowercase word of at least two characters that may
    // contain hyphens. orv must be preceded by whitespace, a backtick, an opening parenthesis or
    // the start of the text. std::regex is used without the multiline flag, so ^ matches only the
    // start of the whole output. For example, "run `orv init again" yields init.
    const std::regex command(R"((^|[\s`(])orv ([a-z][a-z-]+))");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), command); it != std::sregex_iterator(); ++it) {
      named.insert((*it)[2]);
    }
    for (const std::string& word : named) {
      // Each subcommand named in the report must accept --help and exit 0, so the report never
      // suggests a command the build lacks.
      testing::OrvRun help = testing::RunOrv({word, "--help"}, {}, "", std::chrono::seconds(10), home.path());
      EXPECT_EQ(help.exit_code, 0) << c.name << ": the report names `orv " << word << "`\n" << help.err;
    }
  }
}

TEST(InitScaffoldBinary, CustomisedStarterKeptUnlessForced) {
  testing::TestHome home;
  ASSERT_EQ(initIn(home, kProjectInit).exit_code, 0);
  const std::string rules = home.dir().Sub(".brindlecot/rules/security.rules");
  const std::string starter = *base::ReadFile(rules);
  // A note appended to a starter makes it differ from the shipped text, which is what marks it as
  // customised.
  ASSERT_TRUE(base::WriteFile(rules, starter + "# my note\n"));

  testing::OrvRun r = initIn(home, kProjectInit);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Kept: .brindlecot/rules/security.rules (your customizations preserved)\n"));
  EXPECT_EQ(*base::ReadFile(rules), starter + "# my note\n");

  std::vector<std::string> forced = kProjectInit;
  forced.push_back("--force");
  // --force backs up the customised file to .bak first, then resets it to the starter, and the
  // preserved-config summary disappears.
  r = initIn(home, forced);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Backed up .brindlecot/rules/security.rules -> "
                               ".brindlecot/rules/security.rules.bak\nReset: "
                               ".brindlecot/rules/security.rules\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Existing ORV config detected")));
  EXPECT_EQ(*base::ReadFile(rules), starter);
  EXPECT_EQ(*base::ReadFile(rules + ".bak"), starter + "# my note\n");
}

TEST(InitScaffoldBinary, DryRunAndJsonWriteNothing) {
  testing::TestHome home;
  testing::OrvRun r = initIn(home, {"init", "--dry-run", "--client=claude-code"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("orv init — transparent preview\n"));
  EXPECT_THAT(r.out, HasSubstr("\n   create  .brindlecot/config.toml\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("\n(dry-run — no files written)\n"));
  // The JSON plan names the working directory, and after both dry runs the home is still empty.
  r = initIn(home, {"init", "--json", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto plan = base::json::ParseTree(r.out);
  ASSERT_TRUE(plan) << r.out;
  EXPECT_EQ(plan->Find("cwd")->Text(), home.path());
  EXPECT_TRUE(base::ListDir(home.path())->empty());

  // After a real run the preview shows every starter as unchanged.
  ASSERT_EQ(initIn(home, kProjectInit).exit_code, 0);
  r = initIn(home, {"init", "--dry-run", "--client=claude-code", "--project-only"});
  EXPECT_THAT(r.out, HasSubstr("\n   unchanged  .brindlecot/rules/security.rules\n"));
  EXPECT_THAT(r.out, HasSubstr("\n   modify  .gitignore\n"));
}

TEST(InitScaffoldBinary, UnknownToggleSchemaStopsBeforeAnyWrite) {
  testing::TestHome home;
  // Version 7 is not the supported schema version 1, so toggle resolution fails.
  home.dir().Write(".brindlecot/agent-toggles.json", "{\"version\": 7, \"agents\": {}}\n");
  testing::OrvRun r = initIn(home, kProjectInit);
  EXPECT_EQ(r.exit_code, 1);
  const std::string path = home.dir().Sub(".brindlecot/agent-toggles.json");
  EXPECT_THAT(r.err, HasSubstr("orv: init: cannot resolve adapter toggles — " + path +
                               " has unknown schema version 7 (expected 1) — fix the file, or "
                               "reset to defaults by deleting it: rm " + path +
                               "\n[orv] Fix or delete the file above, then re-run orv init.\n"));
  // No config, rules folder, client settings or .gitignore exists, so the toggle check runs before
  // any write.
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot/config.toml")));
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot/rules")));
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".claude")));
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".gitignore")));
}

// A client file that is not one JSON object stops an explicit install with
// the client and the file named, before the bookkeeping, and stays as it was.
TEST(InitScaffoldBinary, ExplicitInstallFailureStopsBeforeTheBookkeeping) {
  // Each case puts malformed JSON in a file the explicit client must merge into.
  struct Case {
    const char* client;
    const char* file;
    const char* content;
  } cases[] = {
      {"cursor", ".cursor/hooks.json", "[1]"},
      {"cursor", ".cursor/hooks.json", "{"},
      {"copilot", ".vscode/mcp.json", "{"},
  };
  for (const auto& c : cases) {
    testing::TestHome home;
    const std::string path = home.dir().Write(c.file, c.content);
    testing::OrvRun r = initIn(home, {"init", "--yes", "--accept-terms",
                                      std::string("--client=") + c.client});
    EXPECT_EQ(r.exit_code, 1) << c.client << " " << c.content;
    EXPECT_THAT(r.err, HasSubstr("orv: init: adapter \"" + std::string(c.client) +
                                 "\" install failed: " + c.client + ": "));
    EXPECT_THAT(r.err, HasSubstr(path));
    EXPECT_EQ(*base::ReadFile(path), c.content);
    // The starters exist but .gitignore, the manifest and rules.db do not. So the scaffold is
    // written before the adapter install, and the bookkeeping comes only after it succeeds.
    EXPECT_TRUE(base::PathExists(home.dir().Sub(".brindlecot/config.toml")));  // starters stay
    EXPECT_FALSE(base::PathExists(home.dir().Sub(".gitignore")));
    EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot/install-manifest.json")));
    EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot/rules.db")));
  }
}

// The first run finds no database to delete. The observe profile is stored as mode audit in
// mode-state.json.
TEST(InitScaffoldBinary, ResetDbAndObserveProfile) {
  testing::TestHome home;
  const std::vector<std::string> run = {"init",           "--yes",           "--accept-terms",
                                        "--client=generic", "--profile=observe", "--reset-db"};
  testing::OrvRun r = initIn(home, run);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string db = home.dir().Sub(".brindlecot/rules.db");
  EXPECT_THAT(r.out, HasSubstr("No existing database at " + db + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\n👁  OBSERVE mode — ORV is now WATCHING, not blocking.\n"));
  EXPECT_THAT(r.err, HasSubstr("[orv] Generic adapter installed."));
  auto mode = base::json::ParseTree(*base::ReadFile(home.dir().Sub(".brindlecot/mode-state.json")));
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Find("mode")->Text(), "audit");

  r = initIn(home, run);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // On the second run the existing rules.db is deleted and the fresh store is seeded again.
  EXPECT_THAT(r.out, HasSubstr("Deleted: " + db + " (will be recreated on next eval)\n"));
  EXPECT_THAT(r.out, HasSubstr("Seeded "));  // the fresh store is seeded again
}

// `orv init --reset-db` while the workspace's daemon serves: the daemon
// follows the new store, enforces the rules seeded into it and writes its
// audit rows there.
TEST(InitScaffoldBinary, ResetDbUnderARunningDaemon) {
  testing::TestHome home;
  ASSERT_EQ(initIn(home, kProjectInit).exit_code, 0);
  const std::string socket = home.dir().Sub("d.sock");
  // The namespace argument includes this process's id, and the socket sits under the test home, so
  // concurrent test runs do not share a daemon.
  testing::BackgroundProgram daemon(testing::OrvBinary(), {"daemon", "--ns=5e7d" + std::to_string(::getpid())},
                                    {"ORV_DAEMON_SOCKET=" + socket}, "", home.path());
  ASSERT_TRUE(testing::WaitFor([&] { return config::SocketIsLive(socket); }, std::chrono::seconds(10)));
  // Sends a Bash tool payload on stdin to hook eval, with the socket path and ORV_NO_AUTOSTART=1
  // set. The command is placed into the JSON as-is, so callers must pass text with nothing JSON
  // would need escaped.
  auto hook = [&](const std::string& command) {
    return testing::RunOrv({"hook", "eval"},
                           {"ORV_DAEMON_SOCKET=" + socket, "ORV_NO_AUTOSTART=1", "CLAUDECODE=1"},
                           R"({"tool_name":"Bash","tool_input":{"command":")" + command + R"("}})",
                           std::chrono::seconds(30), home.path());
  };
  // Before the team rule exists, the call is allowed with exit 0.
  EXPECT_EQ(hook("drop-prod-db --now").exit_code, 0);

  // The team rule is written after the first init, so only the reset's reseed can bring it into
  // the store.
  home.dir().Write(".brindlecot/rules/team.rules",
                   "rule no-prod-drop {\n  DENY execution\n  MESSAGE \"Never drop the production database\"\n"
                   "  IF command CONTAINS \"drop-prod-db\"\n}\n");
  std::vector<std::string> reset = kProjectInit;
  reset.push_back("--reset-db");
  testing::OrvRun r = initIn(home, reset);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Deleted: "));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the daemon's reload gate

  r = hook("drop-prod-db --now");
  // After the reset, the same call is denied with exit 2 and the team rule's message.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Never drop the production database"));
  daemon.Signal(SIGTERM);  // its stop writes the queued rows
  EXPECT_EQ(daemon.Wait(std::chrono::seconds(10)), 0);
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  auto rows = (*store)->QueryAuditRecent(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);  // only the call after the reset is in the new store
  // The one audit row comes from the daemon and names the team rule, so the daemon writes to the
  // new store.
  EXPECT_EQ(rows->at(0).Source, "daemon");
  EXPECT_EQ(rows->at(0).RuleID, "no-prod-drop");
}

// The command init writes into the project's Claude Code settings, run the
// way Claude Code runs it (through a shell, the call on standard input),
// is governed by the project's own rules.
TEST(InitScaffoldBinary, WrittenHookCommandGovernsClaudeCodeCalls) {
  testing::TestHome home;
  // The project folder is created by the Write call below, which also places the team rule in it.
  const std::string project = home.dir().Sub("proj");
  // A real user's session: the home in HOME, no test-folder override.
  std::vector<std::string> user = {"BRINDLECOT_TEST_DIR=", "BRINDLECOT_HOME=", "HOME=" + home.path(),
                                   "ORV_CLIENT=none"};
  // A team rule already in the folder is seeded into the store with the starters.
  home.dir().Write("proj/.brindlecot/rules/team.rules",
                   "rule no-prod-drop {\n  DENY execution\n  priority 95\n"
                   "  MESSAGE \"Never drop the production database\"\n"
                   "  IF command CONTAINS \"drop-prod-db\"\n}\n");
  testing::OrvRun r = testing::RunOrv(
      {"init", "--yes", "--accept-terms", "--client=claude-code", "--project-only"},
      user, std::string(), std::chrono::seconds(30), project);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto settings = base::json::ParseTree(*base::ReadFile(project + "/.claude/settings.json"));
  ASSERT_TRUE(settings);
  // Reads the first PreToolUse command exactly as init wrote it, so the test runs what the client
  // would run.
  const std::string command = settings->Find("hooks")->Find("PreToolUse")->Items().at(0)
                                  .Find("hooks")->Items().at(0).Find("command")->Text();
  // The command and the project path are placed into the JSON without escaping.
  auto payload = [&](const std::string& cmd) {
    return R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Bash",)"
           R"("tool_input":{"command":")" + cmd + R"("},"cwd":")" + project + R"("})";
  };
  std::vector<std::string> env = user;
  // ORV_CLIENT is set empty so it overrides the none value in the user environment.
  env.insert(env.end(), {"ORV_NO_AUTOSTART=1", "CLAUDECODE=1", "ORV_CLIENT="});
  // Runs through /bin/sh -c with the payload on stdin: a denied call exits 2 with the team rule's
  // message, and an unmatched call exits 0.
  testing::OrvRun denied = testing::RunProgram("/bin/sh", {"-c", command}, env,
                                               payload("./drop-prod-db --now"),
                                               std::chrono::seconds(30), project);
  EXPECT_EQ(denied.exit_code, 2) << denied.out << denied.err;
  EXPECT_THAT(denied.err, HasSubstr("Never drop the production database"));
  testing::OrvRun allowed = testing::RunProgram("/bin/sh", {"-c", command}, env, payload("ls -la"),
                                                std::chrono::seconds(30), project);
  EXPECT_EQ(allowed.exit_code, 0) << allowed.out << allowed.err;
}

// `init --home DIR`: the hook commands written into the client's settings
// carry that data home, so the hooks Claude Code runs (with its own,
// different environment) read the store init seeded there.
TEST(InitScaffoldBinary, AChosenDataHomeReachesTheHooks) {
  testing::TestHome home;
  const std::string project = home.dir().Sub("proj");
  // The apostrophe in the data home's name tests how init quotes it for the shell.
  const std::string dataHome = home.dir().Sub("it's home");
  ASSERT_TRUE(base::MkdirAll(project));
  const std::vector<std::string> user = {"BRINDLECOT_TEST_DIR=", "BRINDLECOT_HOME=",
                                         "HOME=" + home.path(), "ORV_CLIENT=none"};
  const std::vector<std::string> init = {"init", "--yes", "--accept-terms", "--client=claude-code",
                                         "--project-only"};
  std::vector<std::string> withHome = init;
  withHome.push_back("--home=" + dataHome);
  testing::OrvRun r = testing::RunOrv(withHome, user, std::string(), std::chrono::seconds(30), project);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto commandOf = [&](const char* event) {
    auto settings = base::json::ParseTree(*base::ReadFile(project + "/.claude/settings.json"));
    return settings->Find("hooks")->Find(event)->Items().at(0).Find("hooks")->Items().at(0)
        .Find("command")->Text();
  };
  // Inside single quotes, an apostrophe is written as '\'', which closes the quote, adds an
  // escaped apostrophe and reopens the quote. So it's home becomes 'it'\''s home'.
  EXPECT_EQ(commandOf("PreToolUse"),
            "BRINDLECOT_HOME='" + home.dir().Sub("it'\\''s home") + "' \"" + realOrv() + "\" hook eval");
  // Only the store holds the rules now: what the hook enforces came from it.
  ASSERT_TRUE(base::RemoveAll(project + "/.brindlecot/rules"));
  // With the project's rules folder removed, the deny below can come only from the store in the
  // chosen data home.
  std::vector<std::string> env = user;
  env.insert(env.end(), {"ORV_NO_AUTOSTART=1", "CLAUDECODE=1", "ORV_CLIENT="});
  testing::OrvRun denied = testing::RunProgram(
      "/bin/sh", {"-c", commandOf("PreToolUse")}, env,
      R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /tmp/x"}})",
      std::chrono::seconds(30), project);
  // The destructive rm is denied by a starter rule with exit 2.
  EXPECT_EQ(denied.exit_code, 2) << denied.out << denied.err;
  EXPECT_THAT(denied.err, HasSubstr("Destructive command blocked."));
  // The UserPromptSubmit command with empty stdin exits 0, because the store in the chosen data
  // home holds rules.
  testing::OrvRun health = testing::RunProgram("/bin/sh", {"-c", commandOf("UserPromptSubmit")}, env,
                                               std::string(), std::chrono::seconds(30), project);
  EXPECT_EQ(health.exit_code, 0) << health.err;

  // A run without --home points the hooks back at the default data home.
  r = testing::RunOrv(init, user, std::string(), std::chrono::seconds(30), project);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without --home, the data-home prefix is dropped and the command is the bare quoted binary path
  // again.
  EXPECT_EQ(commandOf("PreToolUse"), "\"" + realOrv() + "\" hook eval");
}

}  // namespace
}  // namespace orv::cli
