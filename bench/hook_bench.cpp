// Wall time of one `orv hook eval` process as an AI client sees it: spawn,
// a Claude Code PreToolUse payload on standard input, read the verdict, wait
// for the exit. Three programs against the same home with 500 rules:
//   Floor     a program that only reads standard input and prints {}
//   Daemon    orv with a listening daemon stand-in that answers one line
//   RealDaemon  the same with the real `orv daemon` holding the rules
//   Fallback  orv with no daemon (auto-start off): the in-process evaluation
// RealDaemon and Fallback run again against a home whose store holds the
// agent-safety baseline pack that `orv init` seeds (the "Baseline" runs).
// LargeCommandInterleaved sends a 1 MB command to the real daemon and to the
// fallback in turn.
// The stand-in sits on the workspace socket the hook resolves by itself.
// Each reports the median and 95th percentile over its iterations as
// counters (microseconds).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "config/paths.h"
#include "db/db.h"
#include "hook/fallback.h"
#include "rules/rules.h"
#include "rules/starter_presets.h"
#include "testing/rule_texts.h"

extern char** environ;

namespace {

using namespace orv;

constexpr int kRules = 500;

// The call of iteration i: a harmless command that differs from call to
// call, as an agent's do, so that the engine's loop and thrash guards (which
// refuse a command repeated) never answer instead of the rules.
std::string Payload(int i) {
  return R"({"session_id":"bench","transcript_path":"/tmp/t.jsonl","cwd":"/tmp",)"
         R"("hook_event_name":"PreToolUse","tool_name":"Bash",)"
         R"("tool_input":{"command":"git status --short src/file)" +
         std::to_string(i) + R"(.txt","description":"Show status"}})";
}

// The programs as an installation holds them: copied once, in large
// writes, into a folder of the bench's, as `orv update` and cp write a
// program. What a linker writes through a mapping of the file sits in the
// page cache as single pages, and every process then maps its code page by
// page: a fallback call measured about 0.3 ms more from such a file. The
// build rewrites orv for that reason (src/cmd/orv/CMakeLists.txt); the copy
// keeps the bench independent of how either program was last written.
class Installed {
 public:
  Installed() {
    std::string tmpl = "/tmp/orv-hook-bench-bin-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    orv_ = copy(ORV_BINARY, "orv");
    floor_ = copy(HOOK_FLOOR_BINARY, "hook_floor");
  }
  ~Installed() {
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  const std::string& orv() const { return orv_; }
  const std::string& floor() const { return floor_; }

 private:
  // The copy, or the original when it cannot be made.
  std::string copy(const std::string& from, const std::string& name) {
    if (dir_.empty()) return from;
    auto bytes = base::ReadFile(from);
    const std::string to = dir_ + "/" + name;
    if (!bytes || !base::WriteFileAtomic(to, *bytes, 0755)) return from;
    return to;
  }
  std::string dir_, orv_, floor_;
};

const Installed& installed() {
  static const Installed programs;
  return programs;
}
const std::string& orvBinary() { return installed().orv(); }
const std::string& floorBinary() { return installed().floor(); }

// A home with the rules of text in its store.
class Home {
 public:
  explicit Home(const std::string& text) {
    std::string tmpl = "/tmp/orv-hook-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp/orv-hook-bench";
    auto parsed = rules::ParseRulesText(text, "bench.rules");
    auto store = db::Open(path_ + "/.brindlecot/rules.db");
    if (parsed && store) {
      for (const auto& r : *parsed) {
        if (auto row = rules::ParsedRuleToDBRule(r)) (void)(*store)->UpsertRule(*row);
      }
      (void)(*store)->Close();
    }
  }
  ~Home() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// 500 rules, shared by the three benchmarks.
Home& home() {
  static Home h(testing::PlainDenyRules(kRules));
  return h;
}

// The agent-safety baseline pack.
Home& baselineHome() {
  static Home h(rules::StarterPresetContent("agent-safety-baseline").content);
  return h;
}

// Answers every connection with one allow line.
class StandIn {
 public:
  explicit StandIn(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0) {
      thread_ = std::thread([this] { Serve(); });
    }
  }
  int answered() const { return answered_.load(); }
  ~StandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void Serve() {
    static const char kAnswer[] = "{\"decision\":\"allow\",\"degraded\":false}\n";
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      std::string line;
      while (line.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
      }
      if (::write(c, kAnswer, sizeof kAnswer - 1) > 0) answered_++;
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::atomic<int> answered_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Call {
  double us = 0;
  int status = -1;  // the wait status; 0 is an exit 0
  long maxrss_kb = 0;  // the hook process's peak resident set
};

// One hook call: spawn, payload in, verdict out, wait.
Call spawnOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& payload) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0) {
    (void)!::write(in[1], payload.data(), payload.size());
  }
  ::close(in[1]);
  char buf[4096];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = -1;
  rusage ru{};
  if (rc == 0) ::wait4(pid, &status, 0, &ru);
  return {std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count(),
          status, ru.ru_maxrss};
}

// The same call made from a forked child of this process, timed inside it:
// the hook's parent process differs from call to call, as it does under an
// AI client that runs each hook through a shell, so the engine's per-parent
// rate limit never answers instead of the rules. The fork is not timed.
Call runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& payload) {
  int res[2];
  if (::pipe2(res, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    const Call c = spawnOnce(argv, env, payload);
    (void)!::write(res[1], &c, sizeof c);
    ::_exit(0);
  }
  ::close(res[1]);
  Call c;
  if (child < 0 || ::read(res[0], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) c = {};
  ::close(res[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return c;
}
Call runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env, int i = 0) {
  return runOnce(argv, env, Payload(i));
}

// A hook that exits early must not take the benchmark down with SIGPIPE.
[[maybe_unused]] const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::vector<std::string> baseEnv(Home& h = home()) {
  std::vector<std::string> env = {"BRINDLECOT_TEST_DIR=" + h.path(), "HOME=" + h.path(),
                                  "PATH=/usr/bin:/bin", "CLAUDECODE=1"};
  return env;
}

// The median and 95th percentile of us as <name>_median_us and
// <name>_p95_us (median_us and p95_us without a name).
void putPercentiles(benchmark::State& state, const std::string& name, std::vector<double>& us) {
  if (us.empty()) return;
  const std::string prefix = name.empty() ? "" : name + "_";
  std::sort(us.begin(), us.end());
  state.counters[prefix + "median_us"] = us[us.size() / 2];
  state.counters[prefix + "p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

// Calls that did not end with exit 0 (a refusal or a failure): every
// benchmark call is one the rules allow, so anything above 0 means the
// figures measured something else.
void report(benchmark::State& state, std::vector<double>& us, int refused = 0) {
  state.counters["refused"] = refused;
  putPercentiles(state, "", us);
}

// Runs one benchmark's calls and reports them.
void measure(benchmark::State& state, const std::vector<std::string>& argv,
             const std::vector<std::string>& env) {
  std::vector<double> us;
  int refused = 0, i = 0;
  for (auto _ : state) {
    const Call c = runOnce(argv, env, i++);
    us.push_back(c.us);
    refused += c.status != 0;
  }
  report(state, us, refused);
}

void BM_Floor(benchmark::State& state) { measure(state, {floorBinary()}, baseEnv()); }

// The stand-in listens where the hook looks for the workspace's daemon, so
// the hook resolves the socket as it does in use (workspace hash included).
std::string workspaceSocket(Home& h = home()) {
  ::setenv("BRINDLECOT_TEST_DIR", h.path().c_str(), 1);
  ::setenv("HOME", h.path().c_str(), 1);
  ::unsetenv("ORV_DAEMON_SOCKET");
  ::unsetenv("ORV_WORKSPACE_NS");
  const std::string sock = config::DaemonSocketPath();
  (void)base::MkdirAll(base::DirName(sock));
  return sock;
}

void BM_HookEvalDaemon(benchmark::State& state) {
  StandIn daemon(workspaceSocket());
  measure(state, {orvBinary(), "hook", "eval"}, baseEnv());
  // Every call must have been answered by the stand-in, not the fallback.
  state.counters["daemon_answers"] = daemon.answered();
}

void HookEvalFallback(benchmark::State& state, Home& h) {
  std::vector<std::string> env = baseEnv(h);
  env.push_back("ORV_NO_AUTOSTART=1");
  measure(state, {orvBinary(), "hook", "eval"}, env);
}
void BM_HookEvalFallback(benchmark::State& state) { HookEvalFallback(state, home()); }
void BM_HookEvalFallbackBaseline(benchmark::State& state) { HookEvalFallback(state, baselineHome()); }

// The three in turn (the bare program, the hook with the daemon listening
// at sock, the hook on the fallback with the socket moved away), so that
// they share whatever else the machine is doing and their differences stay
// meaningful on a busy machine. Through a shell, each is started by
// `sh -c`, as an AI client starts a hook.
void interleave(benchmark::State& state, const std::string& sock, bool through_shell) {
  std::vector<std::string> fallback_env = baseEnv();
  fallback_env.push_back("ORV_NO_AUTOSTART=1");
  const std::vector<std::string> floor =
      through_shell ? std::vector<std::string>{"/bin/sh", "-c", floorBinary()}
                    : std::vector<std::string>{floorBinary()};
  const std::vector<std::string> hook =
      through_shell ? std::vector<std::string>{"/bin/sh", "-c", orvBinary() + " hook eval"}
                    : std::vector<std::string>{orvBinary(), "hook", "eval"};
  std::vector<double> floor_us, daemon_us, fallback_us;
  int refused = 0, i = 0;
  for (auto _ : state) {
    floor_us.push_back(runOnce(floor, baseEnv(), i).us);
    const Call d = runOnce(hook, baseEnv(), i);
    daemon_us.push_back(d.us);
    (void)::rename(sock.c_str(), (sock + ".away").c_str());
    const Call f = runOnce(hook, fallback_env, i);
    fallback_us.push_back(f.us);
    (void)::rename((sock + ".away").c_str(), sock.c_str());
    refused += (d.status != 0) + (f.status != 0);
    ++i;
  }
  state.counters["refused"] = refused;
  putPercentiles(state, "floor", floor_us);
  putPercentiles(state, "daemon", daemon_us);
  putPercentiles(state, "fallback", fallback_us);
}

void BM_Interleaved(benchmark::State& state) {
  StandIn daemon(workspaceSocket());
  interleave(state, workspaceSocket(), /*through_shell=*/false);
  state.counters["daemon_answers"] = daemon.answered();
}

// The real daemon of the workspace, started with the home's rules in its
// store and stopped when this goes away. ok() is false when it never
// listened.
class RealDaemon {
 public:
  explicit RealDaemon(Home& h) : sock_(workspaceSocket(h)) {
    const std::string ns = base::BaseName(base::DirName(sock_));
    std::vector<std::string> env = baseEnv(h);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string bin = orvBinary(), daemon_word = "daemon", ns_flag = "--ns=" + ns;
    char* argv[] = {bin.data(), daemon_word.data(), ns_flag.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, cenv.data()) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200 && !config::SocketIsLive(sock_); ++i) ::usleep(10000);
  }
  ~RealDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, config::SocketIsLive(sock_) ? SIGTERM : SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0 && config::SocketIsLive(sock_); }
  const std::string& socket() const { return sock_; }

 private:
  std::string sock_;
  pid_t pid_ = -1;
};

void HookEvalRealDaemon(benchmark::State& state, Home& h) {
  RealDaemon daemon(h);
  if (!daemon.ok()) {
    state.SkipWithError("orv daemon did not listen");
    return;
  }
  measure(state, {orvBinary(), "hook", "eval"}, baseEnv(h));
}
void BM_HookEvalRealDaemon(benchmark::State& state) { HookEvalRealDaemon(state, home()); }
void BM_HookEvalRealDaemonBaseline(benchmark::State& state) { HookEvalRealDaemon(state, baselineHome()); }

// The fallback's own work inside a warm process (no start-up, no page
// faults of a fresh heap): what the fallback costs beyond process start.
void FallbackInProcess(benchmark::State& state, Home& h) {
  (void)workspaceSocket(h);
  ::setenv("ORV_NO_AUTOSTART", "1", 1);
  wire::Request req;
  req.Tool = "Bash";
  req.Client = "claude-code";
  int i = 0;
  for (auto _ : state) {
    req.Input = R"({"command":"git status --short src/file)" + std::to_string(i++) + R"(.txt"})";
    benchmark::DoNotOptimize(hook::evalLocalFallback(req, hook::EvalOptions{}));
  }
  ::unsetenv("ORV_NO_AUTOSTART");
}
void BM_FallbackInProcess(benchmark::State& state) { FallbackInProcess(state, home()); }
void BM_FallbackInProcessBaseline(benchmark::State& state) { FallbackInProcess(state, baselineHome()); }

// A command of about 1 MB, full of the characters a JSON writer may escape
// (<, >, &), judged by the real daemon and by the fallback in turn: the
// daemon path must cost no more than the fallback for it.
void BM_LargeCommandInterleaved(benchmark::State& state) {
  RealDaemon daemon(home());
  if (!daemon.ok()) {
    state.SkipWithError("orv daemon did not listen");
    return;
  }
  const std::string sock = daemon.socket();
  std::string filler;
  while (filler.size() < 1000000) filler += "cat < in.txt > out.txt && echo ok & ";
  filler.resize(1000000);
  std::vector<std::string> fallback_env = baseEnv();
  fallback_env.push_back("ORV_NO_AUTOSTART=1");
  std::vector<double> daemon_us, fallback_us;
  int refused = 0, i = 0;
  for (auto _ : state) {
    const std::string payload =
        R"({"session_id":"bench","transcript_path":"/tmp/t.jsonl","cwd":"/tmp",)"
        R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"echo )" +
        std::to_string(i) + " " + filler + R"("}})";
    const Call d = runOnce({orvBinary(), "hook", "eval"}, baseEnv(), payload);
    daemon_us.push_back(d.us);
    (void)::rename(sock.c_str(), (sock + ".away").c_str());
    const Call f = runOnce({orvBinary(), "hook", "eval"}, fallback_env, payload);
    fallback_us.push_back(f.us);
    (void)::rename((sock + ".away").c_str(), sock.c_str());
    refused += (d.status != 0) + (f.status != 0);
    ++i;
  }
  state.counters["refused"] = refused;
  putPercentiles(state, "daemon", daemon_us);
  putPercentiles(state, "fallback", fallback_us);
}

// The three with the workspace's real daemon, through `sh -c`.
void BM_InterleavedShell(benchmark::State& state) {
  RealDaemon daemon(home());
  if (!daemon.ok()) {
    state.SkipWithError("orv daemon did not listen");
    return;
  }
  interleave(state, daemon.socket(), /*through_shell=*/true);
}

// What each rule adds to a fallback call: homes of 10, 500 and 2,000 rules
// in turn; the per-rule figures are the difference between the largest and
// the smallest over the rules between them, in time and in peak memory.
void BM_FallbackPerRule(benchmark::State& state) {
  static Home small(testing::PlainDenyRules(10)), large(testing::PlainDenyRules(2000));
  Home* homes[] = {&small, &home(), &large};
  std::vector<double> us[3], kb[3];
  int refused = 0, i = 0;
  for (auto _ : state) {
    for (int h = 0; h < 3; ++h) {
      std::vector<std::string> env = baseEnv(*homes[h]);
      env.push_back("ORV_NO_AUTOSTART=1");
      const Call c = runOnce({orvBinary(), "hook", "eval"}, env, i);
      us[h].push_back(c.us);
      kb[h].push_back(double(c.maxrss_kb));
      refused += c.status != 0;
    }
    ++i;
  }
  state.counters["refused"] = refused;
  if (us[0].empty()) return;
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const char* names[] = {"r10", "r500", "r2000"};
  double mus[3], mkb[3];
  for (int h = 0; h < 3; ++h) {
    mus[h] = median(us[h]);
    mkb[h] = median(kb[h]);
    state.counters[std::string(names[h]) + "_median_us"] = mus[h];
    state.counters[std::string(names[h]) + "_maxrss_kb"] = mkb[h];
  }
  state.counters["per_rule_us"] = (mus[2] - mus[0]) / 1990;
  state.counters["per_rule_kb"] = (mkb[2] - mkb[0]) / 1990;
}

BENCHMARK(BM_FallbackPerRule)->Iterations(150)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeCommandInterleaved)->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterleavedShell)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HookEvalRealDaemon)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FallbackInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FallbackInProcessBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Interleaved)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HookEvalDaemon)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HookEvalFallback)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HookEvalRealDaemonBaseline)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HookEvalFallbackBaseline)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
