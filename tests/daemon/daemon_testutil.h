// Shared pieces of the daemon tests: a small stand-in engine, a fixture that
// runs a daemon in process on a socket in a temporary home, and helpers to
// put rules into the store from a second connection.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/internal/ask_record.h"
#include "daemon/internal/audit_writer.h"
#include "daemon/internal/daemon_impl.h"
#include "db/db.h"
#include "engine/rule_meta.h"
#include "testing/testing.h"
#include "wire/wire.h"

namespace orv::daemon::testutil {

// Matches a rule when its target equals the tool name (highest priority
// first); the verdict carries the rule's decision, id, message and the
// metadata's substitute. Counts loads; can be told to refuse one.
class FakeEngine final : public Evaluer, public RuleLoader {
 public:
  base::Result<std::optional<wire::EvalResult>> Eval(std::string_view tool, std::string_view input,
                                                     int64_t pid, bool enforcement) override {
    std::lock_guard l(mu_);
    lastInput_ = std::string(input);
    lastPID_ = pid;
    lastEnforcement_ = enforcement;
    if (failEval_) return base::Failf("engine broke");
    for (size_t i = 0; i < rules_.size(); ++i) {
      const db::Rule& r = rules_[i];
      if (r.Enabled == 0 || r.Target != tool) continue;
      wire::EvalResult v;
      v.Decision = r.Decision;
      v.RuleID = r.ID;
      v.Reason = r.Message.empty() && i < metas_.size() ? metas_[i].Message : r.Message;
      if (i < metas_.size()) v.Substitute = metas_[i].Substitute;
      v.Webhook = "hook";
      return std::optional<wire::EvalResult>(v);
    }
    return std::optional<wire::EvalResult>();
  }
  void Shutdown() override {}

  base::Status LoadRulesWithReport(const std::vector<db::Rule>& rules,
                                   const std::vector<engine::RuleMeta>& metas, bool) override {
    std::lock_guard l(mu_);
    ++loads_;
    if (refuseLoad_) return base::Failf("engine refused");
    rules_ = rules;
    metas_ = metas;
    return base::Ok();
  }

  int loads() {
    std::lock_guard l(mu_);
    return loads_;
  }
  std::vector<engine::RuleMeta> metas() {
    std::lock_guard l(mu_);
    return metas_;
  }
  std::string lastInput() {
    std::lock_guard l(mu_);
    return lastInput_;
  }
  int64_t lastPID() {
    std::lock_guard l(mu_);
    return lastPID_;
  }
  bool lastEnforcement() {
    std::lock_guard l(mu_);
    return lastEnforcement_;
  }
  void setRefuseLoad(bool v) {
    std::lock_guard l(mu_);
    refuseLoad_ = v;
  }
  void setFailEval(bool v) {
    std::lock_guard l(mu_);
    failEval_ = v;
  }

 private:
  std::mutex mu_;
  std::vector<db::Rule> rules_;
  std::vector<engine::RuleMeta> metas_;
  int loads_ = 0;
  bool refuseLoad_ = false;
  bool failEval_ = false;
  std::string lastInput_;
  int64_t lastPID_ = 0;
  bool lastEnforcement_ = false;
};

inline db::Rule MakeRule(std::string id, std::string target, std::string decision,
                         int64_t priority = 10, std::string message = "") {
  db::Rule r;
  r.ID = std::move(id);
  r.Priority = priority;
  r.Severity = "error";
  r.Decision = std::move(decision);
  r.Target = std::move(target);
  r.Groups = "[]";
  r.Message = message.empty() ? "rule " + r.ID : std::move(message);
  r.Enabled = 1;
  return r;
}

// A clock that moves only when told.
class FakeClock final : public base::TimeSource {
 public:
  base::TimePoint Now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  base::TimePoint now_ = base::FromUnixSeconds(1'700'000'000);
};

// A temporary home with the daemon's socket, PID record and store in it,
// and a workspace hash and project root of its own: tests running side by
// side must not see each other's daemons (or test programs, whose names
// look like unmarked daemons of the development build) as competitors.
class DaemonEnv {
 public:
  DaemonEnv()
      : ns_(base::RandomHex(6)),
        socket_(home_.dir().Sub("run/d.sock")),
        pid_(home_.dir().Sub("run/d.pid")),
        db_(home_.dir().Sub("rules.db")),
        envSocket_("ORV_DAEMON_SOCKET", socket_),
        envPid_("ORV_DAEMON_PID", pid_),
        envDB_("ORV_DB_PATH", db_),
        envNS_("ORV_WORKSPACE_NS", ns_),
        envRoot_("ORV_PROJECT_CWD", home_.path()),
        envMode_("ORV_RULE_WRITE_ENFORCEMENT", "1"),
        // A program under the system's temporary folder counts as a
        // development build, whose daemons are never proven live; a checkout
        // built there (as CI may do) must not turn that on for the test
        // daemons, so their temporary folder is one of the test's own.
        envTmp_("TMPDIR", home_.dir().Sub("tmp")) {
    (void)base::MkdirAll(home_.dir().Sub("tmp"));
  }

  const std::string& ns() const { return ns_; }
  const std::string& socket() const { return socket_; }
  const std::string& pidPath() const { return pid_; }
  const std::string& dbPath() const { return db_; }
  const testing::TempDir& dir() const { return home_.dir(); }
  std::string dataHome() const { return home_.dir().Sub(".brindlecot"); }

  // A second connection to the store, as another process's would be.
  db::DB& store() {
    if (!store_) {
      auto s = db::Open(db_);
      if (!s) ADD_FAILURE() << s.error().message();
      store_ = std::move(*s);
    }
    return *store_;
  }
  // Drops the second connection; the next store() opens the file at the path anew.
  void CloseStore() { store_.reset(); }
  void Upsert(const db::Rule& r) {
    auto st = store().UpsertRule(r);
    ASSERT_TRUE(st) << st.error().message();
  }
  void SetMode(const std::string& mode) {
    (void)base::MkdirAll(dataHome());
    ASSERT_TRUE(base::WriteFile(dataHome() + "/mode-state.json", "{\"mode\":\"" + mode + "\"}"));
  }

 private:
  testing::TestHome home_;
  std::string ns_;
  std::string socket_, pid_, db_;
  testing::ScopedEnv envSocket_, envPid_, envDB_, envNS_, envRoot_, envMode_, envTmp_;
  std::unique_ptr<db::DB> store_;
};

// A daemon served in process on a thread of its own.
class RunningDaemon {
 public:
  explicit RunningDaemon(Deps deps) : d_(std::make_unique<detail::Daemon>(std::move(deps))) {
    thread_ = std::thread([this] { result_ = d_->Run(); });
  }
  ~RunningDaemon() { Stop(); }

  bool WaitServing() { return d_->waitServing(std::chrono::seconds(10)); }
  base::Status Stop() {
    if (thread_.joinable()) {
      d_->requestStop();
      thread_.join();
    }
    return result_;
  }
  detail::Daemon& d() { return *d_; }

 private:
  std::unique_ptr<detail::Daemon> d_;
  std::thread thread_;
  base::Status result_;
};

inline Deps TestDeps(std::shared_ptr<FakeEngine> engine, const base::TimeSource* clock = nullptr) {
  Deps deps;
  deps.version = "1.1.8";
  deps.handle_signals = false;
  deps.serve_threads = 4;
  deps.clock = clock;
  if (engine) deps.new_evaluator = [engine] { return std::shared_ptr<Evaluer>(engine); };
  return deps;
}

// A Unix socket listening at path (its folder must exist); -1 on failure.
inline int ListenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the daemon's audit writer and ask recorder have written what
// they were handed so far.
inline void FlushAudit(detail::Daemon& d) {
  if (auto* w = dynamic_cast<detail::inprocAuditWriter*>(d.audit_.get())) w->WaitIdle();
  if (d.asks_) d.asks_->WaitIdle();
}

// The daemon's answer to one request line, parsed; an empty document (and a
// failed expectation) when the answer is not JSON.
inline base::json::OrderedJson AnswerJSON(detail::Daemon& d, const std::string& line) {
  const std::string answer = d.answerFor(line + "\n");
  auto v = base::json::Parse(answer);
  EXPECT_TRUE(v) << answer;
  return v ? *v : base::json::OrderedJson();
}

// One exchange; the answer line without its line feed ("" when none came).
inline std::string Ask(const std::string& socket, std::string_view line) {
  auto r = ExchangeLine(socket, line, std::chrono::seconds(2), std::chrono::seconds(15));
  if (!r) return "error: " + r.error().message();
  std::string s = r->line;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace orv::daemon::testutil
