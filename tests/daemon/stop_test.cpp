// One daemon per workspace, against real `orv daemon` children: the race
// of two daemons for one endpoint, the nonce-authenticated shutdown behind
// `orv daemon --stop`, the clearing of a dead daemon's lease, the owner-only
// endpoint files and the strict PID record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/socket.h"
#include "child_testutil.h"
#include "daemon_testutil.h"

namespace orv::daemon {
namespace {

using testutil::Ask;
using testutil::Child;
using testutil::DaemonEnv;
using testutil::waitListening;
using namespace std::chrono_literals;

constexpr std::string_view kMissingTool =
    R"({"decision":"block","reason":"missing tool","degraded":false})";
constexpr std::string_view kRefused = R"({"error":"unauthenticated shutdown","ok":false})";

std::string leasePath(const DaemonEnv& env) { return env.socket() + ".owner"; }

std::string leaseNonce(const DaemonEnv& env) {
  auto doc = base::json::Parse(base::ReadFile(leasePath(env) + "/owner.json").value_or(""));
  return doc && doc->contains("nonce") ? (*doc)["nonce"].get<std::string>() : "";
}

std::string shutdownLine(const std::string& nonce) {
  return R"({"__cmd":"shutdown","nonce":")" + nonce + R"("})";
}

testing::OrvRun orv(std::vector<std::string> args, std::optional<std::string> stdin_data = {},
                    std::vector<std::string> env = {}) {
  return testing::RunOrv(args, env, std::move(stdin_data), 15s);
}

// The daemons of a workspace hash by their command line, as the hook's
// auto-start names them.
std::vector<int> daemonsOf(const std::string& ns) {
  std::vector<int> out;
  for (int pid : base::ListPIDs()) {
    auto cmd = base::ProcessCmdline(pid);
    if (cmd && cmd->size() >= 3 && (*cmd)[1] == "daemon" && (*cmd)[2] == "--ns=" + ns &&
        base::ProcessAlive(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

TEST(OneDaemonPerWorkspace, TwoStartedTogetherOneListensTheOtherExitsQuietly) {
  for (int round = 0; round < 3; ++round) {
    DaemonEnv env;
    Child a(env, env.dir().Sub("a.log"));
    Child b(env, env.dir().Sub("b.log"));
    // The loser exits on its own; the winner serves.
    int code_a = -1;
    int code_b = -1;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (code_a < 0 && code_b < 0 && std::chrono::steady_clock::now() < deadline) {
      code_a = a.Wait(10ms);
      if (code_a < 0) code_b = b.Wait(10ms);
    }
    ASSERT_TRUE(code_a >= 0 || code_b >= 0) << a.Log() << b.Log();
    Child& loser = code_a >= 0 ? a : b;
    Child& winner = code_a >= 0 ? b : a;
    EXPECT_EQ(code_a >= 0 ? code_a : code_b, 0) << loser.Log();
    const std::string log = loser.Log();
    EXPECT_TRUE(log == "daemon: an owned daemon is already listening; exiting\n" ||
                log == "daemon: a daemon is already listening; exiting\n")
        << log;
    ASSERT_TRUE(waitListening(env, winner)) << winner.Log();
    EXPECT_EQ(Ask(env.socket(), "{}"), kMissingTool);
    EXPECT_TRUE(base::ReadFile(env.pidPath()).value_or("").starts_with(
        std::to_string(winner.pid()) + "\n"));
    ::kill(winner.pid(), SIGTERM);
    EXPECT_EQ(winner.Wait(), 0) << winner.Log();
  }
}

TEST(OneDaemonPerWorkspace, StopIsAuthenticatedByTheLeaseNonce) {
  DaemonEnv env;
  ASSERT_TRUE(base::MkdirAll(env.dataHome()));  // where the legacy link goes
  Child d(env, env.dir().Sub("d.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();

  // The endpoint files are the owner's alone.
  for (const std::string& path : {env.socket(), env.pidPath(), leasePath(env) + "/owner.json"}) {
    EXPECT_EQ(base::StatPath(path).mode & 0777, 0600u) << path;
  }
  const std::string legacy = env.dataHome() + "/evald.sock";
  char target[256] = {};
  ASSERT_GT(::readlink(legacy.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), env.socket());

  // Without the nonce, or with another, the daemon refuses and serves on.
  const std::string nonce = leaseNonce(env);
  ASSERT_EQ(nonce.size(), 64u);
  EXPECT_EQ(Ask(env.socket(), R"({"__cmd":"shutdown"})"), kRefused);
  EXPECT_EQ(Ask(env.socket(), shutdownLine(std::string(64, '0'))), kRefused);
  // The right nonce, but the PID record names another owner now.
  const std::string record = base::ReadFile(env.pidPath()).value_or("");
  std::string other = record;
  other.replace(other.find("nonce=") + 6, 64, std::string(64, 'b'));
  ASSERT_TRUE(base::WriteFile(env.pidPath(), other, 0600));
  EXPECT_EQ(Ask(env.socket(), shutdownLine(nonce)), kRefused);
  ASSERT_TRUE(base::WriteFile(env.pidPath(), record, 0600));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Ask(env.socket(), "{}"), kMissingTool);

  auto r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "daemon pid " + std::to_string(d.pid()) + " acknowledged authenticated shutdown\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(base::DialUnix(env.socket(), 500ms)) << "still listening";
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_FALSE(base::PathExists(env.socket()));
  EXPECT_FALSE(base::PathExists(env.pidPath()));
  EXPECT_FALSE(base::PathExists(leasePath(env)));
  EXPECT_FALSE(base::StatPath(legacy, /*follow_symlinks=*/false).exists);
}

TEST(OneDaemonPerWorkspace, StopAfterKillClearsTheDeadOwnersLease) {
  DaemonEnv env;
  // One rule, so that no evaluator reports itself degraded for an empty store.
  db::Rule rule = testutil::MakeRule("no-make", "execution", "block");
  rule.Groups =
      R"([{"conditions":[{"field":"command","operator":"CONTAINS","opTag":0,"value":"make","negate":false}]}])";
  env.Upsert(rule);
  {
    Child crashed(env, env.dir().Sub("c.log"));
    ASSERT_TRUE(waitListening(env, crashed)) << crashed.Log();
    ::kill(crashed.pid(), SIGKILL);
    crashed.Wait();
  }
  ASSERT_TRUE(base::IsDir(leasePath(env)));

  // Meanwhile a hook call is answered in process.
  const std::string call =
      R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  auto hook = orv({"hook", "eval", "--json"}, call, {"ORV_NO_AUTOSTART=1", "CLAUDECODE=1"});
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  EXPECT_NE(hook.out.find(R"("decision":"allow")"), std::string::npos) << hook.out;

  auto r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "daemon endpoint unreachable; cleared an ownership lock left by a dead owner — `orv "
            "daemon` can start again\n");
  EXPECT_FALSE(base::PathExists(leasePath(env)));
  // Only the lease went: the command removes no other file.
  EXPECT_TRUE(base::PathExists(env.socket()));
  EXPECT_TRUE(base::PathExists(env.pidPath()));
  // With nothing left to clear it reports why it could not stop anything.
  r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("orv: daemon endpoint unavailable; refusing PID signal: ")) << r.err;

  // The next hook call starts a daemon, which answers the calls after it.
  bool daemon_answered = false;
  for (int i = 0; i < 50 && !daemon_answered; ++i) {
    hook = orv({"hook", "eval", "--json"}, call, {"CLAUDECODE=1"});
    EXPECT_EQ(hook.exit_code, 0) << hook.err << hook.out;
    if (auto rows = env.store().QueryAuditRecent(200); rows) {
      for (const auto& row : *rows) daemon_answered = daemon_answered || row.Source == "daemon";
    }
    if (!daemon_answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(daemon_answered);
  const std::vector<int> daemons = daemonsOf(env.ns());
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_TRUE(base::ReadFile(env.pidPath()).value_or("").starts_with(
      std::to_string(daemons[0]) + "\n"));
  r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (int i = 0; i < 100 && !daemonsOf(env.ns()).empty(); ++i) std::this_thread::sleep_for(50ms);
  for (int pid : daemonsOf(env.ns())) ::kill(pid, SIGKILL);
  EXPECT_FALSE(base::PathExists(leasePath(env)));
}

TEST(OneDaemonPerWorkspace, PIDRecordWithUnknownMetadataIsRefused) {
  DaemonEnv env;
  Child d(env, env.dir().Sub("d.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  const std::string record = base::ReadFile(env.pidPath()).value_or("");
  ASSERT_TRUE(base::WriteFile(env.pidPath(), record + "port=1\n", 0600));

  auto r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orv: bad pid file: unknown metadata \"port\" (stale-ownership recovery also "
                   "failed: ownership lock " + leasePath(env) + " is held by pid " +
                       std::to_string(d.pid()) +
                       ", which is not verifiably stale (live); refusing to clear it)\n");
  // The daemon itself reads its record as strictly and refuses to stop.
  EXPECT_EQ(Ask(env.socket(), shutdownLine(leaseNonce(env))), kRefused);
  EXPECT_EQ(Ask(env.socket(), "{}"), kMissingTool);

  ASSERT_TRUE(base::WriteFile(env.pidPath(), record, 0600));
  r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.Wait(), 0) << d.Log();
}

TEST(OneDaemonPerWorkspace, StopRefusesABadPIDRecordWithoutAskingTheDaemon) {
  DaemonEnv env;
  ASSERT_TRUE(base::MkdirAll(base::DirName(env.pidPath())));
  auto r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("orv: no daemon pid file: ")) << r.err;

  const std::string nonce(64, 'c');
  auto record = [&](const std::string& meta) {
    return "4242\n1.1.8\n/usr/bin/orv\n" + meta;
  };
  const std::string good = "workspace=" + env.ns() + "\nbirth=00000000000000ff\nnonce=" + nonce +
                           "\ncwd=/w\n";
  struct {
    std::string text;
    std::string err;
  } cases[] = {
      {"4242\n1.1.8\n", "bad pid file: incomplete identity"},
      {"0\n1.1.8\n/usr/bin/orv\n" + good, "bad pid file: invalid pid"},
      {record(good + "nonce=" + nonce + "\n"), "bad pid file: invalid or duplicate metadata"},
      {record(good + "port=5599\n"), "bad pid file: unknown metadata \"port\""},
      {record(good + "no-equals\n"), "bad pid file: invalid or duplicate metadata"},
      {record("workspace=" + env.ns() + "\nbirth=ff\nnonce=" + std::string(63, 'c') + "\ncwd=/w\n"),
       "bad pid file: incomplete authenticated identity"},
      {record("workspace=ffffffffffff\nbirth=ff\nnonce=" + nonce + "\ncwd=/w\n"),
       "bad pid file: incomplete authenticated identity"},
      {record("workspace=" + env.ns() + "\nbirth=ff\nnonce=" + nonce + "\ncwd=\n"),
       "bad pid file: incomplete authenticated identity"},
      // Accepted: the daemon is asked, and no daemon listens.
      {record(good + "startedMs=17\n"), "daemon endpoint unavailable; refusing PID signal: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(env.pidPath(), c.text, 0600));
    r = orv({"daemon", "--stop"});
    EXPECT_EQ(r.exit_code, 1) << c.text;
    EXPECT_TRUE(r.err.starts_with("orv: " + c.err)) << c.text << "\n" << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(OneDaemonPerWorkspace, LeaseWithoutRecordIsNeverClearedUnderALiveDaemon) {
  DaemonEnv env;
  Child d(env, env.dir().Sub("d.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  ASSERT_EQ(::unlink((leasePath(env) + "/owner.json").c_str()), 0);  // wedged by hand

  Child second(env, env.dir().Sub("2.log"));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.Log(), "daemon: an owned daemon is already listening; exiting\n");
  auto r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("orv: daemon endpoint rejected authenticated shutdown "
                                "(stale-ownership recovery also failed: ownership lock " +
                                leasePath(env) + " has no readable owner record ("))
      << r.err;
  EXPECT_TRUE(base::IsDir(leasePath(env)));

  // Without its lease the daemon leaves the endpoint files where they are.
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_TRUE(base::PathExists(env.socket()));
  EXPECT_TRUE(base::PathExists(env.pidPath()));

  // Nothing answers now, but a daemon process of the workspace still runs.
  {
    testing::NamedProcess sibling("/opt/orv/orv daemon --ns=" + env.ns());
    r = orv({"daemon", "--stop"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("a live endpoint or workspace daemon process was found; refusing to "
                         "clear it automatically"),
              std::string::npos)
        << r.err;
  }
  r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(base::PathExists(leasePath(env)));
  // A new daemon proves the old files stale and takes the endpoint over.
  Child next(env, env.dir().Sub("n.log"));
  ASSERT_TRUE(waitListening(env, next)) << next.Log();
  EXPECT_EQ(Ask(env.socket(), "{}"), kMissingTool);
  r = orv({"daemon", "--stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(next.Wait(), 0);
}

// A daemon that started while the project hashed differently (before the
// data home appeared above it) is what `--status` reaches through the
// legacy link; `--stop` stops that same daemon rather than look for a PID
// record under the new hash only.
TEST(OneDaemonPerWorkspace, StopReachesTheDaemonStatusFindsThroughTheLegacyLink) {
  DaemonEnv env;
  ASSERT_TRUE(base::MkdirAll(env.dataHome()));
  const std::vector<std::string> defaults = {"ORV_DAEMON_SOCKET=", "ORV_DAEMON_PID="};
  Child d(env, env.dir().Sub("d.log"), defaults);
  const std::string own = env.dataHome() + "/run/" + env.ns();
  ASSERT_TRUE(testing::WaitFor([&] { return base::PathExists(own + "/evald.pid"); }, 10s))
      << d.Log();
  ASSERT_TRUE(testing::WaitFor(
      [&] { return base::StatPath(env.dataHome() + "/evald.sock", false).is_symlink; }, 10s));

  std::vector<std::string> later = defaults;
  later.push_back("ORV_WORKSPACE_NS=" + base::RandomHex(6));
  auto r = orv({"daemon", "--status"}, std::nullopt, later);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = orv({"daemon", "--stop"}, std::nullopt, later);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "daemon pid " + std::to_string(d.pid()) + " acknowledged authenticated shutdown\n");
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_FALSE(base::PathExists(own + "/evald.pid"));

  // With nothing left to reach, the stop says so and fails.
  r = orv({"daemon", "--stop"}, std::nullopt, later);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no daemon pid file"), std::string::npos) << r.err;
}


// A project under the home with no marker of its own hashes by its own
// folder until the data home appears above it, and the daemon's first
// folders make that data home: its PID record must still name the
// workspace its endpoint belongs to, or no stop is ever accepted.
TEST(OneDaemonPerWorkspace, ADaemonWhoseStartMadeTheDataHomeCanBeStopped) {
  DaemonEnv env;
  ASSERT_FALSE(base::PathExists(env.dataHome()));
  const std::string proj = env.dir().Sub("proj");
  ASSERT_TRUE(base::MkdirAll(proj));
  const std::vector<std::string> unpinned = {"ORV_DAEMON_SOCKET=", "ORV_DAEMON_PID=",
                                             "ORV_WORKSPACE_NS=", "ORV_PROJECT_CWD=" + proj};
  // Started as a user starts it: no workspace named on the command line.
  const std::string log = env.dir().Sub("d.log");
  testing::BackgroundProgram d(testing::OrvBinary(), {"daemon"}, unpinned, log, proj, "orv");
  ASSERT_TRUE(testing::WaitFor(
      [&] { return base::StatPath(env.dataHome() + "/evald.sock", false).is_symlink; }, 10s))
      << base::ReadFile(log).value_or("");
  auto r = orv({"daemon", "--stop"}, std::nullopt, unpinned);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "daemon pid " + std::to_string(d.pid()) + " acknowledged authenticated shutdown\n");
  EXPECT_EQ(d.Wait(10s), 0) << base::ReadFile(log).value_or("");
}

}  // namespace
}  // namespace orv::daemon
