// HTTP exchanges of the statically linked orv. A static program cannot load
// libcurl (it needs the system's C library beside the one built in), so
// each exchange runs in a helper process: the dynamically linked orv-net
// program, carried inside this one (net_helper_image.S) and started from an
// in-memory copy of it, so that nothing has to be installed beside orv.
// These definitions replace the in-process transport of base when linked.
//
// The caller keeps what belongs to it: the address check runs here, asked
// for by the helper before each connection, and a cancellation or an
// overrun of the time-out ends the helper at once. A helper serves one
// exchange at a time and, between them, waits in a small pool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/internal/http_transport.h"
#include "base/internal/netwire.h"
#include "base/linux/spawn.h"

extern char** environ;

extern "C" {
extern const char orv_net_image_start[];
extern const char orv_net_image_end[];
}

namespace orv::base::http::detail {

namespace {

// Beyond the request's own time-out, which the helper's libcurl enforces:
// the helper's start and its answer.
constexpr std::chrono::milliseconds kHelperGrace{10000};
// A URL parse answers at once; a helper that does not is ended.
constexpr std::chrono::milliseconds kParseTimeout{10000};

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The helper's bytes in a sealed memory file, made once per process: the
// path /proc/self/fd/<n> runs it. Sealed, so that nothing that can reach
// the file through /proc changes the program this one runs. Before each
// start the descriptor is checked to be that file still (a descriptor
// closed and reused would run something else), and the file is made again
// when it is not.
class Image {
 public:
  // The path to run, or why there is none.
  Result<std::string> Path() {
    std::lock_guard lock(mu_);
    struct stat st{};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      return "/proc/self/fd/" + std::to_string(fd_);
    }
    fd_ = -1;  // not ours any more: left as it is
    ORV_ASSIGN_OR_RETURN(fd_, make());
    if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("network helper: fstat"));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  static Result<int> make() {
    const unsigned base_flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    // Newer kernels want executable memory files asked for by name.
    int fd = ::memfd_create("orv-net", base_flags | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("orv-net", base_flags);
    if (fd < 0) return Fail(ErrnoError("network helper: memfd_create"));
    const std::string_view bytes(orv_net_image_start,
                                 static_cast<size_t>(orv_net_image_end - orv_net_image_start));
    if (auto st = WriteAll(fd, bytes, "network helper"); !st) {
      ::close(fd);
      return Fail(st.error());
    }
    if (::fchmod(fd, 0500) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      Error err = ErrnoError("network helper: seal");
      ::close(fd);
      return Fail(err);
    }
    // Kept open for the life of the process; close-on-exec, so no other
    // program inherits it (the kernel opens the path before that closing).
    return fd;
  }

  std::mutex mu_;
  int fd_ = -1;   // guarded by mu_
  dev_t dev_ = 0;  // guarded by mu_
  ino_t ino_ = 0;  // guarded by mu_
};

Image& image() {
  static Image* const img = new Image();  // used until the process ends
  return *img;
}

// One running helper. A helper is ended and reaped by Discard, or handed
// back to the pool (Pool::Release) once an exchange ended cleanly; never
// reaped while another thread may still Stop it.
class Helper {
 public:
  Helper() = default;
  Helper(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  Helper(Helper&& o) noexcept : pid_(std::exchange(o.pid_, -1)), fd_(std::exchange(o.fd_, -1)) {}
  Helper& operator=(Helper&& o) noexcept {
    if (this != &o) {
      Discard();
      pid_ = std::exchange(o.pid_, -1);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Helper() { Discard(); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }

  static Result<Helper> Start() {
    ORV_ASSIGN_OR_RETURN(const std::string path, image().Path());
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Fail(ErrnoError("network helper: socketpair"));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The helper starts with no signal blocked and every one at its
    // default, whatever the calling thread holds.
    posix_spawnattr_t attr;
    base::detail::InitSpawnAttr(&attr, 0);
    char arg0[] = "orv-net";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      return Fail(ErrnoError("network helper: start", rc));
    }
    return Helper(pid, sv[0]);
  }

  // Ends the helper and reaps it.
  void Discard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Lets go of a helper this process does not own (a forked copy of the
  // pool): its socket is closed, the process is left alone.
  void Forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_ = -1;
  }

  // From any thread, until Discard: the helper ends and every wait on it
  // returns.
  void Stop() {
    ::kill(pid_, SIGKILL);
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Still waiting for a request: nothing to read (an end of file or a stray
  // byte would be) and not ended.
  bool Idle() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  Status Send(char tag, std::string_view payload) { return netwire::SendFrame(fd_, tag, payload); }

  // The next frame, or an error when the helper ends, the deadline passes
  // (kind kTimeout) or the frame is larger than max.
  Status Recv(std::chrono::steady_clock::time_point deadline, size_t max, char* tag,
              std::string* payload) {
    char header[netwire::kFrameHeaderBytes];
    ORV_RETURN_IF_ERROR(readExactly(deadline, header, sizeof header));
    size_t len = 0;
    if (!netwire::FrameHeader(std::string_view(header, sizeof header), tag, &len) || len > max) {
      return Failf("network helper: answer too large");
    }
    payload->resize(len);
    return readExactly(deadline, payload->data(), len);
  }

 private:
  // Why the helper stopped talking; it stays waitable (WNOWAIT).
  std::string endText() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 || info.si_pid == 0) {
      return "network helper: ended without an answer";
    }
    if (info.si_code == CLD_EXITED) {
      return "network helper: ended without an answer (exit status " + std::to_string(info.si_status) + ")";
    }
    return "network helper: ended by signal " + std::to_string(info.si_status);
  }

  Status readExactly(std::chrono::steady_clock::time_point deadline, char* buf, size_t len) {
    while (len > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(Error("network helper: no answer in time", &kTimeout));
      pollfd p{fd_, POLLIN, 0};
      const int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return Fail(ErrnoError("network helper: poll"));
      if (pr == 0) continue;
      const ssize_t n = ::read(fd_, buf, len);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Failf("{}", endText());
      buf += n;
      len -= static_cast<size_t>(n);
    }
    return Ok();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// Helpers that finished an exchange cleanly wait here for the next one, so
// that a process pays the helper's start (and its loading of libcurl) once,
// not per request. Exchanges at the same time each take their own helper.
class Pool {
 public:
  static Pool& Get() {
    static Pool* const pool = new Pool();  // outlives every thread's last exchange
    return *pool;
  }

  Result<Helper> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (owner_ != ::getpid()) {
        // A forked child shares its parent's helpers' sockets: never use them.
        for (Helper& h : idle_) h.Forget();
        idle_.clear();
        owner_ = ::getpid();
      }
      while (!idle_.empty()) {
        Helper h = std::move(idle_.back());
        idle_.pop_back();
        if (h.Idle()) return h;
      }
    }
    return Helper::Start();
  }

  void Release(Helper h) {
    std::lock_guard lock(mu_);
    if (owner_ == ::getpid() && idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  pid_t owner_ = 0;             // guarded by mu_
  std::vector<Helper> idle_;    // guarded by mu_
};

}  // namespace

Result<Response> TransportDo(const Request& req) {
  const std::string what = RequestWhat(req);
  auto started = Pool::Get().Acquire();
  if (!started) return FailWrap(started.error(), what);
  Helper helper = std::move(*started);
  uint64_t ticket = 0;
  if (req.cancel != nullptr) ticket = req.cancel->Subscribe([&helper] { helper.Stop(); });
  const auto deadline = std::chrono::steady_clock::now() + req.timeout + kHelperGrace;
  // The answer holds the body (at most max_body bytes) and the headers.
  const size_t max_answer = std::min(netwire::kMaxFrameBytes, req.max_body + (size_t{16} << 20));

  Result<Response> res = Fail(Error(what + ": network helper: no answer"));
  bool answered = false;
  Status st = helper.Send(netwire::kDo, netwire::EncodeRequest(req));
  while (st) {
    char tag = 0;
    std::string payload;
    if (st = helper.Recv(deadline, max_answer, &tag, &payload); !st) break;
    if (tag == netwire::kCheck) {
      std::string address;
      if (!netwire::Reader(payload).Str(&address)) {
        st = Failf("network helper: malformed address check");
        break;
      }
      const std::string why = req.check_address ? req.check_address(address) : std::string();
      st = helper.Send(netwire::kAnswer, netwire::Writer().Str(why).bytes());
      continue;
    }
    if (tag != netwire::kResult || !netwire::DecodeResponse(payload, &res)) {
      st = Failf("network helper: malformed answer");
      break;
    }
    answered = true;
    break;
  }
  if (req.cancel != nullptr) req.cancel->Unsubscribe(ticket);
  const bool cancelled = req.cancel != nullptr && req.cancel->cancelled();
  // A helper that was stopped, or left mid-exchange, is never used again.
  if (answered && !cancelled) {
    Pool::Get().Release(std::move(helper));
  } else {
    helper.Discard();
  }
  if (!st && cancelled) return Fail(Wrap(CanceledError(), what));
  if (!st) {
    if (Is(st.error(), kTimeout)) return Fail(Error(what + ": " + st.error().message(), &kTimeout));
    return FailWrap(st.error(), what);
  }
  return res;
}

Result<URLParts> TransportParseURL(std::string_view url) {
  auto started = Pool::Get().Acquire();
  if (!started) return FailWrap(started.error(), "http.ParseURL");
  Helper helper = std::move(*started);
  Status st = helper.Send(netwire::kParse, netwire::Writer().Str(url).bytes());
  char tag = 0;
  std::string payload;
  if (st) {
    st = helper.Recv(std::chrono::steady_clock::now() + kParseTimeout, size_t{1} << 20, &tag, &payload);
  }
  if (!st) return FailWrap(st.error(), "http.ParseURL");
  Result<URLParts> res = Fail(Error("http.ParseURL: network helper: no answer"));
  if (tag != netwire::kResult || !netwire::DecodeURLParts(payload, &res)) {
    return Failf("http.ParseURL: network helper: malformed answer");
  }
  Pool::Get().Release(std::move(helper));
  return res;
}

}  // namespace orv::base::http::detail
