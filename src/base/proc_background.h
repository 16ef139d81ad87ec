// Fire-and-forget children: a program started in its own process group that
// nobody waits for. Its standard input is fed from a buffer by a background
// thread, its output goes to /dev/null, and a background watcher reaps it and
// kills its whole group when it outlives its time limit. Both helpers end
// with the child or the limit, or when our process exits; after that the
// child runs on unwatched. Safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::base {

struct BackgroundRun {
  std::vector<std::string> argv;            // argv[0] must be an absolute path
  std::string stdin_data;                   // written to the child, then its input ends
  std::chrono::milliseconds kill_after{0};  // must be positive
};

// Starts the child and returns its pid. Errors only when it could not be started.
[[nodiscard]] Result<int> StartBackground(const BackgroundRun& run);

}  // namespace orv::base
