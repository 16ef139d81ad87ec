/*
 * Builds the `daemon` command. Parsed flags land in a shared daemonFlags that the run handler
 * captures, so their values outlive this builder. With --status, daemonStatus dials the daemon's
 * resolved Unix socket, sends one metrics request and prints the reply. With --stop, the command
 * returns a failure. With neither flag, it runs the daemon in the foreground with this build's
 * version. checkDaemonArgs rejects any positional word before the handler runs.
 */
#include "cli/daemon.h"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/json.h"
#include "base/socket.h"
#include "base/text.h"
#include "config/paths.h"
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "orv/build_info.h"

namespace orv::cli {

namespace {

// The dial and the exchange each wait at most this long, so --status gives up after roughly four
// seconds at worst.
constexpr std::chrono::seconds kStatusTimeout{2};

struct daemonFlags {
  bool status = false;
  bool stop = false;
  std::string ns;  // never read: it marks the process's command line
};

// The command takes flags only; a first word that looks like a subcommand
// gets a message naming the flag meant.
base::Status checkDaemonArgs(const cmdline::Command&, const cmdline::Args& args) {
  // No positional words is the only accepted case; every branch below fails.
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
  // Any other word is quoted back to the user.
  return base::Failf("unknown argument {} — `orv daemon` takes flags (--status, --stop), not subcommands",
                     base::Quote(a));
}

}  // namespace

base::Status daemonStatus(std::ostream& out) {
  const std::string path = config::ResolveDaemonSocket();
  auto fd = base::DialUnix(path, kStatusTimeout);
  // The socket path is named in the error so the user sees which endpoint was tried.
  if (!fd) return base::FailWrap(fd.error(), fmt::format("daemon not reachable at {}", path));
  auto reply = daemon::ExchangeOn(*fd, R"({"__cmd":"metrics"})", kStatusTimeout);
  ::close(*fd);
  // The descriptor was closed just above, so this early return does not leak it.
  if (!reply) return base::Fail(reply.error());
  // ParseSorted yields keys in sorted order, so the indented output has a stable layout.
  auto doc = base::json::ParseSorted(reply->line);
  if (doc && doc->is_object()) {
    out << base::json::WriteIndent(*doc) << "\n";
  } else {
    // An array, a scalar or text that is not JSON is echoed unchanged, with no newline added.
    out << reply->line;
  }
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newDaemonCmd() {
  // BoolVar and StringVar keep pointers into this object, and the lambda's copy of the shared_ptr
  // keeps it alive as long as the handler.
  auto flags = std::make_shared<daemonFlags>();
  auto cmd = cmdline::Command::New({
      .use = "daemon",
      .short_help = "Run the eval daemon (or --status / --stop a running one)",
      .args = checkDaemonArgs,
      .run = [flags](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        // --status is checked first, so it wins when both flags are given.
        if (flags->status) return daemonStatus(c.OutOrStdout());
        if (flags->stop) return base::Failf("orv daemon --stop: not available in this build");
        return daemon::Run(build::kVersion);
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
