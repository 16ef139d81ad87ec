#include "cli/serve/assure.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/stdstreams.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/daemon/daemon.h"
#include "config/paths.h"
#include "daemon/client.h"
#include "daemon/ownership.h"
#include "lifecycle/lifecycle.h"
#include "orv/build_info.h"

extern char** environ;

namespace orv::cli {

namespace {

constexpr std::chrono::milliseconds kFirstProbe{250};
constexpr std::chrono::milliseconds kSecondProbe{800};
constexpr std::chrono::seconds kSpawnWait{8};
constexpr std::chrono::milliseconds kSpawnPoll{100};
constexpr int64_t kMaxDaemonLogBytes = 1 << 20;

std::string nowRFC3339() { return base::FormatRFC3339(base::Now()); }

bool daemonAnswers(std::chrono::milliseconds timeout) { return !serveProbeDaemonSocket(timeout).empty(); }

// How long the service's stop waits for the daemons it started to go.
constexpr std::chrono::seconds kSpawnedDaemonStopWait{5};

void recordSpawnFailure(const std::string& error, const std::string& logPath) {
  writeDaemonSpawnStatus({.attempted_at = nowRFC3339(), .spawn_error = error, .log_path = logPath});
}

// The daemons this service started, and whether it may start more. A
// daemon that has not published its PID record yet cannot be stopped
// through its socket; the service still knows it by its process id and
// start token (so a reused id is never signalled).
struct spawnedDaemon {
  int pid = 0;
  std::string startToken;
};

struct spawnRegistry {
  std::mutex mu;
  bool stopping = false;  // guarded by mu
  std::vector<spawnedDaemon> started;  // guarded by mu
};

spawnRegistry& spawns() {
  static spawnRegistry r;
  return r;
}

bool spawnsStopping() {
  std::lock_guard l(spawns().mu);
  return spawns().stopping;
}

// Sends SIGTERM to the daemon this service started while it is still that
// process, then waits for it to end until deadline. A pidfd pins the
// process, so the signal cannot reach another one that took its id.
void endSpawnedDaemon(const spawnedDaemon& d, std::chrono::steady_clock::time_point deadline) {
  const int pfd = int(::syscall(SYS_pidfd_open, d.pid, 0));
  if (pfd < 0) {
    if (errno == ESRCH) return;  // gone already
    // No pidfd here: the start token check right before the signal.
    if (lifecycle::ProcessStartToken(d.pid) != d.startToken || !base::ProcessAlive(d.pid)) return;
    ::kill(d.pid, SIGTERM);
    while (std::chrono::steady_clock::now() < deadline && base::ProcessAlive(d.pid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return;
  }
  if (lifecycle::ProcessStartToken(d.pid) == d.startToken && base::ProcessAlive(d.pid)) {
    (void)::syscall(SYS_pidfd_send_signal, pfd, SIGTERM, nullptr, 0);
    // The pidfd turns readable once the process has ended.
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = pfd, .events = POLLIN, .revents = 0};
      const int rc = ::poll(&p, 1, int(left.count()));
      if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
    }
  }
  ::close(pfd);
}

}  // namespace

void serveForbidDaemonSpawns() {
  std::lock_guard l(spawns().mu);
  spawns().stopping = true;
}

void serveStopDaemon(std::ostream& out) {
  serveForbidDaemonSpawns();
  (void)daemonStop(out);
  std::vector<spawnedDaemon> started;
  {
    std::lock_guard l(spawns().mu);
    started = spawns().started;
  }
  // Whatever daemonStop could not reach (one still starting, whose PID
  // record is not there yet) ends by its signal; one that did get the
  // shutdown command takes the signal as the same request.
  const auto deadline = std::chrono::steady_clock::now() + kSpawnedDaemonStopWait;
  for (const spawnedDaemon& d : started) endSpawnedDaemon(d, deadline);
}

std::string serveProbeDaemonSocket(std::chrono::milliseconds timeout) {
  auto reply = daemon::ExchangeLine(config::ResolveDaemonSocket(), R"({"__cmd":"metrics"})", timeout,
                                    timeout);
  if (!reply) return "";
  auto doc = base::json::Parse(base::TrimRight(reply->line, "\n"));
  if (!doc || !doc->is_object()) return "";
  std::string version;
  std::string orvVersion;
  if (!base::json::ReadOptionalString(*doc, "version", &version) ||
      !base::json::ReadOptionalString(*doc, "orv_version", &orvVersion)) {
    return "";
  }
  if (version.empty()) return orvVersion;
  if (!orvVersion.empty() && orvVersion != version) return "";
  return version;
}

void serveSweepOrphanDaemons() {
  const std::string version = serveProbeDaemonSocket(kSecondProbe);
  if (version.empty()) return;
  if (base::Getenv("ORV_SOURCE_ENTRY").empty() && version == build::kVersion) return;
  (void)daemonStop(base::Stdout());
}

std::string daemonSpawnStatusPath() {
  return config::Path("run", config::WorkspaceHash(), "daemon-spawn.json");
}

void writeDaemonSpawnStatus(const daemonSpawnStatus& st) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["attempted_at"] = st.attempted_at;
  if (st.pid != 0) j["pid"] = st.pid;
  if (!st.spawn_error.empty()) j["spawn_error"] = st.spawn_error;
  if (!st.log_path.empty()) j["log_path"] = st.log_path;
  if (st.watchdog_gave_up) j["watchdog_gave_up"] = true;
  if (st.watchdog_attempts != 0) j["watchdog_attempts"] = st.watchdog_attempts;
  const std::string path = daemonSpawnStatusPath();
  if (!base::MkdirAll(base::DirName(path), 0755)) return;
  (void)base::WriteFileAtomic(path, base::json::WriteIndent(j), 0644);
}

void clearDaemonSpawnStatus() { (void)base::RemoveFile(daemonSpawnStatusPath()); }

std::optional<daemonSpawnStatus> readDaemonSpawnStatus() {
  // One short record, read only from a regular file, so a device in its
  // place never holds status in read().
  auto text = base::ReadRegularFileCapped(daemonSpawnStatusPath(), 1 << 20);
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  daemonSpawnStatus st;
  auto intField = [&](std::string_view key, int64_t* out) {
    const auto* v = base::json::Field(*doc, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_number_integer()) return false;
    *out = v->get<int64_t>();
    return true;
  };
  if (!base::json::ReadOptionalString(*doc, "attempted_at", &st.attempted_at) ||
      !base::json::ReadOptionalString(*doc, "spawn_error", &st.spawn_error) ||
      !base::json::ReadOptionalString(*doc, "log_path", &st.log_path) ||
      !base::json::ReadOptionalBool(*doc, "watchdog_gave_up", &st.watchdog_gave_up) ||
      !intField("pid", &st.pid) || !intField("watchdog_attempts", &st.watchdog_attempts)) {
    return std::nullopt;
  }
  return st;
}

std::string serveOpenDaemonLog() {
  const std::string log = config::DaemonLogPath();
  if (!base::MkdirAll(base::DirName(log), 0755)) return "";
  const base::FileStat st = base::StatPath(log);
  if (st.exists && st.size > kMaxDaemonLogBytes) (void)::rename(log.c_str(), (log + ".1").c_str());
  // Only a regular file is the log, opened without waiting: a FIFO in its
  // place would hold the service's start in open().
  auto fd = base::OpenRegularFile(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (!fd) return "";
  ::close(*fd);
  return log;
}

std::vector<std::string> serveEnvWithoutInspector() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("BUN_INSPECT=") || kv.starts_with("ORV_INSPECTOR_SPAWNED=")) continue;
    env.emplace_back(kv);
  }
  return env;
}

base::Error serveOwnershipWedgeError(const base::Error& err) {
  std::string text = "daemon auto-start refused: " + err.message();
  if (err.message().find("(unknown)") != std::string::npos) {
    text +=
        "\nThis usually means a prior `orv daemon` exited uncleanly (crash, SIGKILL, OOM) and the "
        "operating system has since reused its process id, so orv can no longer verify it is dead — "
        "it deliberately refuses to guess rather than risk two daemons owning the same endpoint. If "
        "you have confirmed no `orv daemon` process for this workspace is actually running (`ps aux "
        "| grep 'orv daemon'`), the lock directory named above can be removed manually, after which "
        "`orv daemon` will start normally.";
  } else if (err.message().find("orv daemon --stop") == std::string::npos) {
    text +=
        "\nA daemon for this workspace may genuinely still be running. Check with `orv daemon "
        "--status` or `ps aux | grep 'orv daemon'`, and if one is found, stop it cleanly with `orv "
        "daemon --stop` before retrying.";
  }
  return base::WrapText(err, text);
}

base::Status serveEnsureDaemon() {
  if (spawnsStopping()) return base::Ok();
  serveSweepOrphanDaemons();
  if (daemonAnswers(kFirstProbe) || daemonAnswers(kSecondProbe)) {
    clearDaemonSpawnStatus();
    return base::Ok();
  }
  const std::string logPath = config::DaemonLogPath();
  auto cleared = daemon::ClearStaleOwnership(config::ResolveDaemonSocket());
  if (!cleared) {
    base::Error wedge = serveOwnershipWedgeError(cleared.error());
    recordSpawnFailure(wedge.message(), logPath);
    return base::Fail(wedge);
  }
  if (*cleared) {
    base::Stdout() << "serve: cleared a stale daemon ownership lock left by an uncleanly-exited daemon\n"
                   << std::flush;
  }

  base::DetachedSpawn spec;
  spec.argv = {config::ORVBinary(), "daemon", "--ns=" + config::WorkspaceHash()};
  // The daemon of a store-managed install watches this process and ends
  // itself once the dashboard service is gone.
  spec.env = serveEnvWithoutInspector();
  spec.env->push_back("ORV_SERVE_PID=" + std::to_string(::getpid()));
  spec.log_path = serveOpenDaemonLog();
  base::Result<int> pid = 0;
  {
    // The check and the record under one lock with the service's stop:
    // every daemon started is one the stop knows of, and none starts after.
    std::lock_guard l(spawns().mu);
    if (spawns().stopping) return base::Ok();
    pid = base::SpawnDetached(spec);
    if (pid) spawns().started.push_back({*pid, lifecycle::ProcessStartToken(*pid)});
  }
  if (!pid) {
    recordSpawnFailure(pid.error().message(), logPath);
    return base::FailWrap(pid.error(), "spawn daemon");
  }

  const auto deadline = std::chrono::steady_clock::now() + kSpawnWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (spawnsStopping()) return base::Ok();  // the stop ends it
    if (daemonAnswers(kFirstProbe)) {
      clearDaemonSpawnStatus();
      return base::Ok();
    }
    std::this_thread::sleep_for(kSpawnPoll);
  }
  writeDaemonSpawnStatus({.attempted_at = nowRFC3339(), .pid = *pid, .log_path = logPath});
  return base::Ok();
}

}  // namespace orv::cli
