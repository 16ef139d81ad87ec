// `orv watch` as the built binary in a temporary home: the JSON stream, the
// alerts and the screen, against no daemon, a fake daemon socket (silent,
// oversized or answering) and audit rows written while it runs; and the
// pure formatters of one tick.
#include "cli/watch/watch.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/runtime_testutil.h"
#include "config/paths.h"
#include "db/db.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A tool name that would retitle the terminal, clear it and ring its bell.
const std::string kHostileTool = "Ba\x1b]0;pwned\x07\x1b[2Jsh\n";
// kHostileTool as the watch output shows it. ESC, BEL and the trailing newline each become the
// three bytes of the UTF-8 replacement character, while the printable text around them is kept.
const std::string kHostileShown = "Ba\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD\xEF\xBF\xBD[2Jsh\xEF\xBF\xBD";

// Parses every non-empty line with exceptions turned off. A malformed line yields a discarded
// value instead of throwing, so it fails the is_object checks rather than aborting the test.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  for (const std::string& l : base::Split(out, "\n")) {
    if (l.empty()) continue;
    lines.push_back(nlohmann::json::parse(l, nullptr, false));
  }
  return lines;
}

// Each test gets its own home with a project directory and a fixed ORV_WORKSPACE_NS. sock_ is the
// socket path a test passes through ORV_DAEMON_SOCKET, and where fake daemons listen.
class WatchTest : public ::testing::Test {
 protected:
  // The project directory is made before any command starts; the result is discarded.
  WatchTest() { (void)base::MkdirAll(project_); }

  // Starts the built binary in the background with the watch subcommand in front of args; it runs
  // until the test stops it.
  std::unique_ptr<testing::BackgroundProcess> watch(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"watch"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::StartOrv(all, env, project_, home_.dir());
  }

  // Writes all rows through one LogAuditBatch call on the database at config::DBPath(). Because
  // this helper returns void, a failed ASSERT ends only the helper and the calling test goes on.
  void audit(std::vector<db::AuditEntry> rows) {
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->LogAuditBatch(rows));
  }
  // Every row carries the same timestamp in seconds and a 1500 ns duration, which the outputs show
  // as milliseconds and as 1.5µs.
  static db::AuditEntry row(const std::string& id, const std::string& tool, const std::string& decision,
                            std::string input = "{}") {
    return {.ID = id, .Tool = tool, .Input = std::move(input), .Decision = decision,
            .Timestamp = 1'700'000'000, .DurationNS = 1500};
  }

  testing::TestHome home_;
  testutil::RuntimeEnv runtime_;
  // project_ and sock_ are built from home_, which is declared above them and so is ready first.
  testing::ScopedEnv ns_{"ORV_WORKSPACE_NS", std::string("3a7c3a7c3a7c")};
  std::string project_ = home_.dir().Sub("project");
  std::string sock_ = home_.dir().Sub("d.sock");
};

// No ORV_DAEMON_SOCKET is given, so every tick reports the daemon down with no metrics. SIGINT
// must end the process with status 0 and nothing on standard error.
TEST_F(WatchTest, WithoutADaemonTheStreamTicksAtTheFloorAndSIGINTEndsItCleanly) {
  auto w = watch({"--json", "--interval", "100"});
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(w->Stop(SIGINT), 0) << w->Err();
  const auto lines = jsonLines(w->Out());
  // 100 ms is raised to 500 ms: about four ticks in two seconds, not twenty.
  EXPECT_GE(lines.size(), 3u) << w->Out();
  EXPECT_LE(lines.size(), 6u) << w->Out();
  for (const std::string& l : base::Split(base::TrimRight(w->Out(), "\n"), "\n")) {
    EXPECT_TRUE(l.starts_with(R"({"daemon_up":false,"metrics":null,"new_events":[],"ts":)")) << l;
    EXPECT_TRUE(l.ends_with("}")) << l;
  }
  EXPECT_EQ(w->Err(), "");
}

// The row written before start is never reported. The test waits for the first tick before writing
// the batch, so all sixty rows land after it.
TEST_F(WatchTest, RowsWrittenWhileItRunsComeNewestFirstAtMostFiftyATick) {
  audit({row("old", "Old", "block")});
  auto w = watch({"--json"}, {"ORV_DAEMON_SOCKET=" + sock_});
  ASSERT_TRUE(testing::WaitFor([&] { return w->OutLines() >= 1; }, 10s)) << w->Err();
  // Sixty rows in one transaction between two ticks: the newest fifty are read.
  std::vector<db::AuditEntry> batch;
  for (int i = 1; i <= 60; ++i) batch.push_back(row(fmt::format("r{:02}", i), fmt::format("T{:02}", i), "allow"));
  batch[59].RuleID = "rule-x";
  audit(batch);
  // Waiting for T60 and then for four lines lets further ticks pass with no new rows. Exactly
  // fifty events in total then shows that no row is reported twice.
  ASSERT_TRUE(testing::WaitFor([&] { return w->Out().find("T60") != std::string::npos; }, 10s));
  ASSERT_TRUE(testing::WaitFor([&] { return w->OutLines() >= 4; }, 10s));
  EXPECT_EQ(w->Stop(SIGTERM), 0);

  std::vector<nlohmann::json> events;
  for (const auto& l : jsonLines(w->Out())) {
    ASSERT_TRUE(l.is_object());
    for (const auto& e : l["new_events"]) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 50u) << w->Out();
  // Newest first: events[i] is T(60-i), so the last one kept is T11, and T01 to T10 are dropped.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events[i]["tool"], fmt::format("T{:02}", 60 - i));
  // In JSON the timestamp is in milliseconds, so 1,700,000,000 seconds becomes 1,700,000,000,000.
  // A row without a RuleID gets null, as events[1] shows.
  EXPECT_EQ(events[0].dump(),
            R"({"decision":"allow","duration_ns":1500,"id":)" + std::to_string(events[0]["id"].get<int64_t>()) +
                R"(,"input":"{}","rule_id":"rule-x","timestamp":1700000000000,"tool":"T60"})");
  EXPECT_TRUE(events[1]["rule_id"].is_null());
  EXPECT_GT(events[0]["id"].get<int64_t>(), events[1]["id"].get<int64_t>());
  EXPECT_THAT(w->Out(), Not(HasSubstr("\"Old\"")));
  EXPECT_THAT(w->Out(), Not(HasSubstr("\"T10\"")));
  // The stream's own key order.
  EXPECT_TRUE(w->Out().starts_with(R"({"daemon_up":false,"metrics":null,"new_events":[],"ts":)")) << w->Out();
}

// Each case gets a fresh fake daemon and watch run. Only a reply that is complete, under 64 KiB
// and correctly typed counts as up; whitespace around it is accepted.
TEST_F(WatchTest, TheMetricsQueryIsBoundedAndStrict) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;
    bool up;
  } cases[] = {
      {"accepts and never answers", std::nullopt, false},
      {"a reply over 64 KiB", "{\"pad\":\"" + std::string(70'000, 'x') + "\"}\n", false},
      {"a member of the wrong type", R"({"pid":"7"})" "\n", false},
      {"an answer", "  {\"pid\":7,\"uptime_ms\":1}  \n", true},
  };
  for (const auto& c : cases) {
    // Each FakeDaemon listens on sock_ and is destroyed at the end of its iteration, before the
    // next case uses the same path.
    testutil::FakeDaemon fake(sock_, c.reply);
    ASSERT_TRUE(fake.ok());
    auto w = watch({"--json"}, {"ORV_DAEMON_SOCKET=" + sock_});
    ASSERT_TRUE(testing::WaitFor([&] { return w->OutLines() >= 2; }, 10s)) << c.name;
    EXPECT_EQ(w->Stop(SIGINT), 0) << c.name;
    const auto lines = jsonLines(w->Out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["daemon_up"], c.up) << c.name;
    if (c.up) {
      EXPECT_THAT(w->Out(), HasSubstr(R"("metrics":{"pid":7,"uptime_ms":1},)")) << "passed on as received";
    } else {
      EXPECT_TRUE(lines[0]["metrics"].is_null()) << c.name;
    }
  }
}

// Alerts go to standard error once, on the change from up to down. Only BLOCK and FORCE rows reach
// standard output, newest first, so the allow row for Read never appears.
TEST_F(WatchTest, AlertsSayDownOnceAndShowBlocksTerminalSafe) {
  {
    // Down from the start: no alert at all.
    auto quiet = watch({"--alert"}, {"ORV_DAEMON_SOCKET=" + sock_});
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(quiet->Stop(SIGTERM), 0);
    EXPECT_EQ(quiet->Err(), "");
    EXPECT_EQ(quiet->Out(), "");
  }
  testutil::FakeDaemon fake(sock_, std::string(R"({"ok":true,"version":"1.1.8"})" "\n"));
  ASSERT_TRUE(fake.ok());
  auto w = watch({"--alert"}, {"ORV_DAEMON_SOCKET=" + sock_});
  ASSERT_TRUE(testing::WaitFor([&] { return fake.connections() >= 3; }, 10s));  // start probe + 2 ticks
  // Stopping the fake takes the daemon down after it has been seen up, and the single DOWN alert
  // is checked after this.
  fake.Stop();
  audit({row("a", "Read", "allow"), row("b", kHostileTool, "block"), row("c", "Write", "force")});
  ASSERT_TRUE(testing::WaitFor([&] { return w->OutLines() >= 2; }, 10s)) << w->Out();
  std::this_thread::sleep_for(1500ms);  // further ticks while it stays down
  EXPECT_EQ(w->Stop(SIGINT), 0);

  const std::string err = w->Err();
  EXPECT_TRUE(err.starts_with("[orv-watch] ALERT daemon DOWN — ")) << err;
  // One newline means one alert line, although further ticks ran while the daemon stayed down.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(w->Out(), "[orv-watch] FORCE Write @ 2023-11-14T22:13:20.000Z (1.5µs)\n"
                      "[orv-watch] BLOCK " + kHostileShown + " @ 2023-11-14T22:13:20.000Z (1.5µs)\n");
}

// The full-screen view first reads the PID file while the socket is missing. Then a fake daemon
// comes up, and audit rows are written with escape bytes in their tool, decision and detail.
TEST_F(WatchTest, TheScreenFollowsADaemonThatComesUpAndNeverPassesControlCodesOn) {
  home_.dir().Write("evald.pid", "4343\n");
  auto w = watch({}, {"ORV_DAEMON_SOCKET=" + sock_, "ORV_DAEMON_PID=" + home_.dir().Sub("evald.pid")});
  ASSERT_TRUE(testing::WaitFor([&] { return w->Out().find("No events yet") != std::string::npos; }, 10s));
  testutil::FakeDaemon fake(sock_, std::string(R"({"pid":77,"uptime_ms":125000,"memory_rss_mb":12.5})" "\n"));
  ASSERT_TRUE(fake.ok());
  audit({row("d1", "__daemon", "reload", R"({"detail":"rules\u001b[31m changed"})"),
         row("d2", "__daemon", "started", "not json"), row("t1", kHostileTool, "weird\x1b[5m")});
  ASSERT_TRUE(testing::WaitFor([&] { return fake.connections() >= 1; }, 10s));
  ASSERT_TRUE(testing::WaitFor([&] { return w->Out().find("Restarts:") != std::string::npos; }, 10s));
  EXPECT_EQ(w->Stop(SIGINT), 0);

  const std::string out = w->Out();
  // The screen switches to the alternate buffer and clears it before the title, and the output
  // ends by leaving that buffer.
  EXPECT_TRUE(out.starts_with("\x1b[?1049h\x1b[H\x1b[H\x1b[J\x1b[1mORV Daemon Monitor\x1b[0m \x1b[2mv1.1.8\x1b[0m  "))
      << base::Quote(out.substr(0, 80));
  EXPECT_TRUE(out.ends_with("\x1b[2mCtrl+C to exit · --json for machine output · --alert for errors only"
                            "\x1b[0m\n\x1b[?1049l"));
  EXPECT_THAT(out, HasSubstr("\x1b[31m\x1b[1mDaemon:\x1b[0m    \x1b[31mDOWN\x1b[0m — socket not found\n"
                             "\x1b[2m           PID file: 4343 (stale?)\x1b[0m\n"
                             "\x1b[2m           Run: orv daemon   to start\x1b[0m\n"));
  // Everything from the last home-and-clear sequence on is the final redraw, so these checks see
  // the state after the daemon came up.
  const std::string last = out.substr(out.rfind("\x1b[H\x1b[J"));
  for (const std::string& want : std::vector<std::string>{
           "\x1b[32m\x1b[1mDaemon:\x1b[0m    \x1b[32mUP\x1b[0m  PID \x1b[1m77\x1b[0m · uptime \x1b[1m2m 5s\x1b[0m · mem 12.5MB\n",
           "Latency:   p50=\x1b[1m—\x1b[0m · p95=— · p99=— · max=—  \x1b[2m[0% native]\x1b[0m\n",
           "Engine:    0 native · 0 TS · last eval never\n",
           "\x1b[33mRestarts:  1 detected this session\x1b[0m\n",
           "\x1b[2m· weird\xEF\xBF\xBD[5m\x1b[0m  \x1b[1m" + kHostileShown + "\x1b[0m  \x1b[2m1.5µs\x1b[0m\n",
           "\x1b[36m⚙ daemon started\x1b[0m\n",
           "\x1b[36m⚙ daemon reload (rules\xEF\xBF\xBD[31m changed)\x1b[0m\n",
       }) {
    EXPECT_THAT(last, HasSubstr(want)) << base::Quote(want);
  }
  EXPECT_THAT(out, Not(HasSubstr("\x1b]0;"))) << "the tool's own escape codes never reach the terminal";
  EXPECT_THAT(out, Not(HasSubstr("\x07")));
  EXPECT_THAT(out, Not(HasSubstr("\x1b[5m")));
}

// ---- one tick's pieces ----

TEST(WatchFormat, DurationsUptimesTimesAndTags) {
  // Zero shows a dash, and values below 1000 ns stay in nanoseconds. 999,999 ns gives 1000.0µs
  // because milliseconds start only at 1,000,000. Larger values keep one decimal, so 2,345,678
  // gives 2.3ms.
  struct {
    int64_t ns;
    std::string want;
  } ns[] = {{0, "—"}, {999, "999ns"}, {1000, "1.0µs"}, {999'999, "1000.0µs"}, {1'000'000, "1.0ms"}, {2'345'678, "2.3ms"}};
  for (const auto& c : ns) EXPECT_EQ(watchFmtNs(c.ns), c.want) << c.ns;
  struct {
    int64_t ms;
    std::string want;
  } up[] = {{59'999, "59s"}, {60'000, "1m 0s"}, {3'599'000, "59m 59s"}, {3'600'000, "1h 0m"}, {90'061'000, "25h 1m"}};
  for (const auto& c : up) EXPECT_EQ(watchFmtUptime(c.ms), c.want) << c.ms;
  // The input is epoch milliseconds, shown with three millisecond digits; zero gives the epoch
  // itself.
  EXPECT_EQ(watchISOTime(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(watchISOTime(0), "1970-01-01T00:00:00.000Z");
  // Decision labels are padded to five characters, so ask and x get trailing spaces while shadow
  // stays longer. An unknown decision gets the same dim dot as shadow.
  EXPECT_EQ(watchDecisionIcon("ask"), "\x1b[36m? ask  \x1b[0m");
  EXPECT_EQ(watchDecisionIcon("shadow"), "\x1b[2m· shadow\x1b[0m");
  EXPECT_EQ(watchDecisionIcon("x"), "\x1b[2m· x    \x1b[0m");
}

// The non-integer evals_total 3.9 is cut to 3, and members not sent read as zero. A null
// last_eval_at is accepted, and raw keeps the input with only its outer whitespace trimmed.
TEST(WatchFormat, MetricsDecodeStrictlyWithZerosForWhatIsAbsent) {
  auto m = watchDecodeMetrics(
      R"( {"evals_total":3.9,"decisions":{"block":2},"latency":{"p50_ns":1200},"last_eval_at":null} )");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->evals_total, 3);
  EXPECT_EQ(m->decisions.block, 2);
  EXPECT_EQ(m->decisions.allow, 0);
  EXPECT_EQ(m->latency.p50_ns, 1200);
  EXPECT_EQ(m->raw, R"({"evals_total":3.9,"decisions":{"block":2},"latency":{"p50_ns":1200},"last_eval_at":null})");
  // Decoding fails on empty input, a non-object and truncated JSON. It also fails on a known
  // member of the wrong type: decisions as an array, orv_version as a number or memory_rss_mb as a
  // string.
  for (const char* bad : {"", "[]", "{", R"({"decisions":[]})", R"({"orv_version":1})", R"({"memory_rss_mb":"1"})"}) {
    EXPECT_FALSE(watchDecodeMetrics(bad)) << bad;
  }
}

}  // namespace
}  // namespace orv::cli
