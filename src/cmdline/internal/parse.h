// Reading flags out of the words of a command line, the way the parser's
// Go counterpart does: --name=value, --name value, -n value, -nvalue,
// combined bool shorthands -abc, bool --name / --name=false, "--" ends the
// flags, flags and positional words interspersed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cmdline::internal {

// -h / --help given while the command defines no help flag itself.
inline constexpr base::ErrorKind kHelpRequested{"help requested"};

// Sets every flag of args that applies to cmd and collects the positional
// words (everything after "--" included) into *positional.
[[nodiscard]] base::Status ParseFlags(const Command& cmd, const Args& args, Args* positional);

// Indexes of the words of args that read as positional at cmd, up to "--":
// a flag without "=" that takes a value is taken to consume the next word.
// Used to find subcommands before the command's own flags are parsed.
std::vector<size_t> PositionalWords(const Command& cmd, const Args& args);

}  // namespace orv::cmdline::internal
