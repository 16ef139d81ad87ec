/*
 * Builds the `orv` command tree and runs it. A fixed table pairs each top-level name with an
 * optional builder: registerCommands walks it in order and adds only entries that have a builder,
 * while topLevelCommandNames lists every name. Execute builds a fresh root, points its streams at
 * the caller's, runs it, and passes the status to reportResult. reportResult turns the status into
 * an exit code and prints the message unless the error is one marked as already reported. Before
 * any command, the root's persistent pre-run schedules the update check and prints the update
 * notice, except for the sync-scope allowlist hash leaf.
 */
#include "cli/root.h"

#include <ostream>

#include "base/platform.h"
#include "base/stdstreams.h"
#include "cli/autopilot/autopilot.h"
#include "cli/posture/banner.h"
#include "cli/changelog/changelog.h"
#include "cli/cli.h"
#include "cli/autostart/autostart.h"
#include "cli/autostart/serve_service.h"
#include "cli/completion/completion.h"
#include "cli/daemon/daemon.h"
#include "cli/dashboard/dashboard.h"
#include "cli/desktop/desktop.h"
#include "cli/human_guard.h"
#include "cli/eval/eval.h"
#include "cli/hook/hook.h"
#include "cli/init/init.h"
#include "cli/uninstall/uninstall.h"
#include "cli/posture/level.h"
#include "cli/posture/mode.h"
#include "cli/man/man.h"
#include "cli/plugins/plugins.h"
#include "cli/posture.h"
#include "cli/serve/serve.h"
#include "cli/status/status.h"
#include "cli/telemetry/telemetry.h"
#include "cli/update/channel.h"
#include "cli/update/notice.h"
#include "cli/update/rollback.h"
#include "cli/update/update.h"
#include "cli/watch/watch.h"
#include "orv/build_info.h"

namespace orv::cli {

namespace {

using Builder = std::unique_ptr<cmdline::Command> (*)();

// One table slot. Its name always counts toward topLevelCommandNames; its build, when set, is
// called once each time registerCommands runs, to make that subcommand.
struct TopLevelCommand {
  std::string_view name;
  Builder build;  // nullptr until the command exists
};

// Every top-level command in its fixed order (help lists them this way).
// A command lands by putting its builder next to its name.
constexpr TopLevelCommand kTopLevel[] = {
    {"hook", newHookCmd},
    {"daemon", newDaemonCmd},
    {"lint", nullptr},
    {"format", nullptr},
    {"new", nullptr},
    {"man", newManCmd},
    {"recall", nullptr},
    {"list", nullptr},
    {"status", newStatusCmd},
    {"flight", nullptr},
    {"whatchanged", nullptr},
    {"changelog", newChangelogCmd},
    {"distill", nullptr},
    {"init", newInitCmd},
    {"setup", newSetupCmd},
    {"install", nullptr},
    {"uninstall", newUninstallCmd},
    {"eval", newEvalCmd},
    {"check", nullptr},
    {"serve", newServeCmd},
    {"dashboard", newDashboardCmd},
    {"desktop", newDesktopCmd},
    {"watch", newWatchCmd},
    {"auth", nullptr},
    {"hub", nullptr},
    {"probe", nullptr},
    {"mcp-server", nullptr},
    {"mode", newModeCmd},
    {"on", newOnCmd},
    {"off", newOffCmd},
    {"soft", newSoftCmd},
    {"audit-mode", newAuditModeCmd},
    {"banner", newBannerCmd},
    {"level", newLevelCmd},
    {"update", newUpdateCmd},
    {"rollback", newRollbackCmd},
    {"channel", newChannelCmd},
    {"autostart", newAutostartCmd},
    {"serve-service", newServeServiceCmd},
    {"allow", nullptr},
    {"allowlist", nullptr},
    {"voice", nullptr},
    {"tessivar", nullptr},
    {"audit", nullptr},
    {"audit-sync", nullptr},
    {"audit-forward", nullptr},
    {"blocked", nullptr},
    {"cost", nullptr},
    {"exceptions", nullptr},
    {"workflow", nullptr},
    {"plugins", newPluginsCmd},
    {"keys", nullptr},
    {"policy", nullptr},
    {"debug", nullptr},
    {"fleet", nullptr},
    {"insights", nullptr},
    {"memory", nullptr},
    {"productivity", nullptr},
    {"certify", nullptr},
    {"doctor", nullptr},
    {"demo", nullptr},
    {"export", nullptr},
    {"import", nullptr},
    {"metrics", nullptr},
    {"profile", nullptr},
    {"support", nullptr},
    {"sync", nullptr},
    {"trust", nullptr},
    {"tune", nullptr},
    {"limits", nullptr},
    {"resource", nullptr},
    {"firewall", nullptr},
    {"sandbox", nullptr},
    {"agent", nullptr},
    {"telemetry", newTelemetryCmd},
    {"usage", nullptr},
    {"test-rule", nullptr},
    {"test-exhaustive", nullptr},
    {"autopilot", newAutopilotCmd},
    {"push", nullptr},
    {"orgs", nullptr},
    {"rules", nullptr},
    // rule, dedupe and coverage come from the rules extension
    // (registerRulesExt), which adds all three here, after rules.
    {"rule", nullptr},
    {"dedupe", nullptr},
    {"coverage", nullptr},
    {"completion", newCompletionCmd},
};

}  // namespace

// The message is empty and only the kind carries meaning; reportResult tests the kind before the
// text, so nothing is printed for it.
base::Error newSyncHashReportedError() { return base::Error("", &syncHashReportedError); }

base::Error newReportedError(int exit_code) {
  // Any code other than 2 gives the syncHashReportedError kind, so newReportedError(3) still ends
  // with exit status 1.
  return base::Error("", exit_code == 2 ? &reportedExit2Error : &syncHashReportedError);
}

// Names of rows with a null builder are included too, in table order.
std::vector<std::string_view> topLevelCommandNames() {
  std::vector<std::string_view> names;
  for (const auto& c : kTopLevel) names.push_back(c.name);
  return names;
}

// Builders run in table order, so each command's position under root follows its row; a row with a
// null builder adds nothing.
void registerCommands(cmdline::Command& root) {
  for (const auto& c : kTopLevel) {
    if (c.build != nullptr) root.AddCommand(c.build());
  }
}

// All three checks must hold: the leaf is named hash, its direct parent is named allowlist, and a
// scope flag exists whose value prints as "sync". A null command, a hash under another parent, or
// a missing flag gives false.
bool isSyncSourceHashLeaf(const cmdline::Command* cmd) {
  if (cmd == nullptr || cmd->Name() != "hash") return false;
  if (cmd->Parent() == nullptr || cmd->Parent()->Name() != "allowlist") return false;
  const cmdline::Flag* scope = cmd->LookupFlag("scope");
  return scope != nullptr && scope->value->String() == "sync";
}

base::Status rootPersistentPreRunE(cmdline::Command& cmd, const cmdline::Args&) {
  // The update check and the update notice, before the command; neither
  // ever fails it. The sync-scope hash leaf keeps its output clean.
  if (!isSyncSourceHashLeaf(&cmd)) {
    scheduleUpdateCheck();
    // The notice goes to the command's error stream and is keyed by where the command sits in the
    // tree.
    printUpdateNotice(cmd.ErrOrStderr(), noticeCommandTreeKey(&cmd));
  }
  return base::Ok();
}

// With no subcommand, the root shows the posture card. Errors and usage are silenced here because
// reportResult prints the single error line itself.
std::unique_ptr<cmdline::Command> newRootCmd() {
  auto root = cmdline::Command::New({
      .use = "orv",
      .short_help = "Brindlecot Governance — guardrails for AI coding agents",
      .long_help = "Brindlecot Governance (orv) enforces .rules governance files for AI coding "
                   "agents.\n\nRun with no arguments on an initialized project to see the posture "
                   "card.\nRun 'orv --help' for the full command list.",
      .version = build::kVersion,
      .version_template = "{{.Version}}\n",
      .run = showPostureCard,
      .persistent_pre_run = rootPersistentPreRunE,
      .silence_errors = true,
      .silence_usage = true,
  });
  registerCommands(*root);
  return root;
}

// The streams are set before Execute runs, so command output reaches out and error output reaches
// err; reportResult then writes only to err.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::unique_ptr<cmdline::Command> root = newRootCmd();
  root->SetOut(&out);
  root->SetErr(&err);
  return reportResult(root->Execute(args), err);
}

// Order matters: the exit-2 kinds are tested first, so they print nothing even when they carry a
// message. For example, an error "no rules" prints "orv: no rules" and returns 1, while
// newReportedError(2) prints nothing and returns 2.
int reportResult(const base::Status& st, std::ostream& err) {
  if (st) return 0;
  const base::Error& e = st.error();
  // The human-actor guard has printed its refusal already.
  if (base::Is(e, humanGovernanceDenied) || base::Is(e, reportedExit2Error)) return 2;
  if (!base::Is(e, syncHashReportedError) && !e.message().empty()) {
    err << "orv: " << e.message() << "\n" << std::flush;
  }
  return 1;
}

// argv[0], the program name, is skipped; the rest become the command's arguments.
int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Runs against the process's standard streams.
  const int code = Execute(args, base::Stdout(), base::Stderr());
  // A background update check still running is abandoned: the process
  // ends now instead of tearing down shared state under it.
  if (updateCheckPending()) base::ExitNow(code);
  return code;
}

}  // namespace orv::cli
