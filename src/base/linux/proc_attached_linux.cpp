/*
 * Runs a command in the foreground, optionally feeding it text on stdin, and returns its exit
 * code, or -1 when a signal ended it. The program is found with LookPath, and the environment and
 * argv arrays are built with the detail spawn helpers. SIGPIPE, SIGINT and SIGQUIT are ignored
 * here for the whole run, while the child starts with default signal handling. The child stays in
 * this process's group, so a keyboard interrupt reaches it while this process carries on.
 */
#include "base/proc_attached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/linux/spawn.h"
#include "base/proc.h"

namespace orv::base {

namespace {

// Ignores a signal for the scope and restores the old disposition after.
class ScopedIgnore {
 public:
  // Saves the previous disposition in old_ so the destructor can put it back; locals are destroyed
  // in reverse order, so all three are restored only after waitpid returns.
  explicit ScopedIgnore(int sig) : sig_(sig) {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(sig_, &ign, &old_);
  }
  ~ScopedIgnore() { ::sigaction(sig_, &old_, nullptr); }
  ScopedIgnore(const ScopedIgnore&) = delete;
  ScopedIgnore& operator=(const ScopedIgnore&) = delete;

 private:
  int sig_;
  struct sigaction old_{};
};

}  // namespace

Result<int> RunAttached(const AttachedRun& run) {
  if (run.argv.empty()) return Failf("exec: no command");
  const std::string prog = LookPath(run.argv[0]);
  if (prog.empty()) {
    return Fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", run.argv[0]),
                      &kNotExist, ENOENT));
  }

  std::vector<std::string> env = detail::SpawnEnv(std::nullopt, run.extra_env);
  std::vector<std::string> argv = run.argv;
  auto cargv = detail::CStrings(argv);
  auto cenv = detail::CStrings(env);

  int fds[2] = {-1, -1};
  // The pipe exists only when there is stdin text; otherwise fds stays {-1, -1} and the child
  // inherits this process's stdin.
  if (run.stdin_data && ::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("exec: pipe"));

  ScopedIgnore no_pipe(SIGPIPE);
  ScopedIgnore no_int(SIGINT);
  ScopedIgnore no_quit(SIGQUIT);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (run.stdin_data) posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  // The child starts with default signal handling and nothing blocked,
  // whatever we ignore while it runs.
  posix_spawnattr_t attr;
  detail::InitSpawnAttr(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops its read end at once, so when the child exits, writes fail with EPIPE instead
  // of blocking on a pipe nobody reads.
  if (run.stdin_data) ::close(fds[0]);
  if (rc != 0) {
    if (run.stdin_data) ::close(fds[1]);
    return Fail(ErrnoError("exec: " + run.argv[0], rc));
  }

  if (run.stdin_data) {
    const std::string& data = *run.stdin_data;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(fds[1], data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      // A zero-byte write also ends feeding; closing fds[1] below gives the child end-of-file.
      if (w <= 0) break;  // the program stopped reading (EPIPE): it is done with the text
      off += static_cast<size_t>(w);
    }
    ::close(fds[1]);
  }

  int status = 0;
  // Retries only on EINTR; any other wait failure is returned as an error.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError("exec: wait"));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace orv::base
