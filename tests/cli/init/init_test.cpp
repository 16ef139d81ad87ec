#include "cli/init/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/platform.h"
#include "base/jsontree.h"
#include "config/paths.h"
#include "mode/mode.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;

struct Terminal {
  explicit Terminal(std::string input, bool tty = true) : in(std::move(input)) {
    io = std::make_unique<initIO>(initIO{out, err, in, tty});
  }
  std::ostringstream out, err;
  std::istringstream in;
  std::unique_ptr<initIO> io;
};

TEST(InitTerms, PromptAnswersAndTheRecord) {
  testing::TestHome home;
  testing::ScopedEnv ci("CI", std::nullopt);
  struct Case {
    std::string input;
    bool tty;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"", true, "terms of service not accepted (no input).\nRe-run with --accept-terms"},
      {"\n", true, "terms of service not accepted.\nRe-run with --accept-terms"},
      {"no\n", true, "terms of service not accepted.\n"},
      {"y\n", false, "terms of service not accepted.\n"},
      {"  YES \n", true, nullptr},
  };
  for (const auto& c : cases) {
    Terminal t(c.input, c.tty);
    auto st = initTermsGate(initFlags{}, "", *t.io);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(st) << c.input;
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.refusal));
      EXPECT_FALSE(initWizardRead().termsAccepted);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(t.out.str(), HasSubstr("Brindlecot Terms of Service\n"));
    EXPECT_THAT(t.out.str(), ::testing::EndsWith("Do you accept the Brindlecot Terms of Service? [y/N] "));
  }
  initWizardData d = initWizardRead();
  EXPECT_TRUE(d.termsAccepted);
  EXPECT_EQ(d.termsVersion, "2026-06-13");
  EXPECT_EQ(d.dataHome, config::Dir());
  EXPECT_EQ(d.termsAcceptedAt.size(), std::string("2026-06-13T14:05:09+02:00").size() -
                                          (d.termsAcceptedAt.ends_with("Z") ? 5 : 0));

  // Accepted: no prompt, even without a terminal.
  Terminal again("", false);
  EXPECT_TRUE(initTermsGate(initFlags{}, "", *again.io));
  EXPECT_EQ(again.out.str(), "");
}

TEST(InitTerms, OlderVersionAsksAgainAndUnknownKeysAreDropped) {
  testing::TestHome home;
  testing::ScopedEnv ci("CI", "1");
  home.dir().Write(".brindlecot/wizard.json",
                   R"({"termsAccepted":true,"termsVersion":"2025-01-01","setupCompleted":true,)"
                   R"("authCompleted":false,"extra":1,"dataHome":"/elsewhere"})");
  Terminal t("y\n");
  ASSERT_FALSE(initTermsGate(initFlags{}, "", *t.io));  // CI set: no prompt
  initFlags accept;
  accept.acceptTerms = true;
  ASSERT_TRUE(initTermsGate(accept, "", *t.io));
  auto doc = base::json::ParseTree(*base::ReadFile(config::Path("wizard.json")));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& m : doc->Members()) keys.push_back(m.first);
  EXPECT_THAT(keys, ::testing::ElementsAre("authCompleted", "setupCompleted", "termsAccepted",
                                           "termsVersion", "termsAcceptedAt", "dataHome"));
  EXPECT_EQ(doc->Find("termsVersion")->Text(), "2026-06-13");
  EXPECT_EQ(doc->Find("dataHome")->Text(), "/elsewhere");
}

TEST(InitConfirm, EmptyIsYesAndWithoutATerminalNoQuestion) {
  testing::ScopedEnv ci("CI", std::nullopt);
  struct Case {
    std::string input;
    bool tty;
    bool want;
  } cases[] = {{"\n", true, true}, {"", true, true}, {"Y\n", true, true},
               {"n\n", true, false}, {"nope\n", true, false}, {"n\n", false, true}};
  for (const auto& c : cases) {
    Terminal t(c.input, c.tty);
    EXPECT_EQ(initConfirm(*t.io), c.want) << c.input;
    EXPECT_EQ(t.out.str(), c.tty ? "Proceed with the above? [Y/n] " : "");
  }
}

TEST(InitHome, HomeFlagIsMadeAbsoluteAndRecorded) {
  testing::TestHome home;
  testing::ScopedEnv restore("BRINDLECOT_HOME", std::nullopt);
  auto abs = initPrepareHomeFlag("rel/../portable");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, base::CurrentDir() + "/portable");
  EXPECT_EQ(base::Getenv("BRINDLECOT_HOME"), *abs);
  EXPECT_EQ(*initPrepareHomeFlag(""), "");
  const std::string dir = home.dir().Sub("portable-home");
  ASSERT_TRUE(initPersistHomeFlag(dir));
  EXPECT_TRUE(base::IsDir(dir));
  EXPECT_EQ(initWizardRead().dataHome, dir);  // the data home itself stays under the test dir
}

TEST(InitProfile, PostureWritesTheGovernanceMode) {
  testing::TestHome home;
  ASSERT_TRUE(initApplyProfileMode(""));
  EXPECT_FALSE(base::PathExists(config::Path("mode-state.json")));
  ASSERT_TRUE(initApplyProfileMode("observe"));
  EXPECT_EQ(mode::Effective(), "audit");
  auto doc = base::json::ParseTree(*base::ReadFile(config::Path("mode-state.json")));
  EXPECT_EQ(doc->Find("setBy")->Text(), "cli");
  EXPECT_EQ(doc->Find("reason")->Text(), "orv init --profile=observe");
  EXPECT_EQ(doc->Find("rearmAt"), nullptr);
  ASSERT_TRUE(initApplyProfileMode("guarded"));
  EXPECT_EQ(mode::Effective(), "on");
}

}  // namespace
}  // namespace orv::cli
