// `orv update`, `orv rollback` and `orv channel` run through the command
// tree in process, against a release server on loopback: the paths that end
// before any install changes.
#include "cli/update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/cli.h"
#include "cli/update/rollback.h"
#include "cli/update/update_testing.h"
#include "orv/build_info.h"
#include "testing/disk_full.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

using orv::testing::DiskFullGuard;

// Exit status and the captured standard output and error of one in-process command.
struct CmdRun {
  int code;
  std::string out;
  std::string err;
};

// Each test gets a fresh home, a fresh release server and its own environment. PATH names an empty
// temporary directory and ORV_RELEASE_URL names the loopback server. ORV_UPDATE_INVOKED_BY and
// ORV_AUTO_UPDATE_OK are held unset through ScopedEnv members for the fixture's life.
class UpdateCommands : public ::testing::Test {
 protected:
  // path_ and url_ read no_tools_ and release_. That works only because members are built in
  // declaration order and those two are declared above the ScopedEnv members; reordering the
  // declarations would hand these initializers unbuilt objects.
  UpdateCommands()
      : path_("PATH", no_tools_.path()),
        url_("ORV_RELEASE_URL", release_.url()),
        invoked_by_("ORV_UPDATE_INVOKED_BY", std::nullopt),
        auto_ok_("ORV_AUTO_UPDATE_OK", std::nullopt) {}

  // Execute is handed the two string streams in place of the process's own, so tests can compare a
  // command's exact text and exit code.
  CmdRun run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = Execute(args, out, err);
    return {code, out.str(), err.str()};
  }
  // Expected messages are built from the version compiled into the binary, so they hold whatever
  // that version is.
  std::string running() const { return build::kVersion; }
  std::string channelFile() const { return home_.dir().Sub(".brindlecot/channel.json"); }

  testing::TestHome home_;
  testing::TempDir no_tools_;
  updatetest::ReleaseServer release_;
  testing::ScopedEnv path_, url_, invoked_by_, auto_ok_;
};

// Each case must fail with code 1 and print nothing on standard output, and the server must see no
// request at all. This shows the target is validated before the update check.
TEST_F(UpdateCommands, TargetIsCheckedBeforeAnythingIsFetched) {
  // "1.2.3-" is six characters and 94 x's follow, making 100. With the trailing "!" the target is
  // rejected, and the message echoes only its first 64 characters: "1.2.3-" and 58 x's.
  const std::string long_target = "1.2.3-" + std::string(94, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"update", "--target", "1.2"}, "orv: refusing to install non-semver target version: 1.2\n"},
      {{"update", "--target", "1.2.3", "--check"},
       "orv: --target cannot be combined with --check\n"},
      {{"update", "--target", long_target + "!"},
       "orv: refusing to install non-semver target version: " + long_target.substr(0, 64) + "\n"},
  };
  for (const Case& c : cases) {
    const CmdRun r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.out, IsEmpty());
  }
  EXPECT_THAT(release_.requests(), IsEmpty());
}

TEST_F(UpdateCommands, TheLatestVersionDecidesWhatHappens) {
  // Every failed check ends with this hint naming the latest-version file on the configured
  // server.
  const std::string check_manually =
      "[orv] Check manually: " + release_.url() + "/cli/latest.json\n";
  struct Case {
    const char* what;
    std::string latest;
    int status;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"not semver",
       R"({"version":"latest"})",
       200,
       {"update"},
       1,
       "",
       "[orv] Update check failed: CDN returned a non-semver version: latest\n" + check_manually},
      {"no version",
       "{}",
       200,
       {"update"},
       1,
       "",
       "[orv] Update check failed: CDN response missing version\n" + check_manually},
      {"not an object",
       R"(["1.2.3"])",
       200,
       {"update"},
       1,
       "",
       "[orv] Update check failed: CDN response missing version\n" + check_manually},
      {"server error",
       "{}",
       503,
       {"update"},
       1,
       "",
       "[orv] Update check failed: HTTP 503\n" + check_manually},
      {"same version",
       R"({"version":")" + running() + R"("})",
       200,
       {"update"},
       0,
       "orv " + running() + " is already up to date.\n",
       ""},
      {"same version, check",
       R"({"version":")" + running() + R"("})",
       200,
       {"update", "--check"},
       0,
       "orv " + running() + " is already up to date.\n",
       ""},
      {"same version, check and force",
       R"({"version":")" + running() + R"("})",
       200,
       {"update", "--check", "-f"},
       0,
       "orv " + running() + " is already up to date.\n",
       ""},
      {"older",
       R"({"version":"0.0.1","notes":"x"})",
       200,
       {"update"},
       0,
       "orv " + running() +
           " is already up to date (CDN latest: 0.0.1). Use --force to reinstall.\n",
       ""},
      {"newer, check",
       R"({"version":"999.0.0"})",
       200,
       {"update", "--check"},
       0,
       "orv 999.0.0 is available (you have " + running() + ").\nRun: orv update\n",
       ""},
  };
  // One server serves all cases: SetLatest replaces the reply before each run, and SCOPED_TRACE
  // labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    release_.SetLatest(c.latest, c.status);
    const CmdRun r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    // The progress line goes to standard error on every path, failures included, so each expected
    // error text follows it.
    EXPECT_EQ(r.err, "[orv] Checking for updates...\n" + c.err);
  }
  const auto reqs = release_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/cli/latest.json");
  EXPECT_EQ(reqs[0].headers.at("accept"), "application/json");
}

TEST_F(UpdateCommands, WithoutAReleaseAddressNothingIsSent) {
  // This inner ScopedEnv replaces the fixture's address with an empty one. The command fails
  // before sending any request, yet it still prints the manual-check hint.
  testing::ScopedEnv none("ORV_RELEASE_URL", "");
  const CmdRun r = run({"update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("[orv] Update check failed: no release server address is configured"));
  EXPECT_THAT(r.err, HasSubstr("[orv] Check manually: "));
  EXPECT_THAT(release_.requests(), IsEmpty());
}

// Without ORV_UPDATE_INVOKED_BY=scheduler, --auto is refused with code 2. With it, the run exits 0
// silently and the release server is never contacted.
TEST_F(UpdateCommands, AutoIsReservedForTheScheduler) {
  CmdRun r = run({"update", "--auto"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "[orv] --auto is reserved for the background update scheduler.\n"
            "      Run `orv update` (without --auto) to update interactively.\n");
  testing::ScopedEnv by("ORV_UPDATE_INVOKED_BY", "scheduler");
  r = run({"update", "--auto"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out + r.err, IsEmpty());
  EXPECT_THAT(release_.requests(), IsEmpty());
}

// The unstable channel is recorded in the channel file but does not change where updates come
// from: the next update prints a note and still checks the latest release.
TEST_F(UpdateCommands, TheUnstableChannelOnlyAddsNotes) {
  release_.SetLatest(R"({"version":")" + running() + R"("})");
  CmdRun r = run({"channel", "unstable", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"channel\":\"unstable\",\"switched\":true}\n");
  // The channel file is written as indented JSON with a trailing newline.
  EXPECT_EQ(*base::ReadFile(channelFile()), "{\n  \"channel\": \"unstable\"\n}\n");
  r = run({"update"});
  EXPECT_EQ(r.err,
            "[orv] Note: unstable channel is not available on the CDN; using latest.\n"
            "[orv] Checking for updates...\n");
  r = run({"channel"});
  EXPECT_THAT(r.out,
              ::testing::StartsWith("Current channel: unstable\nNote: unstable channel is not "
                                    "available on the CDN; using latest.\n\n"));
  r = run({"channel", "stable"});
  EXPECT_EQ(r.out,
            "Switched to stable channel (CDN latest).\nRun `orv update` to install the latest "
            "stable version.\n");
  // After switching back, the --json query reports stable and has no switched member.
  EXPECT_EQ(run({"channel", "--json"}).out, "{\"channel\":\"stable\"}\n");
}

// When a switch is refused, a file that already names an unknown channel is left byte for byte as
// it was. Reading that file reports stable.
TEST_F(UpdateCommands, ChannelRefusesUnknownNames) {
  base::MkdirAll(home_.dir().Sub(".brindlecot")).value();
  base::WriteFile(channelFile(), R"({"channel":"beta"})").value();
  CmdRun r = run({"channel", "beta"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orv channel: unknown channel 'beta'. Valid values: stable, unstable\n");
  EXPECT_EQ(*base::ReadFile(channelFile()), R"({"channel":"beta"})");
  EXPECT_EQ(run({"channel", "--json"}).out, "{\"channel\":\"stable\"}\n");
  // Two positional names fail the argument-count check.
  r = run({"channel", "beta", "gamma"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("accepts at most 1 arg(s), received 2"));
}

TEST_F(UpdateCommands, AChannelThatCannotBeRecordedIsNoSwitch) {
  // The data home is a file, so no channel file can be made in it.
  base::WriteFile(home_.dir().Sub(".brindlecot"), "").value();
  // Both directions fail with code 1 and print nothing on standard output, even with --json, so no
  // switch is reported.
  for (const char* name : {"unstable", "stable"}) {
    CmdRun r = run({"channel", name, "--json"});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_THAT(r.err, ::testing::StartsWith("orv: channel: ")) << name;
  }
}

// Only the switch to stable runs while the disk is full. After the guard's block ends, the file
// still names unstable, so the failed write left the earlier file in place.
TEST_F(UpdateCommands, AFullDiskKeepsTheChosenChannel) {
  ASSERT_EQ(run({"channel", "unstable"}).code, 0);
  // Declared outside the block so the result outlives the guard.
  CmdRun r;
  {
    DiskFullGuard full;
    r = run({"channel", "stable", "--json"});
  }
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("orv: channel: "));
  EXPECT_EQ(*base::ReadFile(channelFile()), "{\n  \"channel\": \"unstable\"\n}\n");
}

// With no state file, the --json form puts the error on standard output with ok false. A state
// file whose previous_version is empty fails the same way, on standard error.
TEST_F(UpdateCommands, RollbackWithoutAPointFails) {
  CmdRun r = run({"rollback", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.out,
      "{\"error\":\"no previous version is retained; nothing to roll back to.\\n      A rollback "
      "point is created automatically the next time `orv update` runs.\",\"ok\":false}\n");
  base::MkdirAll(home_.dir().Sub(".brindlecot")).value();
  base::WriteFile(rollbackStatePath(), R"({"previous_version":"","install_method":"npm"})").value();
  r = run({"rollback"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith(
                         "[orv] no previous version is retained; nothing to roll back to.\n"));
}

// --check reports the point without looking at the retained file.
TEST_F(UpdateCommands, RollbackCheckDescribesThePoint) {
  base::MkdirAll(home_.dir().Sub(".brindlecot")).value();
  base::WriteFile(rollbackStatePath(),
                  R"({"previous_version":"1.0.0","install_method":"standalone",)"
                  R"("retained_binary":"/gone/orv.prev",)"
                  R"("recorded_at":"2025-03-04T05:06:07.25Z"})")
      .value();
  // The JSON keys come out in sorted order. install_method reports unknown, while the standalone
  // method stored in the file appears as recorded_install_method.
  CmdRun r = run({"rollback", "--check", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(
      r.out,
      "{\"current_version\":\"" + running() +
          "\",\"install_method\":\"unknown\",\"ok\":true,\"recorded_at\":\"2025-03-04T05:06:07."
          "25Z\",\"recorded_install_method\":\"standalone\",\"restore_version\":\"1.0.0\"}\n");
  // The text form prints the recorded time without its fractional seconds: the .25 before the Z is
  // dropped.
  r = run({"rollback", "--check"});
  EXPECT_EQ(r.out, "Would restore orv 1.0.0 (you have " + running() +
                       "), via unknown.\nRollback point recorded 2025-03-04T05:06:07Z.\n");
  // An actual rollback is refused with code 1 because the install method is unknown.
  r = run({"rollback"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(
      r.err,
      HasSubstr("[orv] rollback to 1.0.0 is not supported for unknown installs; reinstall from "));
}

}  // namespace
}  // namespace orv::cli
