// The bundle poller with a stand-in updater: one announcement for the tick
// that installed, the failure line, and a stop that lets a running check
// finish. The real updater inside a real `orv serve` is tested with serve.
#include "server/spaota_poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/oneshot.h"
#include "server/server.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;  // "<name> <payload>"
  std::vector<std::string> lines;
  spaOTAPoller::AnnounceFn announce() {
    return [this](std::string_view name, const base::json::OrderedJson& payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(name) + " " + base::json::Write(payload));
    };
  }
  spaOTAPoller::LogFn log() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(SpaOTAPoller, AnnouncesOnlyTheTickThatInstalled) {
  Recorder rec;
  std::atomic<int> calls{0};
  spaOTAPoller poller(
      rec.announce(), 20ms,
      [&](base::TimePoint deadline) -> base::Result<spaota::ApplyResult> {
        // Each check has a deadline of its own, 90 s out.
        EXPECT_GT(deadline, base::Now() + 80s);
        const int n = ++calls;
        if (n == 1) return base::Failf("spaota: check latest: HTTP 503 from http://x/x.json");
        return spaota::ApplyResult{"2.0.0", "abc", n == 3};
      },
      rec.log());
  poller.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return calls.load() >= 6; }, 5s));
  poller.Stop();
  ASSERT_TRUE(poller.WaitEnded(5s));
  EXPECT_EQ(rec.Events(),
            std::vector<std::string>{R"(spa-updated {"digest":"abc","version":"2.0.0"})"});
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{
                             "[serve] spaota: apply check: spaota: check latest: HTTP 503 from "
                             "http://x/x.json (keeping current SPA)\n"});
}

TEST(SpaOTAPoller, StopLetsTheRunningCheckFinish) {
  Recorder rec;
  base::OneShot entered, release;
  std::atomic<int> calls{0};
  spaOTAPoller poller(
      rec.announce(), 10ms,
      [&](base::TimePoint) -> base::Result<spaota::ApplyResult> {
        ++calls;
        entered.Fire();
        release.Wait();
        return spaota::ApplyResult{"2.0.0", "abc", true};
      },
      rec.log());
  poller.Start();
  ASSERT_TRUE(entered.WaitFor(5s));
  poller.Stop();
  poller.Stop();  // a second stop changes nothing
  EXPECT_FALSE(poller.WaitEnded(50ms));  // the check is still running
  release.Fire();
  ASSERT_TRUE(poller.WaitEnded(5s));
  EXPECT_EQ(calls.load(), 1);  // no check after the stop
  EXPECT_EQ(rec.Events().size(), 1u);
}

TEST(SpaOTAPoller, NoEventAfterThePollerIsGone) {
  Recorder rec;
  // Shared with the check, which outlives the poller.
  auto entered = std::make_shared<base::OneShot>();
  auto release = std::make_shared<base::OneShot>();
  auto poller = std::make_unique<spaOTAPoller>(
      rec.announce(), 1h,
      [entered, release](base::TimePoint) -> base::Result<spaota::ApplyResult> {
        entered->Fire();
        release->Wait();
        return spaota::ApplyResult{"2.0.0", "abc", true};
      },
      rec.log());
  poller->Start();
  ASSERT_TRUE(entered->WaitFor(5s));
  poller.reset();  // the service's teardown: it does not wait for the check
  release->Fire();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rec.Events().empty());
}

TEST(SpaOTAPoller, ServiceWithoutBundleUpdatesHasNone) {
  testing::TestHome home;
  testing::ScopedEnv url("ORV_SPA_OTA_URL", std::nullopt);
  auto srv = Server::New({.Port = 0, .Version = "1.1.8"});
  EXPECT_FALSE(srv->hasSpaPoller());
  EXPECT_TRUE(srv->Shutdown());
}

}  // namespace
}  // namespace orv::server
