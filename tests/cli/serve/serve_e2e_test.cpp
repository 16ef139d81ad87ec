// `orv serve` end to end: a real service on a free loopback port in a
// temporary home, with the real daemon it starts and watches.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "testing/http_server.h"
#include "testing/serve.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The service's PID file at a known place (its default depends on the
// build class of the program).
testing::ServeOptions withPIDFile(const testing::TestHome& home, testing::ServeOptions o = {}) {
  // o is taken by value, so the caller's options are kept and only the PID path variable is added.
  o.env.push_back("ORV_SERVE_PID_PATH=" + home.dir().Sub("servd.pid"));
  return o;
}

// Both checks are needed. A PID of 0 or less means none is known yet, and a positive PID may
// belong to a process that has already exited.
bool daemonUp(const testing::ServeProcess& s) {
  return testing::WaitFor([&] { return s.daemonPID() > 0 && base::ProcessAlive(s.daemonPID()); }, 15s);
}

// The `orv daemon` processes that run with this home in their environment:
// started for it, by a service or by anyone else.
std::vector<int> daemonsOf(const testing::TestHome& home) {
  std::vector<int> pids;
  // /proc/<pid>/environ is a list of entries, each ended by a NUL. Matching at the start or just
  // after a NUL, with a NUL after the value, accepts only an exact HOME entry. A longer home path
  // or a name that merely ends in HOME does not match.
  const std::string marker = "HOME=" + home.path() + std::string(1, '\0');
  // Entries of /proc that are not numbers fail ParseInt and are skipped, as are PIDs that are no
  // longer alive.
  for (const std::string& name : base::ListDir("/proc").value_or(std::vector<std::string>{})) {
    int64_t pid = 0;
    if (!base::ParseInt(name, &pid) || !base::ProcessAlive(int(pid))) continue;
    auto argv = base::ProcessCmdline(int(pid));
    // Any program path is accepted in argv[0]; only the "daemon" subcommand is checked.
    if (!argv || argv->size() < 2 || (*argv)[1] != "daemon") continue;
    const std::string env = base::ReadFile("/proc/" + name + "/environ").value_or("");
    if (env.starts_with(marker) || env.find(std::string(1, '\0') + marker) != std::string::npos) {
      pids.push_back(int(pid));
    }
  }
  return pids;
}

// A service stopped while the daemon it started is still starting (too
// early to take a stop request on its socket) leaves no daemon running.
TEST(ServeE2E, StopDuringTheDaemonsStartLeavesNoDaemon) {
  // The delays fall across the daemon's start-up, and each pass uses a fresh home so that daemons
  // from different passes cannot be confused.
  for (const auto delay : {0ms, 10ms, 30ms, 80ms, 200ms}) {
    SCOPED_TRACE(delay.count());
    testing::TestHome home;
    // waitReady is off, so the wait is on the "Dashboard ready." line instead, which lets the stop
    // land before the daemon can answer.
    auto serve = testing::StartServe(home, {.waitReady = false});
    ASSERT_TRUE(testing::WaitFor(
        [&] { return serve->Out().find("Dashboard ready.") != std::string::npos; }, 15s))
        << serve->Err();
    std::this_thread::sleep_for(delay);
    EXPECT_EQ(serve->Stop(), 0) << serve->Err();
    // The daemon log is printed only when a daemon outlives the wait.
    EXPECT_TRUE(testing::WaitFor([&] { return daemonsOf(home).empty(); }, 10s))
        << "daemons left: " << base::ReadFile(serve->dataHome() + "/logs/daemon.log").value_or("");
    // Stragglers are killed so a failure in one pass does not leak into later passes or other
    // tests.
    for (int pid : daemonsOf(home)) ::kill(pid, SIGKILL);
  }
}

TEST(ServeE2E, StartsWithTokenHealthAndRoutes) {
  testing::TestHome home;
  auto serve = testing::StartServe(home, withPIDFile(home));
  ASSERT_TRUE(serve->ready()) << serve->Err();

  // The token: printed once, kept owner-only in compact JSON.
  const std::string token = serve->token();
  // The token is 36 characters long; the full stdout is shown if it is not.
  ASSERT_EQ(token.size(), 36u) << serve->Out();
  EXPECT_THAT(serve->Out(),
              StartsWith("orv dashboard running on " + serve->url() + "?token=" + token + "\n" +
                         "Token auth enabled. Reprint URL any time: `orv dashboard url`\n"
                         "Disable auth (single-user dev / CI): `orv dashboard auth off`\n"
                         "Starting eval daemon…\n"));
  const std::string tokenPath = serve->dataHome() + "/dashboard.token";
  auto file = base::ReadFile(tokenPath);
  ASSERT_TRUE(file);
  auto rec = base::json::Parse(*file);
  ASSERT_TRUE(rec && rec->is_object()) << *file;
  std::vector<std::string> keys;
  for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
  // Key order is compared as written, so the record's field order is part of its format.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "created_at", "instance"}));
  EXPECT_EQ((*rec)["token"], token);
  // Writing the parsed record back must reproduce the file byte for byte, which rules out
  // indentation and a trailing line feed.
  EXPECT_EQ(base::json::Write(*rec), *file);  // compact, no line feed
  EXPECT_EQ(base::StatPath(tokenPath).mode & 0777, 0600u);
  EXPECT_THAT(serve->Err(), Not(HasSubstr(token)));

  auto ready = serve->Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"status":"ready"})");

  auto health = serve->Get("/api/health");
  ASSERT_TRUE(health);
  auto doc = base::json::Parse(health->body);
  ASSERT_TRUE(doc && doc->is_object()) << health->body;
  // The health body has exactly 20 fields, so adding or removing one fails here.
  EXPECT_EQ(doc->size(), 20u);
  EXPECT_EQ((*doc)["healthy"], true);
  EXPECT_EQ((*doc)["pid"], serve->pid());
  // The same instance value in the health answer and the token file ties both to this run of the
  // service.
  EXPECT_EQ((*doc)["instance"], (*rec)["instance"]);
  EXPECT_EQ((*doc)["version"], "1.1.8");

  struct Case {
    std::string request;
    std::string statusLine;
    std::string header;  // one header line the answer carries
    std::string body;    // the whole body, when given
  } cases[] = {
      {"POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD",
       "Method Not Allowed\n"},
      {"GET /x/../healthz HTTP/1.1\r\n", "HTTP/1.1 301 Moved Permanently", "Location: /healthz", ""},
      {"GET /api/json/changelog?limit=-1 HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request",
       "Content-Type: text/plain; charset=utf-8", "invalid limit \"-1\"\n"},
      {"GET /api/nowhere HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", "X-Content-Type-Options: nosniff",
       R"({"error":"not_found","path":"/api/nowhere"})"},
      {"GET /healthz HTTP/1.1\r\nHost: evil.example\r\n", "HTTP/1.1 403 Forbidden",
       "Content-Type: text/plain; charset=utf-8", "403 — Host not allowed\n"},
      {"HEAD /healthz HTTP/1.1\r\n", "HTTP/1.1 200 OK", "Content-Type: application/json", ""},
  };
  for (const auto& c : cases) {
    // A loopback Host is added unless the case brings its own, so only the Host case exercises the
    // host check.
    const std::string host = c.request.find("\r\nHost: ") == std::string::npos ? "Host: 127.0.0.1\r\n" : "";
    // Every request carries the token, so authentication is not what decides these answers.
    // Connection: close lets the read end when the service closes.
    const std::string got = testing::RawHttp(
        serve->port(), c.request + host + "X-Brindlecot-Token: " + token + "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(got, StartsWith(c.statusLine + "\r\n")) << c.request;
    EXPECT_THAT(got, HasSubstr("\r\n" + c.header + "\r\n")) << c.request;
    // The body starts 4 bytes past the blank line that ends the headers.
    const size_t split = got.find("\r\n\r\n");
    if (!c.body.empty()) {
      EXPECT_EQ(got.substr(split + 4), c.body) << c.request;
    }
    // HEAD gets the same status and headers as GET but no body bytes.
    if (c.request.starts_with("HEAD")) {
      EXPECT_EQ(got.substr(split + 4), "") << "HEAD has no body";
    }
  }

  // The desktop app's first page load: our own loopback connection within
  // the stamp's window gets the page and the cookie without a token.
  const std::string bare = "GET /wizard HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Without a token and without a stamp, the page is refused.
  EXPECT_THAT(testing::RawHttp(serve->port(), bare), StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  // The stamp holds the current Unix seconds, which puts this request inside its window.
  home.dir().Write(".brindlecot/desktop-open.stamp", std::to_string(base::UnixSeconds(base::Now())) + "\n");
  const std::string stamped = testing::RawHttp(serve->port(), bare);
  EXPECT_THAT(stamped, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(stamped, HasSubstr("\r\nSet-Cookie: orv_token=" + token + "; Path=/; HttpOnly; SameSite=Lax\r\n"));

  // Once listening: the PID and owner files; soon the paired daemon.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        // The PID record is "<pid>\nport=<port>\n", written once the service listens.
        return base::ReadFile(home.dir().Sub("servd.pid")).value_or("") ==
               std::to_string(serve->pid()) + "\nport=" + std::to_string(serve->port()) + "\n";
      },
      5s));
  const std::string ownerPath = serve->dataHome() + "/servd.owner.json";
  ASSERT_TRUE(testing::WaitFor([&] { return base::PathExists(ownerPath); }, 5s));
  auto owner = base::json::Parse(base::ReadFile(ownerPath).value_or(""));
  ASSERT_TRUE(owner && owner->is_object());
  EXPECT_EQ((*owner)["pid"], serve->pid());
  EXPECT_TRUE(daemonUp(*serve)) << serve->Err();
  const std::string run = serve->dataHome() + "/run/" + serve->workspace();
  // No daemon-spawn.json remains in the workspace's run folder once the service is up.
  EXPECT_FALSE(base::PathExists(run + "/daemon-spawn.json"));
  // The token goes to the terminal only.
  EXPECT_TRUE(base::PathExists(run + "/evald.log"));
  // The log exists, so the check that the token is absent is not passed by an empty read.
  EXPECT_THAT(base::ReadFile(run + "/evald.log").value_or(""), Not(HasSubstr(token)));
}

TEST(ServeE2E, StopRequestEndsTheService) {
  testing::TestHome home;
  auto serve = testing::StartServe(home, withPIDFile(home));
  ASSERT_TRUE(serve->ready()) << serve->Err();
  const std::string port = std::to_string(serve->port());
  // The token goes only to the port the service's PID record names.
  const std::string pidFile = home.dir().Sub("servd.pid");
  // The stop is sent only after the record names this port, since the stop request is bound to the
  // record's port.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return base::ReadFile(pidFile).value_or("").find("port=" + port) != std::string::npos; }, 5s));
  // The arguments are the command line, extra environment, no stdin, and a 15-second limit.
  testing::OrvRun stop =
      testing::RunOrv({"serve", "--stop", "--port", port}, {"ORV_SERVE_PID_PATH=" + pidFile}, std::nullopt, 15s);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "orv serve on port " + port + " acknowledged the shutdown request and stopped.\n");
  EXPECT_EQ(serve->Wait(15s), 0) << serve->Err();
  // A failed GET shows the port is no longer served.
  EXPECT_FALSE(serve->Get("/api/health"));
  // Unlike a signal, the request leaves the daemon and the PID file.
  EXPECT_TRUE(base::PathExists(home.dir().Sub("servd.pid")));

  // ClosedPort gives a port with nothing listening, so the stop cannot reach any service.
  const std::string closed = std::to_string(testing::ClosedPort());
  testing::OrvRun none = testing::RunOrv({"serve", "--stop", "--port", closed}, {}, std::nullopt, 15s);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.err, StartsWith("[orv] serve --stop did not confirm shutdown: shutdown endpoint on port " +
                                   closed + " unreachable: "));
  EXPECT_THAT(none.err, HasSubstr("[orv] There is no fallback kill for a serve that won't stop over HTTP.\n"));
  // Besides the two bracketed lines, the error ends with a final line prefixed "orv: serve
  // --stop:".
  EXPECT_THAT(none.err, HasSubstr("\norv: serve --stop: shutdown endpoint on port " + closed));
}

TEST(ServeE2E, SignalsStopTheServiceAndItsDaemon) {
  // Both signals must stop the service cleanly. The SIGINT pass also turns the watchdog off.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    testing::TestHome home;
    testing::ServeOptions opts = withPIDFile(home);
    // Without the watchdog a killed daemon stays down; stopping still works.
    const bool noWatchdog = sig == SIGINT;
    if (noWatchdog) opts.env.push_back("ORV_SERVE_DAEMON_WATCHDOG=0");
    auto serve = testing::StartServe(home, opts);
    ASSERT_TRUE(serve->ready()) << serve->Err();
    ASSERT_TRUE(daemonUp(*serve)) << serve->Err();
    const int daemon = serve->daemonPID();
    if (noWatchdog) {
      ::kill(daemon, SIGKILL);
      // 6.5 s is past one 5-second probe interval, so a watchdog that was still on would have
      // acted by now.
      std::this_thread::sleep_for(6500ms);  // past a probe interval
      EXPECT_THAT(serve->Err(), Not(HasSubstr("watchdog")));
      EXPECT_EQ(serve->daemonPID(), daemon);  // nobody started another
    }
    // The PID file must exist before the signal, so its removal afterwards proves the signal path
    // cleans it up.
    ASSERT_TRUE(testing::WaitFor([&] { return base::PathExists(home.dir().Sub("servd.pid")); }, 5s));
    EXPECT_EQ(serve->Stop(sig), 0) << serve->Err();
    EXPECT_THAT(serve->Out(), HasSubstr("Shutting down orv dashboard...\n"));
    EXPECT_THAT(serve->Out(), HasSubstr("orv dashboard stopped.\n"));
    // A signal removes the PID file, unlike the stop request.
    EXPECT_FALSE(base::PathExists(home.dir().Sub("servd.pid")));
    // In the SIGINT pass the daemon is already dead; in the SIGTERM pass the service has to stop
    // it.
    EXPECT_TRUE(testing::WaitFor([&] { return !base::ProcessAlive(daemon); }, 5s));
  }
}

// Two services on one data home: the later one holds the PID record, and
// the earlier one stopping leaves it, so the later one still takes its
// authenticated stop request.
TEST(ServeE2E, StoppingOneServiceLeavesTheRecordOfAnother) {
  testing::TestHome home;
  const std::string pidFile = home.dir().Sub("servd.pid");
  auto first = testing::StartServe(home, withPIDFile(home));
  ASSERT_TRUE(first->ready()) << first->Err();
  ASSERT_TRUE(testing::WaitFor([&] { return base::PathExists(pidFile); }, 5s));
  // The second service runs in its own folder under the same home and rewrites the shared PID
  // record.
  auto second = testing::StartServe(home, withPIDFile(home, {.dir = home.dir().Sub("other")}));
  ASSERT_TRUE(second->ready()) << second->Err();
  const std::string port = std::to_string(second->port());
  ASSERT_TRUE(testing::WaitFor(
      [&] { return base::ReadFile(pidFile).value_or("").find("port=" + port) != std::string::npos; }, 5s));

  // When the first service exits, the record is left untouched because it names the second
  // service's PID.
  EXPECT_EQ(first->Stop(), 0) << first->Err();
  EXPECT_THAT(base::ReadFile(pidFile).value_or(""), StartsWith(std::to_string(second->pid()) + "\n"));
  testing::OrvRun stop =
      testing::RunOrv({"serve", "--stop", "--port", port}, {"ORV_SERVE_PID_PATH=" + pidFile}, std::nullopt, 15s);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(second->Wait(15s), 0) << second->Err();
}

TEST(ServeE2E, RefusesAnUnsafeBindAndATakenPort) {
  testing::TestHome home;
  // Authentication is turned off, so a non-loopback bind is what the service must refuse.
  home.dir().Write(".brindlecot/dashboard-auth.json", R"({"enabled":false})");
  const std::string project = home.dir().Sub("project");
  ASSERT_TRUE(base::MkdirAll(project));
  // The two runs share a fixed workspace, no browser, an ORV_BIN that does not exist, and no
  // watchdog. Each run adds only its own ORV_BIND.
  const std::vector<std::string> base = {"ORV_WORKSPACE_NS=fedcba987654", "ORV_NO_BROWSER=1",
                                         "ORV_BIN=/nonexistent/orv", "ORV_SERVE_DAEMON_WATCHDOG=0"};
  // The helper copies the shared list and appends one more variable.
  auto env = [&](std::string extra) {
    auto e = base;
    e.push_back(std::move(extra));
    return e;
  };
  const std::string free = std::to_string(testing::ClosedPort());
  // Binding to every interface while authentication is off is refused, with exit code 1.
  testing::OrvRun unsafe = testing::RunOrv({"serve", "--no-browser", "--port", free}, env("ORV_BIND=0.0.0.0"),
                                           std::nullopt, 15s, project);
  EXPECT_EQ(unsafe.exit_code, 1);
  EXPECT_THAT(unsafe.err, HasSubstr("[serve] refusing to start: ORV_BIND=0.0.0.0 exposes the dashboard on a "
                                    "non-loopback interface with authentication disabled."));
  EXPECT_EQ(unsafe.out, "");  // refused before the address or the daemon

  // SilentListener holds the port, so the port is still taken after stale siblings are reaped. The
  // suggested port is the taken port plus one.
  testing::SilentListener taken;
  const std::string port = std::to_string(taken.port());
  testing::OrvRun busy = testing::RunOrv({"serve", "--no-browser", "--port", port}, env("ORV_BIND=127.0.0.1"),
                                         std::nullopt, 15s, project);
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_THAT(busy.err, HasSubstr("[serve] port " + port + " still in use after reaping stale siblings"));
  EXPECT_THAT(busy.err,
              HasSubstr("Port " + port + " is in use. Try: orv serve --port=" + std::to_string(taken.port() + 1) +
                        "\n"));
}

TEST(ServeE2E, WatchdogBringsBackAKilledDaemon) {
  testing::TestHome home;
  auto serve = testing::StartServe(home);
  ASSERT_TRUE(serve->ready()) << serve->Err();
  ASSERT_TRUE(daemonUp(*serve)) << serve->Err();
  // The first daemon's PID is kept so that a replacement can be told apart from it.
  const int first = serve->daemonPID();
  ::kill(first, SIGKILL);
  // One probe interval (5 s) and one assurance pass.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        const int now = serve->daemonPID();
        // A replacement must have a new, positive PID and be alive. A stale PID from the killed
        // daemon does not count.
        return now != first && now > 0 && base::ProcessAlive(now);
      },
      20s))
      << serve->Err();
  // The recovery line can appear shortly after the new daemon does, so it gets its own wait.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return serve->Err().find("[serve] watchdog: daemon recovered\n") != std::string::npos; }, 5s));
  // The probe-failure line must come before recovery.
  EXPECT_THAT(serve->Err(), HasSubstr("[serve] watchdog: paired daemon did not answer its liveness probe; "
                                      "attempting recovery\n"));
}

}  // namespace
}  // namespace orv::cli
