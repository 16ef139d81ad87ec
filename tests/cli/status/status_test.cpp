// `orv status` as the built binary in a temporary home, and the probes it is
// made of. A fake daemon socket that accepts and never answers shows the
// probes stay bounded; a real `orv daemon` shows the running line.
#include "cli/status/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "base/fs.h"
#include "base/platform.h"
#include "base/socket.h"
#include "base/text.h"
#include "cli/probes.h"
#include "cli/runtime_testutil.h"
#include "config/paths.h"
#include "lifecycle/lifecycle.h"
#include "testing/serve.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The limit for each orv run; a run past it is reported as timed out.
constexpr auto kWait = 20s;
constexpr std::string_view kNS = "5a7e5a7e5a7e";

// The probes look at the fixed dashboard port; a dashboard someone left
// running there changes what they see.
bool dashboardPortBusy() {
  // Dials with a 500ms limit; any accepted connection means the port is taken.
  auto fd = base::DialTCP("127.0.0.1", kDashboardPort, 500ms);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

class StatusTest : public ::testing::Test {
 protected:
  // The project folder is created up front because status runs use it as their working directory
  // unless told otherwise.
  StatusTest() { (void)base::MkdirAll(project_); }

  testing::OrvRun status(const std::vector<std::string>& args, std::vector<std::string> env = {},
                         const std::string& dir = "") {
    // PATH names a folder that is never created, so the binary probe finds no orv. Every run must
    // finish within kWait and exit 0.
    env.push_back("PATH=" + home_.dir().Sub("empty-bin"));
    auto r = testing::RunOrv(args, env, std::nullopt, kWait, dir.empty() ? project_ : dir);
    EXPECT_FALSE(r.timed_out) << base::Join(args, " ");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  nlohmann::ordered_json statusJSON(std::vector<std::string> env = {}, const std::string& dir = "") {
    auto r = status({"status", "--json"}, std::move(env), dir);
    // Parsing without exceptions turns bad output into a discarded value. That fails the is_object
    // check instead of aborting the test.
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out;
    return doc;
  }
  std::string spawnStatusPath() const {
    // The spawn record lives in the home's run folder, under this test's workspace namespace.
    return home_.dir().Sub(".brindlecot/run/" + std::string(kNS) + "/daemon-spawn.json");
  }

  testing::TestHome home_;
  testutil::RuntimeEnv runtime_;
  testing::ScopedEnv ns_{"ORV_WORKSPACE_NS", std::string(kNS)};
  std::string project_ = home_.dir().Sub("project");
};

TEST_F(StatusTest, NothingRunningIsOfflineInTheFixedKeyOrder) {
  if (dashboardPortBusy()) GTEST_SKIP() << "something listens on 127.0.0.1:5599";
  auto doc = statusJSON();
  std::vector<std::string> keys;
  // items() on an ordered_json keeps insertion order, so this pins the exact order in which status
  // writes its keys.
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("binary", "config", "hook", "rules", "daemon", "dashboard", "mode",
                                "fingerprint", "account", "protection", "hints"));
  EXPECT_EQ(doc["daemon"], (nlohmann::ordered_json{{"ok", false}, {"detail", "Not running (start with: orv serve)"}}));
  EXPECT_EQ(doc["dashboard"]["detail"], "Not running (start with: orv serve)");
  EXPECT_EQ(doc["binary"]["detail"], "orv not found on PATH");
  EXPECT_EQ(doc["mode"], "on");
  const std::string fp = doc["fingerprint"];
  // The fingerprint is checked only by its shape: 64 lowercase hex characters.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  EXPECT_EQ(doc["account"], "not linked");
  EXPECT_EQ(doc["protection"]["state"], "offline");
  EXPECT_EQ(doc["protection"]["signals"]["setup_overall"], "warn");
  EXPECT_EQ(doc["hints"], (nlohmann::ordered_json{"Run: orv install", "Run: orv init",
                                                  "Run: orv init --client=claude-code (then restart your AI agent)",
                                                  "Add rules to .brindlecot/rules/"}));

  auto text = status({"status"});
  EXPECT_EQ(text.err, "");
  // Each block is matched as a substring, so lines between the blocks are not pinned.
  for (const std::string& line : std::vector<std::string>{
           "orv System Status\n\nORV: ON\nProtection: Offline - Protection offline\n"
           "  Next: Start Brindlecot Desktop again, or run `orv daemon` and `orv serve`, then refresh.\n\n",
           "\nBinary:      ✗ orv not found on PATH\n"
           "Config:      ✗ not initialized (run: orv init)\n"
           "Hook:        ✗ no .claude/settings.json found — run: orv init --client=claude-code\n"
           "Rules:       ✗ no rules found\n"
           "Daemon:      ✗ Not running (start with: orv serve)\n"
           "Dashboard:   ✗ Not running (start with: orv serve)\n"
           "Machine:     " + fp + "\n"
           "Account:     not linked — run: orv auth login\n",
           "\nRecommendations:\n  - Run: orv install\n  - Run: orv init\n",
       }) {
    EXPECT_THAT(text.out, HasSubstr(line));
  }
  // Run from the project root, the text has no working-dir block.
  EXPECT_THAT(text.out, Not(HasSubstr("Working dir:")));
  EXPECT_THAT(text.out, Not(HasSubstr("Paste this on"))) << "this build names no account service";
}

TEST_F(StatusTest, AWiredProjectFromASubfolderHasNoRecommendations) {
  if (dashboardPortBusy()) GTEST_SKIP() << "something listens on 127.0.0.1:5599";
  // The fake orv is an executable shell script, and its path is what the binary probe must report.
  const std::string bin = home_.dir().Write("bin/orv", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  (void)base::MkdirAll(home_.dir().Sub("bin/dir-first/orv"));
  const testing::TempDir& d = home_.dir();
  d.Write("project/.brindlecot/config.toml", "");
  // Two rule blocks, one DENY and one LOG, give the "2 rules loaded" detail.
  d.Write("project/.brindlecot/rules/a.rules", "rule one {\nDENY any\n}\nrule two {\nLOG any\n}\n");
  d.Write("project/.claude/settings.json",
          R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"orv hook eval"}]}]}})");
  // Runs start in project/src/deep, so the probes must climb to the project root to find the
  // config, the rules and the hook.
  const std::string sub = project_ + "/src/deep";
  ASSERT_TRUE(base::MkdirAll(sub));
  // The API key and the client variable make the account linked and set the active adapter.
  const std::vector<std::string> env = {"PATH=" + d.Sub("bin/dir-first") + ":" + d.Sub("bin"),
                                        "ORV_ACCOUNTS_URL=https://accounts.example.test/base",
                                        "ORV_API_KEY=k-123", "ORV_CLIENT=claude-code"};
  auto run = [&](const std::vector<std::string>& args) {
    auto r = testing::RunOrv(args, env, std::nullopt, kWait, sub);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  };
  auto doc = nlohmann::ordered_json::parse(run({"status", "--json"}).out);
  EXPECT_FALSE(doc.contains("hints"));
  EXPECT_EQ(doc["binary"]["detail"], bin) << "a folder named orv earlier on the PATH is passed over";
  EXPECT_EQ(doc["config"]["detail"], project_ + "/.brindlecot/config.toml");
  EXPECT_EQ(doc["hook"]["detail"], project_ + "/.claude/settings.json");
  EXPECT_EQ(doc["rules"]["detail"], "2 rules loaded");
  EXPECT_EQ(doc["account"], "linked via api-key");
  EXPECT_EQ(doc["protection"]["signals"]["active_adapter"], "claude-code");
  EXPECT_EQ(doc["protection"]["signals"]["adapter_healthy"], true);
  EXPECT_EQ(doc["protection"]["signals"]["setup_overall"], "ok");
  // With setup complete, the only reasons left are the two offline services, and the hints key is
  // left out entirely.
  EXPECT_EQ(doc["protection"]["reasons"], (nlohmann::ordered_json{"daemon_offline", "dashboard_offline"}));

  auto text = run({"status"}).out;
  EXPECT_THAT(text, HasSubstr("\n\nWorking dir:  " + sub + "\nProject root: " + project_ +
                              "\n  Tip: Your shell is in a subdirectory. Governance is loaded from the "
                              "project root above.\n\nBinary:      ✓ " + bin + "\n"));
  EXPECT_THAT(text, HasSubstr("\n  Paste this on accounts.example.test/dashboard if auto-link fails.\n"
                              "Account:     linked via api-key\n"));
  EXPECT_THAT(text, Not(HasSubstr("Recommendations")));
}

TEST_F(StatusTest, ModeWordAndAnEmptyAPIKey) {
  // The stored mode is paused. The text headline still reads ON and adds a re-enable hint, while
  // the JSON reports paused.
  home_.dir().Write(".brindlecot/mode-state.json", R"({"mode":"paused","rearmAt":1})");
  auto r = status({"status"}, {"ORV_API_KEY="});
  EXPECT_THAT(r.out, HasSubstr("\nORV: ON\nProtection: "));
  EXPECT_THAT(r.out, HasSubstr("\n  Re-enable enforcement: orv on\n\n"));
  // An empty API key draws exactly this one warning on stderr and leaves the account unlinked.
  EXPECT_EQ(r.err, "[orv] Warning: ORV_API_KEY is set but empty — ignoring.\n");
  auto doc = statusJSON({"ORV_API_KEY="});
  EXPECT_EQ(doc["mode"], "paused");
  EXPECT_EQ(doc["protection"]["signals"]["mode"], "paused");
  EXPECT_EQ(doc["account"], "not linked");

  home_.dir().Write(".brindlecot/mode-state.json", R"({"mode":"soft"})");
  // Soft mode is spelled out in the headline, together with how it downgrades decisions.
  EXPECT_THAT(status({"status"}).out, HasSubstr("\nORV: SOFT (block→ask, ask→log)\n"));
}

TEST_F(StatusTest, ASilentDaemonIsExplainedFromTheSpawnRecord) {
  struct Case {
    std::string record;  // daemon-spawn.json; empty: none
    std::string detail;
  } cases[] = {
      {"", "Not running (start with: orv serve)"},
      {"not json", "Not running (start with: orv serve)"},
      {R"({"attempted_at":"2025-01-01T00:00:00Z","pid":4242,"log_path":"/l/evald.log"})",
       "Not running — orv serve started it (pid 4242) but it never answered. Check the log "
       "(/l/evald.log), then run: orv daemon"},
      {R"({"attempted_at":"x","spawn_error":"exec: no such file","log_path":"/l/evald.log"})",
       "Not running — orv serve tried to auto-start it and the spawn failed: exec: no such file (log: "
       "/l/evald.log)"},
      {R"({"attempted_at":"x","pid":9,"log_path":"/l/evald.log","watchdog_gave_up":true,"watchdog_attempts":5})",
       "Not running — orv serve's watchdog tried 5 times to restart it and gave up. Governance is OFF. "
       "Check the log (/l/evald.log), then run: orv daemon"},
  };
  // Each case removes the record first so an earlier case's file cannot leak in. An unparseable
  // record falls back to the same text as no record.
  for (const auto& c : cases) {
    (void)base::RemoveFile(spawnStatusPath());
    // The last record has both a pid and watchdog_gave_up, yet it yields the give-up text, so the
    // give-up flag takes precedence over the pid.
    if (!c.record.empty()) home_.dir().Write(".brindlecot/run/" + std::string(kNS) + "/daemon-spawn.json", c.record);
    auto doc = statusJSON();
    EXPECT_EQ(doc["daemon"]["ok"], false) << c.record;
    EXPECT_EQ(doc["daemon"]["detail"], c.detail) << c.record;
  }
}

TEST_F(StatusTest, PIDFallbackTrustsOnlyTheRecordedProcess) {
  const std::string pidFile = home_.dir().Sub("evald.pid");
  // The record names this test process, which is alive, together with its real start token, so the
  // full stamp matches.
  const std::string birth = lifecycle::ProcessStartToken(::getpid());
  ASSERT_FALSE(birth.empty());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string record;
    bool running;
  } cases[] = {
      {self + "\n1.1.8\n/bin/orv\nworkspace=x\nbirth=" + birth + "\nnonce=n\ncwd=/\n", true},
      // The same PID with another start token: the system has reused it.
      {self + "\n1.1.8\n/bin/orv\nworkspace=x\nbirth=00000000deadbeef\nnonce=n\ncwd=/\n", false},
      {"  " + self + "  \n", true},  // a bare PID has nothing more to compare
      {"999999999\n", false},
      {"not a pid\n", false},
  };
  for (const auto& c : cases) {
    home_.dir().Write("evald.pid", c.record);
    // The socket path names a file that does not exist, so IPC fails and status must fall back to
    // the pid file.
    auto doc = statusJSON({"ORV_DAEMON_PID=" + pidFile, "ORV_DAEMON_SOCKET=" + home_.dir().Sub("no.sock")});
    EXPECT_EQ(doc["daemon"]["ok"], c.running) << c.record;
    // A pid that is accepted gives "Running (pid N, no IPC)". A changed start token, a pid that is
    // not found or a line that does not parse gives the offline text.
    EXPECT_EQ(doc["daemon"]["detail"], c.running ? "Running (pid " + self + ", no IPC)"
                                                 : "Not running (start with: orv serve)")
        << c.record;
  }
}

// An accepting socket alone counts as running; only a reply that decodes adds the metrics. For
// example, 3723000.9 ms becomes 3723 s, which is 62 minutes, shown as 1h2m with the fraction
// dropped. A string pid and a missing evals both read as 0.
TEST_F(StatusTest, DaemonAnswersAreReadWithinTheirBounds) {
  const std::string sock = home_.dir().Sub("d.sock");
  struct Case {
    std::optional<std::string> reply;
    std::string detail;
  } cases[] = {
      {std::nullopt, "Running"},  // accepts, never answers: the exchange times out
      {"hello\n", "Running"},
      {R"({"pid":7,"uptime_ms":3723000.9,"evals_total":5})" "\n", "Running (pid 7, uptime 1h2m, evals 5)"},
      {R"({"pid":"7","uptime_ms":59999})", "Running (pid 0, uptime 59s, evals 0)"},  // no line feed: read to EOF
      // Reading stops at 64 KiB: what was read does not decode.
      {R"({"pid":7,"pad":")" + std::string(70'000, 'x') + "\"}\n", "Running"},
  };
  for (const auto& c : cases) {
    // The fake daemon accepts on the socket and sends the given reply, or nothing at all.
    testutil::FakeDaemon fake(sock, c.reply);
    ASSERT_TRUE(fake.ok());
    const auto started = std::chrono::steady_clock::now();
    auto doc = statusJSON({"ORV_DAEMON_SOCKET=" + sock});
    // 10s is well under kWait, so the silent case must be cut off by a read bound inside status,
    // not by the run's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the probes are bounded";
    EXPECT_EQ(doc["daemon"]["ok"], true);
    EXPECT_EQ(doc["daemon"]["detail"], c.detail) << c.reply.value_or("(silent)");
    EXPECT_EQ(doc["protection"]["signals"]["daemon_status"], "running");
  }
}

TEST_F(StatusTest, ARealDaemonReportsItsMetrics) {
  base::DetachedSpawn spec;
  spec.argv = {testing::OrvBinary(), "daemon", "--ns=" + std::string(kNS)};
  spec.dir = project_;
  spec.log_path = home_.dir().Sub("daemon.log");
  auto pid = base::SpawnDetached(spec);
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string pidPath = config::DaemonPIDPath();
  // The daemon's socket must answer before status runs; the daemon log is printed if it never
  // does.
  ASSERT_TRUE(testing::WaitFor([&] { return config::SocketIsLive(config::DaemonSocketPath()); }, 15s))
      << base::ReadFile(spec.log_path).value_or("");
  auto doc = statusJSON();
  // The daemon is stopped right after the one snapshot; the checks then read the saved detail.
  testing::StopDaemonAt(pidPath);
  const std::string detail = doc["daemon"]["detail"];
  EXPECT_TRUE(detail.starts_with("Running (pid " + std::to_string(*pid) + ", uptime ")) << detail;
  // Only the start and end of the detail are pinned because uptime varies; a fresh daemon has
  // evaluated nothing.
  EXPECT_TRUE(detail.ends_with("s, evals 0)")) << detail;
}

// ---- the probes themselves ----

TEST(StatusProbes, SmallReaders) {
  struct {
    int64_t ms;
    std::string want;
  } uptimes[] = {{0, "0s"}, {59'999, "59s"}, {60'000, "1m"}, {3'599'999, "59m"}, {3'600'000, "1h0m"},
                 {11'220'000, "3h7m"}};
  // Under a minute shows seconds, under an hour shows whole minutes, and from one hour on shows
  // hours plus minutes, each unit truncated. For example, 11,220,000 ms is 187 minutes, shown as
  // 3h7m.
  for (const auto& c : uptimes) EXPECT_EQ(fmtUptime(c.ms), c.want) << c.ms;

  testing::TempDir dir;
  struct {
    std::string content;
    int64_t pid;
    std::string birth;
  } pids[] = {{"42\n1.1.8\n/x/orv\nworkspace=w\nbirth=00ab\n", 42, "00ab"},
              {"  +17 \n", 17, ""},
              {"-3\n", -3, ""},
              {"4x\n", 0, ""},
              {"", 0, ""}};
  // The pid is the first line, trimmed and allowed a sign. A trailing non-digit or an empty file
  // gives 0. birth comes only from a birth= line.
  for (const auto& c : pids) {
    const std::string path = dir.Write("pid", c.content);
    EXPECT_EQ(readDaemonPIDAt(path), c.pid) << c.content;
    EXPECT_EQ(readDaemonPIDStampAt(path).birth, c.birth) << c.content;
  }
  // A missing file also reads as pid 0.
  EXPECT_EQ(readDaemonPIDAt(dir.Sub("missing")), 0);

  std::ostringstream out;
  printStatusLine(out, "Dashboard", true, "Running");
  printStatusLine(out, "Hook", false, "x");
  // Each label is padded to 13 characters, counting its colon, before the ✓ or ✗ mark.
  EXPECT_EQ(out.str(), "Dashboard:   ✓ Running\nHook:        ✗ x\n");
}

TEST(StatusProbes, ModeStateReadsTheStoredWord) {
  testing::TestHome home;
  struct {
    std::string file;  // empty: none
    std::string want;
  } cases[] = {{"", "on"}, {"{", "on"}, {R"({"mode":""})", "on"}, {R"({"mode":5})", "on"},
               {R"({"mode":"off","rearmAt":1})", "off"}, {R"({"mode":"paused"})", "paused"}};
  for (const auto& c : cases) {
    (void)base::RemoveFile(home.dir().Sub(".brindlecot/mode-state.json"));
    if (!c.file.empty()) home.dir().Write(".brindlecot/mode-state.json", c.file);
    // A missing, unparseable, empty or non-string mode reads as on. Any other word is returned as
    // stored, and rearmAt does not change it.
    EXPECT_EQ(readModeState(), c.want) << c.file;
  }
}

TEST(StatusProbes, ProgramLookupFindsWhatTheLauncherWouldStart) {
  testing::TempDir dir;
  (void)base::MkdirAll(dir.Sub("a/tool"));  // a folder is no program
  dir.Write("b/tool", "");                  // nor is a file nobody may run
  const std::string runnable = dir.Write("c/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(runnable.c_str(), 0755), 0);
  testing::ScopedEnv path("PATH", dir.Sub("a") + ":" + dir.Sub("b") + ":" + dir.Sub("c"));
  // Lookup follows PATH order past a folder and a non-executable file to the executable c/tool.
  auto found = lookPathImpl("tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, runnable);
  auto missing = lookPathImpl("nope");
  ASSERT_FALSE(missing);
  // A name not found gives this quoted error message rather than an empty path.
  EXPECT_EQ(missing.error().message(), "\"nope\": not found in PATH");
}

}  // namespace
}  // namespace orv::cli
