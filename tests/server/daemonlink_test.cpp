// The daemon link against a scripted daemon on a Unix socket: what counts as
// an answer, the status words (a silent daemon is stopped, whatever was
// reported before), the snapshot's fields and counts, and when the poller
// announces "runtime-tick".
#include "server/daemonlink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"
#include "server/router.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;

// A daemon that answers every connection's line with the current reply
// (sent as it is: without a line feed it ends with the close).
class FakeDaemon {
 public:
  explicit FakeDaemon(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[256];
        std::string line;
        while (line.find('\n') == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          line.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
          (void)!::write(c, reply_.data(), reply_.size());
        }
        ::close(c);
      }
    });
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }
  void Reply(std::string r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string reply_;
  std::vector<std::string> lines_;
};

class DaemonLinkTest : public ::testing::Test {
 protected:
  DaemonLinkTest()
      : socket_("ORV_DAEMON_SOCKET", home_.dir().Sub("d.sock")),
        pid_("ORV_DAEMON_PID", home_.dir().Sub("evald.pid")) {}
  std::string sock() const { return home_.dir().Sub("d.sock"); }

  testing::TestHome home_;
  testing::ScopedEnv socket_;
  testing::ScopedEnv pid_;
};

TEST_F(DaemonLinkTest, NoDaemonIsStoppedWhateverWasReported) {
  struct Case {
    const char* fallback;
    const char* want;
  } cases[] = {{"", "stopped"}, {"starting", "stopped"}, {"running", "stopped"}, {"paused", "paused"}};
  for (const auto& c : cases) EXPECT_EQ(resolveDaemonStatus(c.fallback), c.want) << c.fallback;
  EXPECT_FALSE(supervisedDaemonAlive());
  // A live process in the PID file still counts as alive for the supervisor.
  home_.dir().Write("evald.pid", std::to_string(::getpid()) + "\nworkspace x\n");
  EXPECT_TRUE(supervisedDaemonAlive());
  EXPECT_EQ(statsPidAlive(home_.dir().Sub("evald.pid")), std::make_pair(int64_t(::getpid()), true));
  home_.dir().Write("evald.pid", "-3\n");
  EXPECT_EQ(statsPidAlive(home_.dir().Sub("evald.pid")), std::make_pair(int64_t(0), false));
}

TEST_F(DaemonLinkTest, WhatCountsAsAnAnswer) {
  FakeDaemon d(sock());
  struct Case {
    std::string reply;
    bool snapshot;
    std::string status;  // with the fallback "running"
  } cases[] = {
      {R"({"uptime_ms":1,"degraded":false})" "\n", true, "running"},
      {R"({"uptime_ms":1,"degraded":true})" "\n", true, "degraded"},
      {R"({"uptime_ms":1,"degraded":"true"})" "\n", true, "running"},
      {R"({"uptime_ms":null})" "\n", true, "running"},       // present is enough
      {R"({"uptime_ms":7})", true, "running"},               // cut off by the close
      {R"({"ok":true,"version":"1"})" "\n", false, "stopped"},  // no uptime: no daemon
      {"[1]\n", false, "stopped"},
      {R"({"uptime_ms":)", false, "stopped"},
      {"", false, "stopped"},
  };
  for (const auto& c : cases) {
    d.Reply(c.reply);
    EXPECT_EQ(queryDaemonMetricsSnapshot().has_value(), c.snapshot) << c.reply;
    EXPECT_EQ(resolveDaemonStatus("running"), c.status) << c.reply;
  }
  EXPECT_EQ(d.lines().front(), "{\"__cmd\":\"metrics\"}\n");
  d.Reply(R"({"ok":true,"rule_outcomes":{}})" "\n");
  EXPECT_TRUE(queryDaemonEvalObservability().has_value());
  d.Reply(R"({"ok":"yes"})" "\n");
  EXPECT_FALSE(queryDaemonEvalObservability().has_value());
  EXPECT_EQ(d.lines().back(), "{\"__cmd\":\"eval_observability\"}\n");
}

TEST_F(DaemonLinkTest, TheSnapshotAndThePollersAnnouncements) {
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  db::DB* sql = store->get();
  Router router("", "1.1.8", nullptr);
  router.setDB(std::move(*store));
  router.store().UpdateLastEval();
  MetricsPoller poller(router);

  EXPECT_FALSE(poller.tick());  // no daemon from the start: nothing to announce
  EXPECT_EQ(router.store().DaemonMetrics(), nullptr);

  auto addAudit = [&](const std::string& id, const std::string& decision) {
    db::AuditEntry e;
    e.ID = id;
    e.Tool = "Bash";
    e.Input = "{}";
    e.Decision = decision;
    e.Timestamp = base::UnixSeconds(base::Now());
    ASSERT_TRUE(sql->LogAudit(e));
  };
  addAudit("a1", "allow");
  addAudit("a2", "block");
  addAudit("a3", "quarantine");  // not one of the six
  {
    FakeDaemon d(sock());
    home_.dir().Write("evald.pid", std::to_string(::getpid()) + "\n");
    d.Reply(R"({"uptime_ms":1500.9,"version":"2.0.1","native":true,"degraded":false})" "\n");
    EXPECT_TRUE(poller.tick());  // the daemon came
    auto snap = router.store().DaemonMetrics();
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->UptimeMs, 1500);
    EXPECT_EQ(snap->ORVVersion, "2.0.1");
    EXPECT_EQ(snap->EvalsTotal, 3);
    EXPECT_EQ(snap->Decisions.Allow, 1);
    EXPECT_EQ(snap->Decisions.Block, 1);
    EXPECT_EQ(snap->Decisions.Ask, 0);
    EXPECT_EQ(snap->PID, ::getpid());
    EXPECT_EQ(snap->LastEvalAt, router.store().LastEvalMs());
    const auto j = snap->ToJSON();
    EXPECT_EQ(j["engine"]["native_evals"], 3);
    EXPECT_EQ(j["history"].dump(), R"({"cpu_pct":[],"memory_rss_mb":[]})");
    EXPECT_EQ(j.begin().key(), "uptime_ms");

    d.Reply(R"({"uptime_ms":2600})" "\n");
    EXPECT_FALSE(poller.tick());  // same rows, another uptime: nothing
    addAudit("a4", "ask");
    EXPECT_TRUE(poller.tick());  // the count moved
  }
  EXPECT_TRUE(poller.tick());   // the daemon went
  EXPECT_FALSE(poller.tick());  // and stays gone
  EXPECT_EQ(router.store().DaemonMetrics(), nullptr);
}

TEST_F(DaemonLinkTest, ThePollerThreadStopsAndStartsTicking) {
  Router router("", "1.1.8", nullptr);
  FakeDaemon d(sock());
  d.Reply(R"({"uptime_ms":5})" "\n");
  MetricsPoller poller(router);
  poller.Start();
  EXPECT_TRUE(testing::WaitFor([&] { return router.store().DaemonMetrics() != nullptr; }, 5s));
  poller.Stop();
  poller.Stop();
}

}  // namespace
}  // namespace orv::server
