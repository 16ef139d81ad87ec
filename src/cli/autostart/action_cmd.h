// The command shape autostart and serve-service share: the first argument
// names an action ("status" when there is none), each action is also a
// subcommand without arguments, and one --json switch is bound on all of
// them. An unknown action prints the usage text and ends with exit status 2.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

struct actionSubcommand {
  std::string name;
  std::string short_help;
};

using actionRunFunc =
    std::function<base::Status(cmdline::Command& cmd, const std::string& action, bool json)>;

// parent's run, args and subcommands are set here; usage is printed as it is.
std::unique_ptr<cmdline::Command> newActionCmd(cmdline::CommandSpec parent,
                                               std::vector<actionSubcommand> actions,
                                               std::string usage, actionRunFunc run);

// The mark of a status line: "✓" running, else "⚠" registered, else "○".
const char* actionMark(bool running, bool enabled);

}  // namespace orv::cli
