// The platform layer: what the system needs of the operating system, in
// one place. Process facts come from /proc (a zombie counts as dead), the
// detached spawn uses a new session, file locks are flock, the exclusive
// rename is renameat2(RENAME_NOREPLACE). All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orv::base {

// The processor architecture under the names the dashboard's peers and
// reports use ("amd64", "arm64", …), fixed when the program is built.
inline constexpr std::string_view kMachineArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

// ---- environment ----
std::optional<std::string> LookupEnv(const char* name);
std::string Getenv(const char* name);  // empty when unset
// The user's home folder: $HOME, else the password database.
std::string UserHomeDir();
std::string Hostname();
bool IsTerminal(int fd);
// True when fd is open on a character device (a terminal, /dev/null, ...).
bool IsCharDevice(int fd);

// ---- processes ----
struct ProcStat {
  int pid = 0;
  int ppid = 0;
  char state = '?';          // R, S, D, Z, T ...
  uint64_t start_ticks = 0;  // clock ticks after boot
  std::string comm;
};
[[nodiscard]] Result<ProcStat> ReadProcStat(int pid);
// Start time as wall-clock time (boot time + start ticks).
[[nodiscard]] Result<TimePoint> ProcessStartTime(int pid);
int ParentPID(int pid);  // 0 when unknown
// Alive: exists and is not a zombie. EPERM from kill(pid, 0) counts as alive.
bool ProcessAlive(int pid);
[[nodiscard]] Result<std::string> ProcessExecutable(int pid);
[[nodiscard]] Result<std::string> ProcessCwd(int pid);
[[nodiscard]] Result<std::vector<std::string>> ProcessCmdline(int pid);
std::vector<int> ListPIDs();
std::string SelfExecutable();  // absolute path of the running program
// The linker's build id of the running program (its GNU build-id note):
// equal for two processes exactly when they run the same linked program.
// Empty when the program carries none. Read from memory, no system call.
const std::string& ExecutableBuildID();
// Marks this process as one that ends right after the one call it serves
// (the hook's entry, which _exits with the verdict): work done only for
// later calls or for a tidy end (taking structures apart, looking up again
// what cannot change within the call) may then be skipped. Never for a
// process that serves again (the daemon, the dashboard, a test's loop),
// whose memory would grow and whose answers could go stale.
void SetProcessEndsAfterCall();
bool ProcessEndsAfterCall();

// Flushes the C standard streams and ends the process with code at once,
// without exit handlers or static destructors, for a long-running process
// whose other threads may still be using shared objects.
[[noreturn]] void ExitNow(int code);

// n bytes from the kernel's secure random source (getrandom), or an error
// when it cannot supply them; for callers that have a fallback of their own
// instead of aborting the way RandomBytes does. Costs one system call.
[[nodiscard]] Result<std::string> SystemRandomBytes(size_t n);

struct DetachedSpawn {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // nullopt inherits
  std::vector<std::string> extra_env;
  std::string dir;
  std::string log_path;  // stdout and stderr appended here; empty: /dev/null
};
// Starts a process in a new session with stdin from /dev/null; the child is
// reaped in the background so a long-lived parent collects no zombies.
[[nodiscard]] Result<int> SpawnDetached(const DetachedSpawn& spec);

// ---- files ----
// Renames from to to, failing with kExist instead of replacing an existing target.
[[nodiscard]] Status RenameNoReplace(const std::string& from, const std::string& to);

// An advisory lock on a lock file (flock). Released on destruction.
class FileLock {
 public:
  enum class Outcome { kAcquired, kBusy };
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Blocks until the lock is held (or timeout passes: kTimeout). A zero timeout waits forever.
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& path, bool exclusive = true,
                                                std::chrono::milliseconds timeout = {});
  // Never blocks: an error of kind kLockBusy when another holder has it.
  [[nodiscard]] static Result<FileLock> TryAcquire(const std::string& path, bool exclusive = true);

  bool held() const { return fd_ >= 0; }
  void Release();
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

inline constexpr ErrorKind kLockBusy{"lock is held by another process"};

}  // namespace orv::base
