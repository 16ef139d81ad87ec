// Self-update with the built binary copied into a standalone install
// (~/.local/bin/orv of a test home): the update from a signed release on
// loopback, with a stand-in dashboard running from that same executable,
// and the offline rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/child.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/update/standalone.h"
#include "cli/update/update_testing.h"
#include "config/serve_owner.h"
#include "lifecycle/lifecycle.h"
#include "orv/build_info.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using updatetest::ArchiveName;
using updatetest::OrvScript;

// Each run of the real built binary gets this long to finish.
constexpr auto kWait = std::chrono::seconds(60);
constexpr char kNew[] = "999.1.0";

// Fixture for the built binary installed as ~/.local/bin/orv of a test home; tests run it as a
// separate process.
class StandaloneE2E : public ::testing::Test {
 protected:
  StandaloneE2E() {
    exe_ = home_.dir().Sub(".local/bin/orv");
    installRealBinary();
  }
  // Reused by the rollback cases to restore a fresh copy of the built binary before each case.
  void installRealBinary() {
    EXPECT_TRUE(base::MkdirAll(base::DirName(exe_)));
    EXPECT_TRUE(updateCopyFile(testing::OrvBinary(), exe_));
  }
  // env is taken by value, so the appended settings do not leak back to the caller. PATH names an
  // empty folder, so no external tool is found by name. TMPDIR goes to scratch_, and the serve pid
  // file goes to servd.pid.
  testing::OrvRun orv(const std::vector<std::string>& args, std::vector<std::string> env) {
    env.push_back("PATH=" + no_tools_.path());
    env.push_back("TMPDIR=" + scratch_.path());
    env.push_back("ORV_SERVE_PID_PATH=" + home_.dir().Sub("servd.pid"));
    return testing::RunProgram(exe_, args, env, std::nullopt, kWait);
  }
  std::string folder() const { return base::DirName(exe_); }
  std::string dataFile(const std::string& name) const {
    return home_.dir().Sub(".brindlecot/" + name);
  }

  testing::TestHome home_;
  testing::TempDir no_tools_, scratch_;
  std::string exe_;
};

TEST_F(StandaloneE2E, UpdatesFromASignedReleaseAndRestartsTheDashboard) {
  updatetest::ReleaseServer release;
  const std::vector<std::string> env = {"ORV_RELEASE_URL=" + release.url(),
                                        "ORV_RELEASE_PUBKEY=" + release.PublicKeyHex()};
  const std::string started = home_.dir().Sub("started.log");
  const std::string original = *base::ReadFile(exe_);
  // Sets the latest-version answer, so a bare `update` targets kNew.
  release.SetLatest(std::string(R"({"version":")") + kNew + "\"}");

  // A checksum file that gives the digest in upper case is refused first.
  const std::string archive =
      release.Publish(kNew, {{.name = "orv", .content = OrvScript(kNew, started), .mode = 0755}});
  // The upper-case digest makes the first update refuse; the install, folder and scratch must stay
  // as they were.
  release.SetChecksums(kNew, base::ToUpper(base::Sha256Hex(archive)) + "  " + ArchiveName() + "\n");
  testing::OrvRun r = orv({"update"}, env);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("SHA-256 mismatch for " + ArchiveName() + " — refusing to install"));
  EXPECT_EQ(*base::ReadFile(exe_), original);
  EXPECT_THAT(*base::ListDir(folder()), ::testing::ElementsAre("orv"));
  EXPECT_THAT(*base::ListDir(scratch_.path()), IsEmpty());

  // The stand-in dashboard runs from the installed executable (blocked on
  // its input), recorded the way `serve` records itself.
  auto serve = base::Child::Start({.argv = {exe_, "eval"}});
  ASSERT_TRUE(serve) << serve.error().message();
  const int pid = (*serve)->pid();
  // Waits until the child's executable is exe_, so the owner record's executable and start token
  // describe the process as it runs.
  ASSERT_TRUE(testing::WaitFor([&] { return base::ProcessExecutable(pid).value_or("") == exe_; },
                               std::chrono::seconds(5)));
  // The pid file holds only the pid here, without the port line the restart test writes.
  base::WriteFile(home_.dir().Sub("servd.pid"), std::to_string(pid)).value();
  // Makes sure the data folder exists before the owner record is written into it.
  base::MkdirAll(home_.dir().Sub(".brindlecot")).value();
  base::WriteFile(config::ServeOwnerPath(),
                  config::EncodeServeOwnerRecord({.Pid = pid,
                                                  .StartToken = lifecycle::ProcessStartToken(pid),
                                                  .Executable = exe_,
                                                  .RecordedAt = "2025-01-01T00:00:00Z"}))
      .value();

  // Publishing again replaces the refused checksum file, and this update succeeds with no further
  // setup.
  release.Publish(kNew, {{.name = "orv", .content = OrvScript(kNew, started), .mode = 0755}});
  r = orv({"update"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // build::kVersion is what the installed built binary reports as its current version.
  EXPECT_THAT(r.out, HasSubstr(std::string("Updating orv ") + build::kVersion + " → " + kNew +
                               " (standalone install at " + folder() + ")...\n"));
  EXPECT_THAT(r.out, HasSubstr(std::string("\norv updated to ") + kNew + ".\n"));
  EXPECT_THAT(r.err, HasSubstr("[orv] Restarting orv dashboard with updated binary...\n"
                               "[orv] Dashboard restarted.\n"));
  // The retained copy is byte-for-byte the built binary that ran the update.
  EXPECT_EQ(*base::ReadFile(exe_ + ".prev"), original);
  EXPECT_EQ(*base::ReadFile(exe_), OrvScript(kNew, started));
  // The old executable moved aside and was swept; nothing else is left.
  EXPECT_THAT(*base::ListDir(folder()), ::testing::UnorderedElementsAre("orv", "orv.prev"));
  EXPECT_THAT(*base::ListDir(scratch_.path()), IsEmpty());

  // The service was stopped although its executable had moved under it,
  // and the new executable was started as `serve`, logging owner-only.
  EXPECT_EQ((*serve)->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5)), -1);
  EXPECT_TRUE(testing::WaitFor([&] { return base::ReadFile(started).value_or("") == "serve\n"; },
                               std::chrono::seconds(5)));
  // serve.log is created owner-only, as the restart test also requires for an existing log.
  EXPECT_EQ(base::StatPath(dataFile("serve.log")).mode & 0777, 0600u);

  auto state = base::json::Parse(*base::ReadFile(dataFile("rollback.json")));
  ASSERT_TRUE(state);
  // The rollback point names the built binary's version, the one just left.
  EXPECT_EQ((*state)["previous_version"], build::kVersion);
  EXPECT_EQ((*state)["install_method"], "standalone");
  EXPECT_EQ((*state)["retained_binary"], exe_ + ".prev");
}

// The rollback restores the retained copy offline; the copy stays for a
// second rollback.
TEST_F(StandaloneE2E, RollbackRestoresTheRetainedCopyOffline) {
  // An empty release URL keeps every rollback run offline.
  const std::vector<std::string> offline = {"ORV_RELEASE_URL="};
  // Writes a rollback point for 1.0.0; the retained_binary field is written only when a path is
  // given.
  auto point = [&](const std::string& retained) {
    base::MkdirAll(home_.dir().Sub(".brindlecot")).value();
    std::string rec = R"({"previous_version":"1.0.0","install_method":"standalone",)";
    if (!retained.empty()) rec += R"("retained_binary":")" + retained + R"(",)";
    base::WriteFile(dataFile("rollback.json"), rec + R"("recorded_at":"2025-01-02T03:04:05Z"})")
        .value();
  };
  struct Case {
    const char* what;
    std::string retained_version;  // empty: no retained file
    bool record_retained;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"the recorded version", "1.0.0", true, 0, "\norv rolled back to 1.0.0.\n", ""},
      {"another version", "0.9.0", true, 0, "\norv rolled back to 1.0.0.\n",
       "[orv] Warning: restored binary reports 0.9.0, expected 1.0.0.\n"},
      {"retained copy deleted", "", true, 1, "",
       "[orv] retained previous binary is missing at " + exe_ +
           ".prev; nothing to roll back to.\n"},
      {"no copy recorded", "", false, 1, "",
       "[orv] no previous binary was retained for this install; nothing to roll back to.\n"},
  };
  // Each case starts from the built binary with no .prev, then adds only what that case needs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    installRealBinary();
    (void)base::RemoveFile(exe_ + ".prev");
    if (!c.retained_version.empty())
      updatetest::WriteExecutable(exe_ + ".prev", OrvScript(c.retained_version));
    point(c.record_retained ? exe_ + ".prev" : "");
    const testing::OrvRun r = orv({"rollback"}, offline);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // After a successful rollback both exe_ and .prev hold the retained script, which keeps the
    // copy for a second rollback.
    if (c.code == 0) {
      EXPECT_THAT(r.out,
                  ::testing::StartsWith(std::string("Rolling back orv ") + build::kVersion +
                                        " → 1.0.0 (standalone install at " + folder() + ")...\n"));
      EXPECT_EQ(*base::ReadFile(exe_), OrvScript(c.retained_version));
      EXPECT_EQ(*base::ReadFile(exe_ + ".prev"), OrvScript(c.retained_version));
    } else {
      // On failure exe_ is still the built binary, compared by size with the original.
      EXPECT_EQ(base::StatPath(exe_).size, base::StatPath(testing::OrvBinary()).size);
    }
  }
}

// A new version that does not start is rolled back by running the retained
// copy itself; the copy goes back under the executable's own name.
TEST_F(StandaloneE2E, RollbackRunFromTheRetainedCopyRestoresTheExecutable) {
  const std::string retained = exe_ + ".prev";
  ASSERT_TRUE(updateCopyFile(exe_, retained));
  // exe_ becomes a script that only exits 1, standing for a new version that will not start.
  updatetest::WriteExecutable(exe_, "#!/bin/sh\nexit 1\n");
  ASSERT_TRUE(base::MkdirAll(home_.dir().Sub(".brindlecot")));
  ASSERT_TRUE(base::WriteFile(dataFile("rollback.json"),
                              std::string(R"({"previous_version":")") + build::kVersion +
                                  R"(","install_method":"standalone","retained_binary":")" +
                                  retained + R"(","recorded_at":"2025-01-02T03:04:05Z"})"));
  // The retained copy runs the rollback itself, with no release URL and a PATH with no tools.
  const testing::OrvRun r =
      testing::RunProgram(retained, {"rollback"},
                          {"ORV_RELEASE_URL=", "PATH=" + no_tools_.path(),
                           "ORV_SERVE_PID_PATH=" + home_.dir().Sub("servd.pid")},
                          std::nullopt, kWait);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string("\norv rolled back to ") + build::kVersion + ".\n"));
  // exe_ is back to the built binary's size with mode 0755, and the retained copy is still in
  // place.
  EXPECT_EQ(base::StatPath(exe_).size, base::StatPath(testing::OrvBinary()).size);
  EXPECT_EQ(base::StatPath(exe_).mode & 0777, 0755u);
  EXPECT_EQ(base::StatPath(retained).size, base::StatPath(testing::OrvBinary()).size);
}

}  // namespace
}  // namespace orv::cli
