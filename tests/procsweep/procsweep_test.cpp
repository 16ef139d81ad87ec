/*
 * Tests the helpers that pick stale sibling daemon and serve processes out of a process listing.
 * The string matchers judge a command line by its role, its workspace marker and whether it is a
 * development build. classifyDaemons and classifyServes then split a given list into candidates
 * and spared processes, using the caller's ancestors, its build class, the marker and the
 * workspace root. ancestorsIn builds that ancestor set from parent links. The last test repeats
 * the lookup against live processes that it starts itself.
 */
#include "procsweep/procsweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::procsweep {
namespace {

using namespace std::chrono_literals;

// Each row gives one command line and the expected answer of all three matchers. Role and
// development class are judged apart, so the node runner row is a daemon and a development build
// at once. Worker flags such as --lsp or --ffi-worker, other executable names and an unknown
// program give false for the role. The dev flag follows script runners, CMake build trees and test
// binaries whatever the role.
TEST(Matchers, RolesIdentityAndBuildClass) {
  struct {
    std::string cmdline;
    bool daemon, serve, dev;
  } cases[] = {
      {"/opt/orv/orv daemon --ns=0a1b2c3d4e5f", true, false, false},
      {"C:\\Program Files\\orv\\orv.exe daemon --ns=0a1b2c3d4e5f", true, false, false},
      {"orv daemon", true, false, false},  // started by its bare name from a shell
      {"/usr/local/bin/orv serve --port=5599", false, true, false},
      {"node cli.ts daemon", true, false, true},
      {"bun run x.ts serve", false, false, true},  // a development build without identity
      {"/opt/orv/orv daemon --lsp", false, false, false},
      {"/opt/orv/orv daemon --ffi-worker", false, false, false},
      {"/opt/orv/orv-eval-server daemon", false, false, false},
      {"/opt/orv/orv audit-worker serve", false, false, false},
      {"/usr/bin/sshd daemon", false, false, false},
      {"/b/CMakeFiles/x/orv daemon", true, false, true},
      {"/b/tests/orv_daemon_test --gtest_filter=x", true, false, true},
      {"/b/tests/orv_daemon_test", true, false, true},
      {"/opt/x/orv serve-dev", false, true, true},
      {"bun '/src/cli.ts' serve", false, true, true},
      {"bun /src/app.tsx serve", false, false, false},  // .tsx is no script of the class
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesOrvDaemon(c.cmdline), c.daemon) << c.cmdline;
    EXPECT_EQ(matchesOrvServe(c.cmdline), c.serve) << c.cmdline;
    EXPECT_EQ(isDevClassCmdline(c.cmdline), c.dev) << c.cmdline;
  }
}

// The marker must be lower-case hex of at least eight digits after --ns=. The first valid one
// wins, and it is cut to 64 characters: 70 'a's give 64.
TEST(Matchers, WorkspaceMarker) {
  struct {
    std::string cmdline, marker;
  } cases[] = {
      {"orv daemon --ns=0a1b2c3d4e5f", "0a1b2c3d4e5f"},
      {"orv daemon --ns=0a1b2c3", ""},           // seven digits
      {"orv daemon --ns=0A1B2C3D4E5F", ""},      // upper case
      {"orv daemon --ns=0a1b2c3 --ns=ffffffff", "ffffffff"},  // the first valid one
      {"orv daemon --ns=" + std::string(70, 'a'), std::string(64, 'a')},
      {"orv daemon", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workspaceMarker(c.cmdline), c.marker) << c.cmdline;
}

// The fields are read here as pid, parent pid, command line and working folder. 11 carries another
// marker, 12 is a development build while the caller is not, and 13 is in the ancestor set. 15's
// folder '/work/project' starts with the text '/work/proj' but is not inside it, so the root must
// match on a path boundary. 16's folder is deleted and 17 has none.
TEST(Scans, DaemonCandidatesByWorkspaceClassAndAncestry) {
  const std::vector<ProcInfo> daemons = {
      {10, 1, "/opt/orv/orv daemon --ns=0a1b2c3d4e5f", ""},
      {11, 1, "/opt/orv/orv daemon --ns=ffffffffffff", ""},
      {12, 1, "/b/CMakeFiles/orv daemon --ns=0a1b2c3d4e5f", ""},  // development build
      {13, 1, "/opt/orv/orv daemon --ns=0a1b2c3d4e5f", ""},       // the caller's parent
      {14, 1, "/opt/orv/orv daemon", "/work/proj/sub"},           // unmarked, inside the root
      {15, 1, "/opt/orv/orv daemon", "/work/project"},            // unmarked, a sibling folder
      {16, 1, "/opt/orv/orv daemon", "/work/proj (deleted)"},
      {17, 1, "/opt/orv/orv daemon", ""},
  };
  // The caller's own chain; any daemon in it is spared even when it matches the workspace.
  const std::set<int> ancestors = {20, 13, 1};
  Scan s = classifyDaemons(daemons, ancestors, /*self_dev=*/false, "0a1b2c3d4e5f", "/work/proj");
  EXPECT_EQ(s.candidates, (std::vector<int>{10, 14}));
  EXPECT_EQ(s.spared, (std::vector<int>{11, 12, 13, 15, 16, 17}));
  // Without a root an unmarked daemon belongs to no workspace.
  s = classifyDaemons(daemons, ancestors, false, "0a1b2c3d4e5f", "");
  EXPECT_EQ(s.candidates, (std::vector<int>{10}));
  // A development caller competes only with development builds.
  s = classifyDaemons(daemons, ancestors, /*self_dev=*/true, "0a1b2c3d4e5f", "/work/proj");
  EXPECT_EQ(s.candidates, (std::vector<int>{12}));
}

TEST(Scans, ServeCandidatesAndTheirLogLine) {
  const std::vector<ProcInfo> serves = {
      {1, 0, "/opt/orv/orv serve", ""},
      {4120, 1, "/opt/orv/orv serve", ""},
      {4200, 1, "/opt/orv/orv serve-dev", ""},
      {5312, 1, "/opt/orv/orv serve --port=6000", ""},
      {7, 1, "/opt/orv/orv serve", ""},
  };
  // Pid 1 and the ancestor 7 are spared, and so is 4200, because serve-dev is a development build.
  // A different --port does not protect 5312.
  Scan s = classifyServes(serves, {7, 1}, /*self_dev=*/false);
  EXPECT_EQ(s.candidates, (std::vector<int>{4120, 5312}));
  EXPECT_EQ(s.spared, (std::vector<int>{1, 4200, 7}));

  struct recorder : Logger {
    std::vector<std::string> lines;
    void Info(std::string_view l) override { lines.emplace_back(l); }
    void Warn(std::string_view l) override { lines.emplace_back("warn " + std::string(l)); }
  } log;
  // Only the first call should log: an empty list and a null logger each add nothing, and the line
  // lists the pids in candidate order.
  logKilled(&log, "serve", "sibling serve", s.candidates);
  logKilled(&log, "serve", "sibling serve", {});
  logKilled(nullptr, "serve", "sibling serve", s.candidates);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"[serve] reaping 2 sibling serve(s): 4120, 5312"}));
}

TEST(Scans, AncestorWalkStopsAtLoopsAndDepth) {
  std::vector<ProcInfo> chain;
  // A 200-long chain where each parent is pid+1; the walk stops after 64 parents, so 100 through
  // 164 give 65 entries.
  for (int pid = 100; pid < 300; ++pid) chain.push_back({pid, pid + 1, "x", ""});
  EXPECT_EQ(ancestorsIn(chain, 100).size(), 65u);  // the PID and 64 parents
  const std::vector<ProcInfo> loop = {{5, 6, "x", ""}, {6, 7, "x", ""}, {7, 5, "x", ""}};
  // The cycle 5→6→7→5 ends when a pid repeats, leaving each member once.
  EXPECT_EQ(ancestorsIn(loop, 5), (std::set<int>{5, 6, 7}));
  const std::vector<ProcInfo> to_init = {{5, 3, "x", ""}, {3, 1, "x", ""}, {1, 0, "init", ""}};
  // Pid 1's parent 0 is not listed, so it is not added.
  EXPECT_EQ(ancestorsIn(to_init, 5), (std::set<int>{5, 3, 1}));
  EXPECT_EQ(ancestorsIn({}, 5), (std::set<int>{5}));  // not listed
}

// Against /proc: this test program is a development build, so its fake
// daemon carries a test program's name.
TEST(ProcListing, ScanAndExecutableCheckFindARunningDaemon) {
  testing::TempDir dir;
  const std::string ws = "0a1b2c3d4e5f";
  // NamedProcess starts a child whose command line and working folder are the given ones. The name
  // orv_test makes it a development build like this test program.
  testing::NamedProcess d("/opt/x/orv_test daemon --ns=" + ws, dir.path());
  testing::NamedProcess unmarked("/opt/x/orv_test daemon", dir.path());

  auto self = LookupProcess(int(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->PPID, ::getppid());
  // The child's ancestry must reach back to this test process.
  EXPECT_TRUE(CollectAncestorPids(d.pid()).contains(int(::getpid())));

  // Both children are candidates: the marked one by its marker, and the unmarked one because its
  // working folder is the root passed in.
  Scan s = ReapStaleSiblingDaemons(ws, dir.path());
  EXPECT_NE(std::find(s.candidates.begin(), s.candidates.end(), d.pid()), s.candidates.end());
  EXPECT_NE(std::find(s.candidates.begin(), s.candidates.end(), unmarked.pid()),
            s.candidates.end());
  // A foreign marker and a root that does not exist leave the marked child spared rather than
  // absent.
  s = ReapStaleSiblingDaemons("ffffffffffff", "/nonexistent");
  EXPECT_EQ(std::find(s.candidates.begin(), s.candidates.end(), d.pid()), s.candidates.end());
  EXPECT_NE(std::find(s.spared.begin(), s.spared.end(), d.pid()), s.spared.end());

  // The executable check accepts a recorded path that the command line names. It also accepts one
  // that shares only the final name, or the real executable /proc reports for the pid.
  EXPECT_TRUE(IsWorkspaceDaemonPIDWithExecutable(d.pid(), ws, "", "/opt/x/orv_test"));
  EXPECT_TRUE(IsWorkspaceDaemonPIDWithExecutable(d.pid(), ws, "", "/elsewhere/orv_test"));  // its name
  // A recorded file that the command line does not name, but /proc runs.
  char shell[4096] = {};
  ASSERT_NE(::realpath("/bin/sh", shell), nullptr);
  EXPECT_TRUE(IsWorkspaceDaemonPIDWithExecutable(d.pid(), ws, "", shell));
  EXPECT_FALSE(IsWorkspaceDaemonPIDWithExecutable(d.pid(), ws, "", "/opt/x/other"));
  EXPECT_FALSE(IsWorkspaceDaemonPIDWithExecutable(d.pid(), "ffffffffffff", "", ""));
  // An unmarked daemon passes only when its working folder matches the root given.
  EXPECT_TRUE(IsWorkspaceDaemonPIDWithExecutable(unmarked.pid(), ws, dir.path(), ""));
  EXPECT_FALSE(IsWorkspaceDaemonPIDWithExecutable(unmarked.pid(), ws, "/nonexistent", ""));
  // Pid 1 is no workspace daemon, whatever marker is asked for.
  EXPECT_FALSE(IsWorkspaceDaemonPIDWithExecutable(1, ws, "", ""));
}

}  // namespace
}  // namespace orv::procsweep
