#include "cli/hook/hook.h"

#include "cli/hook/adapters.h"
#include "cli/hook/lifecycle.h"

namespace orv::cli {

namespace {

using Builder = std::unique_ptr<cmdline::Command> (*)();

// The sub-commands in the order they are added; each lands by putting its
// builder here.
constexpr Builder kHookSubcommands[] = {
    newHookEvalCmd,
    newHookPostEvalCmd,
    newHookHealthCmd,
    newHookSessionStartCmd,
    newHookSessionEndCmd,
    newHookStopCmd,
    newHookSubagentStopCmd,
    newHookPreCompactCmd,
    newHookOpenCodeCmd,
    newHookAntigravityCmd,
    newHookCodexCmd,
    newHookCursorCmd,
    newHookGrokCmd,
    newHookGrokBotCmd,
    newHookCopilotCmd,
};

}  // namespace

std::unique_ptr<cmdline::Command> newHookCmd() {
  auto cmd = cmdline::Command::New({
      .use = "hook",
      .short_help = "AI agent lifecycle hooks (PreToolUse governance, etc.)",
  });
  for (Builder b : kHookSubcommands) cmd->AddCommand(b());
  return cmd;
}

}  // namespace orv::cli
