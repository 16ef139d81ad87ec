// Shell completion scripts for a whole command tree. Each script is static:
// it carries the tree (commands, subcommands, aliases, flags, fixed
// arguments) and a small driver that walks the words typed so far the way
// the parser would, so completing never starts the program. Hidden
// commands and flags are left out. Pure functions of the tree.
#pragma once

#include <string>

namespace orv::cmdline {

class Command;

// `source <(prog completion bash)`; the completion function is __start_<prog>.
std::string GenBashCompletion(Command& root);
// Candidates with descriptions; `source <(prog completion zsh)` or as _<prog> in $fpath.
std::string GenZshCompletion(Command& root);
// `prog completion fish | source`.
std::string GenFishCompletion(Command& root);
// `prog completion powershell | Out-String | Invoke-Expression`.
std::string GenPowerShellCompletion(Command& root);

}  // namespace orv::cmdline
