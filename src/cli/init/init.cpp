/*
 * Implements the init and setup commands, the wizard.json record holding terms acceptance, profile
 * and data home, and the summary printed after an init run. runInit drives a run in a fixed order:
 * it resolves the home directory, validates --profile and --hooks, resolves and checks adapters
 * for an ordinary run, persists the home, passes the terms gate, then takes one of the special
 * branches or shows the plan, asks for confirmation and hands over to initScaffold. initFinish
 * sets the posture named by the profile and prints the outcome. Both commands come from one
 * builder, so setup differs from init only in help texts and in lacking --list.
 */
#include "cli/init/init.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/atomic_write.h"
#include "cli/init/adapters.h"
#include "cli/init/claude.h"
#include "cli/init/plan.h"
#include "cli/init/scaffold.h"
#include "cli/posture/mode_state.h"
#include "config/paths.h"
#include "db/db.h"

namespace orv::cli {

namespace {

// Printed for --smart, which returns right after it without planning or writing anything.
constexpr std::string_view kSmartText =
    "  No recognized tech stack detected. Running standard init...\n"
    "  Tip: Run `orv setup` to browse Hub rulesets manually.\n\n";

// Closing line of every terms refusal, naming the flag that accepts them without a prompt.
std::string termsRefusalTail() {
  return "Re-run with --accept-terms; full terms at " + std::string(kInitTermsURL);
}

// Any non-empty value counts as CI, even "0" or "false".
bool ciSet() { return !base::Getenv("CI").empty(); }

// Reads one optional field of the record; a value of the wrong type makes
// the whole record unreadable, as a strict decoder would.
template <typename T>
bool readField(const base::json::OrderedJson& doc, std::string_view key, std::optional<T>* out) {
  const base::json::OrderedJson* v = base::json::Field(doc, key);
  // An absent or null field leaves *out unset and still counts as readable.
  if (v == nullptr || v->is_null()) return true;
  // The record holds only booleans and strings, so any T other than bool is checked as a string.
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return false;
  } else {
    if (!v->is_string()) return false;
  }
  *out = v->get<T>();
  return true;
}

}  // namespace

base::Result<std::string> initWorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::ErrnoError("getwd"));
  return std::string(buf);
}

// Any problem (no file, bad JSON, not an object, one mistyped field) yields a default record; for
// example {"termsAccepted":"yes"} reads as all defaults, so the terms count as not accepted.
initWizardData initWizardRead() {
  auto text = base::ReadFile(config::Path("wizard.json"));
  if (!text) return {};
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return {};
  initWizardData d;
  // These fields are plain values in initWizardData, so they are read into optionals first and
  // defaulted below.
  std::optional<bool> setup, accepted;
  std::optional<std::string> version, at, home;
  if (!readField(*doc, "profile", &d.profile) || !readField(*doc, "authCompleted", &d.authCompleted) ||
      !readField(*doc, "setupCompleted", &setup) || !readField(*doc, "termsAccepted", &accepted) ||
      !readField(*doc, "termsVersion", &version) || !readField(*doc, "termsAcceptedAt", &at) ||
      !readField(*doc, "dataHome", &home)) {
    return {};
  }
  d.setupCompleted = setup.value_or(false);
  d.termsAccepted = accepted.value_or(false);
  d.termsVersion = version.value_or("");
  d.termsAcceptedAt = at.value_or("");
  d.dataHome = home.value_or("");
  return d;
}

// A false flag or empty string is left out of the file, which initWizardRead maps back to the same
// default, so a read-write round trip keeps the record unchanged.
base::Status initWizardWrite(const initWizardData& d) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  base::json::OrderedJson rec = base::json::OrderedJson::object();
  if (d.profile) rec["profile"] = *d.profile;
  if (d.authCompleted) rec["authCompleted"] = *d.authCompleted;
  if (d.setupCompleted) rec["setupCompleted"] = true;
  if (d.termsAccepted) rec["termsAccepted"] = true;
  if (!d.termsVersion.empty()) rec["termsVersion"] = d.termsVersion;
  if (!d.termsAcceptedAt.empty()) rec["termsAcceptedAt"] = d.termsAcceptedAt;
  if (!d.dataHome.empty()) rec["dataHome"] = d.dataHome;
  return atomicWriteMode(config::Path("wizard.json"), base::json::WriteIndent(rec) + "\n", 0644);
}

// An empty home means no override and returns an empty path. A relative one is resolved against
// the working directory, for example data in /work becomes /work/data, and the result is exported
// so anything in this process reading the variable sees the absolute path.
base::Result<std::string> initPrepareHomeFlag(const std::string& home) {
  if (home.empty()) return std::string();
  auto cwd = initWorkingDir();
  // The working directory matters only for a relative path, so failing to get it is ignored when
  // the home starts with a slash.
  if (!cwd && home[0] != '/') {
    return base::FailWrap(cwd.error(), "--home: cannot resolve " + base::Quote(home));
  }
  const std::string abs =
      home[0] == '/' ? base::CleanPath(home) : base::CleanPath(base::JoinPath(*cwd, home));
  if (::setenv("BRINDLECOT_HOME", abs.c_str(), 1) != 0) {
    return base::FailWrap(base::ErrnoError("setenv"), "--home: cannot set BRINDLECOT_HOME");
  }
  return abs;
}

base::Status initPersistHomeFlag(const std::string& absHome) {
  if (absHome.empty()) return base::Ok();
  if (auto st = base::MkdirAll(absHome, 0755); !st) {
    return base::FailWrap(st.error(), "--home: cannot create " + base::Quote(absHome));
  }
  // Read-modify-write keeps the terms and profile fields already recorded.
  initWizardData d = initWizardRead();
  d.dataHome = absHome;
  (void)initWizardWrite(d);  // the data home is in effect for this run either way
  return base::Ok();
}

base::Status initTermsGate(const initFlags& flags, const std::string& absHome, initIO& io) {
  const initWizardData current = initWizardRead();
  // Acceptance counts only for the current terms version; a new version asks again.
  if (current.termsAccepted && current.termsVersion == kInitTermsVersion) return base::Ok();
  if (!flags.acceptTerms) {
    // Without a terminal on stdin, or in CI, there is no prompt: the run stops unless
    // --accept-terms was given.
    if (!io.stdinIsCharDevice || ciSet()) {
      return base::Fail(base::Error("terms of service not accepted.\n" + termsRefusalTail()));
    }
    io.out << "\nBrindlecot Terms of Service\n"
           << "  Product:  Brindlecot (AI governance for coding agents)\n"
           << "  Use:      For lawful AI agent governance only; no reverse engineering\n"
           << "  Full terms: " << kInitTermsURL << "\n\n"
           << "Do you accept the Brindlecot Terms of Service? [y/N] " << std::flush;
    std::string line;
    // True only when no characters at all could be read (end of input), which is treated as a
    // refusal; a last line without a line feed is still an answer.
    if (!std::getline(io.in, line) && line.empty()) {
      return base::Fail(
          base::Error("terms of service not accepted (no input).\n" + termsRefusalTail()));
    }
    // Case and surrounding space are ignored, so " YES " accepts; a blank answer refuses, as the
    // [y/N] default says.
    const std::string answer = base::ToLower(base::TrimSpace(line));
    if (answer != "y" && answer != "yes") {
      return base::Fail(base::Error("terms of service not accepted.\n" + termsRefusalTail()));
    }
  }
  initWizardData d = initWizardRead();
  d.termsAccepted = true;
  d.termsVersion = std::string(kInitTermsVersion);
  // Local time at second precision.
  d.termsAcceptedAt = base::FormatRFC3339(base::Now(), /*nano=*/false, /*utc=*/false);
  // An explicit home wins; otherwise a recorded data home is kept, and only an empty one gets the
  // default configuration directory.
  if (!absHome.empty()) {
    d.dataHome = absHome;
  } else if (d.dataHome.empty()) {
    d.dataHome = config::Dir();
  }
  // A failed write only warns: the terms count as accepted for this run, but the next run finds no
  // record and asks again.
  if (auto st = initWizardWrite(d); !st) {
    io.err << "[orv] Warning: could not persist terms acceptance to wizard.json: "
           << st.error().message() << "\n";
  }
  return base::Ok();
}

// Leans to yes: no terminal, CI, end of input or a blank line all proceed. Only the first word
// counts, so "yes please" proceeds while "no" or "sure" aborts.
bool initConfirm(initIO& io) {
  if (!io.stdinIsCharDevice || ciSet()) return true;
  io.out << "Proceed with the above? [Y/n] " << std::flush;
  std::string line;
  if (!std::getline(io.in, line)) return true;
  std::vector<std::string> words = base::Fields(line);
  if (words.empty()) return true;
  const std::string answer = base::ToLower(words[0]);
  return answer == "y" || answer == "yes";
}

// Only these two profiles change the posture; an empty or other profile leaves the current mode
// untouched.
base::Status initApplyProfileMode(std::string_view profile) {
  std::string mode;
  if (profile == "guarded") {
    mode = "on";
  } else if (profile == "observe") {
    mode = "audit";
  } else {
    return base::Ok();
  }
  return modeWriteState(mode, base::UnixMillis(base::Now()), 0, "cli",
                        "orv init --profile=" + std::string(profile));
}

// Returns 0 when no database file exists, -1 when it cannot be opened or listed, else the number
// of enabled rules; callers testing for 0 treat -1 as having rules and print no warning.
int64_t initEnabledRuleCount() {
  const std::string path = config::DBPath();
  if (!base::StatPath(path).exists) return 0;
  auto store = db::Open(path);
  if (!store) return -1;
  auto rules = (*store)->ListRules();
  (void)(*store)->Close();
  if (!rules) return -1;
  int64_t enabled = 0;
  // Any nonzero Enabled value counts as one enabled rule.
  for (const db::Rule& r : *rules) enabled += r.Enabled != 0;
  return enabled;
}

// promptCheckWired adds the sentence about the prompt check; howTo is the remedy printed on the
// last line.
void initReportNoEnabledRule(std::ostream& out, bool promptCheckWired, std::string_view howTo) {
  out << "\n⚠  No rule is enabled, so ORV enforces nothing yet.\n"
      << "   Every agent tool call is allowed and logged";
  if (promptCheckWired) {
    out << ", and Claude Code's prompt check\n"
        << "   (orv hook health) stops each prompt with \"No governance rules found\"";
  }
  out << ".\n   To enable the starter rules: " << howTo << "\n";
}

base::Status initFinish(const initFlags& flags, const initOutcome& outcome, initIO& io) {
  if (auto st = initApplyProfileMode(flags.profile); !st) {
    io.err << "[orv] Warning: could not set '" << flags.profile
           << "' posture: " << st.error().message() << "\n";
  }
  std::ostream& o = io.out;
  const std::string failed = base::Join(outcome.failed, ", ");
  // A run that wired no client is the only outcome returned as an error; every other outcome
  // returns Ok after printing.
  if (outcome.wired.empty()) {
    o << "\n✗  No AI client was wired, so ORV governs no agent yet.\n"
      << "   Not wired: " << failed << " (see the warnings above).\n"
      << "   Wire Claude Code with:  orv init --client=claude-code\n";
    return base::Failf("init: no AI client was wired (not wired: {})", failed);
  }
  // Only a count of exactly 0 means no rules; -1 (count unknown) still prints the protected
  // banner.
  const bool noRule = outcome.enabledRules == 0;
  // The observe banner shows even with no rules, while the protected banner needs at least one
  // enabled rule.
  if (flags.profile == "observe") {
    o << "\n👁  OBSERVE mode — ORV is now WATCHING, not blocking.\n"
      << "   Every AI agent action is matched against your rules and LOGGED, so you can\n"
      << "   see exactly what ORV would catch. Nothing is blocked or prompted yet.\n"
      << "   Turn on enforcement when you trust it:  orv on\n";
  } else if (!noRule) {
    o << "\n✓  You are now protected.\n"
      << "   Every AI agent session from here will be governed by ORV.\n"
      << "   Run `orv status` at any time to confirm protection is active.\n";
  }
  if (!outcome.failed.empty()) o << "   Not wired: " << failed << " (see the warnings above).\n";
  if (noRule) {
    bool promptCheck = false;
    // The note about the prompt check is added only when the claude-code client is among the wired
    // ones.
    for (const std::string& id : outcome.wired) promptCheck = promptCheck || id == "claude-code";
    initReportNoEnabledRule(o, promptCheck,
                            flags.noRules ? "run `orv init` again without --no-rules"
                                          : "write a rule into .brindlecot/rules/ and run `orv "
                                            "init` to load it");
  }
  if (flags.projectOnly) {
    o << "\nGovernance scope: ORV wired its hook for THIS directory only (--project-only).\n"
      << "Launch your agent from here, or run `orv init` in each project you want\n"
      << "governed. Drop --project-only to wire it globally so the launch directory no\n"
      << "longer matters. Verify any session with: orv status\n";
  } else {
    o << "\nGovernance scope: ORV wired its hook GLOBALLY for every client that\n"
      << "supports it (e.g. Claude Code → ~/.claude/settings.json), so it governs all\n"
      << "projects no matter which directory you launch the agent from. This project's\n"
      << "rules (.brindlecot/rules/) layer on top. Verify any session with: orv status\n"
      << "Scope the hook to THIS directory only instead: orv init --project-only\n";
  }
  o << "\nNext steps:\n"
    << "  1. Health check:    orv status\n"
    << "  2. Dashboard:       orv serve         (start the approval dashboard)\n"
    << "                      orv dashboard url (print URL + token any time)\n"
    << "                      orv dashboard auth off  (single-user / CI: no token)\n"
    << "  3. (optional) Disable autostart: orv autostart disable\n"
    << "\n"
    << "Flexible by design — ORV bends to your workflow, it doesn't fight it:\n"
    << "  • Ease off globally:  orv soft (warn, don't block) · orv audit-mode (log only) · orv off\n"
    << "  • Soften ONE rule:    switch it off or add an exception on the dashboard's Rules page\n"
    << "  • Start in watch-only mode next time:  orv init --profile=observe\n"
    << "\n"
    << "To roll everything back later:\n"
    << "  " << kInitRollbackCommand << "\n"
    << "More: " << kInitDocsURL << "/uninstall\n";
  o << "\nHow ORV works\n"
    << "  ORV checks every AI agent tool call against the .rules files in .brindlecot/rules/,\n"
    << "  locally, in under 2 ms. No tool call ever leaves this machine for a governance\n"
    << "  decision, and every decision (allow, log, ask or block) is written to a local\n"
    << "  audit trail you can query.\n"
    << "\nWhen to create a rule:\n"
    << "  - After the first unwanted or risky action an agent takes.\n"
    << "  - When you adopt a new AI agent host, once its adapter is installed.\n"
    << "  - When your team agrees on a shared policy.\n"
    << "\nHow:\n"
    << "  write a rule block into a .rules file of .brindlecot/rules/\n"
    << "      (decisions: deny, allow, log, shadow, ask, force; the syntax: orv man)\n"
    << "  orv init                 reconcile .brindlecot/rules/*.rules into the local database\n"
    << "  orv serve                the dashboard's Rules page lists, edits and syncs them\n"
    << "\n  Starter rulesets already on disk:\n"
    << "    .brindlecot/rules/security.rules (active by default)\n"
    << "    .brindlecot/presets/minimal.rules\n"
    << "    .brindlecot/presets/strict.rules\n"
    << "\n  Dashboard:  orv serve   then open http://127.0.0.1:5599\n"
    << "  Docs:       " << kInitDocsURL << "/rule-syntax\n";
  return base::Ok();
}

base::Status runInit(const cmdline::Args& args, initFlags& flags, initIO& io) {
  // The flag beats the environment variable; either value goes through initPrepareHomeFlag, so an
  // inherited relative value is also made absolute and exported again.
  std::string home = flags.home.empty() ? base::Getenv("BRINDLECOT_HOME") : flags.home;
  auto absHome = initPrepareHomeFlag(home);
  if (!absHome) return base::FailWrap(absHome.error(), "init");

  // Checked before anything is written, so a typo leaves every file unchanged.
  if (!flags.profile.empty() && flags.profile != "observe" && flags.profile != "guarded") {
    return base::Failf(
        "init: unknown --profile '{}'. Use 'observe' (watch, log-only — nothing blocked) or "
        "'guarded' (default enforcement).",
        flags.profile);
  }

  // A hook id the installers do not know would quietly leave the client
  // with fewer hooks than asked for (a misspelt PreToolUse with none at
  // all, so nothing governed): it is refused before anything changes.
  if (flags.hooksExplicit) {
    // A blank value or "none" skips the check. Items are trimmed and empty ones skipped, so
    // "PreToolUse, ,Stop" checks just two ids against the known event keys.
    const std::string_view value = base::TrimSpace(flags.hooks);
    if (!value.empty() && value != "none") {
      for (const std::string& item : base::Split(value, ",")) {
        const std::string_view id = base::TrimSpace(item);
        if (id.empty()) continue;
        bool known = false;
        for (const auto& row : kInitClaudeHookEvents) known = known || row.EventKey == id;
        if (!known) {
          std::vector<std::string> ids;
          for (const auto& row : kInitClaudeHookEvents) ids.emplace_back(row.EventKey);
          return base::Failf("init: --hooks: unknown hook id {} (known: {}; or none)",
                             base::Quote(id), base::Join(ids, ", "));
        }
      }
    }
  }

  // Special runs skip adapter resolution and the terms gate; JSON and dry-run output still build a
  // plan, with resolved left empty.
  const bool special = flags.jsonOut || flags.dryRun || flags.smart || flags.global || flags.list;
  std::optional<initResolvedAdapterSet> resolved;
  if (!special) {
    auto cwd = initWorkingDir();
    if (!cwd) return base::FailWrap(cwd.error(), "init");
    auto set = initResolveScaffoldAdapters(base::TrimSpace(flags.client));
    if (!set) return base::FailWrap(set.error(), "init");
    // Runs before the home is persisted, so a failed check leaves no file written.
    if (auto st = initPreflightResolvedCodex(*cwd, set->names, set->mode, set->genericFallback);
        !st) {
      return base::FailWrap(st.error(), "init");
    }
    resolved = std::move(*set);
  }

  // The home is persisted for special runs too, and only after the adapter checks passed.
  if (auto st = initPersistHomeFlag(*absHome); !st) return base::FailWrap(st.error(), "init");

  if (!special) {
    if (auto st = initTermsGate(flags, *absHome, io); !st) {
      io.err << "[orv] " << st.error().message() << "\n";
      return st;
    }
  }

  // --smart, --global and --list return before any plan is built; JSON and dry-run need the plan
  // and come after it.
  if (flags.smart) {
    io.out << kSmartText;
    return base::Ok();
  }
  if (flags.global) {
    if (auto st = initInstallClaudeCodeGlobal(std::nullopt, io.err); !st) {
      return base::FailWrap(st.error(), "init");
    }
    // The hooks alone scaffold no rules: say what the agent meets until a
    // project's starter rules are loaded.
    if (initEnabledRuleCount() == 0) {
      // promptCheckWired is passed as true because --global installs the Claude Code hooks.
      initReportNoEnabledRule(io.out, /*promptCheckWired=*/true,
                              "run `orv init` in your project to scaffold and load them");
    }
    return base::Ok();
  }
  if (flags.list) {
    if (auto st = initRunList(flags.jsonOut, io.out, io.err); !st) {
      return base::FailWrap(st.error(), "init");
    }
    return base::Ok();
  }

  // For JSON and dry-run runs resolved is empty, so adapter resolution is left to the plan
  // builder.
  auto plan = initBuildPlanWithResolvedAdapters(flags, resolved);
  if (!plan) return base::FailWrap(plan.error(), "init");
  if (flags.jsonOut) {
    io.out << initPlanJSON(*plan) << "\n";
    return base::Ok();
  }
  if (flags.dryRun) {
    io.out << initRenderPlan(*plan) << "(dry-run — no files written)\n";
    return base::Ok();
  }
  // --yes skips both the plan display and the question.
  if (!flags.yes) {
    io.out << initRenderPlan(*plan);
    if (!initConfirm(io)) {
      io.out << "Aborted — no files were written.\n";
      return base::Ok();
    }
  }
  return initScaffold(args, flags, *plan, io);
}

namespace {

// The texts in which init and setup differ; with_list decides whether --list is registered.
struct CommandTexts {
  std::string_view use;
  std::string_view short_help;
  std::string_view long_help;
  std::string_view json_help;
  std::string_view reset_db_help;
  bool with_list;
};

std::unique_ptr<cmdline::Command> buildInitCommand(const CommandTexts& t) {
  // Shared by the run lambda and the flag bindings, so the parsed values live as long as the
  // command.
  auto flags = std::make_shared<initFlags>();
  auto cmd = cmdline::Command::New({
      .use = std::string(t.use),
      .short_help = std::string(t.short_help),
      .long_help = std::string(t.long_help),
      .args = cmdline::ArbitraryArgs(),
      .run = [flags](cmdline::Command& c, const cmdline::Args& args) -> base::Status {
        // Changed tells an explicit --hooks= with an empty value apart from a flag that was never
        // given.
        flags->hooksExplicit = c.Flags().Changed("hooks");
        flags->mcpToolsExplicit = c.Flags().Changed("mcp-tools");
        initIO io{c.OutOrStdout(), c.ErrOrStderr(), c.InOrStdin(),
                  base::IsCharDevice(STDIN_FILENO)};
        // runInit works on a copy, so its edits never reach the values bound to the flags.
        initFlags run = *flags;
        return runInit(args, run, io);
      },
  });
  cmdline::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->client, "client", "",
              "Install a single adapter only ('all' = every adapter)");
  f.StringVar(&flags->profile, "profile", "",
              "Starting posture: 'observe' (watch, log-only — nothing blocked) or 'guarded' "
              "(default enforcement)");
  f.BoolVar(&flags->global, "global", false,
            "Write permissions + hooks to ~/.claude/settings.json (no scaffold)");
  f.BoolVar(&flags->smart, "smart", false,
            "Detect project stack and auto-install Hub rulesets (standalone)");
  f.BoolVar(&flags->dryRun, "dry-run", false, "Show the plan without writing");
  f.BoolVar(&flags->jsonOut, "json", false, t.json_help);
  f.BoolVarP(&flags->yes, "yes", "y", false, "Skip confirmation");
  f.BoolVar(&flags->projectOnly, "project-only", false,
            "Scope the hook to the current directory instead of global");
  f.BoolVar(&flags->noRules, "no-rules", false, "Scaffold with zero active rules");
  f.BoolVar(&flags->noSelfProtect, "no-self-protection", false,
            "Skip the self-preservation.rules safety floor");
  // Without it, setup never sets list, so the list branch of runInit cannot run for setup.
  if (t.with_list) {
    f.BoolVar(&flags->list, "list", false,
              "List available adapters and exit (read-only; no scaffold writes)");
  }
  f.BoolVar(&flags->noSmart, "no-smart", false, "Skip smart Hub detection");
  f.BoolVar(&flags->noAutostart, "no-autostart", false, "Skip OS autostart registration");
  f.BoolVar(&flags->resetDB, "reset-db", false, t.reset_db_help);
  f.BoolVar(&flags->force, "force", false,
            "Overwrite existing starter files to reset them to starters (backs up first); alias: "
            "--overwrite");
  // Both names bind the same field, so either one turns force on.
  f.BoolVar(&flags->force, "overwrite", false, "Alias for --force");
  f.StringVar(&flags->hooks, "hooks", "", "Comma-separated hook IDs to enable ('none' = all off)");
  f.StringVar(&flags->mcpTools, "mcp-tools", "", "Comma-separated MCP tool groups");
  f.BoolVar(&flags->acceptTerms, "accept-terms", false,
            "Accept the Brindlecot Terms of Service non-interactively (required in CI/non-TTY). "
            "Full terms at " +
                std::string(kInitTermsURL));
  f.StringVar(&flags->home, "home", "",
              "Portable data-home directory (default ~/.brindlecot). Sets BRINDLECOT_HOME for this "
              "run and persists dataHome in wizard.json");
  // Same field as --home; when both are given, the one parsed last wins.
  f.StringVar(&flags->home, "data-dir", "", "Alias for --home");
  return cmd;
}

}  // namespace

std::unique_ptr<cmdline::Command> newInitCmd() {
  return buildInitCommand({
      .use = "init [path]",
      .short_help = "Initialize orv for AI clients — scaffold .brindlecot/ and wire hooks",
      .long_help =
          "Initialize orv for all AI clients (claude-code, antigravity, gemini, codex,\ncopilot, "
          "cursor, grok, replit, opencode). Creates the .brindlecot/ scaffold, wires the\n"
          "governance hook into Claude Code settings (globally by default), and emits an\n"
          "InitPlan preview before writing.",
      .json_help = "Emit the InitPlan as JSON (used by the desktop wizard)",
      .reset_db_help = "Delete the rules DB (+ WAL/SHM sidecars) before scaffolding",
      .with_list = true,
  });
}

std::unique_ptr<cmdline::Command> newSetupCmd() {
  return buildInitCommand({
      .use = "setup",
      .short_help =
          "First-run setup — scaffold .brindlecot/ and wire AI agent hooks (alias: orv init)",
      .long_help =
          "First-run setup. Scaffolds .brindlecot/, writes starter security rules, and\nwires "
          "the governance hook into every detected AI client (Claude Code, Cursor,\nCodex, "
          "Gemini, Antigravity …). Identical to `orv init`.\n\nAccepts all orv init flags "
          "(--dry-run, --yes / -y, --client, --project-only, etc.).",
      .json_help = "Emit the InitPlan as JSON",
      .reset_db_help = "Delete the rules DB before scaffolding",
      .with_list = false,
  });
}

}  // namespace orv::cli
