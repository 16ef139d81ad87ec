// `orv init` and `orv setup` through the built binary in a fresh test home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include "base/fs.h"
#include "base/jsontree.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;

std::string realOrv() {
  char buf[4096];
  // If realpath fails, the path is returned as given, so the comparison below uses the same string
  // the binary would see.
  return ::realpath(testing::OrvBinary().c_str(), buf) ? std::string(buf) : testing::OrvBinary();
}

testing::OrvRun initIn(const testing::TestHome& home, std::vector<std::string> args,
                       std::optional<std::string> stdin_data = std::string()) {
  // Every run gets ORV_CLIENT=none, runs inside the test home and by default has empty stdin.
  return testing::RunOrv(args, {"ORV_CLIENT=none"}, std::move(stdin_data), std::chrono::seconds(30),
                         home.path());
}

TEST(InitBinary, RefusalsWriteNothing) {
  testing::TestHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"init", "--client=Cursor"},
       "orv: init: unknown adapter: \"Cursor\". Available: claude-code, antigravity, gemini, "
       "codex, codex-desktop, copilot, cursor, grok, grok-bot, replit, opencode, aider, pi\n"},
      {{"setup", "--profile=Observe", "--accept-terms"},
       "orv: init: unknown --profile 'Observe'. Use 'observe' (watch, log-only — nothing "
       "blocked) or 'guarded' (default enforcement).\n"},
  };
  for (const auto& c : cases) {
    testing::OrvRun r = initIn(home, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The home must still be empty, which shows each refusal happens before anything is written.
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
  const base::json::Node& pre = s->Find("hooks")->Find("PreToolUse")->Items().at(0);
  EXPECT_EQ(pre.Find("matcher")->Text(), "");
  EXPECT_EQ(pre.Find("hooks")->Items().at(0).Find("command")->Text(),
            "\"" + realOrv() + "\" hook eval");
  // Counted on the first run: 8 hook events, 14 allow entries and 18 deny entries.
  EXPECT_EQ(s->Find("hooks")->Members().size(), 8u);
  EXPECT_EQ(s->Find("permissions")->Find("allow")->Items().size(), 14u);
  EXPECT_EQ(s->Find("permissions")->Find("deny")->Items().size(), 18u);
  // --global writes no scaffold and asks for no terms.
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot")));

  // On the second run the command reports a verification and leaves the file byte-identical.
  r = initIn(home, {"init", "--global", "--accept-terms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv] Verified " + path + " (no changes needed)\n"));
  EXPECT_EQ(*base::ReadFile(path), first);
}

TEST(InitBinary, TermsGate) {
  testing::TestHome home;
  // Without --accept-terms on a first run, init exits 1 and writes no wizard record.
  testing::OrvRun r = initIn(home, {"init", "--client=generic", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("[orv] terms of service not accepted.\nRe-run with --accept-terms; "
                               "full terms at "));
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot/wizard.json")));

  r = initIn(home, {"init", "--client=generic", "--yes", "--accept-terms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto wizard = base::json::ParseTree(*base::ReadFile(home.dir().Sub(".brindlecot/wizard.json")));
  ASSERT_TRUE(wizard);
  EXPECT_TRUE(wizard->Find("termsAccepted")->AsBool());
  EXPECT_EQ(wizard->Find("termsVersion")->Text(), "2026-06-13");
  // The wizard record also stores the data home under the test home.
  EXPECT_EQ(wizard->Find("dataHome")->Text(), home.dir().Sub(".brindlecot"));

  // Accepted once: later runs pass without the flag.
  r = initIn(home, {"init", "--client=generic", "--yes"});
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
  // Smart setup with nothing detected falls back to standard init, and together with --global it
  // leaves the home empty.
  r = initIn(home, {"setup", "--smart", "--global"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "  No recognized tech stack detected. Running standard init...\n"
            "  Tip: Run `orv setup` to browse Hub rulesets manually.\n\n");
  EXPECT_TRUE(base::ListDir(home.path())->empty());
  r = initIn(home, {"setup", "--list"});
  // setup does not accept --list, even though init does.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orv: unknown flag: --list\n");
}

}  // namespace
}  // namespace orv::cli
