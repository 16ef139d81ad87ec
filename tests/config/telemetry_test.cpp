/*
 * Tests the telemetry command and its state file in the data home: RunTelemetry prints a status
 * screen or records an opt-in choice, SaveTelemetryState and LoadTelemetryState write and read the
 * JSON record, and MachineFingerprint derives an identifier from the home directory. Loading
 * treats a damaged or incomplete record as absent, and a failed save leaves the earlier file as it
 * was.
 */
#include "config/telemetry.h"

#include <sstream>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "base/fs.h"
#include "base/time.h"
#include "config_fixture.h"
#include "testing/disk_full.h"

namespace orv::config {
namespace {

using ::testing::MatchesRegex;

using TelemetryTest = ConfigTest;

// The fixed trailer that follows the State file line on every status screen.
const char kWhatIsSent[] =
    "\n"
    "  What is sent (when enabled):\n"
    "    cli.command   \u2014 command name, duration, exit code, orv version, OS/arch\n"
    "    cli.eval      \u2014 allow/block/force/ask decision + tool capability type\n"
    "    cli.rule_match \u2014 rule ID, decision, tool type  (no input content)\n"
    "    cli.crash     \u2014 error message, orv version  (no stack trace or paths)\n"
    "\n"
    "  What is NEVER sent:\n"
    "    Tool input content, file paths, rule conditions, user identity\n"
    "\n"
    "  Commands:\n"
    "    orv telemetry --enable    Enable telemetry\n"
    "    orv telemetry --disable   Disable telemetry\n"
    "\n";

using orv::testing::DiskFullGuard;

// Runs the command with the given flags into a string, recording a test failure if it returns an
// error.
std::string RunCmd(TelemetryFlags flags) {
  std::ostringstream out;
  auto st = RunTelemetry(flags, out);
  EXPECT_TRUE(st) << st.error().message();
  return out.str();
}

TEST_F(TelemetryTest, FreshHomeShowsNotConfigured) {
  const std::string path = data_home() + "/telemetry.json";
  EXPECT_EQ(TelemetryStatePath(), path);
  EXPECT_EQ(RunCmd({}),
            "\norv Telemetry\n\n"
            "  Status:     Not yet configured (will prompt on first eval)\n"
            "  State file: " + path + "\n" + kWhatIsSent);
  // Showing the status screen did not create the state file.
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(TelemetryTest, EnableWritesTheRecordAndDisableKeepsTheID) {
  const int64_t before = base::UnixMillis(base::Now());
  EXPECT_EQ(RunCmd({.enable = true}), "Telemetry enabled. Thank you for helping improve orv.\n");
  const std::string path = data_home() + "/telemetry.json";
  const std::string text = *base::ReadFile(path);
  // The record holds a version-4 UUID install id, the opt-in flag and the prompt time in Unix
  // milliseconds, pretty-printed with a trailing newline and written with mode 0644.
  EXPECT_THAT(text, MatchesRegex("\\{\n"
                                 "  \"install_id\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                 "[89ab][0-9a-f]{3}-[0-9a-f]{12}\",\n"
                                 "  \"opted_in\": true,\n"
                                 "  \"prompted_at\": [0-9]+\n"
                                 "\\}\n"));
  EXPECT_EQ(base::StatPath(path).mode & 0777, 0644u);
  auto first = LoadTelemetryState();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->OptedIn);
  EXPECT_GE(first->PromptedAt, before);

  // Disabling rewrites only the flag: the install id and the original prompt time are kept.
  EXPECT_EQ(RunCmd({.disable = true}), "Telemetry disabled. No usage data will be sent.\n");
  auto second = LoadTelemetryState();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->InstallID, first->InstallID);
  EXPECT_EQ(second->PromptedAt, first->PromptedAt);
  EXPECT_FALSE(second->OptedIn);

  // Both flags: enable wins.
  EXPECT_EQ(RunCmd({.enable = true, .disable = true}),
            "Telemetry enabled. Thank you for helping improve orv.\n");
  EXPECT_TRUE(LoadTelemetryState()->OptedIn);
}

TEST_F(TelemetryTest, StatusScreenWithARecord) {
  // prompted_at is in Unix milliseconds and is shown as a calendar day on the Configured line.
  ASSERT_TRUE(SaveTelemetryState("id-1", false, 1700000000000));  // 2023-11-14 UTC
  const std::string path = data_home() + "/telemetry.json";
  EXPECT_EQ(RunCmd({}),
            "\norv Telemetry\n\n"
            "  Status:     Disabled\n"
            "  Install ID: id-1  (anonymous, not linked to any account)\n"
            "  Configured: 2023-11-14\n"
            "  State file: " + path + "\n" + kWhatIsSent);
  // With a prompt time of zero the Configured line is left out.
  ASSERT_TRUE(SaveTelemetryState("id-1", true, 0));
  const std::string out = RunCmd({});
  EXPECT_NE(out.find("  Status:     Enabled\n"), std::string::npos);
  EXPECT_EQ(out.find("Configured"), std::string::npos);
}

TEST_F(TelemetryTest, DamagedOrIncompleteRecordsReadAsNone) {
  const std::string rel = ".brindlecot/telemetry.json";
  // Each text lacks a usable record: empty, not JSON, not an object, an empty id, or a field of
  // the wrong type.
  for (const char* text : {"", "{not json", "[]", "{\"install_id\": \"\", \"opted_in\": true}",
                           "{\"install_id\": 5}", "{\"opted_in\": \"yes\", \"install_id\": \"x\"}"}) {
    Write(rel, text);
    EXPECT_FALSE(LoadTelemetryState()) << text;
  }
  // An empty id is no record: the next choice draws a fresh one.
  Write(rel, "{\"install_id\": \"\", \"opted_in\": false, \"prompted_at\": 7}");
  RunCmd({.enable = true});
  auto st = LoadTelemetryState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->InstallID.size(), 36u);
  // The new record gets a 36-character id and a prompt time later than the stored 7.
  EXPECT_GT(st->PromptedAt, 7);
}

TEST_F(TelemetryTest, SaveFailureIsReported) {
  // The data home is a file, so its folder cannot be created.
  Unset("BRINDLECOT_TEST_DIR");
  // Write returns the file's full path, so appending /sub gives a data home whose parent is a
  // regular file.
  Set("BRINDLECOT_HOME", Write("not-a-dir", "x") + "/sub");
  std::ostringstream out;
  auto st = RunTelemetry({.enable = true}, out);
  ASSERT_FALSE(st);
  // The error carries the command's prefix on top of the save's own, and nothing is printed.
  EXPECT_TRUE(st.error().message().starts_with("telemetry: telemetry: create state dir: "))
      << st.error().message();
  EXPECT_EQ(out.str(), "");
}

TEST_F(TelemetryTest, AFullDiskKeepsTheEarlierChoice) {
  ASSERT_TRUE(SaveTelemetryState("11111111-2222-4333-8444-555555555555", true, 7));
  const std::string before = base::ReadFile(TelemetryStatePath()).value_or("");
  {
    // While the guard is alive, writes fail as on a full disk.
    DiskFullGuard full;
    auto st = SaveTelemetryState("11111111-2222-4333-8444-555555555555", false, 8);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("telemetry: write state: "));
  }
  // The failed save left the file byte for byte as before, so the opt-in still reads as true.
  EXPECT_EQ(base::ReadFile(TelemetryStatePath()).value_or(""), before);
  auto st = LoadTelemetryState();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->OptedIn);
}

TEST_F(TelemetryTest, MachineFingerprint) {
  Set("HOME", "/home/one");
  const std::string a = MachineFingerprint();
  // The fingerprint is 64 lowercase hex digits, stable across calls and tied to the home
  // directory; USERPROFILE stands in when HOME is empty, giving the same value for the same path.
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(MachineFingerprint(), a);
  Set("HOME", "/home/two");
  EXPECT_NE(MachineFingerprint(), a);
  Set("HOME", "");
  Set("USERPROFILE", "/home/one");
  EXPECT_EQ(MachineFingerprint(), a);
}

}  // namespace
}  // namespace orv::config
