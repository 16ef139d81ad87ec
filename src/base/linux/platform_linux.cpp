/*
 * Linux implementations of the platform layer: environment and user lookups, process facts read
 * from /proc, the program's own path and build id, random bytes, process spawning, rename without
 * replacement, and advisory file locks. ReadProcStat parses /proc/<pid>/stat and feeds
 * ProcessStartTime, ParentPID and ProcessAlive. FileLock holds an open descriptor with flock on
 * it; Release and the move operations hand that descriptor over exactly once.
 */
#include "base/platform.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/linux/spawn.h"
#include "base/proc.h"
#include "base/text.h"

namespace orv::base {

// Unlike Getenv, this tells a variable that is unset apart from one set to an empty string.
std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string UserHomeDir() {
  // HOME wins when set and non-empty; otherwise the password database entry for the real user is
  // used, and "/" when that gives nothing.
  std::string h = Getenv("HOME");
  if (!h.empty()) return h;
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return "/";
}

std::string Hostname() {
  char buf[256] = {0};
  // One byte is kept back so the zeroed buffer stays terminated even when the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool IsCharDevice(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

Result<ProcStat> ReadProcStat(int pid) {
  if (pid <= 0) return Fail(Error("proc: invalid pid", &kInvalid));
  auto text = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return Fail(text.error());
  // The command name sits in parentheses and may itself hold ") ": the
  // fields after it start at the last ')'.
  const std::string& s = *text;
  size_t open = s.find('(');
  size_t close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return Failf("proc: malformed stat for {}", pid);
  }
  ProcStat st;
  st.pid = pid;
  // Example: for "123 (a) b) S 1 ..." the command is "a) b" and the fields start at "S".
  st.comm = s.substr(open + 1, close - open - 1);
  std::vector<std::string> f = Fields(std::string_view(s).substr(close + 1));
  // f[0]=state f[1]=ppid ... f[19]=starttime (field 22 overall)
  if (f.size() < 20) return Failf("proc: short stat for {}", pid);
  // An empty state field reads as '?'; ppid and start_ticks keep their defaults when they do not
  // parse.
  st.state = f[0].empty() ? '?' : f[0][0];
  int64_t v = 0;
  if (ParseInt(f[1], &v)) st.ppid = static_cast<int>(v);
  if (ParseInt(f[19], &v)) st.start_ticks = static_cast<uint64_t>(v);
  return st;
}

namespace {
// Boot time in seconds, from the btime line of /proc/stat; 0 when the file or the line is missing.
int64_t BootTimeSeconds() {
  auto text = ReadFile("/proc/stat");
  if (!text) return 0;
  size_t p = text->find("\nbtime ");
  if (p == std::string::npos) return 0;
  int64_t v = 0;
  // p + 7 skips the seven characters of "\nbtime "; with no newline after it, the value runs to
  // the end of the text.
  size_t e = text->find('\n', p + 7);
  ParseInt(std::string_view(*text).substr(p + 7, e - (p + 7)), &v);
  return v;
}
}  // namespace

Result<TimePoint> ProcessStartTime(int pid) {
  auto st = ReadProcStat(pid);
  if (!st) return Fail(st.error());
  // Clock ticks per second, read once; 100 is used if sysconf gives no positive value.
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  const int64_t boot = BootTimeSeconds();
  // Example: boot at 1000 s, 100 ticks per second and start_ticks 250 give 1000e9 + 250 ×
  // 10,000,000 = 1,002,500,000,000 ns.
  const int64_t ns = boot * 1000000000LL +
                     static_cast<int64_t>(st->start_ticks) * (1000000000LL / (ticks > 0 ? ticks : 100));
  return FromUnixNanos(ns);
}

int ParentPID(int pid) {
  auto st = ReadProcStat(pid);
  return st ? st->ppid : 0;
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 checks for existence only; EPERM means the process exists but belongs to another
  // user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto st = ReadProcStat(pid);
  if (!st) return errno == EPERM;  // exists, but its facts are hidden from us
  // Zombie (Z) and dead (X) processes count as not alive.
  return st->state != 'Z' && st->state != 'X';
}

namespace {

// The program a /proc/.../exe link names.
Result<std::string> readExeLink(const std::string& link) {
  char buf[4096];
  // One byte is kept back; readlink does not terminate the text, so its returned length sizes the
  // string.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Fail(ErrnoError("readlink " + link));
  std::string p(buf, static_cast<size_t>(n));
  // A replaced binary still reads as the old path with " (deleted)".
  if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
  return p;
}

}  // namespace

Result<std::string> ProcessExecutable(int pid) {
  return readExeLink(fmt::format("/proc/{}/exe", pid));
}

Result<std::string> ProcessCwd(int pid) {
  char buf[4096];
  std::string link = fmt::format("/proc/{}/cwd", pid);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Fail(ErrnoError("readlink " + link));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::vector<std::string>> ProcessCmdline(int pid) {
  auto text = ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return Fail(text.error());
  std::vector<std::string> args;
  std::string cur;
  // Arguments are separated by NUL bytes. Empty arguments between two NULs are kept, and a last
  // argument without a trailing NUL is added after the loop.
  for (char c : *text) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

std::vector<int> ListPIDs() {
  std::vector<int> pids;
  auto names = ListDir("/proc");
  if (!names) return pids;
  for (const auto& n : *names) {
    int64_t v = 0;
    // Only entries whose names parse as positive integers are taken as process ids; the list is
    // returned sorted ascending.
    if (ParseInt(n, &v) && v > 0) pids.push_back(static_cast<int>(v));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

namespace {
// A lone flag with no other data tied to it, so relaxed ordering is enough.
std::atomic<bool> endsAfterCall{false};
}  // namespace

void SetProcessEndsAfterCall() { endsAfterCall.store(true, std::memory_order_relaxed); }
bool ProcessEndsAfterCall() { return endsAfterCall.load(std::memory_order_relaxed); }

std::string SelfExecutable() {
  // /proc/self/exe rather than the pid's link: no formatting on the road of
  // every hook process.
  auto p = readExeLink("/proc/self/exe");
  return p ? *p : std::string();
}

namespace {

// The bytes of the GNU build-id note among the notes of one loaded object.
std::string buildIDNote(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info.dlpi_addr + ph.p_vaddr);
    size_t left = ph.p_memsz;
    // Each note is a header followed by its name and descriptor, each padded to a multiple of 4.
    // For example, a name size of 4 ("GNU" and its terminator) stays 4, and a 5-byte descriptor
    // takes 8. A note that would run past the segment stops the walk.
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) n;
      std::memcpy(&n, p, sizeof n);
      const size_t name = (n.n_namesz + 3) & ~size_t{3};
      const size_t desc = (n.n_descsz + 3) & ~size_t{3};
      if (sizeof n + name + desc > left) break;
      if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 &&
          std::memcmp(p + sizeof n, "GNU", 4) == 0 && n.n_descsz > 0) {
        // Returns the unpadded descriptor bytes; an object without such a note gives an empty
        // string.
        return std::string(p + sizeof n + name, n.n_descsz);
      }
      p += sizeof n + name + desc;
      left -= sizeof n + name + desc;
    }
  }
  return {};
}

}  // namespace

const std::string& ExecutableBuildID() {
  // Computed once, on the first call, and shared afterward.
  static const std::string id = [] {
    std::string out;
    // The first object reported is the program itself.
    (void)dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<std::string*>(data) = buildIDNote(*info);
          // Returning 1 stops the walk after the first object.
          return 1;
        },
        &out);
    return out;
  }();
  return id;
}

void ExitNow(int code) {
  // _exit skips stdio's flushing at exit, so buffered output is flushed first.
  std::fflush(nullptr);
  ::_exit(code);
}

Result<std::string> SystemRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop continues until n bytes are filled;
    // EINTR retries.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom"));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<int> SpawnDetached(const DetachedSpawn& spec) {
  if (spec.argv.empty()) return Failf("spawn: no command");
  std::string prog = LookPath(spec.argv[0]);
  if (prog.empty()) return Fail(Error("spawn: " + spec.argv[0] + ": not found", &kNotExist, ENOENT));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads /dev/null; standard output appends to the log (or /dev/null), and
  // standard error is a copy of it.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = spec.log_path.empty() ? "/dev/null" : spec.log_path;
  // Without waiting: the caller waits for the child to start, and a FIFO in
  // the log's place would hold both (the spawn fails instead).
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK,
                                   0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  // POSIX_SPAWN_SETSID puts the child in a new session, apart from the caller's controlling
  // terminal and process group.
  detail::InitSpawnAttr(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> envv = detail::SpawnEnv(spec.env, spec.extra_env);
  auto cargv = detail::CStrings(argv);
  auto cenv = detail::CStrings(envv);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return Fail(ErrnoError("spawn " + spec.argv[0], rc));
  // Reap in the background so a long-lived parent leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    // Retries only on EINTR; the thread ends once the child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE the rename fails when the target exists, instead of overwriting it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(ErrnoError("rename " + from + " " + to));
  }
  return Ok();
}

// The source's descriptor becomes -1 so its destructor neither unlocks nor closes the lock now
// owned here.
FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Any lock already held here is released before taking over the other's.
    Release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<FileLock> FileLock::TryAcquire(const std::string& path, bool exclusive) {
  // The lock file is created with mode 0600 if missing; O_CLOEXEC keeps the lock's descriptor out
  // of spawned children.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("lock " + path));
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // A lock held elsewhere gives kLockBusy, which Acquire treats as a reason to retry.
    if (e == EWOULDBLOCK) return Fail(Error("lock " + path + ": " + kLockBusy.name, &kLockBusy, e));
    return Fail(ErrnoError("lock " + path, e));
  }
  FileLock l;
  l.fd_ = fd;
  l.path_ = path;
  return l;
}

Result<FileLock> FileLock::Acquire(const std::string& path, bool exclusive,
                                   std::chrono::milliseconds timeout) {
  // A timeout of zero or less blocks until the lock is granted, retrying only on EINTR.
  if (timeout.count() <= 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError("lock " + path));
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      Error e = ErrnoError("lock " + path);
      ::close(fd);
      return Fail(e);
    }
    FileLock l;
    l.fd_ = fd;
    l.path_ = path;
    return l;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto l = TryAcquire(path, exclusive);
    // Success and any error other than busy return at once; busy retries every 10 ms until the
    // deadline.
    if (l || !Is(l.error(), kLockBusy)) return l;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error("lock " + path + ": timed out", &kTimeout));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orv::base
