// The real `orv daemon` as a child process: start-up refusals, the stop on
// SIGTERM, the parent watch and the command's own flags and arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/platform.h"
#include "base/socket.h"
#include "config/paths.h"
#include "child_testutil.h"
#include "daemon/internal/endpoint.h"
#include "daemon/internal/lease.h"
#include "daemon/internal/pending_audit.h"
#include "daemon_testutil.h"
#include "resourcelimit/resourcelimit.h"
#include "rules/rules.h"

namespace orv::daemon {
namespace {

using testutil::Ask;
using testutil::DaemonEnv;
using namespace std::chrono_literals;

using testutil::Child;
using testutil::waitListening;

// Starts a daemon, checks that an empty request gets the fixed block answer, then leaves a second
// connection holding only half a request while SIGTERM arrives; the daemon must still finish and
// answer that request before it exits and removes its socket, PID record and lease folder.
TEST(DaemonProcess, SigtermStopsAfterInFlightAnswers) {
  DaemonEnv env;
  Child d(env, env.dir().Sub("d.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  EXPECT_EQ(Ask(env.socket(), "{}"), R"({"decision":"block","reason":"missing tool","degraded":false})");

  auto fd = base::DialUnix(env.socket(), 2s);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(*fd, "{\"tool\":", 8), 8);  // in flight
  // A later connection answered means the earlier one was accepted.
  EXPECT_NE(Ask(env.socket(), R"({"__cmd":"metrics"})").find("\"ok\":true"), std::string::npos);
  ::kill(d.pid(), SIGTERM);
  // Gives the signal time to start the stop before the rest of the request is sent, so the answer
  // has to come from a daemon that is already stopping.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::write(*fd, "\"Bash\"}\n", 8), 8);
  char buf[512];
  std::string got;
  ssize_t n;
  while ((n = ::read(*fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(*fd);
  // With an empty store, a complete {"tool":"Bash"} request is allowed, so "allow" here proves the
  // half-sent request was evaluated.
  EXPECT_NE(got.find(R"("decision":"allow")"), std::string::npos) << got;

  // A clean stop exits 0 and must remove the socket, the PID file and the ".owner" lease folder.
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_FALSE(base::PathExists(env.socket()));
  EXPECT_FALSE(base::PathExists(env.pidPath()));
  EXPECT_FALSE(base::PathExists(env.socket() + ".owner"));
  // The test expects exactly one audit row, so the earlier missing-tool block and the metrics
  // command must leave no row.
  auto rows = env.store().QueryAuditRecent(10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);  // the in-flight evaluation, audited
}

// The daemon runs with an empty store, a rule is then written into the store, and polling must see
// a block by that rule within 500 ms of the write.
TEST(DaemonProcess, RuleSyncedWhileRunningIsInForceWithinHalfASecond) {
  DaemonEnv env;
  Child d(env, env.dir().Sub("d.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  // Each call a different command, so the engine's loop guard stays quiet.
  int n = 0;
  // Appends an increasing suffix to each call, so the commands run "rm -rf /tmp/x0", "rm -rf
  // /tmp/x1", and so on.
  auto call = [&] {
    return R"({"tool":"Bash","input":{"command":"rm -rf /tmp/x)" + std::to_string(n++) + R"("}})";
  };
  auto first = base::json::Parse(Ask(env.socket(), call()));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["decision"], "allow");
  // With no rules the call is still allowed, but the answer is marked degraded with the reason
  // zero_rules.
  EXPECT_EQ((*first)["degraded_reason"], "zero_rules");  // an empty store

  auto parsed = rules::ParseRulesText(
      "rule no-rm {\n  DENY execution\n  IF command CONTAINS \"rm -rf\"\n  MESSAGE \"no rm\"\n}\n",
      "sync.rules");
  ASSERT_TRUE(parsed);
  auto row = rules::ParsedRuleToDBRule(parsed->at(0));
  ASSERT_TRUE(row);
  // The clock starts before Upsert, so the measured time includes writing the rule as well as the
  // daemon picking it up.
  const auto synced = std::chrono::steady_clock::now();
  env.Upsert(*row);
  std::string answer;
  // Polls every 10 ms with a 5 s cap, so a daemon that never picks up the rule ends the test with
  // its answer and log instead of hanging.
  while (std::chrono::steady_clock::now() - synced < 5s) {
    answer = Ask(env.socket(), call());
    if (answer.find(R"("decision":"block")") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto inForce = std::chrono::steady_clock::now() - synced;
  EXPECT_NE(answer.find(R"("rule_id":"no-rm","reason":"no rm")"), std::string::npos) << answer << d.Log();
  EXPECT_NE(answer.find(R"("degraded":false)"), std::string::npos) << answer;
  // The 500 ms bound is checked apart from the 5 s poll cap, so a late pickup still fails here.
  EXPECT_LT(inForce, 500ms) << d.Log();
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Three SIGKILLs in the middle of a stream of evaluations: every answered
// call has its audit row, and only one, once the next start has handed the
// dead daemon's journal over.
TEST(DaemonProcess, KilledDaemonsLoseNoAnsweredRowAndDuplicateNone) {
  // The shared state is read by the client threads and by the main thread, which decides when to
  // kill and restart the daemon.
  DaemonEnv env;
  std::mutex mu;
  std::set<int> answered;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  auto answeredCount = [&] {
    std::lock_guard l(mu);
    return answered.size();
  };
  // Each call takes a unique n from the atomic counter and sends "echo n". Only a complete reply
  // that says allow records n as answered, so calls cut off by a kill never count.
  auto client = [&] {
    while (!stop.load()) {
      const int n = next++;
      auto r = ExchangeLine(env.socket(),
                            R"({"tool":"Bash","input":{"command":"echo )" + std::to_string(n) + R"("}})",
                            1s, 2s);
      if (r && r->complete && r->line.find(R"("decision":"allow")") != std::string::npos) {
        std::lock_guard l(mu);
        answered.insert(n);
      } else {
        std::this_thread::sleep_for(2ms);  // between a kill and the next start
      }
    }
  };
  // The Child is held through a pointer so that each daemon can be replaced by a fresh one after
  // it is killed.
  auto d = std::make_unique<Child>(env, env.dir().Sub("d0.log"));
  ASSERT_TRUE(waitListening(env, *d)) << d->Log();
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(client);
  // Runs four rounds that each wait for 200 more answers. Rounds 1 to 3 then SIGKILL the daemon
  // and start the next one, and round 4 only waits, so three kills fall between stretches of at
  // least 200 answered calls.
  for (int kill = 1; kill <= 4; ++kill) {
    // The target is relative, so with 350 calls answered so far the round waits until 550 are
    // answered.
    const size_t target = answeredCount() + 200;
    EXPECT_TRUE(testing::WaitFor([&] { return answeredCount() >= target; }, 20s)) << d->Log();
    if (kill == 4) break;
    ::kill(d->pid(), SIGKILL);
    d->Wait();
    d = std::make_unique<Child>(env, env.dir().Sub("d" + std::to_string(kill) + ".log"));
    ASSERT_TRUE(waitListening(env, *d)) << d->Log();
  }
  // Stops the clients before the final SIGTERM, so no answer can arrive after the last clean stop.
  stop = true;
  for (auto& t : clients) t.join();
  ::kill(d->pid(), SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Log();
  // Rows a full queue set aside wait in the pending-audit file for the next
  // start, which stores them beside its first answers: the stop waits for
  // that import to finish (a stop during it leaves the rest for the start
  // after, under the same ids).
  d = std::make_unique<Child>(env, env.dir().Sub("last.log"));
  ASSERT_TRUE(waitListening(env, *d)) << d->Log();
  const std::string pending = config::PendingAuditPath();
  // The import is finished only when neither the pending-audit file nor its importing-suffix file
  // is left.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return !base::PathExists(pending) &&
               !base::PathExists(pending + std::string(detail::kPendingAuditImportingSuffix));
      },
      20s))
      << d->Log();
  ::kill(d->pid(), SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Log();

  // Counts stored rows per call number, taken from the "echo n" command.
  std::map<int, int> rows;
  auto st = env.store().SQLDB()->QueryEach(
      "SELECT input FROM audit_log WHERE tool = 'Bash'", {}, [&](const db::Row& r) -> base::Status {
        auto input = base::json::Parse(r.Text(0));
        // substr(5) drops the five characters of "echo ", so "echo 42" counts toward 42.
        if (input) ++rows[std::stoi((*input)["command"].get<std::string>().substr(5))];
        return base::Ok();
      });
  ASSERT_TRUE(st) << st.error().message();
  size_t lost = 0;
  // rows[n] adds a zero entry for an n that has no row, so lost counts every answered call with no
  // audit row at all.
  for (int n : answered) lost += rows[n] == 0;
  EXPECT_EQ(lost, 0u) << "of " << answered.size() << " answered";
  // A count above 1 would mean a journal row was stored again by a later start.
  for (const auto& [n, count] : rows) EXPECT_LE(count, 1) << "echo " << n;
  // A clean stop leaves no journal behind.
  const std::string journal = base::BaseName(detail::auditJournalPath(env.socket()));
  for (const auto& name : base::ListDir(base::DirName(env.socket())).value_or(std::vector<std::string>{})) {
    EXPECT_FALSE(name.starts_with(journal)) << name;
  }
}

// A FIFO where the pending-audit file belongs is not waited on: the daemon
// answers, and a stop ends it (an import held in open() kept it alive).
TEST(DaemonProcess, AFifoAtThePendingAuditFileHoldsNothing) {
  // Makes a FIFO at the pending-audit path before start, where a blocking open() for reading would
  // wait for a writer that never comes. The daemon must still answer and exit 0 on SIGTERM.
  DaemonEnv env;
  const std::string pending = config::PendingAuditPath();
  ASSERT_TRUE(base::MkdirAll(base::DirName(pending), 0755));
  // The parent folder is created first, because mkfifo does not create missing folders.
  ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
  Child d(env, env.dir().Sub("fifo.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  EXPECT_EQ(Ask(env.socket(), "{}"), R"({"decision":"block","reason":"missing tool","degraded":false})");
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
}

// The audit rows the store holds for tool, by their input's "n".
std::map<int, int> rowsByN(DaemonEnv& env, const std::string& tool) {
  std::map<int, int> rows;
  auto st = env.store().SQLDB()->QueryEach(
      "SELECT input FROM audit_log WHERE tool = ?", {tool}, [&](const db::Row& r) -> base::Status {
        auto input = base::json::Parse(r.Text(0));
        if (input && input->contains("n")) ++rows[(*input)["n"].get<int>()];
        return base::Ok();
      });
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(st) << st.error().message();
  return rows;
}

// Used as a WaitFor predicate. It is true once both the pending file and its importing-suffix
// sibling are gone, that is, once an import has finished.
bool pendingAuditGone() {
  const std::string pending = config::PendingAuditPath();
  return !base::PathExists(pending) &&
         !base::PathExists(pending + std::string(detail::kPendingAuditImportingSuffix));
}

// The doubled braces are literal braces in fmt, so probeLine("Held", 1) gives
// {"input":{"n":1},"source":"fail-open","tool":"Held"} followed by a newline.
std::string probeLine(const std::string& tool, int n) {
  return fmt::format(R"({{"input":{{"n":{}}},"source":"fail-open","tool":"{}"}})"
                     "\n",
                     n, tool);
}

// An appender that found the file under its name and holds its lock writes
// its line after the import moved the file away: the import waits for it,
// so the line is read before the file goes.
TEST(DaemonProcess, ImportWaitsForAnAppenderThatHoldsTheFile) {
  // Keeps an exclusive flock on the pending file across the daemon's import and writes a second
  // line only after the file has left its name. Both lines must end up stored once each.
  DaemonEnv env;
  const std::string pending = config::PendingAuditPath();
  // The first line is in the file before the daemon starts, so the import has something to move
  // aside.
  ASSERT_TRUE(detail::appendPendingAudit(pending, probeLine("Held", 1)));
  const int fd = ::open(pending.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This lock plays the part of an appender that opened the file under its name and now holds it.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  Child d(env, env.dir().Sub("d.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  // The file vanishing from its path shows that the import has moved it aside.
  EXPECT_TRUE(testing::WaitFor([&] { return !base::PathExists(pending); }, 10s));  // moved aside
  std::this_thread::sleep_for(300ms);  // an import that did not wait has read to the end by now
  const std::string late = probeLine("Held", 2);
  // The write goes through the fd opened earlier, so it lands in the moved file and not at the
  // pending path.
  ASSERT_EQ(::write(fd, late.data(), late.size()), ssize_t(late.size()));
  ::close(fd);
  EXPECT_TRUE(testing::WaitFor(pendingAuditGone, 10s)) << d.Log();
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  // Both lines are expected exactly once: n=1 from before the move and n=2 written after it.
  EXPECT_EQ(rowsByN(env, "Held"), (std::map<int, int>{{1, 1}, {2, 1}}));
}

// Lines appended without pause while daemon after daemon starts, imports
// and stops: every line is stored once in the end.
TEST(DaemonProcess, LinesAppendedDuringImportsAreAllStored) {
  // Four threads keep appending lines while eight daemons in turn start, import and stop, and a
  // last daemon then clears what is left. Every line number handed out must be stored exactly
  // once.
  DaemonEnv env;
  const std::string pending = config::PendingAuditPath();
  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> appenders;
  // Each appender takes a unique n, and failed counts appends that returned an error. The test
  // expects none.
  for (int i = 0; i < 4; ++i) {
    appenders.emplace_back([&] {
      while (!stop.load()) {
        if (!detail::appendPendingAudit(pending, probeLine("Appended", next++))) ++failed;
        std::this_thread::sleep_for(200us);
      }
    });
  }
  // The pause grows as 0, 40, up to 280 ms, so the SIGTERMs land at different points of each
  // start's import.
  for (int start = 0; start < 8; ++start) {
    Child d(env, env.dir().Sub(fmt::format("d{}.log", start)));
    ASSERT_TRUE(waitListening(env, d)) << d.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * start));
    ::kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(20s), 0) << d.Log();
  }
  stop = true;
  for (auto& t : appenders) t.join();
  // This start comes after the appenders have stopped, so its import can drain the file
  // completely.
  Child last(env, env.dir().Sub("last.log"));
  ASSERT_TRUE(waitListening(env, last)) << last.Log();
  EXPECT_TRUE(testing::WaitFor(pendingAuditGone, 30s)) << last.Log();
  ::kill(last.pid(), SIGTERM);
  EXPECT_EQ(last.Wait(20s), 0) << last.Log();

  EXPECT_EQ(failed.load(), 0);
  const std::map<int, int> rows = rowsByN(env, "Appended");
  int lost = 0;
  // Walks every n handed out, 0 to next-1. A missing n counts as lost, and a present one must have
  // exactly one row.
  for (int n = 0; n < next.load(); ++n) {
    const auto it = rows.find(n);
    if (it == rows.end()) {
      ++lost;
    } else {
      EXPECT_EQ(it->second, 1) << "line " << n;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << next.load() << " lines";
}

// What a daemon killed in its start-up or stop leaves beside the endpoint
// (a PID record half published, a lease candidate never renamed, a lease
// it was releasing, a legacy link never renamed into place) goes at the
// next start once its writer is proven gone; a live writer's stays.
TEST(DaemonProcess, StartSweepsLeftoversOfKilledDaemons) {
  // Plants leftovers named after a reaped process, after this test process with its real birth
  // token, after this pid with another birth token, and with no pid at all. One start must remove
  // exactly the cases marked swept.
  DaemonEnv env;
  const std::string run = base::DirName(env.socket());
  ASSERT_TRUE(base::MkdirAll(run));
  ASSERT_TRUE(base::MkdirAll(env.dataHome()));
  // The forked child exits at once and is reaped, so its pid names a process that is no longer
  // running.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string self = std::to_string(::getpid());
  const std::string selfBirth = detail::processBirthToken(::getpid()).value_or("");
  // The cases for a live writer depend on a real birth token, so the test stops here if none could
  // be read.
  ASSERT_FALSE(selfBirth.empty());
  const std::string lease = base::BaseName(env.socket()) + ".owner";
  // A candidate name is a dot, the lease name, 64 nonce characters and ".candidate".
  auto candidate = [&](char nonce) { return "." + lease + "." + std::string(64, nonce) + ".candidate"; };
  auto released = [&](char nonce) { return lease + ".release." + std::string(64, nonce); };
  auto ownerJSON = [&](int64_t pid, const std::string& birth) {
    detail::daemonOwnershipRecord r{.Birth = birth,
                                    .Cwd = env.dir().path(),
                                    .Executable = testing::OrvBinary(),
                                    .Nonce = std::string(64, 'a'),
                                    .PID = pid,
                                    .Version = 1,
                                    .Workspace = env.ns()};
    return detail::encodeOwnershipRecord(r);
  };
  const std::string deadOwner = ownerJSON(gone, "00000000000000aa");
  const std::string liveOwner = ownerJSON(::getpid(), selfBirth);
  // Converts nanoseconds to seconds and subtracts 600, giving a Unix time ten minutes in the past.
  const int64_t tenMinutesAgo = base::UnixNanos(base::Now()) / 1'000'000'000 - 600;
  enum kind { kFile, kFolder, kLink };
  struct leftover {
    std::string path;       // under the run folder, or the data home for links
    kind what;
    std::string ownerJSON;  // of a folder; empty: none written
    bool old;               // modified ten minutes ago
    bool swept;
  };
  // Leftovers without an owner record or a pid in their name are swept only when old. Those owned
  // by a reaped pid or by a mismatched birth token are swept, and those owned by this live process
  // stay.
  const std::vector<leftover> cases = {
      {".daemon-pid-" + dead + "-00000000000000aa-Ab12Cd", kFile, "", false, true},
      {".daemon-pid-" + self + "-" + selfBirth + "-Ab12Cd", kFile, "", false, false},
      {".daemon-pid-" + self + "-00000000000000aa-Ab12Cd", kFile, "", false, true},  // a reused pid
      {".daemon-pid-Ab12Cd", kFile, "", true, true},
      {".daemon-pid-Ef34Gh", kFile, "", false, false},
      {candidate('1'), kFolder, deadOwner, false, true},
      {candidate('2'), kFolder, liveOwner, false, false},
      {candidate('3'), kFolder, "", true, true},
      {candidate('4'), kFolder, "", false, false},
      {released('5'), kFolder, deadOwner, false, true},
      {released('6'), kFolder, liveOwner, false, false},
      {"evald.sock.tmp-" + dead + "-1", kLink, "", false, true},
      {"evald.sock.tmp-" + self + "-1", kLink, "", false, false},
  };
  // Links go in the data home and every other leftover in the run folder.
  auto where = [&](const leftover& c) { return (c.what == kLink ? env.dataHome() : run) + "/" + c.path; };
  for (const leftover& c : cases) {
    const std::string path = where(c);
    if (c.what == kFile) {
      ASSERT_TRUE(base::WriteFile(path, "1"));
    } else if (c.what == kLink) {
      ASSERT_EQ(::symlink(env.socket().c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      if (!c.ownerJSON.empty()) {
        ASSERT_TRUE(base::WriteFile(path + "/owner.json", c.ownerJSON));
      }
    }
    if (c.old) {
      // Sets both access and modification time. AT_SYMLINK_NOFOLLOW would date a link itself
      // rather than its target.
      const timespec times[2] = {{tenMinutesAgo, 0}, {tenMinutesAgo, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
  Child d(env, env.dir().Sub("d.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  for (const leftover& c : cases) {
    // Does not follow links, so a link whose target socket is missing still counts as present.
    EXPECT_EQ(base::StatPath(where(c), /*follow_symlinks=*/false).exists, !c.swept) << c.path;
  }
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
}

// Records the PID file and owner.json of the first daemon. The second must exit 0, log that a
// daemon is already listening, and leave both files and the first daemon's answers unchanged.
TEST(DaemonProcess, SecondDaemonLeavesTheFirstAlone) {
  DaemonEnv env;
  Child first(env, env.dir().Sub("1.log"));
  ASSERT_TRUE(waitListening(env, first)) << first.Log();
  const std::string pid = base::ReadFile(env.pidPath()).value_or("");
  const std::string owner = base::ReadFile(env.socket() + ".owner/owner.json").value_or("");

  Child second(env, env.dir().Sub("2.log"));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Log().find("already listening; exiting"), std::string::npos) << second.Log();
  EXPECT_EQ(base::ReadFile(env.pidPath()).value_or(""), pid);
  EXPECT_EQ(base::ReadFile(env.socket() + ".owner/owner.json").value_or(""), owner);
  EXPECT_EQ(Ask(env.socket(), "{}"), R"({"decision":"block","reason":"missing tool","degraded":false})");
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// SIGKILL leaves the socket behind. The next start must take it over, answer on it and write its
// own pid at the start of the PID file.
TEST(DaemonProcess, CrashedDaemonsFilesAreReplaced) {
  DaemonEnv env;
  {
    Child crashed(env, env.dir().Sub("c.log"));
    ASSERT_TRUE(waitListening(env, crashed)) << crashed.Log();
    ::kill(crashed.pid(), SIGKILL);
    crashed.Wait();
  }
  ASSERT_TRUE(base::PathExists(env.socket()));  // left behind
  Child next(env, env.dir().Sub("n.log"));
  ASSERT_TRUE(waitListening(env, next)) << next.Log();
  EXPECT_EQ(Ask(env.socket(), "{}"), R"({"decision":"block","reason":"missing tool","degraded":false})");
  EXPECT_TRUE(base::ReadFile(env.pidPath()).value_or("").starts_with(std::to_string(next.pid())));
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.Wait(), 0);
}

// A daemon whose PID record was removed under it cannot prove the socket
// its own and leaves it at its stop; the next daemon still listens there.
TEST(DaemonProcess, SocketLeftWithoutAPIDRecordIsReplaced) {
  // Removes the PID file under a running daemon, so at SIGTERM it leaves its socket. The next
  // start must still listen at that path.
  DaemonEnv env;
  {
    Child first(env, env.dir().Sub("1.log"));
    ASSERT_TRUE(waitListening(env, first)) << first.Log();
    ASSERT_EQ(::unlink(env.pidPath().c_str()), 0);
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
  }
  ASSERT_TRUE(base::PathExists(env.socket()));  // left behind
  Child next(env, env.dir().Sub("n.log"));
  ASSERT_TRUE(waitListening(env, next)) << next.Log();
  EXPECT_EQ(Ask(env.socket(), "{}"), R"({"decision":"block","reason":"missing tool","degraded":false})");
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.Wait(), 0);
}

// A PID file holding only a pid, with no reachable endpoint, makes the daemon refuse takeover and
// exit 0. The file stays byte for byte and the lease folder is removed.
TEST(DaemonProcess, UnprovablePIDRecordRefusesTakeover) {
  DaemonEnv env;
  ASSERT_TRUE(base::MkdirAll(base::DirName(env.pidPath())));
  ASSERT_TRUE(base::WriteFile(env.pidPath(), "4242\n"));
  Child d(env, env.dir().Sub("d.log"));
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_NE(d.Log().find("daemon: daemon PID identity is incomplete while its endpoint is "
                         "unreachable; refusing takeover"),
            std::string::npos)
      << d.Log();
  EXPECT_EQ(base::ReadFile(env.pidPath()).value_or(""), "4242\n");
  EXPECT_FALSE(base::PathExists(env.socket() + ".owner"));  // the lease was released
}

// Points the daemon at a reaped pid as its parent serve process, and at a serve-PID path that does
// not exist. It must start listening, notice the parent is gone and exit 0 within 3 s.
TEST(DaemonProcess, ParentWatchStopsWhenServeIsGone) {
  DaemonEnv env;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  Child d(env, env.dir().Sub("d.log"),
          {"ORV_MAS=1", "ORV_SERVE_PID=" + std::to_string(gone),
           "ORV_SERVE_PID_PATH=" + env.dir().Sub("none.pid")});
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  EXPECT_EQ(d.Wait(3s), 0);
  EXPECT_NE(d.Log().find("daemon: parent orv serve gone (MAS)"), std::string::npos) << d.Log();
}

// With both limit variables empty, the log has no resource-limits line. With 128 MB and 100% CPU,
// the logged line names every CPU as a parallel thread.
TEST(DaemonProcess, ResourceLimitsAreAppliedAtStartAndReported) {
  DaemonEnv env;
  {
    Child plain(env, env.dir().Sub("plain.log"), {"ORV_MEMORY_LIMIT_MB=", "ORV_CPU_PERCENT="});
    ASSERT_TRUE(waitListening(env, plain)) << plain.Log();
    EXPECT_EQ(plain.Log().find("resource limits"), std::string::npos) << plain.Log();
    ::kill(plain.pid(), SIGTERM);
    ASSERT_EQ(plain.Wait(), 0);
  }
  // A CPU of 100% maps to NumCPU threads, so both numbers in the expected line are the same value.
  Child d(env, env.dir().Sub("d.log"), {"ORV_MEMORY_LIMIT_MB=128", "ORV_CPU_PERCENT=100"});
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  const int cpus = resourcelimit::NumCPU();
  EXPECT_NE(d.Log().find(fmt::format("daemon: resource limits: memory 128 MB (soft target for "
                                     "the memory reclaimer), cpu 100% → {} threads in parallel "
                                     "of {} CPUs",
                                     cpus, cpus)),
            std::string::npos)
      << d.Log();
  EXPECT_EQ(Ask(env.socket(), "{}"), R"({"decision":"block","reason":"missing tool","degraded":false})");
}

TEST(DaemonCommand, StatusAndArguments) {
  DaemonEnv env;
  const std::vector<std::string> envs = {"ORV_DAEMON_SOCKET=" + env.socket(),
                                         "ORV_DAEMON_PID=" + env.pidPath()};
  // Each refusal is matched as a prefix of stderr with exit code 1. For --status with nothing
  // listening, only the text before the system error is fixed.
  struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"daemon", "stop"}, "orv: `orv daemon stop` is not a subcommand — use `orv daemon --stop`\n"},
      {{"daemon", "restart"},
       "orv: `orv daemon restart` is not a subcommand — run `orv daemon --stop`, then `orv daemon`\n"},
      {{"daemon", "foo", "bar"},
       "orv: unknown argument \"foo\" — `orv daemon` takes flags (--status, --stop), not subcommands\n"},
      {{"daemon", "--status"}, "orv: daemon not reachable at " + env.socket() + ": "},
  };
  for (const auto& c : refusals) {
    auto r = testing::RunOrv(c.args, envs, std::nullopt, 10s);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }

  Child d(env, env.dir().Sub("d.log"));
  ASSERT_TRUE(waitListening(env, d)) << d.Log();
  // With a daemon running, --status and --stop together exit 0 and print indented JSON with keys
  // in alphabetical order, whose pid is this daemon's.
  auto r = testing::RunOrv({"daemon", "--status", "--stop"}, envs, std::nullopt, 10s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"audit_lost\": 0,\n  \"audit_overflow\": 0,\n  \"blocked\": 0,\n"))
      << r.out;
  auto m = base::json::Parse(r.out);
  ASSERT_TRUE(m) << r.out;
  EXPECT_EQ((*m)["pid"], d.pid());
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST(DaemonProcess, StartUpErrorExitsOneAndReleasesTheLease) {
  DaemonEnv env;
  // Creating a folder below the database path makes that path a directory, so opening the database
  // fails at start.
  ASSERT_TRUE(base::MkdirAll(env.dbPath() + "/not-a-file"));
  // Runs with no extra environment and the test folder as working directory.
  auto r = testing::RunOrv({"daemon"}, {}, std::nullopt, 10s, env.dir().path());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("orv: daemon: open db: "), std::string::npos) << r.err;
  EXPECT_FALSE(base::PathExists(env.socket() + ".owner"));
  // After the failed start, neither the lease folder nor the socket may remain.
  EXPECT_FALSE(base::PathExists(env.socket()));
}

// The help must start with the command's summary and list --status while leaving --ns out.
TEST(DaemonCommand, HelpHidesTheNamespaceMarker) {
  auto r = testing::RunOrv({"daemon", "--help"}, {}, std::nullopt, 10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Run the eval daemon (or --status / --stop a running one)")) << r.out;
  EXPECT_NE(r.out.find("--status"), std::string::npos);
  EXPECT_EQ(r.out.find("--ns"), std::string::npos) << r.out;
}

TEST(DaemonCommand, StatusPrintsAReplyThatIsNotJSONAsItCame) {
  DaemonEnv env;
  ASSERT_TRUE(base::MkdirAll(base::DirName(env.socket())));
  // A plain listener at the daemon's socket path stands in for the daemon and gives one scripted
  // reply per connection.
  const int ln = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts the path to fit sun_path and always ends it with a NUL.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", env.socket().c_str());
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ln, 4), 0);
  std::thread server([&] {
    // Accepts two connections in turn, reads at most 64 bytes of each request, then replies first
    // "not json\n" and then nothing.
    for (const char* reply : {"not json\n", ""}) {
      const int c = ::accept(ln, nullptr, nullptr);
      char buf[64];
      (void)::read(c, buf, sizeof buf);
      (void)::write(c, reply, std::strlen(reply));
      ::close(c);
    }
  });
  const std::vector<std::string> envs = {"ORV_DAEMON_SOCKET=" + env.socket()};
  auto r = testing::RunOrv({"daemon", "--status"}, envs, std::nullopt, 10s);
  EXPECT_EQ(r.exit_code, 0);
  // A reply that is not JSON is printed exactly as received, and the command still exits 0.
  EXPECT_EQ(r.out, "not json\n");
  r = testing::RunOrv({"daemon", "--status"}, envs, std::nullopt, 10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // The thread ends on its own after two accepts, which the two --status runs supply.
  server.join();
  ::close(ln);
}

}  // namespace
}  // namespace orv::daemon
