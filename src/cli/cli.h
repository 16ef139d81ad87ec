// The command tree: every invocation that is not the hook fast path runs
// through Execute, which builds the root command, runs the chosen command
// and turns a returned error into one "orv: …" line and exit code 1.
#pragma once

namespace orv::cli {

int Execute(int argc, char** argv);

}  // namespace orv::cli
