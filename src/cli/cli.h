// The command tree: every invocation that is not the hook fast path runs
// through Execute, which builds the root command, runs the chosen command
// and turns a returned error into one "orv: …" line and exit code 1.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orv::cli {

// Runs the command line argv[1..] and returns the process exit code (0 or 1;
// 2 when the human-actor guard refused the command).
int Execute(int argc, char** argv);

// The same with the words after the program name and explicit streams, so
// tests can run the whole tree in-process.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orv::cli
