// The line protocol over a real socket, against a daemon run in process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/socket.h"
#include "daemon/internal/server.h"
#include "daemon_testutil.h"

namespace orv::daemon {
namespace {

using testutil::Ask;
using testutil::DaemonEnv;
using testutil::FakeEngine;
using testutil::MakeRule;
using testutil::RunningDaemon;
using testutil::TestDeps;
using namespace std::chrono_literals;

// Reads until the peer closes (or 10 s pass); returns everything read.
std::string readToEOF(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return out + "<timeout>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

int dial(const std::string& socket) {
  auto fd = base::DialUnix(socket, std::chrono::seconds(2));
  EXPECT_TRUE(fd) << fd.error().message();
  return fd ? *fd : -1;
}

void sendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the daemon stopped reading: it has answered
    off += size_t(n);
  }
}

class ServeTest : public ::testing::Test {
 protected:
  void Start() {
    daemon_ = std::make_unique<RunningDaemon>(TestDeps(engine_));
    ASSERT_TRUE(daemon_->WaitServing());
  }
  DaemonEnv env_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::unique_ptr<RunningDaemon> daemon_;
};

TEST_F(ServeTest, ErrorAnswers) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Start();
  const std::string sock = env_.socket();
  EXPECT_EQ(Ask(sock, "{}"), R"({"decision":"block","reason":"missing tool","degraded":false})");
  EXPECT_EQ(Ask(sock, "nope"), R"({"decision":"block","reason":"malformed request","degraded":false})");
  EXPECT_EQ(Ask(sock, R"({"tool":"a"}{"tool":"b"})"),
            R"({"decision":"block","reason":"malformed request","degraded":false})");
  EXPECT_EQ(Ask(sock, R"({"tool":"Bash","pid":"7"})"),
            R"({"decision":"block","reason":"malformed request","degraded":false})");
  EXPECT_EQ(Ask(sock, R"({"tool":"Bash","protocol_version":"0.9"})"),
            R"({"decision":"block","reason":"orv version mismatch: hook is 0.9, daemon is 1.1","degraded":false})");
  EXPECT_EQ(Ask(sock, R"({"__cmd":"no-such"})"), R"({"ok":true})");
  EXPECT_EQ(Ask(sock, R"({"__cmd":"Metrics"})"), R"({"ok":true})");
  // None of these was an evaluation.
  EXPECT_EQ(daemon_->d().evals_.load(), 0u);
}

TEST_F(ServeTest, EvaluatesAndAnswersOneLinePerConnection) {
  env_.Upsert(MakeRule("r1", "Bash", "block", 10, "no shell"));
  Start();
  const int fd = dial(env_.socket());
  sendAll(fd, "{\"tool\":\"Bash\",\"input\":{\"command\":\"ls\"},\"protocol_version\":\"1.1\"}\r\n");
  const std::string got = readToEOF(fd);  // answered, then closed by the daemon
  ::close(fd);
  ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  auto v = base::json::Parse(got);
  ASSERT_TRUE(v) << got;
  EXPECT_EQ((*v)["decision"], "block");
  EXPECT_EQ((*v)["rule_id"], "r1");
  EXPECT_EQ((*v)["reason"], "no shell");
  EXPECT_EQ((*v)["degraded"], false);
  EXPECT_GT((*v)["duration_ns"].get<int64_t>(), 0);
  EXPECT_EQ(engine_->lastInput(), R"({"command":"ls"})");

  // No rule: allow, with "degraded" present though false.
  EXPECT_EQ(Ask(env_.socket(), R"({"tool":"Read"})").find(R"("degraded":false)") != std::string::npos, true);
  // A request without a line feed, ended by closing the sending side.
  const int fd2 = dial(env_.socket());
  sendAll(fd2, R"({"tool":"Bash"})");
  ::shutdown(fd2, SHUT_WR);
  EXPECT_NE(readToEOF(fd2).find(R"("decision":"block")"), std::string::npos);
  ::close(fd2);
}

// The line is read where it was accepted when it is there at once, and
// asynchronously when it comes late or in parts; what was read before the
// wait is kept.
TEST_F(ServeTest, LinesThatArriveLateOrInPartsAreAnswered) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Start();
  const std::string line = R"({"tool":"Bash","input":{"command":"ls"}})" "\n";
  struct Case {
    const char* name;
    std::chrono::milliseconds before;  // silence before the first byte
    size_t split;                      // bytes sent before the second pause
    std::chrono::milliseconds between;
  };
  const Case cases[] = {
      {"at once", 0ms, line.size(), 0ms},
      {"late", 50ms, line.size(), 0ms},
      {"in two parts", 0ms, 12, 40ms},
      {"late and in parts", 30ms, 20, 30ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = dial(env_.socket());
    std::this_thread::sleep_for(c.before);
    sendAll(fd, std::string_view(line).substr(0, c.split));
    std::this_thread::sleep_for(c.between);
    sendAll(fd, std::string_view(line).substr(c.split));
    const std::string got = readToEOF(fd);
    ::close(fd);
    EXPECT_NE(got.find(R"("decision":"block","rule_id":"r1")"), std::string::npos) << got;
  }
}

// An answer larger than the socket takes at once reaches a client that
// reads it only later, whole and once.
TEST_F(ServeTest, AnswerLargerThanTheSocketBufferArrivesWhole) {
  const std::string message(600 * 1024, 'm');
  env_.Upsert(MakeRule("big", "Bash", "block", 10, message));
  Start();
  const int fd = dial(env_.socket());
  sendAll(fd, "{\"tool\":\"Bash\"}\n");
  std::this_thread::sleep_for(100ms);  // the daemon meets a full buffer
  const std::string got = readToEOF(fd);
  ::close(fd);
  ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got.substr(0, 200);
  auto v = base::json::Parse(got);
  ASSERT_TRUE(v) << got.substr(0, 200);
  EXPECT_EQ((*v)["reason"], message);
  // The daemon serves on.
  EXPECT_NE(Ask(env_.socket(), R"({"tool":"Read"})").find(R"("decision":"allow")"), std::string::npos);
}

TEST_F(ServeTest, LineSizeLimit) {
  Start();
  auto padded = [](size_t total) {  // a valid request of exactly `total` bytes
    const std::string head = R"({"tool":"Read","input":")", tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  // The longest line, its line feed counted, is handled: a 1 MiB body and
  // the envelope the hook wraps around it.
  std::string ok = Ask(env_.socket(), padded(detail::kMaxLineBytes - 1));
  EXPECT_NE(ok.find(R"("decision":"allow")"), std::string::npos) << ok.substr(0, 200);
  // One byte more: refused, the connection still answered.
  const int fd = dial(env_.socket());
  std::thread writer([&] { sendAll(fd, padded(detail::kMaxLineBytes) + "\n"); });
  const std::string got = readToEOF(fd);
  writer.join();
  ::close(fd);
  EXPECT_EQ(got, "{\"decision\":\"block\",\"reason\":\"Input exceeds 1MB limit\",\"degraded\":false}\n");
}

TEST_F(ServeTest, ClientThatHangsUpGetsNothingAndDaemonServesOn) {
  Start();
  for (int i = 0; i < 20; ++i) ::close(dial(env_.socket()));
  EXPECT_EQ(Ask(env_.socket(), "{}"), R"({"decision":"block","reason":"missing tool","degraded":false})");
}

TEST_F(ServeTest, SixtyFifthConnectionWaitsForASlot) {
  Start();
  std::vector<int> held;
  for (int i = 0; i < detail::kAdmissionSlots + 1; ++i) held.push_back(dial(env_.socket()));
  // All 64 slots are taken by connections that send nothing; the 65th waits.
  for (int i = 0; i < 200 && daemon_->d().lastQueueWarnAt_.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(daemon_->d().lastQueueWarnAt_.load(), 0);
  EXPECT_EQ(daemon_->d().ln_->InFlight(), detail::kAdmissionSlots);
  // Which connection waits depends on accept order; once requests arrive and
  // slots free up, every one of them is answered.
  for (int fd : held) sendAll(fd, "{}\n");
  for (int fd : held) EXPECT_NE(readToEOF(fd).find("missing tool"), std::string::npos);
  // The slot is given back just after the connection closes.
  for (int i = 0; i < 200 && daemon_->d().ln_->InFlight() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(daemon_->d().ln_->InFlight(), 0);
  for (int fd : held) ::close(fd);
}

TEST_F(ServeTest, SocketIsOwnerOnlyAndPIDRecordPublished) {
  Start();
  const auto st = base::StatPath(env_.socket(), false);
  EXPECT_TRUE(st.is_socket);
  EXPECT_EQ(st.mode & 0777, 0600u);
  auto pid = base::ReadFile(env_.pidPath());
  ASSERT_TRUE(pid);
  EXPECT_TRUE(pid->starts_with(std::to_string(getpid()) + "\n1.1.8\n")) << *pid;
  EXPECT_EQ(base::StatPath(env_.pidPath()).mode & 0777, 0600u);
}

TEST_F(ServeTest, MetricsAndStopSequence) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  env_.Upsert(MakeRule("r2", "Write", "force"));
  Start();
  Ask(env_.socket(), R"({"tool":"Bash"})");
  Ask(env_.socket(), R"({"tool":"Write"})");
  Ask(env_.socket(), R"({"tool":"Read"})");
  auto m = base::json::Parse(Ask(env_.socket(), R"({"__cmd":"metrics"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["ok"], true);
  EXPECT_EQ((*m)["evals"], 3);
  EXPECT_EQ((*m)["evals_total"], 3);
  EXPECT_EQ((*m)["blocked"], 1);
  EXPECT_EQ((*m)["forced"], 1);
  EXPECT_EQ((*m)["native"], true);
  EXPECT_EQ((*m)["degraded"], false);
  EXPECT_EQ((*m)["degraded_reason"], "");
  EXPECT_EQ((*m)["pid"], getpid());
  EXPECT_EQ((*m)["version"], "1.1.8");
  EXPECT_GE((*m)["uptime_ms"].get<int64_t>(), 0);
  // An unauthenticated shutdown changes nothing.
  EXPECT_EQ(Ask(env_.socket(), R"({"__cmd":"shutdown","nonce":"x"})"),
            R"({"error":"unauthenticated shutdown","ok":false})");

  // A connection in flight when the stop begins is still answered.
  for (int i = 0; i < 400 && daemon_->d().ln_->InFlight() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int fd = dial(env_.socket());
  sendAll(fd, R"({"tool":"Ba)");
  // In flight means accepted: wait until it holds a slot.
  for (int i = 0; i < 400 && daemon_->d().ln_->InFlight() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(daemon_->d().ln_->InFlight(), 1);
  std::thread stopper([&] { ASSERT_TRUE(daemon_->Stop()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sendAll(fd, "sh\"}\n");
  EXPECT_NE(readToEOF(fd).find(R"("rule_id":"r1")"), std::string::npos);
  ::close(fd);
  stopper.join();
  EXPECT_FALSE(base::PathExists(env_.socket()));
  EXPECT_FALSE(base::PathExists(env_.pidPath()));
  EXPECT_FALSE(base::PathExists(env_.socket() + ".owner"));
  // Every answered evaluation was audited before the store closed.
  auto rows = env_.store().QueryAuditRecent(50);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
}

}  // namespace
}  // namespace orv::daemon
