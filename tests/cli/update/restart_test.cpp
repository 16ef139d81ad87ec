// The dashboard restart: a stand-in service (a sleeping shell) is named by
// the serve PID file; only an owner record that proves it lets the restart
// signal it.
#include "cli/update/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/platform.h"
#include "cli/update/update_testing.h"
#include "config/serve_owner.h"
#include "lifecycle/lifecycle.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ServeRestart : public ::testing::Test {
 protected:
  // pidfile_ is built from home_.dir(), which works only because home_ is declared before
  // pidfile_; reordering the members would read home_ before it exists.
  ServeRestart() : pidfile_("ORV_SERVE_PID_PATH", home_.dir().Sub("servd.pid")) {
    EXPECT_TRUE(base::MkdirAll(home_.dir().Sub(".brindlecot")));
    exe_ = updatetest::WriteExecutable(home_.dir().Sub("bin/orv"),
                                       updatetest::OrvScript("2.0.0", log()));
  }
  std::string log() const { return home_.dir().Sub("started.log"); }
  // Writes both halves the restart checks: the pid file names one pid, and the owner record names
  // a pid, start token and executable. Cases set the two apart to break the proof.
  void record(int64_t pid, const std::string& token, const std::string& exe) {
    // As the service writes it: the process id, then its port.
    base::WriteFile(home_.dir().Sub("servd.pid"), std::to_string(pid) + "\nport=5599\n").value();
    config::ServeOwnerRecord rec{
        .Pid = pid, .StartToken = token, .Executable = exe, .RecordedAt = "2025-01-01T00:00:00Z"};
    base::WriteFile(config::ServeOwnerPath(), config::EncodeServeOwnerRecord(rec)).value();
  }
  // The context's own executable is a path that does not exist, so a restart can only succeed by
  // starting exe_, the executable passed in. Everything the restart reports is read from stderr.
  std::string restart() {
    updatetest::ContextFixture f("/nowhere/orv", "1.0.0");
    updateRestartServeIfRunning(f.ctx, exe_);
    return f.err.str();
  }

  testing::TestHome home_;
  testing::ScopedEnv pidfile_;
  std::string exe_;
};

// The service finds its project from its working folder, so it starts
// again in the old one's, wherever the update was run from.
TEST_F(ServeRestart, AProvenServiceIsStoppedAndStartedOnTheNewExecutable) {
  const std::string project = home_.dir().Sub("project");
  ASSERT_TRUE(base::MkdirAll(project));
  const std::string cwdLog = home_.dir().Sub("cwd.log");
  updatetest::WriteExecutable(exe_, updatetest::OrvScript("2.0.0", log()) + "pwd > '" + cwdLog + "'\n");
  testing::NamedProcess serve("orv-serve-standin", project);
  const std::string logPath = home_.dir().Sub(".brindlecot/serve.log");
  // An older log readable by others is tightened: it carries the token.
  base::WriteFile(logPath, "old\n", 0644).value();
  record(serve.pid(), lifecycle::ProcessStartToken(serve.pid()),
         *base::ProcessExecutable(serve.pid()));

  const std::string err = restart();
  EXPECT_THAT(err, HasSubstr("[orv] Restarting orv dashboard with updated binary...\n"));
  EXPECT_THAT(err, HasSubstr("[orv] Dashboard restarted.\n"));
  EXPECT_FALSE(base::ProcessAlive(serve.pid()));
  // The new service starts in the background, so the test polls the log instead of reading it
  // once; a single "serve" line means one start with that argument.
  EXPECT_TRUE(testing::WaitFor([&] { return base::ReadFile(log()).value_or("") == "serve\n"; },
                               std::chrono::seconds(5)));
  // The log was created 0644 above; the restart must leave it owner-only.
  EXPECT_EQ(base::StatPath(logPath).mode & 0777, 0600u);
  EXPECT_TRUE(testing::WaitFor([&] { return base::ReadFile(cwdLog).value_or("") == project + "\n"; },
                               std::chrono::seconds(5)))
      << base::ReadFile(cwdLog).value_or("<none>");
}

// Each case fails to prove one part of ownership; the process must survive and the message must
// name its pid.
TEST_F(ServeRestart, AProcessTheOwnerRecordDoesNotProveIsLeftAlone) {
  testing::NamedProcess other("not-the-dashboard");
  const std::string token = lifecycle::ProcessStartToken(other.pid());
  const std::string exe = *base::ProcessExecutable(other.pid());
  struct Case {
    const char* what;
    std::function<void()> write;
  } cases[] = {
      {"no owner record",
       [&] {
         record(other.pid(), token, exe);
         (void)base::RemoveFile(config::ServeOwnerPath());
       }},
      {"another pid in the record",
       [&] {
         // The record names a different pid than the pid file, so record and file disagree.
         record(other.pid() + 1, token, exe);
         base::WriteFile(home_.dir().Sub("servd.pid"), std::to_string(other.pid())).value();
       }},
      {"a reused pid", [&] { record(other.pid(), "00000000deadbeef", exe); }},
      {"another executable", [&] { record(other.pid(), token, "/opt/elsewhere/orv"); }},
      {"no start token", [&] { record(other.pid(), "", exe); }},
  };
  // Cases run in order against the same live process; each write replaces the pid file and record
  // left by the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    const std::string err = restart();
    EXPECT_THAT(err, HasSubstr("Dashboard not restarted: process " + std::to_string(other.pid())));
    EXPECT_TRUE(base::ProcessAlive(other.pid()));
  }
  // started.log never appears, so no case started the new executable.
  EXPECT_FALSE(base::PathExists(log()));
}

TEST_F(ServeRestart, NoServiceMeansNothingDoneAndNothingPrinted) {
  int gone = 0;
  {
    testing::NamedProcess ended("ended-serve");
    gone = ended.pid();
  }
  // An unparsable pid file and a pid with no live process must both be silent.
  for (const std::string& content : {std::string("not a pid"), std::to_string(gone)}) {
    base::WriteFile(home_.dir().Sub("servd.pid"), content).value();
    EXPECT_THAT(restart(), IsEmpty());
  }
  (void)base::RemoveFile(home_.dir().Sub("servd.pid"));
  // A missing pid file is also silent, and nothing was started in any of the three runs.
  EXPECT_THAT(restart(), IsEmpty());
  EXPECT_FALSE(base::PathExists(log()));
}

}  // namespace
}  // namespace orv::cli
