// The autopilot's files: the settings scanner and its overrides, the
// ledger's reading (bad lines, order, limits) and rotation, the pause
// state, and writes that report their failure.
#include "autopilotstate/autopilotstate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "config/paths.h"
#include "testing/testing.h"

namespace orv::autopilotstate {
namespace {

// Each case writes its lines under an [autopilot] header and reads them back; the later blocks
// check section boundaries, the environment overrides and the JSON form.
TEST(AutopilotConfig, TheScannerAndTheOverrides) {
  testing::TestHome home;
  // Both overrides are unset for the whole test so the environment of the machine running it
  // cannot change what the file decides; the blocks below set them one at a time.
  testing::ScopedEnv noOn("ORV_AUTOPILOT", std::nullopt);
  testing::ScopedEnv noTrust("ORV_AUTOPILOT_TRUST", std::nullopt);
  // The members default to what the reader yields with nothing set, so a case lists values only up
  // to the last one that differs: "insights off" must spell out the tier and the interval to reach
  // the insights flag.
  struct Case {
    const char* name;
    std::string section;
    bool enabled = true;
    std::string tier = "certified-signed";
    int64_t hub = kDefaultIntervalMs;
    bool insights = true;
  } cases[] = {
      {"no file", "", true},
      {"quoted true is not true", "enabled = \"true\"\n", false},
      {"bare true with a comment", "enabled = false\nenabled = true # yes\n", true},
      {"insights off", "insights = no\n", true, "certified-signed", kDefaultIntervalMs, false},
      {"single-quoted tier", "trust_tier = 'official-only'\n", true, "official-only"},
      {"unknown tier", "trust_tier = strict\n", true},
      {"floor of a minute", "hub_update_interval_ms = 1000\n", true, "certified-signed", 60000},
      {"zero", "hub_update_interval_ms = 0\n", true},
      {"negative", "hub_update_interval_ms = -5\n", true},
      {"not a number", "hub_update_interval_ms = 2h\n", true},
      {"the last valid value", "hub_update_interval_ms = 7200000\nhub_update_interval_ms = x\n", true,
       "certified-signed", 7200000},
  };
  // The interval cases show the rules: 1000 ms is raised to the one-minute floor of 60000, while
  // zero, a negative number or text such as 2h leave the default, and a bad line after a good one
  // keeps the good value.
  for (const auto& c : cases) {
    // The file is written even for the no-file case, but that case reads none.toml instead, which
    // is never created, so what it checks is the missing-file path.
    const std::string path = home.dir().Write("c.toml", c.section.empty() ? "" : "[autopilot]\n" + c.section);
    const Config got = ReadAutopilotConfig(c.section.empty() ? home.dir().Sub("none.toml") : path);
    EXPECT_EQ(got.Enabled, c.enabled) << c.name;
    EXPECT_EQ(got.TrustTier, c.tier) << c.name;
    EXPECT_EQ(got.HubUpdateIntervalMs, c.hub) << c.name;
    EXPECT_EQ(got.InsightsEnabled, c.insights) << c.name;
  }

  // A header with a comment opens nothing; a later section ends it.
  const std::string path = home.dir().Write(
      "s.toml", "[autopilot] # mine\nenabled = false\n[autopilot]\n# note\ninsights = false\n[hook]\n"
                "enabled = false\n");
  Config got = ReadAutopilotConfig(path);
  // Traced: the first header carries a comment, so enabled = false sits in no section and Enabled
  // stays true; the bare second header opens the section, so insights = false counts, and [hook]
  // closes it before its own enabled = false.
  EXPECT_TRUE(got.Enabled);
  EXPECT_FALSE(got.InsightsEnabled);

  const std::string off = home.dir().Write("off.toml", "[autopilot]\nenabled = true\n");
  {
    testing::ScopedEnv on("ORV_AUTOPILOT", "true");  // neither 0 nor 1: no change
    // The file's enabled = x is not a bare true, so it reads as false, and the override's value
    // true leaves that alone.
    EXPECT_FALSE(ReadAutopilotConfig(home.dir().Write("d.toml", "[autopilot]\nenabled = x\n")).Enabled);
  }
  {
    // 0 turns off a file that says enabled = true.
    testing::ScopedEnv on("ORV_AUTOPILOT", "0");
    EXPECT_FALSE(ReadAutopilotConfig(off).Enabled);
  }
  {
    // The quotes around the value are stripped and off is taken as the tier.
    testing::ScopedEnv trust("ORV_AUTOPILOT_TRUST", "'off'");
    EXPECT_EQ(ReadAutopilotConfig(off).TrustTier, "off");
  }
  {
    // An empty value counts as unset and the default tier stays.
    testing::ScopedEnv trust("ORV_AUTOPILOT_TRUST", "");
    EXPECT_EQ(ReadAutopilotConfig(off).TrustTier, "certified-signed");
  }
  // Keys come in this order and in camel case; both intervals are 86400000 ms, one day, since
  // off.toml sets neither.
  EXPECT_EQ(ReadAutopilotConfig(off).ToJSON().dump(),
            R"({"enabled":true,"trustTier":"certified-signed","hubUpdateIntervalMs":86400000,)"
            R"("insightsEnabled":true,"insightsIntervalMs":86400000})");
}

TEST(AutopilotLedger, BadLinesOrderAndLimits) {
  testing::TestHome home;
  // With no ledger file the result is empty.
  EXPECT_TRUE(ReadLedger(5).empty());
  std::string text;
  // 150 good entries with ts 1 to 150, and after the tenth a run of lines the reader must drop: a
  // text ts, an empty object, a fractional ts, a reason of the wrong kind, text that is not JSON,
  // and blank and space-only lines.
  for (int i = 1; i <= 150; ++i) {
    text += R"({"ts":)" + std::to_string(i) + R"(,"type":"pause"})" "\n";
    if (i == 10) {
      text += R"({"ts":"11","type":"pause"})" "\n";     // ts as text
      text += "{}\n";
      text += R"({"ts":1.5,"type":"pause"})" "\n";      // a fraction
      text += R"({"ts":12,"type":"pause","reason":3})" "\n";  // a member of the wrong kind
      text += "not json\n\n   \n";
    }
  }
  home.dir().Write(".brindlecot/autopilot-ledger.jsonl", text);
  // The newest entries come first, so a limit of 50 gives ts 150 down to 101.
  auto got = ReadLedger(50);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front().Ts, 150);
  EXPECT_EQ(got.back().Ts, 101);
  // A limit of zero or below falls back to 100 entries.
  EXPECT_EQ(ReadLedger(0).size(), 100u);
  EXPECT_EQ(ReadLedger(-5).size(), 100u);
  EXPECT_EQ(ReadLedger(1000).size(), 150u);  // the bad lines are gone, their neighbours kept
}

TEST(AutopilotLedger, AppendsInOrderAndRotatesOnce) {
  testing::TestHome home;
  Action a{.Ts = 5, .Type = "rollback", .RulesetID = "acme/web", .ToVersion = 3, .Reason = "user invoked rollback"};
  ASSERT_TRUE(LogAction(a));
  const std::string path = config::Path("autopilot-ledger.jsonl");
  // The entry is one line of JSON with its fields in this order, ended by a newline.
  EXPECT_EQ(base::ReadFile(path).value(),
            R"({"ts":5,"type":"rollback","rulesetId":"acme/web","toVersion":3,"reason":"user invoked rollback"})" "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The ledger is created readable by all and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A ledger of 1000001 bytes is moved whole to the .1 file before the next append, and a fresh
  // file receives the new entry.
  home.dir().Write(".brindlecot/autopilot-ledger.jsonl", std::string(1000001, 'x'));
  ASSERT_TRUE(LogAction({.Ts = 9, .Type = "resume"}));
  EXPECT_EQ(base::StatPath(config::Path("autopilot-ledger.jsonl.1")).size, 1000001);
  auto got = ReadLedger(10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Ts, 9);
  EXPECT_EQ(got[0].Type, "resume");
}

TEST(AutopilotState, ReadWriteAndFailures) {
  testing::TestHome home;
  // No state file reads as not paused.
  EXPECT_FALSE(ReadState().Paused);
  ASSERT_TRUE(WriteState({.Paused = true, .PausedAt = 42, .PausedReason = "maint"}));
  // The state file is JSON with a two-space indent, keys in this order and a closing newline.
  EXPECT_EQ(base::ReadFile(config::Path("autopilot-state.json")).value(),
            "{\n  \"paused\": true,\n  \"pausedAt\": 42,\n  \"pausedReason\": \"maint\"\n}\n");
  const State s = ReadState();
  EXPECT_TRUE(s.Paused);
  EXPECT_EQ(s.PausedAt, 42);
  EXPECT_EQ(s.PausedReason, "maint");
  // paused given as the text "true" is not a boolean, so the state reads as not paused.
  home.dir().Write(".brindlecot/autopilot-state.json", R"({"paused":"true"})");
  EXPECT_FALSE(ReadState().Paused);
  // One member of the wrong kind discards the whole file: paused is true but pausedAt is text, and
  // the result is not paused.
  home.dir().Write(".brindlecot/autopilot-state.json", R"({"paused":true,"pausedAt":"x"})");
  EXPECT_FALSE(ReadState().Paused);

  // A data home that cannot hold the files: the writes say so.
  ASSERT_TRUE(base::RemoveAll(home.dir().Sub(".brindlecot")));
  // A regular file now stands where the data folder belongs, so neither file can be created and
  // both calls return false.
  home.dir().Write(".brindlecot", "a file in the way");
  EXPECT_FALSE(WriteState({.Paused = true}));
  EXPECT_FALSE(LogAction({.Ts = 1, .Type = "pause"}));
}

}  // namespace
}  // namespace orv::autopilotstate
