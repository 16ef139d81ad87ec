// Test helpers: temporary folders, scoped environment variables and running
// the built orv binary with a bounded wait. Every test that touches a home
// folder points BRINDLECOT_TEST_DIR at a TempDir, never at the real home.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.h"

namespace orv::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Path of a name inside the folder.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (creating folders) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes dir the working directory for the life of the object (a failed
// expectation when it cannot); the old one comes back on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// A temporary home: sets BRINDLECOT_TEST_DIR (and HOME) to a TempDir and
// clears the overrides that would leak the developer's environment in.
// It also sets ORV_NO_UPDATE_CHECK=1, so commands run in or under a test
// never ask a release server on their own; tests of the update notice pass
// ORV_NO_UPDATE_CHECK= (empty) to turn it back on.
class TestHome {
 public:
  TestHome();
  const std::string& path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv test_dir_;
  ScopedEnv home_;
  ScopedEnv brindlecot_home_;
  ScopedEnv xdg_config_home_;  // the registrations autostart and uninstall touch live there
  ScopedEnv npm_registry_;  // no update check reaches a real registry
  ScopedEnv no_update_check_;
};

struct OrvRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Polls cond every 20 ms until it holds or limit has passed; its last answer.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A shell sleeping under the command-line name argv0 (working in dir when
// given), in a process group of its own and with no inherited output, for
// tests that scan processes. Ready once its exec shows in /proc (a failed
// expectation after 5 s); killed with its group at the end of the scope.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& argv0, const std::string& dir = "");
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// `binary args...` running in the background with the test's environment
// plus extra_env ("K=V"), standard error to log (when given, else nowhere;
// truncated first), in dir (when given), named argv0 on its command line
// (default: binary). Killed and reaped at the end of the scope unless it
// has ended.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {}, const std::string& log = "",
                    const std::string& dir = "", const std::string& argv0 = "");
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  int pid() const { return pid_; }
  void Signal(int sig);
  // Its exit status (128 + the signal that ended it), or -1 when it is still
  // running after limit.
  int Wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// This process's environment with each "K=V" of extra put over it.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra);

// `binary args...` running while the test acts: extra environment ("K=V")
// put over this one, in dir, standard input /dev/null, standard output and
// error into files of tmp. Killed at the end of the scope unless stopped.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, const std::string& dir,
                    const TempDir& tmp);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::string Out() const;
  std::string Err() const;
  int OutLines() const;  // line feeds written to standard output so far

  // Sends sig and returns the exit code (128 + the signal when one ended
  // it); -1 when it has not ended within limit (it is then killed).
  // Repeated calls return the first answer.
  int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string out_, err_;
  int pid_ = -1;
  std::optional<int> status_;
};

// Runs `binary args...` with the given extra environment ("K=V") and stdin,
// killing it after `timeout`.
OrvRun RunProgram(const std::string& binary, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env = {},
                  std::optional<std::string> stdin_data = std::nullopt,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30),
                  const std::string& dir = "");

// What a program wrote on its terminal (standard output and error both,
// line feeds as the terminal turns them into "\r\n").
struct PtyRun {
  std::string out;
  int exit_code = -1;
  bool timed_out = false;
};

// Runs `binary args...` with a new pseudo-terminal as its standard streams,
// as a person at a console would, in dir when given; set_env ("K=V") added
// and unset_env removed from this process's environment. Killed after timeout.
PtyRun RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& set_env,
                     const std::vector<std::string>& unset_env, std::chrono::milliseconds timeout,
                     const std::string& dir = "");

#ifdef ORV_BINARY
inline std::string OrvBinary() { return ORV_BINARY; }
inline PtyRun RunOrvOnTerminal(const std::vector<std::string>& args,
                               const std::vector<std::string>& set_env,
                               const std::vector<std::string>& unset_env,
                               std::chrono::milliseconds timeout, const std::string& dir = "") {
  return RunOnTerminal(OrvBinary(), args, set_env, unset_env, timeout, dir);
}
inline std::unique_ptr<BackgroundProcess> StartOrv(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& extra_env,
                                                   const std::string& dir, const TempDir& tmp) {
  return std::make_unique<BackgroundProcess>(OrvBinary(), args, extra_env, dir, tmp);
}
inline OrvRun RunOrv(const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {},
                     std::optional<std::string> stdin_data = std::nullopt,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::string& dir = "") {
  return RunProgram(OrvBinary(), args, extra_env, std::move(stdin_data), timeout, dir);
}
#endif

}  // namespace orv::testing
