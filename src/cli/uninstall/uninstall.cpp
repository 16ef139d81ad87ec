/*
 * Implements the factory reset behind `orv uninstall` and its command wiring. runUninstall first
 * gathers what it would touch: manifest-recorded project files, OpenCode candidates, Claude
 * settings files and the package-manager command. It then previews that list, asks for consent or
 * goes straight on. The removal stops services, unwires clients, deletes the data home and
 * recorded project files and clears scratch files, tallying each outcome in an uninstallResult
 * that uninstallResultJSON turns into the --json record. The run callback sends --package-remove
 * to runUninstallPackageRemove and everything else to runUninstall.
 */
#include "cli/uninstall/uninstall.h"

#include <unistd.h>

#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/codex/install.h"
#include "cli/daemon/daemon.h"
#include "cli/init/adapters.h"
#include "cli/init/opencode.h"
#include "cmdline/command.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

constexpr std::string_view kManifestRel = ".brindlecot/install-manifest.json";

// Filled by the option parser in newUninstallCmd and read by the run callback; port only matters
// with packageRemove, while yes, keepData and paths only matter without it.
struct uninstallFlags {
  bool yes = false;
  bool keepData = false;
  std::string paths;
  bool json = false;
  bool dryRun = false;
  bool packageRemove = false;
  int port = 0;
};

// Splits the --paths value on commas, trims each piece and drops empty ones: " a, ,b " gives {"a",
// "b"}, and an empty value gives no roots, so the settings search falls back to the home folder.
std::vector<std::string> splitRoots(const std::string& paths) {
  std::vector<std::string> out;
  for (const auto& item : base::Split(paths, ",")) {
    std::string_view t = base::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// rmdir fails on a non-empty folder, so a folder still holding other files stays; the result says
// whether it went.
bool rmdirIfEmpty(const std::string& p) { return ::rmdir(p.c_str()) == 0; }

}  // namespace

// Keys come out in insertion order, the order of the statements below; the text is indented and
// ends with one line feed.
std::string uninstallResultJSON(const uninstallResult& r) {
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o["daemonStopped"] = r.DaemonStopped;
  o["systemdDisabled"] = r.SystemdDisabled;
  o["autostartRemoved"] = r.AutostartRemoved;
  o["desktopAutostartRemoved"] = r.DesktopAutostartRemoved;
  o["settingsFiles"] = r.SettingsFiles.empty() ? base::json::OrderedJson(nullptr)
                                               : base::json::OrderedJson(r.SettingsFiles);
  o["hooksRemoved"] = r.HooksRemoved;
  o["permissionsRemoved"] = r.PermissionsRemoved;
  o["mcpRemoved"] = r.MCPRemoved;
  o["opencodeRemoved"] = r.OpenCodeRemoved;
  o["projectFilesRemoved"] = r.ProjectFilesRemoved;
  o["dataRemoved"] = r.DataRemoved;
  o["tmpRemoved"] = r.TmpRemoved;
  o["pathRemoved"] = r.PathRemoved;
  o["shortcutsRemoved"] = r.ShortcutsRemoved;
  // dryRun appears only on a preview record; other runs leave the key out.
  if (r.DryRun) o["dryRun"] = true;
  o["uninstallCmd"] = r.UninstallCmd;
  return base::json::WriteIndent(o) + "\n";
}

// Steps run as discover, then preview or consent, then remove. JSON runs never print the plan or
// prompt, so they need --yes or --dry-run; after the Codex step every failure is only a warning
// and the command returns success.
base::Status runUninstall(bool yes, bool keepData, const std::string& paths, bool json,
                          bool dryRun, std::ostream& out, std::ostream& err) {
  const std::string dataHome = config::Dir();
  const std::string home = config::Home();
  const std::string project = base::CurrentDir();
  if (project.empty()) {
    return base::Failf("uninstall: determine current project directory: empty path");
  }
  // Everything to remove is gathered before any change, so the plan, the preview record and the
  // removal all work from the same lists.
  const std::vector<std::string> created = uninstallManifestCreatedProjectFiles(project);
  const std::vector<std::string> opencode = uninstallOpenCodeCandidates(project);
  const std::vector<std::string> settings = uninstallDiscoverSettingsFiles(splitRoots(paths));
  uninstallResult r;
  r.UninstallCmd = uninstallDetectCommand();
  r.SettingsFiles = settings;

  // A JSON preview prints no plan; its counts say what would go, e.g. three recorded project files
  // give projectFilesRemoved 3, or 0 with --keep-data.
  if (json && dryRun) {
    r.DryRun = true;
    r.ProjectFilesRemoved = keepData ? 0 : static_cast<int>(created.size());
    r.OpenCodeRemoved = !opencode.empty() && !keepData;
    out << uninstallResultJSON(r);
    return base::Ok();
  }
  // --json is a machine's request for the result record, not a consent:
  // without --yes it refuses like any run that cannot ask.
  if (json && !yes) {
    return base::Failf("uninstall: --json needs --yes to confirm the removal (or --dry-run to "
                       "preview it)");
  }
  if (!json) {
    const std::string unit = base::JoinPath(home, ".config/systemd/user/brindlecot-daemon.service");
    err << "[orv] Uninstall plan:\n  • Stop daemon (if running)\n";
    if (base::StatPath(unit, false).exists) err << "  • Disable systemd unit and remove " << unit << "\n";
    for (const std::string& autostart : uninstallAutostartEntries(home)) {
      if (base::StatPath(autostart, false).exists) err << "  • Remove autostart entry " << autostart << "\n";
    }
    err << "  • Remove Brindlecot Desktop shortcut(s) from Desktop and Start Menu (if present)\n";
    if (settings.empty()) {
      err << "  • No .claude/settings.json files found\n";
    } else {
      err << "  • Strip ORV hooks + permissions from " << settings.size() << " settings file(s):\n";
      for (const auto& s : settings) err << "      " << s << "\n";
    }
    err << "  • Remove orv-governance from ~/.gemini/settings.json and ~/.codex/config.toml (if "
           "present)\n";
    if (!opencode.empty()) {
      err << "  • Remove ORV wiring from OpenCode project files:\n";
      for (const auto& s : opencode) err << "      " << s << "\n";
    }
    if (!keepData && !created.empty()) {
      err << "  • Remove " << created.size() << " ORV-created project file(s) recorded in "
          << kManifestRel << ":\n";
      for (const auto& s : created) err << "      " << s << "\n";
    }
    if (!keepData) err << "  • Remove " << dataHome << "\n";
    err << "  • Remove " << uninstallTempDir() << "/orv-* scratch files\n";
    err << "  • Print package-manager removal: " << r.UninstallCmd << "\n\n";
    if (dryRun) {
      err << "[orv] (dry-run) Nothing was changed. Re-run without --dry-run to apply.\n";
      return base::Ok();
    }
    if (!yes) {
      // Without a terminal no answer can be read, so the run ends with success and nothing
      // changed.
      if (!base::IsCharDevice(STDERR_FILENO)) {
        err << "[orv] Refusing to prompt for confirmation: stderr is not a TTY.\n"
               "      Re-run with --yes to skip the prompt, or run interactively.\n";
        return base::Ok();
      }
      err << "Continue? [y/N] " << std::flush;
      // The answer is trimmed and lower-cased, so "Yes" counts; end of input reads as "n" and
      // aborts.
      const std::string answer = uninstallReadTTYAnswer();
      if (answer != "y" && answer != "yes") {
        err << "[orv] Aborted.\n";
        return base::Ok();
      }
    }
  }

  // The Codex step runs first and is the only removal step whose failure aborts the run; nothing
  // else has been changed by then.
  codexUninstallOutcome codex = codexUninstallNativeTOML(project);
  if (codex.Error) return base::FailWrap(*codex.Error, "uninstall Codex configuration");
  r.HooksRemoved += codex.Result.HooksRemoved;
  r.MCPRemoved = codex.Result.MCPRemoved;

  // Progress lines are text-mode only; the warnings below go to err in both modes.
  auto say = [&](const std::string& line) {
    if (!json) err << line << "\n";
  };
  say("[orv] Disabling autostart service...");
  say("[orv] Stopping daemon...");
  // The authenticated stop alone; its acknowledgement never mixes with the
  // JSON record on standard output.
  std::ostringstream stopLine;
  // The daemon stop writes its acknowledgement into a buffer, which goes to err in JSON runs so
  // that standard output carries only the record.
  r.DaemonStopped = daemonStop(stopLine).has_value();
  (json ? err : out) << stopLine.str();
  r.SystemdDisabled = uninstallDisableSystemdUnit(home);
  if (r.SystemdDisabled) say("[orv] Disabled brindlecot-daemon.service");
  r.AutostartRemoved = uninstallRemoveAutostartEntry(home);
  if (r.AutostartRemoved) say("[orv] Removed autostart entry");
  r.PathRemoved = false;

  say("[orv] Stripping hooks and permissions...");
  for (const auto& s : settings) {
    const int hooks = uninstallRemoveOrvHooksFromSettings(s);
    // Permissions are unmerged after the hooks, because the hook count tells the unmerge whether a
    // file without a manifest record was ever patched.
    const int perms = uninstallUnmergeClaudeCodePermissions(s, hooks > 0);
    r.HooksRemoved += hooks;
    r.PermissionsRemoved += perms;
    if (hooks > 0 || perms > 0) {
      say(fmt::format("  ✓ {} — {} hook(s), {} permission(s) removed", s, hooks, perms));
    }
  }
  const bool gemini = uninstallRemoveGeminiMcpEntry(home);
  if (gemini) r.MCPRemoved = true;
  // OpenCode cleanup is attempted only when discovery found one of its files; a failure becomes a
  // warning.
  if (!opencode.empty()) {
    if (auto st = uninstallOpenCode(project, err); st) {
      r.OpenCodeRemoved = true;
    } else {
      err << "[orv] Warning: OpenCode cleanup: " << st.error().message() << "\n";
    }
  }
  if (gemini) say("[orv] Removed orv-governance from ~/.gemini/settings.json");
  if (codex.Result.GlobalChanged) say("[orv] Removed exact ORV-owned entries from the Codex user config.toml");
  if (codex.Result.ProjectChanged) {
    say("[orv] Removed exact ORV-owned entries from this project's .codex/config.toml");
  }
  // Each listed client adapter is unwired in turn; one failing does not stop the rest.
  for (const auto& client : uninstallClientRemovals()) {
    if (auto st = initUninstallAdapter(client, project, err); !st) {
      err << "[orv] Warning: " << client << " cleanup: " << st.error().message() << "\n";
    }
  }

  // The data home is removed only when it exists and is neither the root folder nor the home
  // folder or one of its ancestors; a refused or failed removal is a warning.
  if (keepData) {
    say("[orv] --keep-data: " + dataHome + " retained");
  } else if (base::StatPath(dataHome, false).exists) {
    if (auto unsafe = uninstallUnsafeDataHome(dataHome, home)) {
      err << "[orv] Warning: could not remove " << dataHome << ": refusing to delete it because "
          << *unsafe << "\n";
    } else if (auto st = base::RemoveAll(dataHome); st) {
      r.DataRemoved = true;
      say("[orv] Removed " + dataHome);
    } else {
      err << "[orv] Warning: could not remove " << dataHome << ": " << st.error().message() << "\n";
    }
  }
  if (!keepData && !created.empty()) {
    for (const auto& p : created) {
      // Recorded folders go only when empty and files are unlinked; a failed removal is skipped
      // silently and not counted.
      const bool dir = base::StatPath(p, false).is_dir;
      const bool ok = dir ? rmdirIfEmpty(p) : ::unlink(p.c_str()) == 0;
      if (ok) {
        ++r.ProjectFilesRemoved;
        say("[orv] Removed " + p);
      }
    }
    // After the recorded entries, the scaffold's placeholder files and manifest are unlinked, then
    // rules and presets are removed, then the scaffold itself, children before parents so each
    // rmdir can find its folder empty.
    const std::string scaffold = base::JoinPath(project, ".brindlecot");
    for (const char* rel : {"rules/.gitkeep", "presets/.gitkeep", ".gitkeep", "install-manifest.json"}) {
      (void)::unlink(base::JoinPath(scaffold, rel).c_str());
    }
    for (const char* rel : {"rules", "presets"}) (void)rmdirIfEmpty(base::JoinPath(scaffold, rel));
    (void)rmdirIfEmpty(scaffold);
    if (r.ProjectFilesRemoved > 0) {
      say(fmt::format("[orv] Removed {} ORV-created project file(s)", r.ProjectFilesRemoved));
    }
  }
  r.TmpRemoved = uninstallRemoveTmpFiles();
  if (r.TmpRemoved > 0) {
    say(fmt::format("[orv] Removed {} orv-* scratch file(s) from {}", r.TmpRemoved,
                    uninstallTempDir()));
  }
  // In this mode standard output gets only the JSON record, and the text summary is skipped.
  if (json) {
    out << uninstallResultJSON(r);
    return base::Ok();
  }
  // The file count is the number of settings files searched, not only those that changed.
  err << "\n[orv] ✓ Uninstall complete.\n"
      << fmt::format("  {} hook(s) removed across {} file(s)\n", r.HooksRemoved, settings.size());
  if (r.DaemonStopped) err << "  Daemon stopped\n";
  if (r.SystemdDisabled) err << "  brindlecot-daemon.service disabled and removed\n";
  if (r.AutostartRemoved) err << "  Autostart entry removed\n";
  if (r.OpenCodeRemoved) err << "  OpenCode wiring removed (opencode.json, plugin, AGENTS.md block)\n";
  if (r.ProjectFilesRemoved > 0) {
    err << fmt::format("  {} ORV-created project file(s) removed (from {})\n", r.ProjectFilesRemoved,
                       kManifestRel);
  }
  if (r.DataRemoved) err << "  " << dataHome << " removed\n";
  err << "\nTo remove the orv binary, run:\n  " << r.UninstallCmd << "\n";
  return base::Ok();
}

// Flags live in a shared struct so that the run callback, which outlives this function, reads the
// values the parser wrote.
std::unique_ptr<cmdline::Command> newUninstallCmd() {
  auto flags = std::make_shared<uninstallFlags>();
  auto cmd = cmdline::Command::New({
      .use = "uninstall",
      .short_help = "Factory-reset: stop the daemon, strip hooks, remove ~/.brindlecot",
      .long_help =
          "Factory-reset orv on this workstation. Stops the eval daemon, removes the autostart\n"
          "entries, strips orv's hooks and permissions from every .claude/settings.json found,\n"
          "removes the orv-governance MCP entries of the Gemini, Codex and OpenCode\n"
          "configurations, deletes the project files recorded as created in\n"
          ".brindlecot/install-manifest.json, the data home (~/.brindlecot, unless --keep-data)\n"
          "and orv's scratch files. --dry-run previews exactly what would be removed without\n"
          "changing anything.\n\n"
          "uninstall --package-remove is the data-preserving, non-interactive mode for package\n"
          "scripts: it unwires the clients and stops the services but keeps the data home and\n"
          "project files, tracked by the lifecycle marker (NORMAL, then QUIESCING, then REMOVED).",
      .args = cmdline::NoArgs(),
      .run = [flags](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        // --package-remove takes over the whole run, so --yes, --keep-data and --paths have no
        // effect with it.
        if (flags->packageRemove) {
          return runUninstallPackageRemove(flags->port, flags->json, flags->dryRun,
                                           c.OutOrStdout(), c.ErrOrStderr());
        }
        return runUninstall(flags->yes, flags->keepData, flags->paths, flags->json, flags->dryRun,
                            c.OutOrStdout(), c.ErrOrStderr());
      },
  });
  auto& f = cmd->Flags();
  f.BoolVar(&flags->yes, "yes", false, "Skip the interactive confirmation");
  f.BoolVar(&flags->keepData, "keep-data", false,
            "Leave ~/.brindlecot/ and ORV-created project files in place");
  f.StringVar(&flags->paths, "paths", "", "Comma-separated extra search dirs for settings discovery");
  f.BoolVar(&flags->json, "json", false, "Machine-readable UninstallResult JSON");
  f.BoolVar(&flags->dryRun, "dry-run", false, "Preview exactly what would be removed; change nothing");
  f.BoolVar(&flags->packageRemove, "package-remove", false,
            "Data-preserving mode for package scripts (dist/desktop installers)");
  // Zero leaves the choice to runUninstallPackageRemove's default port.
  f.IntVar(&flags->port, "port", 0,
           "serve's HTTP port, for --package-remove's serve-stop-attempt (default 5599; never "
           "inferred from PID metadata)");
  return cmd;
}

}  // namespace orv::cli
