// What the marker logic needs to know about a recorded owner process; the
// Linux answers come from kill(pid, 0) and /proc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lifecycle/lifecycle.h"

namespace orv::lifecycle::detail {

enum class ProcessStatus { kUnknown, kAlive, kEnded };

ProcessStatus processStatus(int64_t pid);
std::string processStartToken(int64_t pid);      // empty when it cannot be read
std::string processExecutablePath(int64_t pid);  // empty when it cannot be read

enum class Liveness { kAlive, kEnded, kUnknown };

// kUnknown when nothing decisive can be read about the process: OwnerStillAlive
// counts that as alive, and repair as alive only while the marker is fresh.
Liveness ownerLiveness(int64_t pid, std::string_view start_token, std::string_view executable);

// RepairAbandonedQuiescing with the liveness probe passed in, so tests can
// stand in for processes that cannot be observed.
using LivenessFunc = Liveness (*)(int64_t pid, std::string_view start_token,
                                  std::string_view executable);
[[nodiscard]] base::Result<RepairResult> repairAbandonedQuiescing(const ResumeFunc& resume,
                                                                  std::chrono::milliseconds lock_timeout,
                                                                  LivenessFunc liveness);

}  // namespace orv::lifecycle::detail
