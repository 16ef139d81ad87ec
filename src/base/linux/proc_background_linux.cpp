/*
 * Starts a program given by absolute path (no PATH search) in a process group of its own, and
 * returns its pid without waiting. stdin is a pipe, and stdout and stderr go to /dev/null. Two
 * detached threads take over: feed writes the text and closes the pipe, and watch polls every 50
 * ms for the exit. Once kill_after passes, watch sends SIGKILL to the whole group and reaps it.
 * The child starts with nothing blocked and SIGPIPE at its default.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/proc_background.h"

extern char** environ;

namespace orv::base {

namespace {

constexpr std::chrono::milliseconds kReapPoll{50};

// Writes data to fd and closes it. SIGPIPE is blocked in this thread, and a
// pending one consumed, so a child that exits without reading cannot end us.
void feed(int fd, std::string data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  size_t off = 0;
  bool broken = false;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only EPIPE marks the pipe broken; broken decides whether a pending SIGPIPE is drained
      // below.
      broken = errno == EPIPE;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  // The zero timeout makes sigtimedwait return at once whether or not a SIGPIPE is pending.
  if (broken) {
    timespec zero{0, 0};
    (void)sigtimedwait(&pipe_only, nullptr, &zero);
  }
}

void watch(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Stops when the child is reaped, or when waitpid fails with anything but EINTR (for example
    // ECHILD if it was reaped elsewhere).
    if (r == pid || (r < 0 && errno != EINTR)) return;
    // -pid names the group that setpgroup(0) created with an id equal to the child's pid, so the
    // child's own children are killed too.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(kReapPoll);
  }
}

}  // namespace

Result<int> StartBackground(const BackgroundRun& run) {
  if (run.argv.empty() || run.argv[0].empty() || run.argv[0][0] != '/') {
    return Failf("base.StartBackground: program must be an absolute path");
  }
  // A limit of zero or less is refused, so watch always has a deadline.
  if (run.kill_after.count() <= 0) return Failf("base.StartBackground: no time limit");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("base.StartBackground: pipe"));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group id of 0 makes the child the leader of a new group whose id is its pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return Fail(ErrnoError("fork/exec " + run.argv[0], rc));
  }
  // std::thread copies its arguments, so feed owns its own copy of the text and the write end, and
  // no caller state is needed after return.
  std::thread(feed, fds[1], run.stdin_data).detach();
  std::thread(watch, pid, run.kill_after).detach();
  return static_cast<int>(pid);
}

}  // namespace orv::base
