/*
 * Builds the `completion` subcommand. Its run handler passes the single shell word and the command
 * tree's root to runCompletion, which picks one script generator by exact name and writes the
 * script through the root's output.
 */
#include "cli/completion/completion.h"

#include "base/text.h"
#include "cmdline/completion.h"

namespace orv::cli {

base::Status runCompletion(cmdline::Command& root, std::string_view shell) {
  // Names are matched exactly and case-sensitively, so "Bash" falls through to the error.
  if (shell == "bash") {
    root.Out(cmdline::GenBashCompletion(root));
  } else if (shell == "zsh") {
    root.Out(cmdline::GenZshCompletion(root));
  } else if (shell == "fish") {
    root.Out(cmdline::GenFishCompletion(root));
  } else if (shell == "powershell") {
    root.Out(cmdline::GenPowerShellCompletion(root));
  } else {
    // No script is written on this path, and the message quotes the name that was given.
    return base::Failf("unknown shell {} — valid: bash, zsh, fish, powershell", base::Quote(shell));
  }
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newCompletionCmd() {
  return cmdline::Command::New({
      .use = "completion <shell>",
      .short_help = "Generate shell completion scripts",
      .long_help =
          "Generate shell completion scripts for orv.\n"
          "\n"
          "  bash:       source <(orv completion bash)\n"
          "  zsh:        source <(orv completion zsh)\n"
          "  fish:       orv completion fish | source\n"
          "  powershell: orv completion powershell | Out-String | Invoke-Expression\n"
          "\n"
          "To load completions for every new shell session, add the source command to your\n"
          "shell profile (~/.bashrc, ~/.zshrc, etc.).",
      .args = cmdline::ExactArgs(1),
      .valid_args = {"bash", "zsh", "fish", "powershell"},
      .run = [](cmdline::Command& cmd, const cmdline::Args& args) -> base::Status {
        // The root, not cmd, is passed, so the script covers every command in the tree and not
        // just `completion` itself.
        return runCompletion(*cmd.Root(), args[0]);
      },
  });
}

}  // namespace orv::cli
