/*
 * Builds a command whose bare form and whose per-action subcommands all call one run function. The
 * --json storage and the list of known actions sit behind shared pointers that every closure
 * captures, so --json given at either level reaches the run.
 */
#include "cli/autostart/action_cmd.h"

#include <algorithm>

#include "cli/root.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newActionCmd(cmdline::CommandSpec parent,
                                               std::vector<actionSubcommand> actions,
                                               std::string usage, actionRunFunc run) {
  auto json = std::make_shared<bool>(false);
  auto known = std::make_shared<std::vector<actionSubcommand>>(actions);
  parent.args = cmdline::ArbitraryArgs();
  parent.run = [json, known, usage, run](cmdline::Command& c, const cmdline::Args& args) -> base::Status {
    const std::string action = args.empty() ? "status" : args[0];
    // Only the bare form checks the action name; each subcommand's closure carries its fixed name
    // and skips the check.
    if (std::none_of(known->begin(), known->end(), [&](const auto& a) { return a.name == action; })) {
      c.Err(usage);
      return base::Fail(newReportedError(2));
    }
    return run(c, action, *json);
  };
  auto cmd = cmdline::Command::New(std::move(parent));
  // The same bool is bound again on each child below, so a --json given on the parent or on a
  // child sets the one shared value.
  cmd->Flags().BoolVar(json.get(), "json", false, "machine-readable JSON output");
  for (const actionSubcommand& a : actions) {
    auto* child = cmd->AddCommand({
        .use = a.name,
        .short_help = a.short_help,
        .args = cmdline::NoArgs(),
        .run = [json, run, action = a.name](cmdline::Command& c, const cmdline::Args&) {
          return run(c, action, *json);
        },
    });
    child->Flags().BoolVar(json.get(), "json", false, "machine-readable JSON output");
  }
  return cmd;
}

const char* actionMark(bool running, bool enabled) { return running ? "✓" : enabled ? "⚠" : "○"; }

}  // namespace orv::cli
