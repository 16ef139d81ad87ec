// `orv hook health` (UserPromptSubmit): on every prompt, checks that the
// hook is wired into Claude Code and that some rule applies here, and tells
// the person what to run when not. The only lifecycle hook that can fail
// (exit 2), and the only one that prints a problem.
#include <ostream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/hook/lifecycle.h"
#include "cli/probes.h"
#include "config/hookwiring.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

constexpr char kHealthShort[] =
    "UserPromptSubmit — verify governance is active (exit 0 healthy / 2 not running)";
constexpr char kHealthLong[] =
    "UserPromptSubmit lifecycle hook. Checks that the orv PreToolUse hook is registered in a "
    "Claude Code settings layer and that at least one governance rule applies to the working "
    "directory. Healthy: exits 0 without output. Otherwise lists what needs attention on stderr "
    "and exits 2.";

}  // namespace

int lifecycleRunHealth(const std::string& cwd, std::ostream& err) {
  std::vector<std::string> issues;
  if (!checkHookWiringGo(cwd).first) {
    issues.push_back(!config::FindSettingsFile(cwd).empty()
                         ? "orv hook not registered — run: orv init"
                         : "Governance is not set up yet — run: orv init --client=claude-code");
  }
  // The store of this hook's data home: with none, the daemon and the
  // fallback read no rule that init seeded (a data home chosen for init but
  // not for the hook, or a store deleted since).
  if (const std::string store = config::DBPath(); !base::StatPath(store).exists) {
    const std::string home = base::Getenv("BRINDLECOT_HOME");
    issues.push_back("No rule store at " + store + " — run: orv init" +
                     (home.empty() ? "" : " --home " + base::ShellQuote(home)));
  }
  if (countRules(cwd).first == 0) issues.push_back("No governance rules found — run: orv init");
  if (issues.empty()) return 0;
  err << "\n⚠  ORV governance needs attention:\n\n";
  for (const std::string& issue : issues) err << "   • " << issue << "\n";
  err << "\nRun: orv init  (then restart Claude Code)\n\n";
  err.flush();
  return kLifecycleHealthAttentionExit;
}

std::unique_ptr<cmdline::Command> newHookHealthCmd(lifecycleExitFunc exit) {
  return detail::lifecycleCommand(
      {.use = "health", .short_help = kHealthShort, .long_help = kHealthLong},
      /*ensure_client=*/false,
      [](cmdline::Command& cmd) { return lifecycleRunHealth(base::CurrentDir(), cmd.ErrOrStderr()); },
      std::move(exit));
}

std::unique_ptr<cmdline::Command> newHookHealthCmd() { return newHookHealthCmd(lifecycleProcessExit); }

}  // namespace orv::cli
