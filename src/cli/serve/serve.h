// `orv serve`: runs the loopback dashboard service (server::Server) with
// the workspace's evaluation daemon, started detached and kept alive by the
// watchdog, until SIGINT or SIGTERM (or an authenticated shutdown request);
// `orv serve --stop` asks a running service to stop over that request.
// Also the helpers other commands share: the browser launcher and the
// reaper's logger (the shutdown request is cli/dashboard/serve_shutdown.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cmdline/command.h"
#include "procsweep/procsweep.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newServeCmd();

// Opens url in the default browser (xdg-open), detached. (opened, reason):
// not under SSH, not with ORV_NO_BROWSER=1, not without xdg-open. A URL
// with a token is handed over as the file:// URL of the owner-only page
// <data home>/<kBrowserPageName> that forwards to it, never on a command line.
inline constexpr std::string_view kBrowserPageName = "browser-open.html";
std::pair<bool, std::string> serveOpenBrowser(const std::string& url);

// The process reaper's log sink for the service: Info to standard output,
// Warn to standard error, one line each.
class serveLog : public procsweep::Logger {
 public:
  void Info(std::string_view line) override;
  void Warn(std::string_view line) override;
};

}  // namespace orv::cli
