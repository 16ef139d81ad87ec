/*
 * Decides on Linux whether a recorded owner process still runs, using a signal-0 probe, the
 * process's /proc stat entry and its executable path. processStatus gives a three-way answer about
 * existence alone; ownerLiveness then compares the recorded start token and executable, so a pid
 * reused by a later process reads as ended. OwnerStillAlive treats only a definite end as dead,
 * and CurrentOwnerIdentity records the pid, token and executable that those checks later compare
 * against.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/platform.h"
#include "lifecycle/internal/owner.h"
#include "lifecycle/lifecycle.h"

namespace orv::lifecycle {
namespace detail {
namespace {

// Pids are narrowed to int for kill and /proc; a value at most 0 would address a process group and
// one above INT_MAX would wrap, so both count as ended.
bool validPid(int64_t pid) { return pid > 0 && pid <= INT_MAX; }

}  // namespace

ProcessStatus processStatus(int64_t pid) {
  if (!validPid(pid)) return ProcessStatus::kEnded;
  const int p = static_cast<int>(pid);
  bool signalled = ::kill(p, 0) == 0;
  // Signal 0 probes without delivering anything; ESRCH is the only error that proves the process
  // is gone.
  if (!signalled && errno == ESRCH) return ProcessStatus::kEnded;
  // EPERM: the process exists but belongs to someone else; /proc usually
  // still shows its state, which settles the question.
  auto st = base::ReadProcStat(p);
  if (st) {
    // A zombie or dead entry has exited but is not yet reaped, so kill still succeeds; it counts
    // as ended.
    if (st->state == 'Z' || st->state == 'X') return ProcessStatus::kEnded;
    return ProcessStatus::kAlive;
  }
  // Without /proc, a successful probe means alive; a refused one (EPERM) cannot be told apart.
  return signalled ? ProcessStatus::kAlive : ProcessStatus::kUnknown;
}

std::string processStartToken(int64_t pid) {
  if (!validPid(pid)) return "";
  auto st = base::ReadProcStat(static_cast<int>(pid));
  if (!st) return "";
  // Ticks after boot rather than a wall-clock time: the boot time the kernel
  // reports moves with clock steps, the ticks never do.
  return fmt::format("{:016x}", st->start_ticks);
}

std::string processExecutablePath(int64_t pid) {
  if (!validPid(pid)) return "";
  auto exe = base::ProcessExecutable(static_cast<int>(pid));
  return exe ? *exe : std::string();
}

Liveness ownerLiveness(int64_t pid, std::string_view start_token, std::string_view executable) {
  const ProcessStatus status = processStatus(pid);
  if (status == ProcessStatus::kEnded) return Liveness::kEnded;
  if (!start_token.empty()) {
    const std::string now = processStartToken(pid);
    // A recorded token that can no longer be read leaves pid reuse open, so the answer is unknown,
    // not alive.
    if (now.empty()) return Liveness::kUnknown;
    if (now != start_token) return Liveness::kEnded;
  }
  if (!executable.empty()) {
    const std::string now = processExecutablePath(pid);
    // An unreadable current path proves nothing and leaves the result to the status.
    if (!now.empty() && now != executable) return Liveness::kEnded;
  }
  return status == ProcessStatus::kAlive ? Liveness::kAlive : Liveness::kUnknown;
}

}  // namespace detail

std::string ProcessStartToken(int64_t pid) { return detail::processStartToken(pid); }

OwnerIdentity CurrentOwnerIdentity() {
  OwnerIdentity id;
  id.Pid = static_cast<int64_t>(::getpid());
  id.StartToken = detail::processStartToken(id.Pid);
  id.Executable = base::SelfExecutable();
  return id;
}

bool OwnerStillAlive(int64_t pid, std::string_view start_token, std::string_view executable) {
  // kUnknown counts as alive here, so an owner whose status cannot be told keeps blocking.
  return detail::ownerLiveness(pid, start_token, executable) != detail::Liveness::kEnded;
}

}  // namespace orv::lifecycle
