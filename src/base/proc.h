// Child processes with a time-out and capped output. Run starts the program
// in its own process group, feeds standard input, collects standard output
// and error up to a cap, and on time-out kills the whole group, then reads
// what is left for a short grace period. Safe to call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::base {

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
  // Whole environment ("K=V"); nullopt inherits ours. extra_env is added on top.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> extra_env;
  std::string dir;                 // working folder; empty keeps ours
  std::optional<std::string> stdin_data;  // nullopt: /dev/null
  std::chrono::milliseconds timeout{0};   // 0: no limit
  std::chrono::milliseconds grace{200};   // reading after the kill
  size_t max_output = 1 << 20;     // per stream
  bool merge_stderr = false;       // stderr into out
  bool inherit_stderr = false;     // stderr goes to ours (not captured)
};

struct RunResult {
  bool started = false;
  int exit_code = -1;     // -1 when killed by a signal or timed out
  int term_signal = 0;
  bool timed_out = false;
  bool out_truncated = false;
  bool err_truncated = false;
  std::string out;
  std::string err;
};

// Errors only when the program could not be started (the message says why);
// a non-zero exit is a successful run with exit_code set.
[[nodiscard]] Result<RunResult> RunProcess(const RunOptions& opts);

// Searches PATH for an executable named name; empty when not found.
std::string LookPath(const std::string& name);

}  // namespace orv::base
