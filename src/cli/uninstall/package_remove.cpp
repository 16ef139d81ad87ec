// `orv uninstall --package-remove`: the data-preserving removal run by
// package scripts, as one quiesce operation of the lifecycle marker.
#include <ostream>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "cli/codex/install.h"
#include "cli/daemon/daemon.h"
#include "cli/dashboard/serve_shutdown.h"
#include "cli/init/adapters.h"
#include "cli/init/opencode.h"
#include "cli/uninstall/uninstall.h"
#include "config/paths.h"
#include "lifecycle/lifecycle.h"

namespace orv::cli {

namespace {

// Serve's port when --port is left at zero.
constexpr int kDefaultServePort = 5599;

}  // namespace

// Runs the data-keeping removal. After an optional preview, every unwiring step runs inside one
// lifecycle quiesce operation; the Codex step aborts the cleanup, while other failures are
// gathered as warnings.
base::Status runUninstallPackageRemove(int port, bool json, bool dryRun, std::ostream& out,
                                       std::ostream& err) {
  const std::string project = base::CurrentDir();
  if (project.empty()) {
    return base::Failf("uninstall --package-remove: determine current project directory: empty path");
  }
  const std::string home = config::Home();
  // --port 0 gives 5599; --port 8080 gives 8080.
  const int servePort = port == 0 ? kDefaultServePort : port;
  if (dryRun) {
    // A preview only: nothing is removed and no lifecycle marker is written.
    err << "[orv] uninstall --package-remove (dry-run): would strip the Codex, Claude Code, Gemini "
           "and other clients' wiring, disable autostart, stop the eval daemon, ask serve on port "
        << servePort << " to stop and remove " << uninstallTempDir()
        << "/orv-* scratch files; the data home and project files are kept. Nothing was changed.\n";
    return base::Ok();
  }
  // One id names the quiesce operation and is also sent with the serve shutdown request; failing
  // to make it ends the run before anything changes.
  auto opID = serveRandomUUID();
  if (!opID) return base::FailWrap(opID.error(), "uninstall --package-remove: generate operation id");
  const lifecycle::OwnerIdentity owner = lifecycle::CurrentOwnerIdentity();
  uninstallResult r;
  r.UninstallCmd = uninstallDetectCommand();
  if (!json) err << "[orv] uninstall --package-remove: cleanup starting (data preserved)...\n";

  // The cleanup fills r by reference, so the JSON record shows the steps that ran even when it
  // returns early; non-fatal problems come back as one text joined with "; ".
  auto cleanup = [&]() -> base::Result<std::string> {
    std::vector<std::string> warnings;
    codexUninstallOutcome codex = codexUninstallNativeTOML(project);
    if (codex.Error) return base::FailWrap(*codex.Error, "hook-strip (codex)");
    r.HooksRemoved += codex.Result.HooksRemoved;
    r.MCPRemoved = codex.Result.MCPRemoved;
    // No extra roots are given, so the search starts from the home folder.
    r.SettingsFiles = uninstallDiscoverSettingsFiles({});
    for (const auto& s : r.SettingsFiles) {
      const int hooks = uninstallRemoveOrvHooksFromSettings(s);
      r.HooksRemoved += hooks;
      // The hook count lets the unmerge leave alone a file that has neither a manifest record nor
      // any of the program's hooks.
      r.PermissionsRemoved += uninstallUnmergeClaudeCodePermissions(s, hooks > 0);
    }
    if (uninstallRemoveGeminiMcpEntry(home)) r.MCPRemoved = true;
    if (!uninstallOpenCodeCandidates(project).empty()) {
      if (auto st = uninstallOpenCode(project, err); st) {
        r.OpenCodeRemoved = true;
      } else {
        warnings.push_back("opencode cleanup: " + st.error().message());
      }
    }
    for (const auto& client : uninstallClientRemovals()) {
      if (auto st = initUninstallAdapter(client, project, err); !st) {
        warnings.push_back(fmt::format("{} cleanup: {}", client, st.error().message()));
      }
    }
    r.SystemdDisabled = uninstallDisableSystemdUnit(home);
    r.AutostartRemoved = uninstallRemoveAutostartEntry(home);
    // The authenticated stop alone, never a signal to a PID from a file; its
    // line stays off standard output when that carries the JSON record.
    std::ostringstream stopLine;
    auto stopped = daemonStop(stopLine);
    (json ? err : out) << stopLine.str();
    if (stopped) {
      r.DaemonStopped = true;
    } else {
      warnings.push_back("eval-daemon-stop: " + stopped.error().message());
    }
    // A serve that does not stop is only a warning.
    const serveShutdownResult serve = requestServeShutdown(servePort, *opID);
    if (!serve.stopped) warnings.push_back("serve-stop-attempt: " + serve.message);
    r.TmpRemoved = uninstallRemoveTmpFiles();
    return base::Join(warnings, "; ");
  };
  // The operation is tagged with this process's owner identity and the default cleanup steps.
  auto st = lifecycle::RunQuiesceOperation(*opID, owner.Pid, owner.StartToken, owner.Executable,
                                           cleanup, lifecycle::DefaultCleanupSteps());
  // The record is printed whatever the operation's status, and that status is still returned.
  if (json) {
    out << uninstallResultJSON(r);
    return st;
  }
  if (st) err << "[orv] package-remove cleanup complete (data preserved).\n";
  return st;
}

}  // namespace orv::cli
