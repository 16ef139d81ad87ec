#include "cli/daemon/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/socket.h"
#include "base/text.h"
#include "cli/autostart/autostart.h"
#include "config/paths.h"
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/ownership.h"
#include "orv/build_info.h"

namespace orv::cli {

namespace {

constexpr std::chrono::seconds kStatusTimeout{2};
constexpr std::chrono::milliseconds kStopConnectTimeout{1500};
constexpr std::chrono::seconds kStopExchangeTimeout{2};

struct daemonFlags {
  bool status = false;
  bool stop = false;
  std::string ns;  // never read: it marks the process's command line
};

// The command takes flags only; a first word that looks like a subcommand
// gets a message naming the flag meant.
base::Status checkDaemonArgs(const cmdline::Command&, const cmdline::Args& args) {
  if (args.empty()) return base::Ok();
  const std::string& a = args[0];
  if (a == "stop") return base::Failf("`orv daemon stop` is not a subcommand — use `orv daemon --stop`");
  if (a == "start") {
    return base::Failf("`orv daemon start` is not a subcommand — plain `orv daemon` starts it");
  }
  if (a == "status") {
    return base::Failf("`orv daemon status` is not a subcommand — use `orv daemon --status`");
  }
  if (a == "restart") {
    return base::Failf(
        "`orv daemon restart` is not a subcommand — run `orv daemon --stop`, then `orv daemon`");
  }
  return base::Failf("unknown argument {} — `orv daemon` takes flags (--status, --stop), not subcommands",
                     base::Quote(a));
}

// What `--stop` takes from the PID record.
struct stopIdentity {
  int64_t pid = 0;
  std::string nonce;
};

// The daemon `--stop` talks to: the socket `--status` reaches, with the PID
// record that belongs to it and the workspace hashes that record may name.
struct stopTarget {
  std::string socket;
  std::string pid_path;
  std::vector<std::string> workspaces;
};

// The daemon's own socket path behind the data home's legacy link, or
// empty when path is no link.
std::string legacyLinkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return "";
  std::string target(buf, size_t(n));
  if (!target.starts_with('/')) target = base::JoinPath(base::DirName(path), target);
  return target;
}

// When the workspace's own socket is dead, the live daemon may be one that
// started while this project hashed differently (before the data home
// appeared above it) and is reached through the legacy link. Its PID record
// sits beside the socket the link names, in the folder of its workspace, so
// the stop names that daemon and not an absent record of this hash. The
// record names either that folder's hash or, when the data home appeared
// while the daemon started, the hash this process computes now.
stopTarget resolveStopTarget() {
  stopTarget t{config::ResolveDaemonSocket(), config::DaemonPIDPath(), {config::WorkspaceHash()}};
  if (!base::Getenv("ORV_DAEMON_PID").empty() || !base::Getenv("ORV_DAEMON_SOCKET").empty() ||
      t.socket == config::DaemonSocketPath()) {
    return t;
  }
  const std::string target = legacyLinkTarget(t.socket);
  if (target.empty() || base::BaseName(target) != "evald.sock") return t;
  const std::string dir = base::DirName(target);
  if (base::DirName(dir) != config::Path("run")) return t;
  t.pid_path = base::JoinPath(dir, "evald.pid");
  t.workspaces.push_back(base::BaseName(dir));
  return t;
}

base::Result<stopIdentity> readStopIdentity(const stopTarget& target) {
  auto text = base::ReadFile(target.pid_path);
  if (!text) return base::FailWrap(text.error(), "no daemon pid file");
  const auto lines = base::Split(base::TrimSpace(*text), "\n");
  if (lines.size() < 3) return base::Failf("bad pid file: incomplete identity");
  stopIdentity id;
  if (!base::ParseInt(base::TrimSpace(lines[0]), &id.pid) || id.pid <= 0) {
    return base::Failf("bad pid file: invalid pid");
  }
  std::map<std::string, std::string> meta;
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || meta.contains(line.substr(0, eq))) {
      return base::Failf("bad pid file: invalid or duplicate metadata");
    }
    std::string key = line.substr(0, eq);
    if (key != "cwd" && key != "birth" && key != "nonce" && key != "startedMs" &&
        key != "workspace") {
      return base::Failf("bad pid file: unknown metadata {}", base::Quote(key));
    }
    meta[std::move(key)] = line.substr(eq + 1);
  }
  id.nonce = meta["nonce"];
  std::string bytes;
  const bool ours =
      std::ranges::find(target.workspaces, meta["workspace"]) != target.workspaces.end();
  const bool identified = id.nonce.size() == 64 && base::HexDecode(id.nonce, &bytes) && ours &&
                          !meta["birth"].empty() && !meta["cwd"].empty() &&
                          !base::TrimSpace(lines[2]).empty();
  if (!identified) return base::Failf("bad pid file: incomplete authenticated identity");
  return id;
}

// Whether the reply acknowledges the shutdown of the daemon named by id.
bool acknowledged(std::string_view line, const stopIdentity& id) {
  auto doc = base::json::ParseSorted(line);
  if (!doc || !doc->is_object()) return false;
  auto flag = [&](std::string_view key, bool* out) {
    const base::json::Json* v = base::json::Field(*doc, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    *out = v->get<bool>();
    return true;
  };
  bool ok = false;
  bool stopping = false;
  std::string nonce;
  int64_t pid = 0;
  if (!flag("ok", &ok) || !flag("stopping", &stopping)) return false;
  if (const base::json::Json* v = base::json::Field(*doc, "nonce"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return false;
    nonce = v->get<std::string>();
  }
  if (const base::json::Json* v = base::json::Field(*doc, "pid"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return false;
    pid = v->get<int64_t>();
  }
  return ok && stopping && base::ConstantTimeEqual(nonce, id.nonce) && pid == id.pid;
}

}  // namespace

namespace {

base::Status stopAuthenticated(const stopTarget& target, std::ostream& out) {
  ORV_ASSIGN_OR_RETURN(stopIdentity id, readStopIdentity(target));
  auto fd = base::DialUnix(target.socket, kStopConnectTimeout);
  if (!fd) return base::FailWrap(fd.error(), "daemon endpoint unavailable; refusing PID signal");
  base::json::OrderedJson req = base::json::OrderedJson::object();
  req["__cmd"] = "shutdown";
  req["nonce"] = id.nonce;
  auto reply = daemon::ExchangeOn(*fd, base::json::Write(req), kStopExchangeTimeout);
  ::close(*fd);
  if (!reply) return base::FailWrap(reply.error(), "authenticated shutdown request");
  if (!reply->complete) {
    return base::FailWrap(reply->readError, "authenticated shutdown response");
  }
  if (!acknowledged(reply->line, id)) {
    return base::Failf("daemon endpoint rejected authenticated shutdown");
  }
  out << fmt::format("daemon pid {} acknowledged authenticated shutdown\n", id.pid);
  return base::Ok();
}

}  // namespace

base::Status daemonStopAuthenticated(std::ostream& out) {
  return stopAuthenticated(resolveStopTarget(), out);
}

base::Status daemonStop(std::ostream& out) {
  const stopTarget target = resolveStopTarget();
  base::Status stopped = stopAuthenticated(target, out);
  if (stopped) return stopped;
  auto cleared = daemon::ClearStaleOwnership(target.socket);
  if (cleared && *cleared) {
    out << "daemon endpoint unreachable; cleared an ownership lock left by a dead owner — `orv "
           "daemon` can start again\n";
    return base::Ok();
  }
  if (cleared) return stopped;
  return base::Fail(base::WrapText(
      stopped.error(), fmt::format("{} (stale-ownership recovery also failed: {})",
                                   stopped.error().message(), cleared.error().message())));
}

base::Status daemonStatus(std::ostream& out) {
  const std::string path = config::ResolveDaemonSocket();
  auto fd = base::DialUnix(path, kStatusTimeout);
  if (!fd) return base::FailWrap(fd.error(), fmt::format("daemon not reachable at {}", path));
  auto reply = daemon::ExchangeOn(*fd, R"({"__cmd":"metrics"})", kStatusTimeout);
  ::close(*fd);
  if (!reply) return base::Fail(reply.error());
  auto doc = base::json::ParseSorted(reply->line);
  if (doc && doc->is_object()) {
    out << base::json::WriteIndent(*doc) << "\n";
  } else {
    out << reply->line;
  }
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newDaemonCmd() {
  auto flags = std::make_shared<daemonFlags>();
  auto cmd = cmdline::Command::New({
      .use = "daemon",
      .short_help = "Run the eval daemon (or --status / --stop a running one)",
      .args = checkDaemonArgs,
      .run = [flags](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        if (flags->status) return daemonStatus(c.OutOrStdout());
        if (flags->stop) return daemonStop(c.OutOrStdout());
        // Every daemon start points a stale login registration at this
        // program, beside the start-up.
        daemon::Deps deps = daemon::DefaultDeps(build::kVersion);
        deps.beside_startup = autostartDaemonSelfHeal;
        return daemon::RunWith(std::move(deps));
      },
  });
  cmd->Flags().BoolVar(&flags->status, "status", false, "print daemon metrics and exit");
  cmd->Flags().BoolVar(&flags->stop, "stop", false, "signal the running daemon to stop");
  cmd->Flags().StringVar(&flags->ns, "ns", "",
                         "workspace namespace discovery marker (set by `orv serve`)");
  (void)cmd->Flags().MarkHidden("ns");
  return cmd;
}

}  // namespace orv::cli
