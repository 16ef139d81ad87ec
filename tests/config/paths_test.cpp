#include "config/paths.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/platform.h"
#include "config_fixture.h"

namespace orv::config {
namespace {

// A listening Unix socket (never accepting: the backlog answers connects).
class Listener {
 public:
  explicit Listener(const std::string& path) {
    (void)base::MkdirAll(base::DirName(path));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

using PathsTest = ConfigTest;

TEST_F(PathsTest, DataHomeAndHomeOverrides) {
  // BRINDLECOT_TEST_DIR decides both, whatever BRINDLECOT_HOME and HOME say.
  Set("BRINDLECOT_HOME", "/d");
  Set("HOME", "/h");
  EXPECT_EQ(Dir(), home() + "/.brindlecot");
  EXPECT_EQ(Home(), home());

  // BRINDLECOT_HOME names the data home itself and leaves Home alone.
  Unset("BRINDLECOT_TEST_DIR");
  EXPECT_EQ(Dir(), "/d");
  EXPECT_EQ(Home(), "/h");

  Unset("BRINDLECOT_HOME");
  EXPECT_EQ(Dir(), "/h/.brindlecot");
  Set("HOME", "");
  Set("USERPROFILE", "/u");
  EXPECT_EQ(Home(), "/u");
  EXPECT_EQ(Dir(), "/u/.brindlecot");
}

TEST_F(PathsTest, NamedFilesAndTheirOverrides) {
  const std::string dh = data_home();
  const std::string hash = WorkspaceHash();
  EXPECT_EQ(Path(), dh);
  EXPECT_EQ(Path("a/../b", "c"), dh + "/b/c");
  EXPECT_EQ(DBPath(), dh + "/rules.db");
  EXPECT_EQ(DaemonSocketPath(), dh + "/run/" + hash + "/evald.sock");
  EXPECT_EQ(DaemonPIDPath(), dh + "/run/" + hash + "/evald.pid");
  EXPECT_EQ(DaemonLogPath(), dh + "/run/" + hash + "/evald.log");
  EXPECT_EQ(SessionRulesPath("s-1").first, dh + "/session-rules/s-1.rules");

  Set("ORV_DB_PATH", "/x/db");
  Set("ORV_DAEMON_SOCKET", "/x/sock");
  Set("ORV_DAEMON_PID", "/x/pid");
  Set("ORV_DAEMON_LOG", "/x/log");
  Set("ORV_SERVE_PID_PATH", "/x/servd");
  EXPECT_EQ(DBPath(), "/x/db");
  EXPECT_EQ(DaemonSocketPath(), "/x/sock");
  EXPECT_EQ(DaemonPIDPath(), "/x/pid");
  EXPECT_EQ(DaemonLogPath(), "/x/log");
  EXPECT_EQ(ServePidPath(), "/x/servd");

  // This test program is a development runtime: it never names the
  // installed service's PID file.
  Unset("ORV_SERVE_PID_PATH");
  EXPECT_TRUE(RunningFromTestBinary());
  EXPECT_TRUE(DevRuntime());
  EXPECT_EQ(ServePidPath(), dh + "/run/dev/servd.pid");
}

TEST_F(PathsTest, ProjectRootWalk) {
  // Nested repositories resolve to the outermost one.
  (void)base::MkdirAll(project() + "/a/.git");
  (void)base::MkdirAll(project() + "/a/b");
  Set("ORV_PROJECT_CWD", project() + "/a/b");
  EXPECT_EQ(projectRoot(), project());

  // A .git file is no repository; a .claude folder further up decides.
  const std::string other = home() + "/other";
  (void)base::MkdirAll(other + "/.claude");
  (void)base::MkdirAll(other + "/wt/src");
  Write("other/wt/.git", "gitdir: elsewhere\n");
  Set("ORV_PROJECT_CWD", other + "/wt/src");
  EXPECT_EQ(projectRoot(), other);

  // The nearest .brindlecot wins over a farther .claude.
  (void)base::MkdirAll(other + "/wt/.brindlecot");
  EXPECT_EQ(projectRoot(), other + "/wt");

  // No marker at all: the start folder.
  const std::string bare = home() + "/bare/x";
  (void)base::MkdirAll(bare);
  (void)base::RemoveAll(home() + "/.brindlecot");
  Set("ORV_PROJECT_CWD", bare);
  // The temporary home has no markers, but a real ancestor of /tmp might.
  const std::string got = projectRoot();
  EXPECT_TRUE(got == bare || got.size() < home().size()) << got;
}

// In a process that ends after its one call, a root a marker decided is
// looked up once per start folder, and a root none decided every time (the
// call may make a data home above it). Run in a child: the mark stays for
// the life of the process.
TEST_F(PathsTest, OneCallProcessLooksUpADecidedRootOnce) {
  const std::string bare = home() + "/bare/x";
  (void)base::MkdirAll(bare);
  (void)base::MkdirAll(project() + "/sub");
  Set("ORV_PROJECT_CWD", project() + "/sub");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::SetProcessEndsAfterCall();
    int failed = 0;
    const std::string root = projectRoot();
    failed |= root != project() ? 1 : 0;
    (void)base::RemoveAll(project() + "/.git");
    failed |= projectRoot() != root ? 2 : 0;
    // Another start folder is walked for itself.
    ::setenv("ORV_PROJECT_CWD", bare.c_str(), 1);
    if (projectRoot() == bare) {  // no marker above the temporary home
      (void)base::MkdirAll(home() + "/bare/.brindlecot");
      failed |= projectRoot() != home() + "/bare" ? 4 : 0;
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PathsTest, WorkspaceHash) {
  const std::string of_root = base::Sha256Hex(project()).substr(0, 12);
  EXPECT_EQ(WorkspaceHash(), of_root);
  struct Case {
    const char* ns;
    bool used;
  } cases[] = {
      {"deadbeef", true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"DEADBEEF", false},
      {"deadbee", false},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", false},
      {"deadbeeg", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Set("ORV_WORKSPACE_NS", c.ns);
    EXPECT_EQ(WorkspaceHash(), c.used ? std::string(c.ns) : of_root) << c.ns;
  }
}

TEST_F(PathsTest, ResolveDaemonSocketPrefersLiveSockets) {
  const std::string workspace = DaemonSocketPath();
  const std::string legacy = Path("evald.sock");
  EXPECT_FALSE(SocketIsLive(""));
  EXPECT_FALSE(SocketIsLive(workspace));
  // Nothing live: the workspace socket, where a daemon is to be started.
  EXPECT_EQ(ResolveDaemonSocket(), workspace);
  {
    Listener l(legacy);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(SocketIsLive(legacy));
    EXPECT_EQ(ResolveDaemonSocket(), legacy);
    Listener w(workspace);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(ResolveDaemonSocket(), workspace);
  }
  // A stale socket file with no listener is not live.
  EXPECT_TRUE(base::PathExists(legacy));
  EXPECT_FALSE(SocketIsLive(legacy));
  // The override is returned without any liveness test.
  Set("ORV_DAEMON_SOCKET", home() + "/nobody.sock");
  EXPECT_EQ(ResolveDaemonSocket(), home() + "/nobody.sock");
}

TEST_F(PathsTest, SocketPathLengthIsChecked) {
  EXPECT_TRUE(CheckSocketPath(std::string(107, 'a')));
  auto too_long = CheckSocketPath("/" + std::string(107, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message().find("is 108 bytes, longer than the 107 bytes"),
            std::string::npos)
      << too_long.error().message();

  // A data home of ordinary depth stays well inside the limit.
  Unset("BRINDLECOT_TEST_DIR");
  Set("HOME", "/home/a-fairly-long-user-name.with-a-domain");
  auto ordinary = DaemonSocketPathChecked();
  ASSERT_TRUE(ordinary) << ordinary.error().message();
  EXPECT_LT(ordinary->size(), kMaxSocketPathBytes);

  // A deep data home is refused with a message instead of failing in bind.
  Set("BRINDLECOT_HOME", "/srv/" + std::string(90, 'd'));
  auto deep = DaemonSocketPathChecked();
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().starts_with("config.DaemonSocketPath: socket path \"/srv/"))
      << deep.error().message();
  EXPECT_FALSE(ResolveDaemonSocketChecked());
  EXPECT_FALSE(SocketIsLive(DaemonSocketPath()));
}

TEST_F(PathsTest, SessionRulesIDs) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"abc-123_X.y", true},  {std::string(128, 'a'), true}, {"..x", true},
      {"com0", true},         {"con1", true},                {"console", true},
      {std::string(129, 'a'), false}, {"", false},           {".", false},
      {"..", false},          {"a/b", false},                {"a b", false},
      {"aux", false},         {"AUX.rules", false},          {"lpt9.x", false},
      {"nul.txt", false},     {"Com1.x", false},             {"CON", false},
      {"a\\b", false},        {"\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSessionRulesID(c.id), c.valid) << c.id;
    auto [path, ok] = SessionRulesPath(c.id);
    EXPECT_EQ(ok, c.valid) << c.id;
    EXPECT_EQ(path.empty(), !c.valid) << c.id;
  }
}

TEST_F(PathsTest, ConfigPathsDropRepeats) {
  Set("ORV_PROJECT_CWD", home());
  (void)base::RemoveAll(home() + "/proj");
  auto paths = ConfigPaths();
  ASSERT_EQ(paths.size(), 9u);
  EXPECT_EQ(paths[0], home() + "/.claude/settings.json");
  EXPECT_EQ(paths[7], home() + "/.gemini/settings.json");
  EXPECT_EQ(paths[8], home() + "/.claude.json");

  Set("ORV_PROJECT_CWD", project());
  paths = ConfigPaths();
  ASSERT_EQ(paths.size(), 12u);
  EXPECT_EQ(paths[6], project() + "/.codex/config.toml");
  EXPECT_EQ(paths[11], home() + "/.gemini/settings.json");
}

TEST_F(PathsTest, ORVBinaryRefusesTheTestProgram) {
  Set("ORV_BIN", "/opt/orv/bin/orv");
  EXPECT_EQ(ORVBinary(), "/opt/orv/bin/orv");
  Unset("ORV_BIN");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ORVBinary(), "orv");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("orv: ORVBinary: refusing to return test binary \"/")) << err;
  EXPECT_TRUE(err.ends_with("as orv path; using PATH fallback \"orv\"\n")) << err;
}

}  // namespace
}  // namespace orv::config
