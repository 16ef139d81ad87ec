// The root command and the registration of every top-level command in its
// fixed order. Commands are built on each run (the tree is cheap: builders
// only describe commands and bind flags), never kept between runs.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

// A command that has already reported its failure on standard error returns
// an error of this kind (with an empty message): Execute prints nothing
// more, wherever it sits in the wrap chain.
inline constexpr base::ErrorKind syncHashReportedError{"sync hash reported"};
base::Error newSyncHashReportedError();
// The same for a report that ends the command with exit status 2.
inline constexpr base::ErrorKind reportedExit2Error{"reported with exit status 2"};
// An empty-message error that ends the command with exit_code (2 gives a
// reportedExit2Error, anything else exit status 1) and prints nothing more.
base::Error newReportedError(int exit_code);

// The root `orv` with every registered command below it.
std::unique_ptr<cmdline::Command> newRootCmd();

// The names of the top-level commands in their fixed order, the ones not
// built yet included.
std::vector<std::string_view> topLevelCommandNames();

// Adds the top-level commands that exist to root, in their fixed order.
void registerCommands(cmdline::Command& root);

// Execute's last step: for a failed run prints "orv: <message>" on err,
// unless the message is empty or the error is (or wraps) a
// syncHashReportedError. Returns the exit code, 0 or 1; 2, printing
// nothing, for the human-actor guard's refusal (humanGovernanceDenied) and
// for a reportedExit2Error.
int reportResult(const base::Status& st, std::ostream& err);

// The root's persistent pre-run: runs before every command that has no
// persistent pre-run of its own nearer to it. Never fails.
base::Status rootPersistentPreRunE(cmdline::Command& cmd, const cmdline::Args& args);

// True for the `hash` leaf of `allowlist` run with --scope sync, whose
// output must stay machine-clean.
bool isSyncSourceHashLeaf(const cmdline::Command* cmd);

}  // namespace orv::cli
