// What the process starters share: the environment a child gets, the
// NUL-ended arrays posix_spawn takes, and the signal state a child starts
// with. Internal to base.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::base::detail {

// env (this process's environment when unset) with each extra "KEY=value"
// replacing any earlier entry of that key.
std::vector<std::string> SpawnEnv(const std::optional<std::vector<std::string>>& env,
                                  const std::vector<std::string>& extra);

// Pointers into v, ended by a null pointer; v must outlive them.
std::vector<char*> CStrings(std::vector<std::string>& v);

// Initialises attr for a child that starts with nothing blocked and every
// signal at its default, whatever this process ignores or blocks. flags
// adds POSIX_SPAWN_SETPGROUP (a new group of its own) or POSIX_SPAWN_SETSID.
// The caller destroys attr.
void InitSpawnAttr(posix_spawnattr_t* attr, short flags);

// Blocks SIGPIPE in this thread while alive, so a write to a child that has
// gone fails with EPIPE instead of ending this process. On destruction a
// SIGPIPE such a write left pending is consumed before the old mask returns.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~ScopedSigpipeBlock() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      (void)sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace orv::base::detail
