// The daemon watchdog's episode: the paced retries, the give-up record and
// the recovery, on a clock and a daemon the test controls.
#include "cli/serve/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "cli/serve/assure.h"
#include "config/paths.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class WatchdogTest : public ::testing::Test {
 protected:
  // The watchdog gets a probe, an ensure and a clock, all controlled by the test. Each ensure
  // bumps attempts_ and writes a spawn record with the error "boom". It makes the probe succeed
  // only when alive_after_ensure_ is set.
  WatchdogTest()
      : ns_("ORV_WORKSPACE_NS", "0123456789ab"),
        dog_({.probe = [this] { return alive_; },
              .ensure =
                  [this] {
                    ++attempts_;
                    writeDaemonSpawnStatus({.attempted_at = "t", .spawn_error = "boom", .log_path = "l"});
                    if (alive_after_ensure_) alive_ = true;
                    return base::Status(base::Ok());
                  },
              .now = [this] { return now_; },
              .err = &err_}) {}

  // The lines printed since the last call.
  std::string lines() {
    // Taking the text and then clearing the stream makes each call return only what was logged
    // since the previous call.
    std::string s = err_.str();
    err_.str("");
    return s;
  }

  testing::TestHome home_;
  testing::ScopedEnv ns_;
  bool alive_ = false;
  bool alive_after_ensure_ = false;
  int attempts_ = 0;
  // The clock starts at the zero time point and moves only when a test adds to now_.
  serveDaemonWatchdog::Clock::time_point now_{};
  std::ostringstream err_;
  // dog_ is declared last, so every field its callbacks read is constructed before it. The home
  // and the namespace are also in place for the spawn record that ensure writes.
  serveDaemonWatchdog dog_;
};

TEST_F(WatchdogTest, RetriesWithGrowingPausesThenGivesUp) {
  const char* kAttempting =
      "[serve] watchdog: paired daemon did not answer its liveness probe; attempting recovery\n";
  // The pauses double: 10s, 20s, 40s, then 80s, which prints as 1m20s. The ticks fall at t=0, 9,
  // 10, 30, 70 and 149. Each attempt fires only when its pause has fully elapsed, so t=9 and t=149
  // stay silent.
  struct Step {
    std::chrono::seconds wait;  // before the tick
    std::string want;
  } steps[] = {
      {0s, std::string(kAttempting) +
               "[serve] watchdog: recovery attempt 1/5 did not bring the daemon up; retrying in 10s\n"},
      {9s, ""},  // not yet eligible
      {1s, std::string(kAttempting) +
               "[serve] watchdog: recovery attempt 2/5 did not bring the daemon up; retrying in 20s\n"},
      {20s, std::string(kAttempting) +
                "[serve] watchdog: recovery attempt 3/5 did not bring the daemon up; retrying in 40s\n"},
      {40s, std::string(kAttempting) +
                "[serve] watchdog: recovery attempt 4/5 did not bring the daemon up; retrying in 1m20s\n"},
      {79s, ""},
  };
  for (const auto& s : steps) {
    now_ += s.wait;
    dog_.tick();
    EXPECT_EQ(lines(), s.want) << "after " << s.wait.count() << "s";
  }
  // At t=150 the fifth attempt runs. Being the last of five, it is followed by the give-up
  // message.
  now_ += 1s;
  dog_.tick();
  EXPECT_THAT(lines(), HasSubstr("[serve] watchdog: gave up after 5 recovery attempts — the daemon is not "
                                 "coming up on its own. Governance is currently OFF. Check the daemon log (" +
                                 config::DaemonLogPath() + ")"));
  // The give-up fields are merged into the record that ensure wrote. spawn_error survives, but the
  // "l" log path is replaced by the daemon log path.
  auto st = readDaemonSpawnStatus();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->watchdog_gave_up);
  EXPECT_EQ(st->watchdog_attempts, 5);
  EXPECT_EQ(st->spawn_error, "boom");  // kept from the last attempt
  EXPECT_EQ(st->log_path, config::DaemonLogPath());

  // After giving up, even a long wait makes no further ensure call; ticks only probe.
  now_ += 1000s;
  dog_.tick();
  EXPECT_EQ(lines(), "");  // given up: probes only
  EXPECT_EQ(attempts_, 5);

  // One successful probe ends the episode and deletes the spawn record.
  alive_ = true;  // started by hand
  dog_.tick();
  EXPECT_EQ(lines(), "[serve] watchdog: paired daemon is alive again; recovery episode cleared\n");
  EXPECT_FALSE(base::PathExists(daemonSpawnStatusPath()));
}

TEST_F(WatchdogTest, ARecoveredDaemonEndsTheEpisode) {
  // Here ensure brings the daemon up, so the same tick logs the attempt and then the recovery,
  // with no retry scheduled.
  alive_after_ensure_ = true;
  dog_.tick();
  EXPECT_EQ(lines(),
            "[serve] watchdog: paired daemon did not answer its liveness probe; attempting recovery\n"
            "[serve] watchdog: daemon recovered\n");
  alive_ = false;  // a later outage starts again at attempt 1, at once
  alive_after_ensure_ = false;
  dog_.tick();
  EXPECT_THAT(lines(), HasSubstr("attempt 1/5"));
}

// Calling stop twice must be harmless, both for the handle that serveStartDaemonWatchdog returns
// and for a watchdog whose loop runs on another thread.
TEST(Watchdog, StopsOnceAndTwice) {
  testing::ScopedEnv off("ORV_SERVE_DAEMON_WATCHDOG", "0");
  auto stop = serveStartDaemonWatchdog();
  stop();
  stop();
  // With a one-hour interval, a run that waited out its interval would hang the test. The join
  // returning promptly shows that stop cuts the wait short.
  serveDaemonWatchdog dog({.probe = [] { return true; },
                           .ensure = [] { return base::Status(base::Ok()); },
                           .now = [] { return serveDaemonWatchdog::Clock::now(); },
                           .err = nullptr},
                          1h);
  std::thread loop([&] { dog.run(); });
  dog.stop();
  dog.stop();
  loop.join();  // run ends without waiting for its first tick
}

}  // namespace
}  // namespace orv::cli
