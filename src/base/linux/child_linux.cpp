/*
 * Runs a program with its three standard streams on pipes. Start spawns it, Write and Read move
 * data through non-blocking stdin and stdout with deadlines, and a background thread collects
 * stderr up to a limit. Wait reaps the process, killing its process group if the deadline passes,
 * then gives the stderr thread a grace period to finish. The stderr state lives in a shared block,
 * so the thread can run on after the Child is gone.
 */
#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/linux/spawn.h"
#include "base/proc.h"

namespace orv::base {

struct Child::Impl {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  bool reaped = false;
  int status = 0;

  // Shared with the stderr thread, which may outlive the Child when a
  // grandchild keeps the pipe open.
  struct ErrState {
    // Bytes beyond this are dropped and overflow is set; a limit of 0 keeps nothing.
    size_t limit = 0;
    std::mutex mu;
    std::condition_variable closed_cv;
    std::string data;
    bool overflow = false;
    bool closed = false;
  };
  std::shared_ptr<ErrState> err_state = std::make_shared<ErrState>();
  std::thread err_thread;

  void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Keeps reading after the limit is reached so the child never blocks on a full stderr pipe.
  // Example: with limit 10, 8 bytes held and 5 read, room is 2, 2 bytes are kept and overflow
  // becomes true. The loop ends at end of file or on a read error.
  static void drainStderr(const std::shared_ptr<ErrState>& st, int fd) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(st->mu);
      size_t room = st->limit > st->data.size() ? st->limit - st->data.size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      st->data.append(buf, take);
      if (take < static_cast<size_t>(n)) st->overflow = true;
    }
    ::close(fd);
    // closed is set under the lock and waiters are woken; Wait's timed wait watches for this.
    std::lock_guard<std::mutex> l(st->mu);
    st->closed = true;
    st->closed_cv.notify_all();
  }
};

namespace {

int millisUntil(Child::Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now());
  // A deadline already passed gives 0, so poll returns at once; the cap of 1<<30 ms keeps the
  // value within poll's int timeout.
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

Error timedOut(std::string_view what) { return Error(std::string(what) + ": timed out", &kTimeout); }

}  // namespace

Child::Child() : impl_(std::make_unique<Impl>()) {}

Child::~Child() {
  // An unreaped child is killed and waited for with a deadline already passed, allowing up to 500
  // ms for stderr to close.
  if (!impl_->reaped && impl_->pid > 0) {
    Kill();
    Wait(std::chrono::steady_clock::now(), std::chrono::milliseconds(500));
  }
  impl_->closeFd(impl_->in);
  impl_->closeFd(impl_->out);
  if (impl_->err_thread.joinable()) impl_->err_thread.detach();  // owns its state
}

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& opts) {
  if (opts.argv.empty()) return Failf("exec: no command");
  const std::string prog = LookPath(opts.argv[0]);
  if (prog.empty()) {
    return Fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", opts.argv[0]),
                      &kNotExist, ENOENT));
  }
  int pin[2], pout[2], perr[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0, 1 and 2 gives the child
  // copies without that flag.
  if (::pipe2(pin, O_CLOEXEC) != 0) return Fail(ErrnoError("exec: pipe"));
  if (::pipe2(pout, O_CLOEXEC) != 0) {
    ::close(pin[0]);
    ::close(pin[1]);
    return Fail(ErrnoError("exec: pipe"));
  }
  if (::pipe2(perr, O_CLOEXEC) != 0) {
    for (int fd : {pin[0], pin[1], pout[0], pout[1]}) ::close(fd);
    return Fail(ErrnoError("exec: pipe"));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawnattr_t attr;
  detail::InitSpawnAttr(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv = opts.argv;
  std::vector<std::string> envv = detail::SpawnEnv(opts.env, {});
  auto cargv = detail::CStrings(argv);
  auto cenv = detail::CStrings(envv);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  // The child-side ends are closed in the parent either way. posix_spawn reports failure through
  // its return value rather than errno, so rc is passed to ErrnoError.
  if (rc != 0) {
    ::close(pin[1]);
    ::close(pout[0]);
    ::close(perr[0]);
    return Fail(ErrnoError("exec: " + opts.argv[0], rc));
  }
  std::unique_ptr<Child> c(new Child());
  c->impl_->pid = pid;
  c->impl_->in = pin[1];
  c->impl_->out = pout[0];
  c->impl_->err_state->limit = opts.stderr_limit;
  ::fcntl(c->impl_->in, F_SETFL, O_NONBLOCK);
  ::fcntl(c->impl_->out, F_SETFL, O_NONBLOCK);
  // Stdin and stdout were just made non-blocking so Write and Read can wait with poll and a
  // deadline; the stderr end stays blocking because only its thread reads it.
  int errfd = perr[0];
  // The thread holds its own copy of the shared state pointer, so that state stays valid if the
  // Child is destroyed first.
  c->impl_->err_thread = std::thread([st = c->impl_->err_state, errfd] { Impl::drainStderr(st, errfd); });
  return c;
}

Status Child::Write(std::string_view data, Deadline deadline) {
  Impl& d = *impl_;
  if (d.in < 0) return Failf("write: standard input is closed");
  // A reader that went away must give EPIPE here, not a SIGPIPE that ends us.
  detail::ScopedSigpipeBlock no_sigpipe;
  Status st = Ok();
  size_t off = 0;
  // Loops over partial writes. EAGAIN means the pipe is full, so it polls for room until the
  // deadline and then fails with a timeout. Other errors, such as EPIPE once the child has closed
  // its input, end the write with that error.
  while (off < data.size()) {
    ssize_t n = ::write(d.in, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p{d.in, POLLOUT, 0};
      int pr = ::poll(&p, 1, millisUntil(deadline));
      if (pr == 0) {
        st = Fail(timedOut("write"));
        break;
      }
      continue;
    }
    st = Fail(ErrnoError("write"));
    break;
  }
  return st;
}

Status Child::CloseStdin() {
  if (impl_->in < 0) return Ok();
  int fd = impl_->in;
  // The field is cleared before close so a failed close is never retried; closing is how the child
  // sees end of file.
  impl_->in = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close"));
  return Ok();
}

Result<size_t> Child::Read(char* buf, size_t n, Deadline deadline) {
  Impl& d = *impl_;
  if (d.out < 0) return Failf("read: standard output is closed");
  while (true) {
    ssize_t r = ::read(d.out, buf, n);
    // 0 means the child closed its output.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(ErrnoError("read"));
    struct pollfd p{d.out, POLLIN, 0};
    int pr = ::poll(&p, 1, millisUntil(deadline));
    if (pr == 0) return Fail(timedOut("read"));
    if (pr < 0 && errno != EINTR) return Fail(ErrnoError("poll"));
  }
}

void Child::Kill() {
  Impl& d = *impl_;
  d.closeFd(d.in);
  d.closeFd(d.out);
  // -pid signals the process group whose id is the child's pid, so the child's own children get
  // SIGKILL too; once reaped, the pid is no longer signalled.
  if (d.pid > 0 && !d.reaped) ::kill(-d.pid, SIGKILL);
}

int Child::Wait(Deadline deadline, std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  if (!d.reaped) {
    bool killed = false;
    while (true) {
      // Polls every half millisecond without blocking. After the deadline the group is killed
      // once, and waiting continues until the child is reaped or waitpid fails.
      pid_t w = ::waitpid(d.pid, &d.status, WNOHANG);
      if (w == d.pid) break;
      if (w < 0 && errno != EINTR) break;
      if (!killed && std::chrono::steady_clock::now() >= deadline) {
        ::kill(-d.pid, SIGKILL);
        killed = true;
      }
      ::usleep(500);
    }
    d.reaped = true;
  }
  bool closed = false;
  {
    std::unique_lock<std::mutex> l(d.err_state->mu);
    // Waits at most grace for the stderr thread to reach end of file, so a grandchild holding the
    // pipe cannot stall Wait.
    closed = d.err_state->closed_cv.wait_for(l, grace, [&] { return d.err_state->closed; });
  }
  if (d.err_thread.joinable()) {
    if (closed) {
      d.err_thread.join();
    } else {
      d.err_thread.detach();  // a grandchild holds the pipe; the thread ends with it
    }
  }
  // A child ended by a signal, including the deadline kill, gives -1.
  if (WIFEXITED(d.status)) return WEXITSTATUS(d.status);
  return -1;
}

std::string Child::Stderr() const {
  // Returns a copy taken under the lock, since the stderr thread may still be appending.
  std::lock_guard<std::mutex> l(impl_->err_state->mu);
  return impl_->err_state->data;
}

bool Child::StderrOverflow() const {
  std::lock_guard<std::mutex> l(impl_->err_state->mu);
  return impl_->err_state->overflow;
}

int Child::pid() const { return impl_->pid; }

}  // namespace orv::base
