// Evaluations over the daemon's socket: 1 and 8 concurrent clients, each
// call one connection and one line, against a daemon holding 500 rules.
// Reports the median and 95th percentile latency per call, the calls per
// second and the audit rows set aside for lack of room in the queue. The
// daemon runs in this process with the real dependencies (the asynchronous
// audit writer over the store); the "no_audit" variants leave out the audit
// writer to show the serving path alone, and the drain benchmark shows how
// many rows a second the writer stores; the hand-over benchmark shows what
// the journal adds to an answer. The "debug" argument runs the daemon with
// ORV_DEBUG_ENABLED=1 (every evaluation leaves its debug frames) or without.
// The agent-pace benchmark puts the daemon's round trip beside that of a
// trivial server (one thread: accept, read the line, write a fixed answer,
// close), one call to each in turn with a pause between calls, as a hook's
// calls come: the difference is what the daemon adds to a hook call.
// DAEMON_BENCH_THREADS sets the daemon's serve threads. Not a test: run by
// hand (build/bench/daemon_bench).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "config/paths.h"
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/internal/audit_writer.h"
#include "daemon/internal/daemon_impl.h"
#include "db/db.h"
#include "debugframe/debugframe.h"
#include "engine/audit_entry.h"
#include "rules/rules.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr int kRules = 500;
constexpr int kCallsPerRun = 20000;

std::string rulesText(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "rule bench-" + std::to_string(i) + " {\n  priority " + std::to_string(i % 100) + "\n";
    switch (i % 4) {
      case 0:
        text += "  DENY execution\n  IF command CONTAINS \"forbidden-" + std::to_string(i) + "\"\n";
        break;
      case 1:
        text += "  DENY write\n  IF path GLOB \"**/secret-" + std::to_string(i) + "/**\"\n";
        break;
      case 2:
        text += "  ASK execution\n  PROMPT \"deploy?\"\n  IF command REGEX \"^deploy-" + std::to_string(i) + " .*--prod\"\n";
        break;
      default:
        text += "  LOG read\n  IF path STARTS_WITH \"/var/log/app-" + std::to_string(i) + "\"\n";
        break;
    }
    text += "  MESSAGE \"bench rule " + std::to_string(i) + "\"\n}\n";
  }
  return text;
}

// A daemon on a socket in a fresh temporary home, with kRules rules.
class BenchDaemon {
 public:
  // beforeStart runs once the home is set up, before the daemon starts.
  explicit BenchDaemon(bool audit, bool debug = false, int rules = kRules,
                       const std::function<void()>& beforeStart = nullptr) {
    char tmpl[] = "/tmp/orv-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("BRINDLECOT_TEST_DIR", dir_.c_str(), 1);
    ::setenv("ORV_DAEMON_SOCKET", (dir_ + "/d.sock").c_str(), 1);
    ::setenv("ORV_DAEMON_PID", (dir_ + "/d.pid").c_str(), 1);
    ::setenv("ORV_DB_PATH", (dir_ + "/rules.db").c_str(), 1);
    ::setenv("ORV_WORKSPACE_NS", "be1c4be1", 1);
    // Read by the daemon's start-up.
    ::setenv("ORV_DEBUG_ENABLED", debug ? "1" : "0", 1);
    socket_ = dir_ + "/d.sock";
    {
      auto store = db::Open(dir_ + "/rules.db");
      auto parsed = rules::ParseRulesText(rulesText(rules), "bench.rules");
      if (!store || !parsed) {
        std::fprintf(stderr, "bench set-up failed: %s\n",
                     !store ? store.error().message().c_str() : parsed.error().Error().c_str());
        std::exit(1);
      }
      for (const auto& p : *parsed) {
        auto row = rules::ParsedRuleToDBRule(p);
        if (!row || !(*store)->UpsertRule(*row)) std::exit(1);
      }
    }
    if (beforeStart) beforeStart();
    started_ = Clock::now();
    daemon::Deps deps = daemon::DefaultDeps("1.1.8");
    deps.handle_signals = false;
    if (const char* t = std::getenv("DAEMON_BENCH_THREADS")) deps.serve_threads = std::atoi(t);
    if (!audit) {
      deps.new_auditer = [](db::DB*) -> std::unique_ptr<daemon::Auditer> { return nullptr; };
    }
    d_ = std::make_unique<daemon::detail::Daemon>(std::move(deps));
    thread_ = std::thread([this] { (void)d_->Run(); });
    if (!d_->waitServing(std::chrono::seconds(10))) std::exit(1);
  }
  ~BenchDaemon() {
    d_->requestStop();
    thread_.join();
    (void)base::RemoveAll(dir_);
  }
  const std::string& socket() const { return socket_; }
  Clock::time_point started() const { return started_; }
  // Rows the store holds once the writer has stored what it was handed,
  // and lines set aside in the pending-audit file.
  std::pair<int64_t, int64_t> auditRowsAndSetAside() {
    if (auto* w = dynamic_cast<daemon::detail::inprocAuditWriter*>(d_->audit_.get())) w->WaitIdle();
    int64_t rows = 0, aside = 0;
    if (auto store = db::Open(storePath())) {
      if (auto r = (*store)->SQLDB()->Query("SELECT COUNT(*) FROM audit_log", {}); r && !r->rows.empty()) {
        if (const auto* n = std::get_if<int64_t>(&r->rows[0][0])) rows = *n;
      }
    }
    if (auto text = base::ReadFile(config::PendingAuditPath())) {
      aside = std::count(text->begin(), text->end(), '\n');
    }
    return {rows, aside};
  }
  std::string storePath() const { return dir_ + "/rules.db"; }
  daemon::detail::Daemon& d() { return *d_; }

 private:
  std::string dir_, socket_;
  Clock::time_point started_;
  std::unique_ptr<daemon::detail::Daemon> d_;
  std::thread thread_;
};

void runClients(benchmark::State& state, bool audit) {
  const int clients = int(state.range(0));
  BenchDaemon d(audit, state.range(1) != 0);
  // A mix of ordinary calls that match no rule (the common case, and the
  // one that consults the most of the index). pid 0 keeps the rate limit
  // out; each shell command carries its client and call number, so that the
  // loop and thrash guards, which see the calls of all clients as one
  // stream, never meet the same command twice.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {R"({"tool":"Bash","input":{"command":"ls -la /tmp/)", R"("},"client":"claude-code"})"},
      {R"({"tool":"Read","input":{"file_path":"/home/dev/project/src/main.cpp"},"client":"claude-code"})", ""},
      {R"({"tool":"Bash","input":{"command":"git status --short src/)", R"("},"client":"claude-code"})"},
      {R"({"tool":"Grep","input":{"pattern":"TODO","path":"src"},"client":"claude-code"})", ""},
      {R"({"tool":"Bash","input":{"command":"npm test -- --watch=false )", R"("},"client":"claude-code"})"},
      {R"({"tool":"Edit","input":{"file_path":"/home/dev/project/README.md","old_string":"a","new_string":"b"},"client":"claude-code"})", ""},
      {R"({"tool":"Bash","input":{"command":"python3 -m pytest tests/unit/)", R"( -q"},"client":"claude-code"})"},
      {R"({"tool":"Bash","input":{"command":"docker compose ps )", R"("},"client":"claude-code"})"},
  };
  auto request = [&](int c, int i) {
    const auto& [head, tail] = requests[size_t(i + c) % requests.size()];
    if (tail.empty()) return head;
    return head + "c" + std::to_string(c) + "-" + std::to_string(i) + tail;
  };
  std::atomic<int64_t> refused{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = lat[size_t(c)];
        mine.reserve(kCallsPerRun / clients);
        for (int i = 0; i < kCallsPerRun / clients; ++i) {
          const std::string line = request(c, i);
          const auto t0 = Clock::now();
          auto r = daemon::ExchangeLine(d.socket(), line, std::chrono::seconds(2),
                                        std::chrono::seconds(2));
          const auto t1 = Clock::now();
          if (!r || !r->complete) {
            state.SkipWithError("exchange failed");
            return;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          if (r->line.find(R"("decision":"allow")") == std::string::npos) refused.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) return;
    state.counters["median_us"] = all[all.size() / 2];
    state.counters["p95_us"] = all[all.size() * 95 / 100];
    state.counters["calls_per_s"] = double(all.size()) / secs;
    state.counters["not_allowed"] = double(refused.load());
    // Every request is one the rules allow: a refusal (a rate, loop or
    // thrash guard, or a rule) means the figures timed something else.
    if (refused.load() > 0) state.SkipWithError("some calls were refused instead of evaluated");
    // Audit rows the writer could not queue and set aside for the next start;
    // every answered call is a row stored or set aside, none lost.
    state.counters["audit_overflow"] = double(d.d().auditCounters().overflowed);
    if (audit) {
      const auto [rows, aside] = d.auditRowsAndSetAside();
      state.counters["audit_lost"] = double(int64_t(all.size()) - rows - aside);
    }
  }
}

// The same requests answered in process, without the socket: what one
// evaluation costs the daemon (reload check, mode, guard, engine, audit
// hand-over, answer); the "no_audit" variant leaves the audit writer out.
void answerInProcess(benchmark::State& state, bool audit) {
  BenchDaemon d(audit, state.range(0) != 0);
  const std::vector<std::string> requests = {
      R"({"tool":"Bash","input":{"command":"ls -la /tmp"}})" "\n",
      R"({"tool":"Read","input":{"file_path":"/home/dev/project/src/main.cpp"}})" "\n",
      R"({"tool":"Bash","input":{"command":"git status --short"}})" "\n",
      R"({"tool":"Bash","input":{"command":"docker compose ps"}})" "\n",
  };
  size_t i = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    const std::string answer = d.d().answerFor(requests[i++ % requests.size()]);
    refused += answer.find(R"("decision":"allow")") == std::string::npos;
  }
  if (refused > 0) state.SkipWithError("some calls were refused instead of evaluated");
}
void BM_AnswerInProcess(benchmark::State& state) { answerInProcess(state, true); }
void BM_AnswerInProcess_no_audit(benchmark::State& state) { answerInProcess(state, false); }

// What the trace of one evaluation costs by itself: begun, marked five
// times and finished, with debug frames off (what every evaluation pays)
// and on (frames built and pushed into the ring; no pack for an allow).
void BM_EvalTrace(benchmark::State& state) {
  daemon::detail::Daemon d(daemon::Deps{});
  debugframe::SetEnabled(state.range(0) != 0);
  const std::string input = R"({"command":"git status --short"})";
  for (auto _ : state) {
    daemon::detail::evalTrace t = d.beginEvalTrace("Bash", input);
    t.mark(debugframe::kStageParse, debugframe::kResultOK);
    t.mark(debugframe::kStageMatch, debugframe::kResultSkip);
    t.mark(debugframe::kStageDecide, debugframe::kResultOK);
    t.mark(debugframe::kStageAudit, debugframe::kResultOK);
    t.mark(debugframe::kStageRespond, debugframe::kResultOK);
    d.finishEvalTrace(t, "allow");
    benchmark::DoNotOptimize(t);
  }
  debugframe::SetEnabled(false);
}

// How many rows a second the audit writer stores: entries are imported (the
// import waits for room in the queue) as fast as the drain takes them.
void BM_AuditWriterDrain(benchmark::State& state) {
  char tmpl[] = "/tmp/orv-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("BRINDLECOT_TEST_DIR", dir.c_str(), 1);
  auto store = db::Open(dir + "/rules.db");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  engine::AuditEntry e;
  e.Tool = "Bash";
  e.Input = R"({"command":"ls -la /tmp"})";
  e.Decision = "allow";
  e.Source = "daemon";
  e.Client = "claude-code";
  e.DurationNs = 12345;
  for (auto _ : state) {
    daemon::detail::inprocAuditWriter w(daemon::detail::storeAuditSink(store->get()));
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerRun; ++i) w.Import(e, 0);
    w.WaitIdle();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["rows_per_s"] = kCallsPerRun / secs;
    state.counters["audit_overflow"] = double(w.Counters().overflowed);
  }
  (void)base::RemoveAll(dir);
}

// A store that keeps nothing, so that only the hand-over is measured.
class discardSink final : public daemon::detail::auditSink {
 public:
  base::Status LogAudit(const db::AuditEntry&) override { return base::Ok(); }
  base::Status LogAuditBatch(const std::vector<db::AuditEntry>&) override { return base::Ok(); }
  base::Status RotateAuditLog() override { return base::Ok(); }
};

// What handing one row to the audit writer adds to an answer, without and
// with the journal (the row appended to it before the answer leaves): the
// median and 95th percentile of one Write, one every 20 µs.
void BM_AuditHandOver(benchmark::State& state) {
  char tmpl[] = "/tmp/orv-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  daemon::detail::auditWriterOptions opts;
  opts.pendingPath = dir + "/pending_audit.jsonl";
  if (state.range(0) != 0) opts.journalPath = dir + "/d.sock.audit-journal";
  engine::AuditEntry e;
  e.Tool = "Bash";
  e.Input = R"({"command":"git status --short","description":"show the working tree"})";
  e.Decision = "allow";
  e.Source = "daemon";
  e.Client = "claude-code";
  e.SessionID = "0b6c3f0e-5a0f-4d7e-9d4b-3c1e2a9f8b71";
  e.DurationNs = 12345;
  std::vector<double> lat;
  lat.reserve(1 << 20);
  {
    daemon::detail::inprocAuditWriter w(std::make_unique<discardSink>(), opts);
    for (auto _ : state) {
      const auto t0 = Clock::now();
      w.Write(e);
      const auto t1 = Clock::now();
      lat.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      // Calls at the pace a busy daemon answers them, not faster than the
      // drain could ever keep up with.
      while (Clock::now() - t0 < std::chrono::microseconds(20)) {
      }
    }
    state.counters["audit_overflow"] = double(w.Counters().overflowed);
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["median_ns"] = lat[lat.size() / 2];
    state.counters["p95_ns"] = lat[lat.size() * 95 / 100];
  }
  (void)base::RemoveAll(dir);
}

// One client's calls against a daemon holding 5,000 rules while, with
// "commits" 1, another connection to the store (another process's hook or
// daemon) commits an audit row every 2 ms: such a commit changes the store's
// data version, and what the daemon does about it must not show in the
// answers' latency.
void BM_EvalUnderOutsideCommits(benchmark::State& state) {
  BenchDaemon d(true, false, 5000);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> commits{0};
  std::thread writer;
  if (state.range(0) != 0) {
    writer = std::thread([&] {
      auto other = db::Open(d.storePath());
      if (!other) return;
      db::AuditEntry row;
      row.Tool = "Bash";
      row.Input = R"({"command":"ls"})";
      row.Decision = "allow";
      row.Source = "hook-fallback";
      for (int64_t i = 0; !stop.load(); ++i) {
        row.ID = "outside-" + std::to_string(i);
        if ((*other)->LogAudit(row)) commits.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      (void)(*other)->Close();
    });
  }
  const std::vector<std::string> requests = {
      R"({"tool":"Bash","input":{"command":"ls -la /tmp"},"client":"claude-code"})",
      R"({"tool":"Read","input":{"file_path":"/home/dev/project/src/main.cpp"},"client":"claude-code"})",
      R"({"tool":"Bash","input":{"command":"git status --short"},"client":"claude-code"})",
      R"({"tool":"Bash","input":{"command":"docker compose ps"},"client":"claude-code"})",
  };
  std::vector<double> lat;
  int64_t refused = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5000; ++i) {
      const auto t0 = Clock::now();
      auto r = daemon::ExchangeLine(d.socket(), requests[size_t(i) % requests.size()],
                                    std::chrono::seconds(2), std::chrono::seconds(2));
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!r || !r->complete) {
        state.SkipWithError("exchange failed");
        break;
      }
      refused += r->line.find(R"("decision":"allow")") == std::string::npos;
      // An agent's pace rather than a flood: the commits land between calls.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  stop = true;
  if (writer.joinable()) writer.join();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["median_us"] = lat[lat.size() / 2];
    state.counters["p95_us"] = lat[lat.size() * 95 / 100];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
  state.counters["outside_commits"] = double(commits.load());
  if (refused > 0) state.SkipWithError("some calls were refused instead of evaluated");
}

// A start with many rows set aside by an earlier run: the first answer must
// not wait for their import, which runs beside the answers.
void BM_FirstAnswerWithSetAsideRows(benchmark::State& state) {
  const int64_t rows = state.range(0);
  for (auto _ : state) {
    BenchDaemon d(true, false, kRules, [&] {
      std::string text;
      for (int64_t i = 0; i < rows; ++i) {
        text += R"({"client":"claude-code","decision":"allow","id":"aside-)" + std::to_string(i) +
                R"(","input":{"command":"ls"},"source":"daemon","timestamp":1700000000,"tool":"Bash"})" "\n";
      }
      (void)base::MkdirAll(base::DirName(config::PendingAuditPath()));
      (void)base::WriteFile(config::PendingAuditPath(), text);
    });
    auto r = daemon::ExchangeLine(d.socket(), R"({"tool":"Bash","input":{"command":"ls -la"}})",
                                  std::chrono::seconds(5), std::chrono::seconds(5));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - d.started()).count();
    if (!r || !r->complete) state.SkipWithError("no answer");
    state.counters["first_answer_ms"] = ms;
  }
}

// The least a server can do for one exchange: one thread blocked in
// accept, a blocking read of the line, a fixed answer, close.
class trivialServer {
 public:
  explicit trivialServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0) {
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~trivialServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    static const char kAnswer[] = "{\"decision\":\"allow\",\"degraded\":false}\n";
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char buf[4096];
      std::string line;
      while (line.find('\n') == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, size_t(n));
      }
      (void)!::write(c, kAnswer, sizeof kAnswer - 1);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::thread thread_;
};

// One sequential client at a hook's pace (a pause of 1 ms between calls, so
// the daemon's threads are asleep when a call comes), calling the daemon
// and the trivial server in turn: the median and 95th percentile of each,
// and the daemon's median excess; "audit" 0 leaves the audit writer out.
void BM_RoundTripAtAgentPace(benchmark::State& state) {
  BenchDaemon d(state.range(0) != 0);
  const std::string trivialPath = base::DirName(d.socket()) + "/trivial.sock";
  trivialServer trivial(trivialPath);
  std::vector<double> daemonUs, trivialUs;
  int64_t refused = 0;
  auto call = [&](const std::string& path, int i, std::vector<double>* out) {
    const std::string line = R"({"tool":"Bash","input":{"command":"git status --short src/f)" +
                             std::to_string(i) + R"("},"client":"claude-code"})";
    const auto t0 = Clock::now();
    auto r = daemon::ExchangeLine(path, line, std::chrono::seconds(2), std::chrono::seconds(2));
    out->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r || !r->complete) return false;
    refused += r->line.find(R"("decision":"allow")") == std::string::npos;
    return true;
  };
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      if (!call(trivialPath, i, &trivialUs) || !call(d.socket(), i, &daemonUs)) {
        state.SkipWithError("exchange failed");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto put = [&](const char* name, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters[std::string(name) + "_median_us"] = us[us.size() / 2];
    state.counters[std::string(name) + "_p95_us"] = us[us.size() * 95 / 100];
  };
  if (daemonUs.empty()) return;
  put("daemon", daemonUs);
  put("trivial", trivialUs);
  state.counters["excess_median_us"] = daemonUs[daemonUs.size() / 2] - trivialUs[trivialUs.size() / 2];
  if (refused > 0) state.SkipWithError("some calls were refused instead of evaluated");
}

void BM_EvalOverSocket(benchmark::State& state) { runClients(state, true); }
void BM_EvalOverSocket_no_audit(benchmark::State& state) { runClients(state, false); }

BENCHMARK(BM_AnswerInProcess)->ArgName("debug")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnswerInProcess_no_audit)->ArgName("debug")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvalTrace)->ArgName("debug")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AuditHandOver)->ArgName("journal")->Arg(0)->Arg(1)->Iterations(200000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AuditWriterDrain)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvalOverSocket)->ArgNames({"clients", "debug"})->ArgsProduct({{1, 8}, {0, 1}})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstAnswerWithSetAsideRows)->ArgName("rows")->Arg(0)->Arg(160000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvalUnderOutsideCommits)->ArgName("commits")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripAtAgentPace)->ArgName("audit")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvalOverSocket_no_audit)->ArgNames({"clients", "debug"})->ArgsProduct({{1, 8}, {0}})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
