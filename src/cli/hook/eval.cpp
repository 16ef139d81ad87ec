/*
 * Builds the `hook eval` command: its flags write straight into a shared EvalOptions, and the run
 * hands those options to hook::RunEval.
 */
#include "cli/hook/hook.h"
#include "hook/hook.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newHookEvalCmd() {
  // Held by shared pointer because the flag setters below keep raw pointers into it; the run
  // lambda's copy keeps it alive after this function returns.
  auto opts = std::make_shared<hook::EvalOptions>();
  auto ask_timeout = std::make_shared<std::string>();
  auto cmd = cmdline::Command::New({
      .use = "eval",
      .short_help = "PreToolUse check — reads a tool call as JSON on stdin, exits 0 or 2",
      .args = cmdline::ArbitraryArgs(),
      // The lambda owns the flag variables, which live as long as the command.
      .run = [opts, ask_timeout](cmdline::Command&, const cmdline::Args&) -> base::Status {
        hook::RunEval(*opts);
      },
  });
  auto& f = cmd->Flags();
  f.StringVar(&opts->AskMode, "ask_mode", "", hook::kAskModeHelp);
  f.StringVar(&opts->AskFallback, "ask_fallback", "", hook::kAskFallbackHelp);
  f.StringVar(ask_timeout.get(), "ask_timeout", "", hook::kAskTimeoutHelp);
  f.BoolVar(&opts->Verbose, "verbose", false, hook::kVerboseHelp);
  f.BoolVar(&opts->JSON, "json", false, hook::kJSONHelp);
  f.BoolVar(&opts->DeferAsk, "defer_ask", false, hook::kDeferAskHelp);
  return cmd;
}

}  // namespace orv::cli
