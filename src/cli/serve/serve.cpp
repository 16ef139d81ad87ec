/*
 * Runs `orv serve` and `orv serve --stop`. serveRun prepares the data home, the bind address and
 * the auth choice, then builds the dashboard server with a shared ready signal. Detached threads
 * wait on that signal to reap stale sibling services and to claim the pid and owner files, while
 * another runs the serialized daemon assurance pass and the watchdog runs alongside. SIGINT and
 * SIGTERM stay blocked until the SignalWaiter exists, so a stop signal always reaches its shutdown
 * task, which stops the watchdog, forbids spawns, shuts the server, stops the daemon, releases the
 * pid file and exits. serveRunStop only sends a shutdown request to the service on a port and
 * reports whether it confirmed.
 */
#include "cli/serve/serve.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/oneshot.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/stdstreams.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/daemon/daemon.h"
#include "cli/dashboard/dashtoken.h"
#include "cli/dashboard/serve_shutdown.h"
#include "cli/serve/assure.h"
#include "cli/serve/watchdog.h"
#include "config/paths.h"
#include "config/serve_owner.h"
#include "lifecycle/lifecycle.h"
#include "orv/build_info.h"
#include "resourcelimit/resourcelimit.h"
#include "server/server.h"
#include "server/signals.h"

namespace orv::cli {

namespace {

// Five minutes: an auto-open within this long of the last one, judged by the stamp file's
// modification time, is skipped.
constexpr std::chrono::milliseconds kBrowserCooldown{300'000};

struct serveFlags {
  int port = 0;
  bool noAuth = false;
  bool open = false;
  bool noBrowser = false;
  bool stop = false;
};

std::ostream& out() { return base::Stdout(); }
std::ostream& err() { return base::Stderr(); }

// ORV_BIND trimmed, when it holds only ASCII letters, digits, ".", ":" and
// "_"; else the loopback address.
std::string serveBindAddress() {
  const std::string v(base::TrimSpace(base::Getenv("ORV_BIND")));
  if (v.empty()) return "127.0.0.1";
  for (const char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return "127.0.0.1";
  }
  return v;
}

bool isLoopbackBind(std::string_view bind) {
  return bind == "127.0.0.1" || bind == "localhost" || bind == "::1" || bind == "[::1]";
}

// The first of the cache home (XDG_CACHE_HOME, else ~/.cache) and TMPDIR (else /tmp) under which a
// subfolder can be created with 0755; empty when neither works or no candidate base exists.
std::string serveWritableFallback() {
  std::string cache = base::Getenv("XDG_CACHE_HOME");
  if (cache.empty() && !base::UserHomeDir().empty()) cache = base::JoinPath(base::UserHomeDir(), ".cache");
  std::string tmp = base::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  for (const std::string& b : {cache, tmp}) {
    if (b.empty()) continue;
    const std::string candidate = base::JoinPath(b, "brindlecot");
    if (base::MkdirAll(candidate, 0755)) return candidate;
  }
  return "";
}

// When the data home cannot be created, BRINDLECOT_HOME is set to the fallback for the rest of
// this process and for any child started after it; with no usable fallback the service goes on and
// only warns.
void serveEnsureDataDir() {
  const std::string home = config::Dir();
  if (auto st = base::MkdirAll(home, 0755); !st) {
    const std::string fallback = serveWritableFallback();
    if (!fallback.empty() && fallback != home) {
      err() << fmt::format("[serve] data dir {} unwritable ({}); falling back to {}\n", base::Quote(home),
                           st.error().message(), base::Quote(fallback));
      ::setenv("BRINDLECOT_HOME", fallback.c_str(), 1);
    } else {
      err() << fmt::format("[serve] data dir {} unwritable ({}); continuing in degraded mode\n",
                           base::Quote(home), st.error().message());
    }
  }
  // config::Dir() is asked again rather than reusing home, so after a fallback the run folder is
  // made under the new home; nothing more when no data home folder exists.
  if (!base::IsDir(config::Dir())) return;
  const std::string runDir = base::DirName(config::DaemonSocketPath());
  // A socket path that sits directly in the data home needs no further folder.
  if (runDir == config::Dir()) return;
  if (auto st = base::MkdirAll(runDir, 0755); !st) {
    err() << fmt::format("[serve] run dir {}: {} (daemon will retry)\n", base::Quote(runDir),
                         st.error().message());
  }
}

// Whether a listener could be opened on bind:port right now.
bool serveBindFree(const std::string& bind, int port) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(bind.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
    return true;  // the listener's own bind reports the address
  }
  // Only the first resolved address is tried, e.g. just the IPv4 one when a name resolves to both
  // families.
  base::Fd fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
  bool free = false;
  if (fd.get() >= 0) {
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Free needs both bind and listen to succeed; the probe socket closes when fd leaves scope, so
    // the port is released before the real listener binds.
    free = ::bind(fd.get(), res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd.get(), 1) == 0;
  }
  ::freeaddrinfo(res);
  return free;
}

// Runs the stale sibling reaper with serveLog as its sink; its result is dropped.
void serveReapSiblings() {
  serveLog log;
  (void)procsweep::ReapStaleSiblingServes(&log);
}

// With the port free, reaping waits on a detached thread for the ready signal and never delays
// start-up. With it taken, reaping runs now, synchronously, so a stale sibling may give the port
// up before the listener binds; a second check only warns.
void serveScheduleReap(const std::string& bind, int port, const std::shared_ptr<base::OneShot>& ready) {
  if (serveBindFree(bind, port)) {
    std::thread([ready] {
      ready->Wait();
      serveReapSiblings();
    }).detach();
    return;
  }
  serveReapSiblings();
  if (!serveBindFree(bind, port)) {
    err() << fmt::format(
        "[serve] port {} still in use after reaping stale siblings; the listener bind below will "
        "report the conflict\n",
        port);
  }
}

void serveWriteOwnerFile() {
  // Pid, start token and executable come from the lifecycle identity; the record is replaced
  // atomically and any failure, including the folder, is silent.
  const lifecycle::OwnerIdentity id = lifecycle::CurrentOwnerIdentity();
  config::ServeOwnerRecord rec{.Pid = id.Pid,
                               .StartToken = id.StartToken,
                               .Executable = id.Executable,
                               .RecordedAt = base::FormatRFC3339(base::Now())};
  const std::string path = config::ServeOwnerPath();
  if (!base::MkdirAll(base::DirName(path), 0755)) return;
  (void)base::WriteFileAtomic(path, config::EncodeServeOwnerRecord(rec), 0644);
}

// The first line is the process id (every reader takes that line); the
// "port=" line tells the command line which port this service answers on,
// so the token goes with a shutdown request only to the recorded service.
void serveClaimPIDFiles(int port) {
  const std::string pidPath = config::ServePidPath();
  if (base::MkdirAll(base::DirName(pidPath), 0755)) {
    (void)base::WriteFileAtomic(pidPath, fmt::format("{}\nport={}\n", ::getpid(), port), 0644);
  }
  serveWriteOwnerFile();
}

// A second service on the same data home replaces the record with its own:
// the record goes only while it still names this process, so stopping one
// service never takes the record of another that keeps running.
void serveReleasePIDFile() {
  const std::string pidPath = config::ServePidPath();
  auto text = base::ReadFile(pidPath);
  if (!text) return;
  // The first line is the text up to the first newline (the whole text when there is none),
  // trimmed.
  const std::string_view first = base::TrimSpace(std::string_view(*text).substr(0, text->find('\n')));
  int64_t pid = 0;
  // An unreadable or unparsable first line leaves the file in place.
  if (base::ParseInt(first, &pid) && pid == ::getpid()) (void)base::RemoveFile(pidPath);
}

void serveMaybeOpenBrowser(const std::string& url, bool noBrowser) {
  // SSH_CONNECTION counts when merely set, whatever its value.
  if (noBrowser || base::Getenv("ORV_NO_BROWSER") == "1" || base::LookupEnv("SSH_CONNECTION")) return;
  const std::string stamp = config::Path(".dashboard_last_open");
  const base::FileStat st = base::StatPath(stamp);
  if (st.exists) {
    // E.g. a stamp written 120 s ago gives ageMs 120000, under 300000, so the open is skipped; at
    // 301 s it goes ahead.
    const int64_t ageMs = (base::UnixNanos(base::Now()) - st.mtime_ns) / 1'000'000;
    if (ageMs < kBrowserCooldown.count()) {
      out() << "Browser auto-open skipped: cooldown (recent open)\n";
      return;
    }
  }
  auto [opened, reason] = serveOpenBrowser(url);
  if (opened) {
    out() << "Opening dashboard in default browser...\n";
    // The stamp is written only after a successful launch, so a failed attempt does not start the
    // cooldown.
    if (base::MkdirAll(base::DirName(stamp), 0755)) (void)base::WriteFile(stamp, "", 0644);
  } else if (!reason.empty()) {
    out() << "Browser auto-open skipped: " << reason << "\n";
  }
}

base::Status serveRun(int port, bool noAuth, bool /*open: the dashboard opens by default*/, bool noBrowser) {
  ::signal(SIGPIPE, SIG_IGN);
  // An interrupt or termination that comes before the shutdown task listens
  // would end the service on the spot, with the daemon it is starting left
  // to run on its own: the two signals wait, blocked, until then. Threads
  // started meanwhile inherit the block, so the signal reaches the task.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The bind address is fixed before the data home is settled, from ORV_BIND as it stands at
  // start.
  const std::string bind = serveBindAddress();
  serveEnsureDataDir();

  // Auth is off either with --no-auth plus ORV_DASHBOARD_ALLOW_NO_AUTH=1 or when the saved
  // preference's first element is false; --no-auth alone does nothing. The token the server
  // settles on is read back from srv->opts() below.
  const bool authOff = (noAuth && base::Getenv("ORV_DASHBOARD_ALLOW_NO_AUTH") == "1") ||
                       !serveDashboardReadAuthPref().first;
  if (authOff) ::setenv("ORV_DASHBOARD_TOKEN", "disable", 1);

  const resourcelimit::Config limits = resourcelimit::Load();
  const resourcelimit::Applied applied = resourcelimit::Apply(limits);
  if (limits.MemoryLimitMB > 0 || limits.CPUPercent > 0) {
    out() << fmt::format(
        "serve: resource limits applied — memoryLimitMB={} (soft GC target) cpuPercent={} "
        "effectiveGOMAXPROCS={}/{}\n",
        applied.MemoryLimitMB, applied.CPUPercent, applied.EffectiveGOMAXPROCS, applied.NumCPU);
  }
  // Port 0, the flag's default, means server::kDefaultPort.
  if (port == 0) port = server::kDefaultPort;

  // Shared by the server (as Ready) and the detached threads that wait on it, so it outlives this
  // frame.
  auto ready = std::make_shared<base::OneShot>();
  std::unique_ptr<server::Server> srv = server::Server::New(
      {.Port = port, .Bind = bind, .Token = "", .Version = build::kVersion, .Ready = ready});
  const std::string token = srv->opts().Token;

  // An empty token on a non-loopback bind is refused unless ORV_ALLOW_INSECURE_BIND=1; the process
  // exits with status 1 directly rather than returning an error.
  if (token.empty() && !isLoopbackBind(bind) && base::Getenv("ORV_ALLOW_INSECURE_BIND") != "1") {
    err() << fmt::format(
        "[serve] refusing to start: ORV_BIND={} exposes the dashboard on a non-loopback interface with "
        "authentication disabled. Re-enable auth ('orv dashboard auth on', or unset "
        "ORV_DASHBOARD_TOKEN=disable), bind to loopback, or set ORV_ALLOW_INSECURE_BIND=1 to override "
        "(NOT recommended).\n",
        bind);
    base::ExitNow(1);
  }

  const std::string host = bind == "0.0.0.0" || bind == "::" ? "127.0.0.1" : bind;
  std::string url = fmt::format("http://{}:{}", host, port);
  if (!token.empty()) url += "?token=" + token;
  // The token goes to the terminal only: this line and the browser.
  out() << "orv dashboard running on " << url << "\n";
  if (!token.empty()) {
    out() << "Token auth enabled. Reprint URL any time: `orv dashboard url`\n"
          << "Disable auth (single-user dev / CI): `orv dashboard auth off`\n";
  } else {
    out() << "Auth disabled. Re-enable with: `orv dashboard auth on`\n";
  }
  out() << std::flush;

  // Scheduled before the daemon starts, so when the port is taken a stale sibling is reaped first.
  serveScheduleReap(bind, port, ready);
  std::thread([ready, port] {
    ready->Wait();
    serveClaimPIDFiles(port);
  }).detach();

  out() << "Starting eval daemon…\n" << std::flush;
  // The pass runs detached so the dashboard is not held by its wait of up to 8 s for the daemon; a
  // failure is only logged, and the watchdog will retry.
  std::thread([] {
    if (auto st = serveEnsureDaemonSerialized(); !st) {
      err() << "[serve] daemon auto-start: " << st.error().message() << "\n" << std::flush;
    }
  }).detach();
  // Watchdog passes share the spawn lock with the start-up pass above, so the two never spawn a
  // daemon at once.
  std::function<void()> stopWatchdog = serveStartDaemonWatchdog();

  serveMaybeOpenBrowser(url, noBrowser);
  out() << "Dashboard ready. The daemon watches .brindlecot/rules/ for live reload.\n" << std::flush;

  server::Server* s = srv.get();
  // The callback only spawns the shutdown thread and returns. The watchdog stops and spawns are
  // forbidden before the daemon is stopped, so no pass can start a fresh daemon after
  // serveStopDaemon has ended the old one.
  auto waiter = std::make_unique<server::SignalWaiter>([s, stopWatchdog] {
    // The shutdown task: it runs to the end and ends the process.
    std::thread([s, stopWatchdog] {
      out() << "Shutting down orv dashboard...\n" << std::flush;
      stopWatchdog();
      // A pass of the start-up or of the watchdog still running starts no
      // daemon from here on.
      serveForbidDaemonSpawns();
      (void)s->Shutdown();
      serveStopDaemon(out());
      serveReleasePIDFile();
      out() << "orv dashboard stopped.\n" << std::flush;
      base::ExitNow(0);
    }).detach();
  });
  ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  // Start returns once the listener ends or fails.
  base::Status st = srv->Start();
  if (!st) {
    // Port conflicts are recognised by the error text; the hint suggests the next port, e.g. 5599
    // gives `--port=5600`, and the process exits with status 1 at once.
    if (st.error().message().find("in use") != std::string::npos) {
      err() << fmt::format("Port {} is in use. Try: orv serve --port={}\n", port, port + 1);
      base::ExitNow(1);
    }
    // Any other start failure stops the watchdog and drops the signal waiter before the error is
    // returned wrapped as "serve".
    stopWatchdog();
    waiter.reset();
    return base::FailWrap(st.error(), "serve");
  }
  // A signal began the shutdown task: this thread sleeps so that the task, not this return path,
  // ends the process with its ExitNow(0).
  if (waiter->began()) {
    // The shutdown task finishes its steps and ends the process.
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The internal shutdown route stopped the service; it ends the process.
  stopWatchdog();
  base::ExitNow(0);
}

base::Status serveRunStop(int port) {
  // A fresh operation id goes with each request; failing to make one ends the command before
  // anything is sent.
  auto id = serveRandomUUID();
  if (!id) return base::FailWrap(id.error(), "serve --stop: generate operation id");
  // Matches serveRun's default, so a plain `--stop` reaches a service started without --port.
  if (port == 0) port = server::kDefaultPort;
  const serveShutdownResult res = requestServeShutdown(port, *id);
  const std::string& reason = res.message;
  if (res.stopped) {
    out() << fmt::format("orv serve on port {} acknowledged the shutdown request and stopped.\n", port);
    return base::Ok();
  }
  err() << fmt::format(
      "[orv] serve --stop did not confirm shutdown: {}\n"
      "[orv] There is no fallback kill for a serve that won't stop over HTTP.\n"
      "[orv] If `orv serve` is running in a foreground terminal, press Ctrl-C there to stop it directly.\n"
      "[orv] If it is running detached, use whatever supervisor manages it (systemd/launchd/the desktop "
      "app) to stop the service.\n",
      reason);
  // Nothing is signalled or killed here; the error carries the same reason the message printed.
  return base::Failf("serve --stop: {}", reason);
}

}  // namespace

// Each line is flushed, so reaper output interleaves in order with the service's own lines.
void serveLog::Info(std::string_view line) { out() << line << "\n" << std::flush; }
void serveLog::Warn(std::string_view line) { err() << line << "\n" << std::flush; }

std::pair<bool, std::string> serveOpenBrowser(const std::string& url) {
  // SSH_TTY is checked here too, though serveMaybeOpenBrowser already returned on SSH_CONNECTION.
  if (base::LookupEnv("SSH_CONNECTION") || base::LookupEnv("SSH_TTY")) return {false, "remote session (SSH)"};
  if (base::Getenv("ORV_NO_BROWSER") == "1") return {false, "ORV_NO_BROWSER=1"};
  const std::string opener = "xdg-open";
  if (base::LookPath(opener).empty()) return {false, opener + " not found"};
  // A command line is readable by every local user in the process list
  // (and a browser keeps its first URL there): a URL that carries the
  // dashboard token goes to the browser through an owner-only page in the
  // data home that forwards to it.
  std::string target = url;
  if (url.find("token=") != std::string::npos) {
    std::string quoted;
    base::json::AppendQuoted(quoted, url);
    const std::string page = config::Path(kBrowserPageName);
    const std::string html = fmt::format(
        "<!doctype html><meta charset=\"utf-8\"><title>orv</title>"
        "<script>location.replace({});</script>\n",
        quoted);
    if (auto st = base::MkdirAll(config::Dir(), 0755); !st) return {false, st.error().message()};
    if (auto st = base::WriteFileAtomic(page, html, 0600); !st) return {false, st.error().message()};
    target = "file://" + page;
  }
  base::DetachedSpawn spec;
  spec.argv = {opener, target};
  // Opened means xdg-open was spawned, not that a browser showed the page.
  if (auto pid = base::SpawnDetached(spec); !pid) return {false, pid.error().message()};
  return {true, ""};
}

std::unique_ptr<cmdline::Command> newServeCmd() {
  // The flags live in a shared_ptr, so the run closure and the flag bindings point at the same
  // values after this function returns.
  auto flags = std::make_shared<serveFlags>();
  auto cmd = cmdline::Command::New({
      .use = "serve",
      .short_help = "Start the local approval dashboard HTTP server (auto-starts the daemon)",
      .long_help =
          "Start the local approval dashboard HTTP server on the configured port (default 5599),\n"
          "bound to 127.0.0.1. Also auto-starts the eval daemon. Token auth is on by default\n"
          "(token saved to ~/.brindlecot/dashboard.token). Watches .rules files for hot-reload.\n\n"
          "  orv serve --stop   request a running serve to shut down via its authenticated\n"
          "                     HTTP endpoint (no PID signal; --port selects a non-default port)",
      .run = [flags](cmdline::Command&, const cmdline::Args&) -> base::Status {
        // --stop wins over every other flag; only --port is used with it.
        if (flags->stop) return serveRunStop(flags->port);
        return serveRun(flags->port, flags->noAuth, flags->open, flags->noBrowser);
      },
  });
  cmd->Flags().IntVar(&flags->port, "port", 0, "HTTP port (default 5599)");
  cmd->Flags().BoolVar(&flags->noAuth, "no-auth", false,
                       "disable token auth (requires ORV_DASHBOARD_ALLOW_NO_AUTH=1 env)");
  cmd->Flags().BoolVar(&flags->open, "open", false, "open the dashboard in the default browser on startup");
  cmd->Flags().BoolVar(&flags->noBrowser, "no-browser", false, "do not auto-open the dashboard in a browser");
  cmd->Flags().BoolVar(&flags->stop, "stop", false,
                       "request a running serve to shut down via its authenticated HTTP endpoint");
  return cmd;
}

}  // namespace orv::cli
