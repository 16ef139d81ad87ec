/*
 * Generates, compiles and installs the Antigravity adapter: C sources for an LD_PRELOAD interposer
 * and a seccomp supervisor, a rules markdown file, hooks.json entries and the MCP registration.
 * Both C programs share one core template. Its evaluate_with_orv pipes a JSON payload
 * {"tool":...,"input":{"path":...}} to `orv eval` in a child process. It allows only when the
 * answer says allow, log or shadow, and any failure of that evaluation blocks. fill splices the
 * program path and the child setup into the template. The install function writes the sources
 * under hooksDir/hooks/src, compiles them when cc exists, then writes rules and merges JSON
 * entries; uninstall undoes these best-effort.
 */
#include "cli/init/antigravity.h"

#include <stdio.h>
#include <sys/stat.h>

#include <ostream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/hooks_common.h"
#include "cli/init/interception.h"
#include "base/json_safe_merge.h"
#include "cli/init/orv_command_spec.h"
#include "cli/init/toggles.h"
#include "config/paths.h"
#include "orv/build_info.h"

namespace orv::cli {

namespace {

using base::json::Node;

// The C sources. The shared core carries the program's path (@ORV_BIN_PATH@)
// and what the `eval` child does before it starts (@CHILD_SETUP@); it fails
// closed: every failure to consult the program blocks the open.
constexpr std::string_view kCoreTemplate = R"C(#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

extern char **environ;

static const char ORV_BIN_PATH[] = "@ORV_BIN_PATH@";

#define ORV_ALLOW 0
#define ORV_BLOCK 1

/* The payload goes to orv on standard input and never reaches a shell, so
   JSON escaping is the only escaping it needs. -1 when the text does not
   fit: the caller blocks rather than evaluate a shortened path. */
static int orv_json_escape(const char *in, char *out, size_t cap) {
  size_t o = 0;
  for (; *in; in++) {
    unsigned char c = (unsigned char)*in;
    if (cap - o < 8) {
      out[o] = '\0';
      return -1;
    }
    if (c == '"' || c == '\\') {
      out[o++] = '\\';
      out[o++] = (char)c;
    } else if (c < 0x20) {
      o += (size_t)snprintf(out + o, cap - o, "\\u%04x", c);
    } else {
      out[o++] = (char)c;
    }
  }
  out[o] = '\0';
  return 0;
}

/* Only the program's own executable; the data home is evaluated like any
   other folder, so the hard blocks guarding the store see those opens. */
static int is_orv_internal_path(const char *path) { return strcmp(path, ORV_BIN_PATH) == 0; }

/* Shared libraries by suffix: name.so, name.so.6, name.so.1.2.3, name.dylib. */
static int orv_is_library(const char *path) {
  size_t n = strlen(path);
  if (n >= 3 && strcmp(path + n - 3, ".so") == 0) return 1;
  if (n >= 6 && strcmp(path + n - 6, ".dylib") == 0) return 1;
  const char *last = NULL;
  for (const char *s = strstr(path, ".so."); s != NULL; s = strstr(s + 1, ".so.")) last = s;
  if (last == NULL) return 0;
  const char *v = last + 4;
  if (*v == '\0') return 0;
  for (; *v; v++) {
    if ((*v < '0' || *v > '9') && *v != '.') return 0;
  }
  return 1;
}

/* /dev/, /sys/ and /proc/ hold no project files and are skipped, by prefix
   only, except where they lead back into the file system: a ".." step,
   /proc/<pid>/root, /proc/<pid>/cwd, and a path below a descriptor
   (/proc/<pid>/fd/<n>/..., /dev/fd/<n>/...). */
static int orv_is_system_path(const char *path) {
  int proc = strncmp(path, "/proc/", 6) == 0;
  if (!proc && strncmp(path, "/dev/", 5) != 0 && strncmp(path, "/sys/", 5) != 0) return 0;
  int after_fd = 0;
  for (const char *c = path + 1; *c;) {
    const char *e = strchr(c, '/');
    size_t len = e ? (size_t)(e - c) : strlen(c);
    if (len == 2 && strncmp(c, "..", 2) == 0) return 0;
    if (proc && ((len == 4 && strncmp(c, "root", 4) == 0) || (len == 3 && strncmp(c, "cwd", 3) == 0))) {
      return 0;
    }
    if (after_fd && ++after_fd > 2) return 0;
    if (len == 2 && strncmp(c, "fd", 2) == 0) after_fd = 1;
    if (e == NULL) break;
    c = e + 1;
  }
  return 1;
}

/* Whether this process is the program itself, judged once from the kernel's
   record of the executable (never from the environment). */
static int am_i_orv_binary(void) {
  static int cached = -1;
  if (cached >= 0) return cached;
  char self[PATH_MAX];
#ifdef __APPLE__
  char raw[PATH_MAX];
  uint32_t size = sizeof raw;
  cached = _NSGetExecutablePath(raw, &size) == 0 && realpath(raw, self) != NULL &&
           strcmp(self, ORV_BIN_PATH) == 0;
#else
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) self[n] = '\0';
  cached = n > 0 && strcmp(self, ORV_BIN_PATH) == 0;
#endif
  return cached;
}

/* The environment without the variables that would load an interposer into
   the evaluation itself. */
static char **env_without_interpose_vars(void) {
  static const char *const drop[] = {"LD_PRELOAD=", "LD_AUDIT=", "DYLD_INSERT_LIBRARIES=",
                                     "DYLD_FORCE_FLAT_NAMESPACE="};
  size_t count = 0;
  while (environ && environ[count]) count++;
  char **copy = malloc((count + 1) * sizeof *copy);
  if (copy == NULL) return environ;
  size_t k = 0;
  for (size_t i = 0; i < count; i++) {
    int keep = 1;
    for (size_t d = 0; d < sizeof drop / sizeof drop[0]; d++) {
      if (strncmp(environ[i], drop[d], strlen(drop[d])) == 0) keep = 0;
    }
    if (keep) copy[k++] = environ[i];
  }
  copy[k] = NULL;
  return copy;
}

static void exec_orv_unhooked(char *const argv[]) {
  char **env = env_without_interpose_vars();
  if (strchr(ORV_BIN_PATH, '/') != NULL) {
    execve(ORV_BIN_PATH, argv, env);
    return;
  }
  const char *path = getenv("PATH");
  if (path == NULL || *path == '\0') path = "/usr/bin:/bin";
  char candidate[PATH_MAX];
  while (*path) {
    const char *sep = strchr(path, ':');
    size_t len = sep ? (size_t)(sep - path) : strlen(path);
    if (len > 0 && len + 1 + sizeof ORV_BIN_PATH <= sizeof candidate) {
      memcpy(candidate, path, len);
      candidate[len] = '/';
      memcpy(candidate + len + 1, ORV_BIN_PATH, sizeof ORV_BIN_PATH);
      if (access(candidate, X_OK) == 0) execve(candidate, argv, env);
    }
    if (sep == NULL) break;
    path = sep + 1;
  }
}

static int orv_write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

static int orv_eval_child(const char *payload) {
  int in[2], out[2];
  if (pipe(in) != 0) return ORV_BLOCK;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return ORV_BLOCK;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    return ORV_BLOCK;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    @CHILD_SETUP@
    char *argv[] = {(char *)ORV_BIN_PATH, (char *)"eval", NULL};
    exec_orv_unhooked(argv);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  int wrote = orv_write_all(in[1], payload, strlen(payload)) == 0 && orv_write_all(in[1], "\n", 1) == 0;
  close(in[1]);
  char buf[4096];
  size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = read(out[0], buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  buf[got] = '\0';
  close(out[0]);
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 127 || got == 0 || !wrote) {
    return ORV_BLOCK;
  }
  if (strstr(buf, "\"decision\":\"allow\"") || strstr(buf, "\"decision\":\"log\"") ||
      strstr(buf, "\"decision\":\"shadow\"")) {
    return ORV_ALLOW;
  }
  return ORV_BLOCK;
}

/* Runs `orv eval` with the payload: ALLOW only when the answer says allow,
   log or shadow; every failure blocks. No shell is involved. */
static int run_orv_eval_request(const char *payload) {
  /* Held for this thread while the evaluation runs: SIGCHLD, so a handler of
     the host (a shell reaping its children) cannot take the evaluation's
     exit status, and SIGPIPE, so a child gone before reading cannot kill
     the host. A pending SIGPIPE of our own is consumed. */
  sigset_t held, old_set, pending;
  sigemptyset(&held);
  sigaddset(&held, SIGCHLD);
  sigaddset(&held, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &held, &old_set);
  sigpending(&pending);
  int pipe_was_pending = sigismember(&pending, SIGPIPE);
  int verdict = orv_eval_child(payload);
  sigpending(&pending);
  if (!pipe_was_pending && sigismember(&pending, SIGPIPE)) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_only, NULL, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, NULL);
  return verdict;
}

static int evaluate_with_orv(const char *tool, const char *path) {
  if (path == NULL || am_i_orv_binary()) return ORV_ALLOW;
  if (orv_is_library(path) || orv_is_system_path(path) || is_orv_internal_path(path)) return ORV_ALLOW;
  char tool_esc[64], path_esc[4096], payload[4224];
  if (orv_json_escape(tool, tool_esc, sizeof tool_esc) != 0 ||
      orv_json_escape(path, path_esc, sizeof path_esc) != 0) {
    return ORV_BLOCK;
  }
  int n = snprintf(payload, sizeof payload, "{\"tool\":\"%s\",\"input\":{\"path\":\"%s\"}}", tool_esc,
                   path_esc);
  if (n < 0 || (size_t)n >= sizeof payload) return ORV_BLOCK;
  int saved = errno;
  int verdict = run_orv_eval_request(payload);
  errno = saved;
  return verdict;
}
)C";

// Prepended before the core so _GNU_SOURCE is defined ahead of every system header the core
// includes, which dlfcn.h needs to expose RTLD_NEXT. ORV_NEEDS_MODE decides when the variadic mode
// argument of open was passed: with O_CREAT, or with O_TMPFILE. O_TMPFILE shares a bit with
// O_DIRECTORY, so when __O_TMPFILE exists the test is a masked equality. Where O_TMPFILE is absent
// it is defined as 0, so only O_CREAT counts.
constexpr std::string_view kInterposerPreamble = R"C(#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>

#ifndef O_TMPFILE
#define O_TMPFILE 0
#endif
#ifdef __O_TMPFILE
#define ORV_NEEDS_MODE(flags) (((flags) & O_CREAT) != 0 || ((flags) & __O_TMPFILE) == __O_TMPFILE)
#else
#define ORV_NEEDS_MODE(flags) (((flags) & (O_CREAT | O_TMPFILE)) != 0)
#endif

)C";

// Appended after the core so evaluate_with_orv is already defined. open and open64 forward to the
// real openat/openat64 with AT_FDCWD, so every entry point goes through orv_guarded_openat. Each
// wrapper resolves its own static pointer lazily with dlsym(RTLD_NEXT). Mode is read only when
// ORV_NEEDS_MODE says it was passed. Flags count as "write" with O_WRONLY, O_RDWR or O_CREAT,
// since O_RDONLY is zero and cannot be tested. fopen modes count as "write" when they contain w,
// a, x or +. A block fails with EACCES, and an unresolved real function with ENOSYS.
constexpr std::string_view kInterposerFunctions = R"C(
typedef int (*orv_openat_fn)(int, const char *, int, ...);
typedef FILE *(*orv_fopen_fn)(const char *, const char *);

static const char *orv_tool_for_flags(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT)) ? "write" : "read";
}

/* One guarded open for every entry point: evaluate, then hand the call to
   the next definition of real_name. */
static int orv_guarded_openat(orv_openat_fn *real, const char *real_name, int dirfd,
                              const char *pathname, int flags, mode_t mode) {
  if (*real == NULL) *real = (orv_openat_fn)dlsym(RTLD_NEXT, real_name);
  if (evaluate_with_orv(orv_tool_for_flags(flags), pathname) == ORV_BLOCK) {
    errno = EACCES;
    return -1;
  }
  if (*real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return ORV_NEEDS_MODE(flags) ? (*real)(dirfd, pathname, flags, mode) : (*real)(dirfd, pathname, flags);
}

#define ORV_MODE_ARG(flags, mode)                  \
  do {                                             \
    if (ORV_NEEDS_MODE(flags)) {                   \
      va_list ap;                                  \
      va_start(ap, flags);                         \
      mode = (mode_t)va_arg(ap, int);              \
      va_end(ap);                                  \
    }                                              \
  } while (0)

int openat(int dirfd, const char *pathname, int flags, ...) {
  static orv_openat_fn real;
  mode_t mode = 0;
  ORV_MODE_ARG(flags, mode);
  return orv_guarded_openat(&real, "openat", dirfd, pathname, flags, mode);
}

int openat64(int dirfd, const char *pathname, int flags, ...) {
  static orv_openat_fn real;
  mode_t mode = 0;
  ORV_MODE_ARG(flags, mode);
  return orv_guarded_openat(&real, "openat64", dirfd, pathname, flags, mode);
}

int open(const char *pathname, int flags, ...) {
  static orv_openat_fn real;
  mode_t mode = 0;
  ORV_MODE_ARG(flags, mode);
  return orv_guarded_openat(&real, "openat", AT_FDCWD, pathname, flags, mode);
}

int open64(const char *pathname, int flags, ...) {
  static orv_openat_fn real;
  mode_t mode = 0;
  ORV_MODE_ARG(flags, mode);
  return orv_guarded_openat(&real, "openat64", AT_FDCWD, pathname, flags, mode);
}

static FILE *orv_guarded_fopen(orv_fopen_fn *real, const char *real_name, const char *pathname,
                               const char *mode) {
  if (*real == NULL) *real = (orv_fopen_fn)dlsym(RTLD_NEXT, real_name);
  const char *tool = (mode != NULL && strpbrk(mode, "wax+") != NULL) ? "write" : "read";
  if (evaluate_with_orv(tool, pathname) == ORV_BLOCK) {
    errno = EACCES;
    return NULL;
  }
  if (*real == NULL) {
    errno = ENOSYS;
    return NULL;
  }
  return (*real)(pathname, mode);
}

FILE *fopen(const char *pathname, const char *mode) {
  static orv_fopen_fn real;
  return orv_guarded_fopen(&real, "fopen", pathname, mode);
}

FILE *fopen64(const char *pathname, const char *mode) {
  static orv_fopen_fn real;
  return orv_guarded_fopen(&real, "fopen64", pathname, mode);
}
)C";

constexpr std::string_view kSeccompPreamble = R"C(#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#endif

#if defined(__linux__) && defined(SECCOMP_RET_USER_NOTIF) && \
    defined(SECCOMP_FILTER_FLAG_NEW_LISTENER) && defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE) && \
    (defined(__x86_64__) || defined(__aarch64__))
#define ORV_SECCOMP 1
#if defined(__x86_64__)
#define ORV_AUDIT_ARCH AUDIT_ARCH_X86_64
#else
#define ORV_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif
#ifndef SECCOMP_RET_KILL_PROCESS
#define SECCOMP_RET_KILL_PROCESS SECCOMP_RET_KILL
#endif
#endif

)C";

// The forked child installs a filter that kills on a foreign arch, and on x86_64 also on x32
// numbers at or above 0x40000000. It sends open and openat to user notification and allows
// everything else. It passes the listener to the parent over a socketpair with SCM_RIGHTS, then
// execvp's the command. The parent reads each path from /proc/<pid>/mem, passes the program's own
// executables, evaluates the rest and answers continue or -EPERM. It loops until POLLHUP/POLLERR,
// a receive error, or a 500 ms timeout after the child exited. It exits with the child's code, or
// 128+signal.
constexpr std::string_view kSeccompSupervisor = R"C(
#ifdef ORV_SECCOMP

static int send_fd(int sock, int fd) {
  char data = 0;
  struct iovec iov = {&data, 1};
  char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof control);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  return sendmsg(sock, &msg, 0) == 1 ? 0 : -1;
}

static int recv_fd(int sock) {
  char data = 0;
  struct iovec iov = {&data, 1};
  char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(sock, &msg, 0) != 1) return -1;
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == NULL || cmsg->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
  return fd;
}

/* The path at addr in the target's memory; -1 when it cannot be read or
   does not end within the buffer (the caller then blocks). */
static int read_string_from_mem(pid_t pid, uint64_t addr, char *buf, size_t cap) {
  char mem[64];
  snprintf(mem, sizeof mem, "/proc/%d/mem", (int)pid);
  int fd = open(mem, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = pread(fd, buf, cap - 1, (off_t)addr);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  return memchr(buf, '\0', (size_t)n) != NULL ? 0 : -1;
}

/* The program's own processes (its hooks, its daemon) pass unevaluated:
   judged from the kernel's record of the target's executable. */
static int target_is_orv(pid_t pid) {
  char link[64], exe[PATH_MAX];
  snprintf(link, sizeof link, "/proc/%d/exe", (int)pid);
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = '\0';
  return strcmp(exe, ORV_BIN_PATH) == 0;
}

static int install_filter(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ORV_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#if defined(__x86_64__)
      /* x32 calls would reach the same syscalls under other numbers. */
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
#ifdef __NR_open
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    perror("orv-seccomp: prctl(PR_SET_NO_NEW_PRIVS)");
    return -1;
  }
  int fd = (int)syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  if (fd < 0) perror("orv-seccomp: seccomp");
  return fd;
}

static void answer(int listener, struct seccomp_notif *req, struct seccomp_notif_resp *resp) {
  resp->id = req->id;
  resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  resp->error = 0;
  resp->val = 0;
  int is_openat = req->data.nr == __NR_openat;
  int is_open = 0;
#ifdef __NR_open
  is_open = req->data.nr == __NR_open;
#endif
  if ((is_openat || is_open) && !target_is_orv((pid_t)req->pid)) {
    char path[4096];
    uint64_t addr = is_openat ? req->data.args[1] : req->data.args[0];
    int flags = (int)(is_openat ? req->data.args[2] : req->data.args[1]);
    int blocked = ORV_BLOCK;
    if (read_string_from_mem((pid_t)req->pid, addr, path, sizeof path) == 0) {
      const char *tool = (flags & (O_WRONLY | O_RDWR | O_CREAT)) ? "write" : "read";
      blocked = evaluate_with_orv(tool, path);
    }
    /* The target may have been replaced while we looked: answer only a
       notification that is still valid. */
    if (blocked == ORV_BLOCK && ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) == 0) {
      resp->flags = 0;
      resp->error = -EPERM;
    }
  }
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: %s <cmd> [args...]\n", argv[0]);
    return 1;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    perror("orv-seccomp: socketpair");
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("orv-seccomp: fork");
    return 1;
  }
  if (child == 0) {
    close(sv[0]);
    int fd = install_filter();
    if (fd < 0) _exit(1);
    if (send_fd(sv[1], fd) != 0) {
      perror("orv-seccomp: send listener");
      _exit(1);
    }
    close(fd);
    close(sv[1]);
    execvp(argv[1], argv + 1);
    perror("orv-seccomp: exec");
    _exit(1);
  }
  close(sv[1]);
  int listener = recv_fd(sv[0]);
  close(sv[0]);
  struct seccomp_notif_sizes sizes;
  struct seccomp_notif *req = NULL;
  struct seccomp_notif_resp *resp = NULL;
  if (listener >= 0 && syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
    req = calloc(1, sizes.seccomp_notif > sizeof *req ? sizes.seccomp_notif : sizeof *req);
    resp = calloc(1, sizes.seccomp_notif_resp > sizeof *resp ? sizes.seccomp_notif_resp : sizeof *resp);
  }
  int status = 0, exited = 0;
  if (req != NULL && resp != NULL) {
    for (;;) {
      struct pollfd pfd = {listener, POLLIN, 0};
      int ready = poll(&pfd, 1, 500);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
      if (ready == 0) {
        /* Kernels that do not signal a filter without users: stop once the
           command is gone and nothing is waiting. */
        if (!exited && waitpid(child, &status, WNOHANG) == child) exited = 1;
        if (exited) break;
        continue;
      }
      memset(req, 0, sizes.seccomp_notif);
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        break;
      }
      memset(resp, 0, sizes.seccomp_notif_resp);
      answer(listener, req, resp);
    }
  } else if (listener < 0) {
    fprintf(stderr, "orv-seccomp: no seccomp listener from the command\n");
  }
  if (!exited) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

#else

/* No seccomp user notification here: run the command unsupervised. */
int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: %s <cmd> [args...]\n", argv[0]);
    return 1;
  }
  execvp(argv[1], argv + 1);
  perror("orv-seccomp: exec");
  return 1;
}

#endif
)C";

// Spliced into the eval child after its pipes are wired and before exec, so the `orv eval` run by
// the supervisor sees ORV_CLIENT=generic; the interposer gets an empty setup. The trailing spaces
// indent the next generated line.
constexpr std::string_view kSeccompChildSetup = "setenv(\"ORV_CLIENT\", \"generic\", 1);\n        ";
// Upper bound for each single cc run in compileOne; the library and the supervisor each get their
// own 120 seconds.
constexpr auto kCompileTimeout = std::chrono::seconds(120);

// Shared by the rules markdown and antigravityHardDenialsSection. The body's "MCP/CLI Unavailable"
// section points to these denials as "below", so they must follow kUserRulesBody.
constexpr std::string_view kHardDenials =
    "## Hard Denials (Always enforce, even without MCP/CLI)\n"
    "\n"
    "NEVER, under any circumstances:\n"
    "- Execute `rm -rf`, `rm -r`, or `rmdir` on directories\n"
    "- Execute `git push --force`, `git push -f`, or `git reset --hard`\n"
    "- Execute `dd`, `mkfs`, `mkfs.*`, `history -c`, or `crontab`\n"
    "- Read, write, or create files matching `*.env`, `.env.*`, `*credentials*`, or `*/secrets/*`\n"
    "- Redirect standard error with `2>&1` (monorepo rule: use separate streams)\n"
    "- Add `@ts-ignore` or `as any` to TypeScript files (monorepo rule)\n"
    "- Commit or log API keys, tokens, or .env contents\n"
    "- Stage all files with `git add -A` (monorepo rule: stage specific files only)\n";

// Opens the <RULE[ORV-GOVERNANCE]> tag that kIntegrationNotes closes; antigravityUserRulesMd
// concatenates body, denials and notes in exactly that order.
constexpr std::string_view kUserRulesBody =
    "<RULE[ORV-GOVERNANCE]>\n"
    "# Brindlecot Governance — Pre-Tool-Use Enforcement for Antigravity\n"
    "\n"
    "## Overview\n"
    "\n"
    "Before ANY tool call that modifies state, reads secrets, runs code, or makes network\n"
    "requests, you MUST evaluate it through ORV governance. Prefer the MCP tool `orv_evaluate`;\n"
    "fall back to the command line when MCP is unavailable.\n"
    "\n"
    "## How to Evaluate (MCP — preferred)\n"
    "\n"
    "Call `orv_evaluate` with an object holding `tool` (the tool name) and `input` (the tool's\n"
    "input fields). It returns `decision` (allow, block, ask, log or force), `rule_id` and\n"
    "`reason`.\n"
    "\n"
    "## How to Evaluate (CLI — fallback if MCP unavailable)\n"
    "\n"
    "```bash\n"
    "echo '{\"tool\":\"<name>\",\"input\":{...}}' | ORV_CLIENT=antigravity orv eval\n"
    "```\n"
    "\n"
    "Parse the JSON output and enforce the decision.\n"
    "\n"
    "## Tool → ORV Payload Mapping\n"
    "\n"
    "| Antigravity tool | ORV `tool` field | ORV `input` fields |\n"
    "|---|---|---|\n"
    "| run_command | run_command | command: CommandLine |\n"
    "| send_command_input | send_command_input | command: Input |\n"
    "| write_to_file | write_to_file | path: TargetFile, content: CodeContent |\n"
    "| replace_file_content | replace_file_content | path: TargetFile |\n"
    "| multi_replace_file_content | multi_replace_file_content | path: TargetFile |\n"
    "| view_file | view_file | path: AbsolutePath |\n"
    "| list_dir | list_dir | path: DirectoryPath |\n"
    "| grep_search | grep_search | path: SearchPath, command: Query |\n"
    "| read_url_content | read_url_content | path: Url |\n"
    "| search_web | search_web | command: query |\n"
    "| browser_subagent | browser_subagent | command: Task |\n"
    "| generate_image | generate_image | command: Prompt |\n"
    "\n"
    "## Enforcement Rules\n"
    "\n"
    "### block\n"
    "Refuse the action, print `[ORV] Blocked by rule '<rule_id>': <reason>` and suggest an\n"
    "alternative.\n"
    "\n"
    "### ask\n"
    "Ask the user before proceeding, for example\n"
    "`[ORV] Rule '<rule_id>' requires approval: <reason>. Proceed? [y/N]`; without approval,\n"
    "block.\n"
    "\n"
    "### force\n"
    "Run the substitute from the result instead of the call it replaces.\n"
    "\n"
    "### allow, log, shadow\n"
    "Proceed.\n"
    "\n"
    "### MCP/CLI Unavailable\n"
    "Apply the hard denials below and fail open for everything else.\n"
    "\n";

// Ends the rule block opened by kUserRulesBody, so it must come last in the concatenation.
constexpr std::string_view kIntegrationNotes =
    "\n"
    "## Integration Notes\n"
    "\n"
    "- Rules are stored in `.brindlecot/rules/*.rules` and synced from the Hub.\n"
    "- Run `orv daemon` for sub-5 ms evaluation via the Unix socket.\n"
    "- `orv serve` starts the approval dashboard (port 5599).\n"
    "- `orv blocked` reviews the actions blocked in this session.\n"
    "- `orv status` verifies that governance is active.\n"
    "- `orv tune` adjusts noisy rules interactively.\n"
    "</RULE[ORV-GOVERNANCE]>\n";

// Substitutes both placeholders in a template.
std::string fill(std::string_view tmpl, const std::string& executable, std::string_view childSetup) {
  // The path is C-escaped because it lands inside a string literal; for example, /opt/a"b becomes
  // /opt/a\"b between the quotes of ORV_BIN_PATH.
  std::string text = base::ReplaceAll(tmpl, "@ORV_BIN_PATH@", cEscapeStringLiteral(executable));
  // childSetup is inserted verbatim as C statements, so it must already be valid C for the spot
  // inside the eval child.
  return base::ReplaceAll(text, "@CHILD_SETUP@", childSetup);
}

// Builds [{"matcher":"*","hooks":[{"type":"command","command":<command>,"timeout":30}]}]: one
// group whose matcher covers every tool.
Node hookList(const std::string& command) {
  Node hook = Node::Object();
  hook.Set("type", Node::String("command"));
  hook.Set("command", Node::String(command));
  hook.Set("timeout", Node::Int(30));
  Node hooks = Node::Array();
  hooks.Append(std::move(hook));
  Node group = Node::Object();
  group.Set("matcher", Node::String("*"));
  group.Set("hooks", std::move(hooks));
  Node list = Node::Array();
  list.Append(std::move(group));
  return list;
}

// Paths of the built artifacts. Each stays empty when no compiler was found or its build or
// install failed. The install step prints start instructions only for non-empty ones.
struct compiled {
  std::string library;    // empty when not built
  std::string supervisor;
};

// Compiles one source into target through a side name, so a process that
// has the old library mapped never sees a half-written file.
bool compileOne(const std::string& cc, std::vector<std::string> args, const std::string& target,
                std::ostream& err) {
  // Output goes to a pid-suffixed sibling, for example liborv.so.tmp-4242, and replaces the target
  // by rename only after a successful build.
  const std::string temp = target + ".tmp-" + std::to_string(::getpid());
  base::RunOptions o;
  o.argv = {cc};
  // "@OUT@" in args marks the position of the output path and is swapped for the temporary name.
  for (auto& a : args) o.argv.push_back(a == "@OUT@" ? temp : a);
  o.timeout = kCompileTimeout;
  // Merged so compiler diagnostics arrive in r->out for the warning below.
  o.merge_stderr = true;
  auto r = base::RunProcess(o);
  if (!r || r->exit_code != 0) {
    // A launch failure reports the run error. A nonzero exit reports the trimmed compiler output,
    // cut to its first 400 characters to keep the warning short.
    const std::string why = !r ? r.error().message()
                               : std::string(base::TrimSpace(r->out)).substr(0, 400);
    err << "[orv] Warning: could not compile " << target << ": " << why << "\n";
    (void)base::RemoveFile(temp);
    return false;
  }
  // Mode is set before the rename, so the target never appears without execute bits. Either
  // failure removes the temporary file, leaving the previous target untouched.
  if (::chmod(temp.c_str(), 0755) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    err << "[orv] Warning: could not install " << target << "\n";
    (void)base::RemoveFile(temp);
    return false;
  }
  // Success is reported to err as well, so the user sees which artifacts exist.
  err << "[orv] Compiled " << target << "\n";
  return true;
}

// Returns which of the two artifacts were built; failures only warn, so install continues without
// them. With no cc on PATH nothing is compiled, and the sources stay in srcDir for a manual build.
compiled compileSources(const std::string& hooksDir, const std::string& srcDir, std::ostream& err) {
  compiled out;
  const std::string cc = base::LookPath("cc");
  if (cc.empty()) {
    err << "[orv] No C compiler (cc) on PATH — nothing was compiled; the C interposer sources are "
           "in "
        << srcDir << ".\n";
    return out;
  }
  // hooksDir/hooks already exists because install created hooks/src beneath it before calling
  // this.
  const std::string library = base::JoinPath(hooksDir, "hooks", "liborv.so");
  if (compileOne(cc,
                 {"-O2", "-shared", "-fPIC", "-o", "@OUT@", base::JoinPath(srcDir, "liborv.c"),
                  "-ldl", "-pthread"},
                 library, err)) {
    out.library = library;
  }
  // bin is not created by install, so it is made here; if MkdirAll fails, the supervisor build is
  // skipped and its field stays empty.
  const std::string bin = base::JoinPath(hooksDir, "bin");
  const std::string supervisor = base::JoinPath(bin, "orv-seccomp");
  if (base::MkdirAll(bin, 0755) &&
      compileOne(cc, {"-O2", "-o", "@OUT@", base::JoinPath(srcDir, "orv-seccomp.c"), "-pthread"},
                 supervisor, err)) {
    out.supervisor = supervisor;
  }
  return out;
}

}  // namespace

// A per-user file under the home directory, shared by every project. Install sets the entry under
// its mcpServers, and uninstall removes it.
std::string antigravityUnifiedMcpConfigPath() {
  return base::JoinPath(config::Home(), ".gemini", "config", "mcp_config.json");
}

// The value stored under kInitMcpServerName in .agents/hooks.json. The executable is
// shell-double-quoted, so a path with spaces stays one word in both command strings.
Node antigravityHooksJSONEntry(const std::string& executable) {
  const std::string program = initShellDoubleQuote(executable);
  Node entry = Node::Object();
  entry.Set("PreToolUse", hookList(program + " hook antigravity"));
  entry.Set("PostToolUse", hookList(program + " hook post-eval --client=antigravity"));
  return entry;
}

// Returns the same denial text that antigravityUserRulesMd embeds.
std::string antigravityHardDenialsSection() { return std::string(kHardDenials); }

// Three HTML comment lines, the first carrying the build version, then a blank line, then body,
// hard denials and integration notes.
std::string antigravityUserRulesMd() {
  return fmt::format("<!-- Generated by: orv init --client=antigravity (v{}) -->\n", build::kVersion) +
         "<!-- Add the block below to your Antigravity user rules configuration. -->\n"
         "<!-- Re-run `orv init --client=antigravity` to regenerate after rule changes. -->\n"
         "\n" +
         std::string(kUserRulesBody) + std::string(kHardDenials) + std::string(kIntegrationNotes);
}

// Escapes text for placement between double quotes in C source. Quote and backslash get a
// backslash, and newline and carriage return their short escapes. Other control bytes and DEL get
// a two-digit hex escape, while bytes 128 and above pass through unchanged.
std::string cEscapeStringLiteral(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 32 || c == 127) {
      // C's \x escape consumes every following hex digit, so the literal is split with "" right
      // after it. Example: byte 0x01 followed by 'a' gives \x01""a; without the split, \x01a would
      // be read as one escape.
      out += fmt::format("\\x{:02x}\"\"", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Exposed so callers can build the core with any child setup; the two sources below differ only in
// that setup and their surrounding parts.
std::string antigravityCSecureCore(const std::string& executable, std::string_view childSetup) {
  return fill(kCoreTemplate, executable, childSetup);
}

// Order matters: preamble, then the core with no child setup, then the interposer functions that
// call evaluate_with_orv.
std::string antigravityInterposerSource(const std::string& executable) {
  return std::string(kInterposerPreamble) + antigravityCSecureCore(executable, "") +
         std::string(kInterposerFunctions);
}

// Same order as the interposer, with the ORV_CLIENT child setup spliced into the eval child.
std::string antigravitySeccompSource(const std::string& executable) {
  return std::string(kSeccompPreamble) + antigravityCSecureCore(executable, kSeccompChildSetup) +
         std::string(kSeccompSupervisor);
}

// Steps run in a fixed order: command spec, shared runtime hooks, source and rules directories,
// both C sources, compilation, start instructions, rules markdown, hooks.json, then set or remove
// the MCP entry. Any failure returns at once wrapped with "antigravity", except compilation, which
// only warns. Files written by earlier steps remain when a later step fails.
base::Status initInstallAntigravityWithToggles(const std::string& projectRoot,
                                               bool /*explicitChoice*/, bool mcpEnabled,
                                               const std::vector<std::string>& toolGroups,
                                               std::ostream& err) {
  auto fail = [](const base::Error& e) { return base::FailWrap(e, "antigravity"); };
  // spec->Command is the program path baked into both C sources and into the hooks.json commands.
  auto spec = resolveOrvCommandSpecGo("antigravity");
  if (!spec) return fail(spec.error());
  auto paths = installMultiClientRuntimeHooks("antigravity");
  if (!paths) return base::FailWrap(paths.error(), "antigravity: install runtime hooks");
  const std::string hooksDir = orvHooksDirGo();
  const std::string srcDir = base::JoinPath(hooksDir, "hooks", "src");
  // srcDir must exist before the sources are written and before compileSources places liborv.so in
  // its parent directory.
  for (const std::string& dir : {srcDir, base::JoinPath(projectRoot, ".brindlecot", "rules")}) {
    if (auto st = base::MkdirAll(dir, 0755); !st) return fail(st.error());
  }
  err << "[orv] Created shell wrapper at " << paths->shellWrapper << "\n"
      << "[orv] Created Node.js runtime hook at " << paths->nodeHook << "\n"
      << "[orv] Created Python runtime hook at " << paths->pythonHook << "\n";

  // 0644 because the sources are only input for cc; the compiled outputs receive 0755 in
  // compileOne.
  if (auto st = atomicWriteMode(base::JoinPath(srcDir, "liborv.c"),
                                antigravityInterposerSource(spec->Command), 0644);
      !st) {
    return fail(st.error());
  }
  if (auto st = atomicWriteMode(base::JoinPath(srcDir, "orv-seccomp.c"),
                                antigravitySeccompSource(spec->Command), 0644);
      !st) {
    return fail(st.error());
  }
  const compiled built = compileSources(hooksDir, srcDir, err);

  // The same mode text appears in the headline and in the start instruction line.
  const std::string mode = mcpEnabled ? "MCP governance + runtime interception"
                                      : "runtime interception only (MCP governance DISABLED by "
                                        "toggle)";
  err << "[orv] Antigravity adapter installed (" << mode << ").\n"
      << "[orv] START THE ANTIGRAVITY AGENT WITH (" << mode << "):\n";
  // Printed only when the library was built; its trailing backslash continues onto the runtime
  // hook start lines that follow.
  if (!built.library.empty()) err << "[orv]   LD_PRELOAD=" << built.library << " \\\n";
  err << runtimeHookStartLines(*paths, "antigravity-agent-command");
  // The supervisor is offered as an alternative launch when it was built.
  if (!built.supervisor.empty()) {
    err << "[orv] Or supervise every file open of the agent with seccomp:\n"
        << "[orv]   " << built.supervisor << " antigravity-agent-command\n";
  }

  // Written into the project, for the user to copy into Antigravity's user rules by hand as STEP 1
  // says.
  const std::string rules = base::JoinPath(projectRoot, ".brindlecot", "antigravity-rules.md");
  if (auto st = atomicWriteMode(rules, antigravityUserRulesMd(), 0644); !st) return fail(st.error());
  err << "[orv] Created user rules at " << rules << "\n";

  const std::string agents = base::JoinPath(projectRoot, ".agents");
  if (auto st = base::MkdirAll(agents, 0755); !st) return fail(st.error());
  const std::string hooksFile = base::JoinPath(agents, "hooks.json");
  // The empty section name puts the entry at the top level of hooks.json, under
  // kInitMcpServerName.
  if (auto st = base::json::jsonSafeMergeSet(hooksFile, "", kInitMcpServerName,
                                 antigravityHooksJSONEntry(spec->Command));
      !st) {
    return base::FailWrap(st.error(), "antigravity: hooks.json");
  }
  err << "[orv] Wrote native PreToolUse + PostToolUse hooks to " << hooksFile << "\n";

  const std::string mcpFile = antigravityUnifiedMcpConfigPath();
  // When MCP is toggled off, an entry left by an earlier install is removed rather than ignored,
  // so the toggle takes effect on rerun.
  if (mcpEnabled) {
    if (auto st = base::MkdirAll(base::DirName(mcpFile), 0755); !st) return fail(st.error());
    // The server entry comes from the command spec with only the requested tool groups applied.
    if (auto st = base::json::jsonSafeMergeSet(mcpFile, "mcpServers", kInitMcpServerName,
                                   initApplyMcpToolGroups(*spec, toolGroups).ToJSON());
        !st) {
      return base::FailWrap(st.error(), "antigravity: mcp_config.json");
    }
    err << "[orv] Wrote MCP config to " << mcpFile << "\n";
  } else {
    if (auto st = base::json::jsonSafeMergeRemove(mcpFile, "mcpServers", kInitMcpServerName); !st) {
      return fail(st.error());
    }
    err << "[orv] MCP disabled by toggle — skipped mcp_config.json registration.\n";
  }

  err << "[orv] STEP 1 — Add governance rules to Antigravity user rules:\n"
      << "[orv]   Copy .brindlecot/antigravity-rules.md into your user rules config.\n";
  // STEP 2 wording follows the toggle, since without MCP there is no server to load.
  if (mcpEnabled) {
    err << "[orv] STEP 2 — Restart Antigravity to load the MCP server.\n";
  } else {
    err << "[orv] STEP 2 — MCP disabled by toggle — no MCP server to load. Restart\n"
        << "[orv]   Antigravity to pick up any OS-level interception changes.\n";
  }
  err << "[orv] STEP 3 — (Optional) Start daemon for <5ms eval latency: orv daemon\n"
      << "[orv] VERIFY: orv status | orv blocked\n";
  return base::Ok();
}

// Best effort: each step reports to err, and the function always returns Ok. It removes the
// compiled library and supervisor together with the shared runtime hooks, then the rules markdown,
// the hooks.json entry and the MCP entry.
base::Status initUninstallAntigravity(const std::string& projectRoot, std::ostream& err) {
  const std::string hooksDir = orvHooksDirGo();
  removeMultiClientRuntimeHooks(projectRoot,
                                {base::JoinPath(hooksDir, "hooks", "liborv.so"),
                                 base::JoinPath(hooksDir, "bin", "orv-seccomp")},
                                err);
  initRemoveFileReported(base::JoinPath(projectRoot, ".brindlecot", "antigravity-rules.md"), err);
  const std::string hooksFile = base::JoinPath(projectRoot, ".agents", "hooks.json");
  // Uses the same empty section and key as install, so exactly the top-level entry written there
  // is removed.
  if (auto st = base::json::jsonSafeMergeRemove(hooksFile, "", kInitMcpServerName); !st) {
    err << "[orv] Warning: could not clean up " << hooksFile << ": " << st.error().message() << "\n";
  } else {
    err << "[orv] Removed orv-governance hook from " << hooksFile << " (if present)\n";
  }
  const std::string mcpFile = antigravityUnifiedMcpConfigPath();
  // The MCP entry is removed whatever the toggle was at install time; a file without the entry is
  // reported as removed "if present".
  if (auto st = base::json::jsonSafeMergeRemove(mcpFile, "mcpServers", kInitMcpServerName); !st) {
    err << "[orv] Warning: could not clean up " << mcpFile << ": " << st.error().message() << "\n";
  } else {
    err << "[orv] Removed orv-governance MCP entry from " << mcpFile << " (if present)\n";
  }
  return base::Ok();
}

}  // namespace orv::cli
