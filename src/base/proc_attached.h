// Programs that run in the foreground on our terminal: a pager, an editor.
// Unlike RunProcess, the child shares our standard output and error and our
// process group (so it can read the keyboard), and there is no time limit:
// the person at the terminal ends it. Safe to call from any thread, but
// signal dispositions of the process change while it runs (see below).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::base {

struct AttachedRun {
  std::vector<std::string> argv;          // argv[0] is looked up on PATH when it has no '/'
  std::vector<std::string> extra_env;     // "K=V" added to our environment
  std::optional<std::string> stdin_data;  // fed through a pipe; nullopt: our standard input
};

// Runs the program and waits for it; returns its exit code (-1 when a
// signal ended it). Errors only when it could not be started (kNotExist
// when the program is not found). While it runs SIGINT and SIGQUIT are
// ignored here, as the terminal sends them to the child too, and SIGPIPE is
// ignored so a pager quit early just ends the feeding.
[[nodiscard]] Result<int> RunAttached(const AttachedRun& run);

}  // namespace orv::base
