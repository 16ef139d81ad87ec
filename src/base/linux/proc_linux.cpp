/*
 * Finds programs on PATH and runs a child process, capturing its stdout and stderr, with optional
 * stdin text, working directory, time limit and output cap. RunProcess wires pipes into the child
 * through posix_spawn file actions and puts the child in a new process group. One poll loop then
 * reads both outputs and writes stdin without blocking until all three pipes are closed. On
 * timeout it kills the group, closes stdin and allows a grace period. It then waits for the child,
 * still keeping the deadline, and reports the exit code or the signal.
 */
#include "base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/linux/spawn.h"
#include "base/platform.h"
#include "base/text.h"

namespace orv::base {

namespace {

// Both ends are close-on-exec, and -1 marks a closed end; CloseBoth resets the fields, so every
// early return in RunProcess releases the descriptors without closing any twice.
struct Pipe {
  int rd = -1;
  int wr = -1;
  ~Pipe() { CloseBoth(); }
  void CloseBoth() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
    rd = wr = -1;
  }
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    rd = fds[0];
    wr = fds[1];
    return true;
  }
};

// Steady clock, so a change to wall-clock time does not move deadlines.
int64_t MonoMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  // A name containing a slash is checked as given, relative to the current directory, without
  // searching PATH or requiring a regular file.
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : "";
  }
  std::string path = Getenv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : Split(path, ":")) {
    // An empty PATH entry means the current directory: with "/bin::/usr/bin" the second candidate
    // is "./name".
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st{};
    // The stat check skips directories, which can also pass X_OK.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
  }
  return "";
}

Result<RunResult> RunProcess(const RunOptions& opts) {
  RunResult res;
  if (opts.argv.empty()) return Failf("exec: no command");
  const std::string prog = LookPath(opts.argv[0]);
  if (prog.empty()) {
    return Fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", opts.argv[0]),
                      &kNotExist, ENOENT));
  }

  Pipe in, out, err;
  // The stderr pipe is opened only when stderr is neither merged into stdout nor inherited from
  // this process.
  if (!out.Open() || (!opts.merge_stderr && !opts.inherit_stderr && !err.Open())) {
    return Fail(ErrnoError("exec: pipe"));
  }
  if (opts.stdin_data && !in.Open()) return Fail(ErrnoError("exec: pipe"));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in.rd, 0);
  } else {
    // Without stdin text the child reads /dev/null and gets end-of-file at once, instead of
    // sharing this process's stdin.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out.wr, 1);
  if (opts.merge_stderr) {
    posix_spawn_file_actions_adddup2(&fa, out.wr, 2);
  } else if (!opts.inherit_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err.wr, 2);
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  detail::InitSpawnAttr(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv = opts.argv;
  std::vector<std::string> envv = detail::SpawnEnv(opts.env, opts.extra_env);
  auto cargv = detail::CStrings(argv);
  auto cenv = detail::CStrings(envv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError("exec: " + opts.argv[0], rc));
  // Set only once the spawn succeeded.
  res.started = true;

  // Parent keeps only its ends.
  ::close(out.wr);
  out.wr = -1;
  if (err.wr >= 0) {
    ::close(err.wr);
    err.wr = -1;
  }
  if (in.rd >= 0) {
    ::close(in.rd);
    in.rd = -1;
  }
  size_t in_off = 0;
  const std::string* in_data = opts.stdin_data ? &*opts.stdin_data : nullptr;
  if (in.wr >= 0) {
    ::fcntl(in.wr, F_SETFL, O_NONBLOCK);
    // Empty input is closed right away so the child sees end-of-file; non-empty input is written
    // through the poll loop, and O_NONBLOCK keeps a full pipe from stalling the reads.
    if (in_data->empty()) {
      ::close(in.wr);
      in.wr = -1;
    }
  }

  // A child that exits without reading all its input must not end us.
  detail::ScopedSigpipeBlock no_sigpipe;
  const int64_t start = MonoMillis();
  // A timeout of zero or less means no limit, marked by deadline -1.
  int64_t deadline = opts.timeout.count() > 0 ? start + opts.timeout.count() : -1;
  bool killed = false;
  int64_t kill_deadline = -1;
  char buf[65536];

  // Reading continues past max_output and only the excess is dropped, so the child never blocks on
  // a full pipe: with max_output 100, 90 bytes kept and 30 read, room is 10, 10 are appended and
  // truncated is set. End-of-file or a hard error closes the descriptor and takes it out of the
  // loop.
  auto read_into = [&](int& fd, std::string& dst, bool& truncated) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      dst.append(buf, take);
      if (take < static_cast<size_t>(n)) truncated = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  };

  while (out.rd >= 0 || err.rd >= 0 || in.wr >= 0) {
    struct pollfd pfds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.rd >= 0) { pfds[n] = {out.rd, POLLIN, 0}; idx_out = n++; }
    if (err.rd >= 0) { pfds[n] = {err.rd, POLLIN, 0}; idx_err = n++; }
    if (in.wr >= 0) { pfds[n] = {in.wr, POLLOUT, 0}; idx_in = n++; }
    int wait_ms = -1;
    const int64_t now = MonoMillis();
    // With no deadline wait_ms stays -1 and poll blocks until a pipe is ready; after the kill the
    // grace deadline is used instead.
    if (!killed && deadline >= 0) wait_ms = static_cast<int>(std::max<int64_t>(0, deadline - now));
    if (killed) wait_ms = static_cast<int>(std::max<int64_t>(0, kill_deadline - now));
    int pr = ::poll(pfds, n, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    // poll returns 0 only when wait_ms ran out: the first time, that is the run's deadline; the
    // second time, it is the end of the grace period.
    if (pr == 0) {
      if (!killed) {
        res.timed_out = true;
        ::kill(-pid, SIGKILL);
        killed = true;
        // Closing stdin here also ends the loop's interest in writing, so only the output pipes
        // keep it going during the grace period.
        kill_deadline = MonoMillis() + opts.grace.count();
        if (in.wr >= 0) {
          ::close(in.wr);
          in.wr = -1;
        }
        continue;
      }
      break;  // grace over: stop reading; leftover holders of the pipes are abandoned
    }
    if (idx_out >= 0 && (pfds[idx_out].revents & (POLLIN | POLLHUP | POLLERR))) {
      read_into(out.rd, res.out, res.out_truncated);
    }
    if (idx_err >= 0 && (pfds[idx_err].revents & (POLLIN | POLLHUP | POLLERR))) {
      read_into(err.rd, res.err, res.err_truncated);
    }
    if (idx_in >= 0 && (pfds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.wr, in_data->data() + in_off, in_data->size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      // A hard error, such as EPIPE after the child left, abandons the rest of the input; SIGPIPE
      // is blocked, so the write fails instead of ending the process.
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = in_data->size();
      if (in_off >= in_data->size()) {
        ::close(in.wr);
        in.wr = -1;
      }
    }
  }

  int status = 0;
  while (true) {
    // Polls without blocking only while a deadline still has to be enforced; otherwise it blocks
    // until the child exits.
    pid_t w = ::waitpid(pid, &status, (deadline < 0 || killed) ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) break;
    // Output is closed but the process still runs: respect the time limit.
    if (!killed && deadline >= 0 && MonoMillis() >= deadline) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    ::usleep(200);
  }
  if (killed) {
    // Children of the child that kept running are ended with the group.
    ::kill(-pid, SIGKILL);
  }
  // After a timeout exit_code keeps its default even when the child exited normally; only a
  // terminating signal is recorded.
  if (WIFEXITED(status) && !res.timed_out) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
    res.exit_code = -1;
  }
  return res;
}

}  // namespace orv::base
