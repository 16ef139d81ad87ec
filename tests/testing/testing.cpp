/*
 * Test helpers: temporary folders under a root chosen once at start-up, scoped environment and
 * working-directory changes, and several ways to run a child (fork and exec with files or
 * /dev/null as output, a pseudo-terminal, or base::RunProcess). TempDir is tied to process
 * cleanup: its destructor scans /proc for orv daemons whose home variables point inside it and
 * ends them before the folder is removed. Argument and environment arrays are built before fork,
 * so the child only redirects, changes folder and execs. Exit statuses follow one rule: the exit
 * code, or 128 plus the signal that ended the child.
 */
#include "testing/testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "base/platform.h"

// Read directly so that ChildEnv and RunOnTerminal copy exactly what this process holds, including
// TMPDIR as tempRoot may have rewritten it.
extern char** environ;

namespace orv::testing {

namespace {

// Where the tests' temporary folders go. A checkout built under the
// system's temporary folder (as CI may do) would make every orv the tests
// start count as a development build, whose daemons are never proven live
// (so they cannot be stopped through their lease): then the tests, and
// through TMPDIR every child they start, use a folder of their own there,
// which the build does not lie in.
const std::string& tempRoot() {
  // Computed once, on first use; the namespace-scope initializer below forces that use during
  // static initialization.
  static const std::string root = [] {
    std::string base = base::Getenv("TMPDIR");
    if (base.empty()) base = "/tmp";
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    // With trailing slashes trimmed (for example, "/tmp/" becomes "/tmp"), an executable at
    // /tmp/build/orv starts with "/tmp/" and gets a folder of its own. An executable anywhere else
    // keeps the base.
    const std::string self = base::SelfExecutable();
    if (self.empty() || !self.starts_with(base + "/")) return base;
    std::string own = base + "/orv-tests-XXXXXX";
    // If the folder cannot be made, the plain base is used and TMPDIR is left unchanged.
    if (::mkdtemp(own.data()) == nullptr) return base;
    // Passable by everyone, as the system's temporary folder is: tests that
    // drop to another user reach their own folders inside.
    (void)::chmod(own.c_str(), 0711);
    ::setenv("TMPDIR", own.c_str(), 1);
    // Copied into a static because the callback given to atexit must be a lambda with no captures.
    static const std::string removeAtExit = own;
    std::atexit([] { (void)base::RemoveAll(removeAtExit); });
    return own;
  }();
  return root;
}

// Settled before any test runs, so that children started without a
// TempDir of their own see the same TMPDIR.
[[maybe_unused]] const bool kTempRootSettled = !tempRoot().empty();

// The NUL-separated strings of a /proc file of process pid.
// Read with plain reads: a stream throws when the process ends while it
// reads, and this runs in destructors.
std::string readProc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  // Reading stops at 1 MiB (1u << 20), at end of file, or on any error other than an interrupted
  // read. A missing file gives an empty string.
  while (text.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Splits on NUL: "orv\0daemon\0" yields {"orv", "daemon"}, a missing final NUL still keeps the
// last string, and an empty file yields nothing.
std::vector<std::string> procStrings(const std::string& pid, const char* file) {
  const std::string text = readProc("/proc/" + pid + "/" + file);
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Ends every orv daemon whose data home lies in dir. The programs a test
// starts (a dashboard's daemon assurance, a hook's auto-start) leave daemons
// that would otherwise outlive the test and its deleted folder; a daemon
// that had not yet written its PID record when the test stopped is found
// only this way, by the home in its environment.
void endDaemonsUnder(const std::string& dir) {
  // If /proc cannot be opened, no daemon is ended.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  std::vector<pid_t> ended;
  const std::string self = std::to_string(::getpid());
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    // Only numeric entries are processes, and this test process itself is skipped.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    const std::vector<std::string> argv = procStrings(pid, "cmdline");
    // A daemon is an executable whose base name is orv and whose first argument is daemon, so any
    // install path matches.
    if (argv.size() < 2 || base::BaseName(argv[0]) != "orv" || argv[1] != "daemon") continue;
    for (const std::string& var : procStrings(pid, "environ")) {
      const size_t eq = var.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = var.substr(0, eq), value = var.substr(eq + 1);
      // HOME and the two home overrides that TestHome sets are the variables that decide where a
      // daemon's home lies.
      if (name != "HOME" && name != "BRINDLECOT_TEST_DIR" && name != "BRINDLECOT_HOME") continue;
      // A value equal to dir or below it matches; comparing with dir + "/" keeps /tmp/a from
      // matching /tmp/ab.
      if (value != dir && !value.starts_with(dir + "/")) continue;
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
      ended.push_back(static_cast<pid_t>(std::stol(pid)));
      // One match is enough, so the rest of that process's environment is not read.
      break;
    }
  }
  ::closedir(proc);
  if (ended.empty()) return;
  // A daemon the test itself started stays a zombie until the test reaps
  // it: that one has ended too.
  auto running = [](pid_t p) {
    // /proc/<pid>/stat reads "pid (name) state ...". The state letter sits two characters after
    // the last ')', found with rfind because the name may itself hold ')'. A missing file, as for
    // an already reaped process, counts as not running.
    const std::string line = readProc("/proc/" + std::to_string(p) + "/stat");
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  auto gone = [&] { return std::none_of(ended.begin(), ended.end(), running); };
  // Daemons get five seconds to end after SIGTERM, then every one still listed gets SIGKILL, which
  // is not waited for.
  if (!WaitFor(gone, std::chrono::seconds(5))) {
    for (pid_t p : ended) ::kill(p, SIGKILL);
  }
}

}  // namespace

// mkdtemp under tempRoot gives each TempDir a new folder that only its owner can enter.
TempDir::TempDir() {
  const std::string& base = tempRoot();
  std::string tmpl = base + "/orv-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolve symlinks so paths compare equal to what the program computes.
  char buf[4096];
  // If realpath fails, the unresolved path is kept.
  path_ = ::realpath(tmpl.c_str(), buf) ? std::string(buf) : tmpl;
}

// Daemons are ended before the folder goes, so none is left writing into a deleted home.
TempDir::~TempDir() {
  endDaemonsUnder(path_);
  (void)base::RemoveAll(path_);
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(base::CurrentDir()) {
  // A failed chdir is only recorded as a test failure; old_ is still restored at destruction.
  if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
}

ScopedCwd::~ScopedCwd() { (void)::chdir(old_.c_str()); }

// A zero or already past limit still evaluates cond once, in the final return. With a 100 ms
// limit, cond runs about six times.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Any inherited variable whose key appears in extra is dropped, and extra is appended after the
// rest. For example, PATH=/a in environ with extra {"PATH=/b", "X=1"} ends with PATH=/b, X=1.
// Entries of extra are kept as given, duplicates included.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto keyOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || keyOf(x) == keyOf(kv);
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

BackgroundProcess::BackgroundProcess(const std::string& binary, const std::vector<std::string>& args,
                                     const std::vector<std::string>& extra_env, const std::string& dir,
                                     const TempDir& tmp)
    : out_(tmp.Sub("background.out")), err_(tmp.Sub("background.err")) {
  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ChildEnv(extra_env);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the exec'd program; only the dup2 copies, which do
  // not carry that flag, reach it.
  const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  // Child: standard input from /dev/null, output and error into the two files. It exits with 126
  // when dir cannot be entered and 127 when exec fails.
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

BackgroundProcess::~BackgroundProcess() {
  // Only a process that was never stopped is killed here, using Stop's default ten-second wait.
  if (!status_) Stop(SIGKILL);
}

std::string BackgroundProcess::Out() const { return base::ReadFile(out_).value_or(""); }
std::string BackgroundProcess::Err() const { return base::ReadFile(err_).value_or(""); }
int BackgroundProcess::OutLines() const {
  const std::string o = Out();
  return static_cast<int>(std::count(o.begin(), o.end(), '\n'));
}

int BackgroundProcess::Stop(int sig, std::chrono::milliseconds limit) {
  if (status_) return *status_;
  // Without a child, as after a failed fork, the answer is -1, cached like any other answer.
  if (pid_ <= 0) return *(status_ = -1);
  ::kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Decodes the waitpid status: exit(3) gives 3, and death by SIGTERM (15) gives 143.
      return *(status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  // Past the deadline, the child has been killed and reaped, and -1 is cached so that later calls
  // agree.
  return *(status_ = -1);
}

NamedProcess::NamedProcess(const std::string& argv0, const std::string& dir) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!dir.empty()) (void)::chdir(dir.c_str());
    // Its own process group, so the sleep dies with it; no inherited output.
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/bin/sh", argv0.c_str(), "-c", "sleep 60; true", nullptr);
    ::_exit(127);
  }
  // The parent polls /proc/<pid>/cmdline every 2 ms, for up to 5 s, until it starts with argv0.
  // That happens once execl has replaced the forked copy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = base::ReadFile("/proc/" + std::to_string(pid_) + "/cmdline");
    if (text && text->starts_with(argv0)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "process " << argv0 << " did not start";
}

// The group is killed first (negative pid), then the shell itself in case its setpgid had not run
// yet, and the shell is reaped.
NamedProcess::~NamedProcess() {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

BackgroundProgram::BackgroundProgram(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& extra_env,
                                     const std::string& log, const std::string& dir,
                                     const std::string& argv0) {
  // argv0 replaces only argv[0]; execv still runs binary, so the command line can show another
  // name.
  std::vector<std::string> argv = {argv0.empty() ? binary : argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // A copy whose strings the child hands to putenv, which keeps the pointers; they stay valid
  // until exec.
  std::vector<std::string> env = extra_env;
  pid_ = ::fork();
  if (pid_ == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    // Standard error goes to log, truncated, or to /dev/null when log is empty. Standard input and
    // output always go to /dev/null.
    const int err = log.empty() ? devnull : ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    // The entries go over the child's inherited environment, which execv then passes on.
    for (auto& kv : env) ::putenv(kv.data());
    if (!dir.empty()) (void)::chdir(dir.c_str());
    ::execv(binary.c_str(), cargv.data());
    ::_exit(127);
  }
  // A failed fork leaves pid_ negative. Signal and Wait then do nothing, and Wait returns -1.
  if (pid_ < 0) ADD_FAILURE() << "fork " << binary;
}

BackgroundProgram::~BackgroundProgram() {
  // Once Wait has seen the exit, the child is already reaped and is left alone.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void BackgroundProgram::Signal(int sig) {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

int BackgroundProgram::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !ended_) {
    int status = 0;
    const int rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // The loop stops on a waitpid error or at the deadline; a zero limit still checks once.
    if (rc < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ended_ ? status_ : -1;
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = Sub(name);
  (void)base::MkdirAll(base::DirName(p));
  // Errors creating folders are ignored, but a failed write throws and names the path.
  if (!base::WriteFile(p, content)) throw std::runtime_error("write " + p);
  return p;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value)
    : name_(name), old_(base::LookupEnv(name)) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Restores the value seen at construction, or unsets the variable when there was none.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Members initialize in declaration order, so dir_ exists before test_dir_ and home_ read its
// path. At destruction the ScopedEnv members restore the environment in reverse order, and dir_,
// destroyed last, removes the folder.
TestHome::TestHome()
    : test_dir_("BRINDLECOT_TEST_DIR", dir_.path()),
      home_("HOME", dir_.path()),
      brindlecot_home_("BRINDLECOT_HOME", std::nullopt),
      xdg_config_home_("XDG_CONFIG_HOME", std::nullopt),
      npm_registry_("ORV_NPM_REGISTRY_URL", std::nullopt),
      no_update_check_("ORV_NO_UPDATE_CHECK", "1") {}

OrvRun RunProgram(const std::string& binary, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, std::optional<std::string> stdin_data,
                  std::chrono::milliseconds timeout, const std::string& dir) {
  base::RunOptions o;
  o.argv.push_back(binary);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = extra_env;
  o.stdin_data = std::move(stdin_data);
  o.timeout = timeout;
  o.dir = dir;
  // Output is capped at 64 MiB (64 << 20).
  o.max_output = 64 << 20;
  OrvRun r;
  auto res = base::RunProcess(o);
  // When the process cannot be run, err carries the reason and exit_code stays -1.
  if (!res) {
    r.err = res.error().message();
    return r;
  }
  r.exit_code = res->exit_code;
  r.out = std::move(res->out);
  r.err = std::move(res->err);
  r.timed_out = res->timed_out;
  return r;
}

PtyRun RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& set_env,
                     const std::vector<std::string>& unset_env, std::chrono::milliseconds timeout,
                     const std::string& dir) {
  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : unset_env) drop = drop || key == u;
    // A key given in set_env is also dropped from the copy, so the new value replaces it rather
    // than appearing twice; unset_env matches whole keys only.
    for (const auto& s : set_env) drop = drop || s.starts_with(key + "=");
    if (!drop) env.push_back(kv);
  }
  env.insert(env.end(), set_env.begin(), set_env.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  PtyRun res;
  int master = -1;
  // forkpty gives the child the terminal's slave side as standard input, output and error, and
  // returns the master in master. A failed fork returns a PtyRun with exit_code -1.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return res;
  if (pid == 0) {
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd p = {master, POLLIN, 0};
    // A poll timeout or interruption loops back to the deadline check, which ends the run once
    // time is up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the terminal's last holder is gone
    res.out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  // exit_code is set only on a normal exit; a child killed by a signal, including at the timeout,
  // keeps -1.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

}  // namespace orv::testing
