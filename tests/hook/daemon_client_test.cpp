/*
 * Checks the hook's client side of the evaluation daemon. evalViaDaemonAt sends one request line
 * over a Unix socket and reads one answer line, and decodeAnswer parses that line as
 * wire::EvalResult::UnmarshalJSON does. EvalViaDaemon chooses between the workspace socket and the
 * legacy evald.sock. autostartDaemon launches the program named by ORV_BIN behind a start marker
 * file, and EvalWithFallback judges in process when no verdict comes back. FakeDaemon listens on a
 * path, records each request line and replies with a fixed text. Paths are steered by TestHome and
 * ScopedEnv, which each test sets up before its first call.
 */
#include "hook/daemon_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "config/paths.h"
#include "hook/fake_daemon.h"
#include "testing/testing.h"

namespace orv::hook {
namespace {

using ::testing::HasSubstr;

// Every field is set, so the marshalled line can be compared exactly. The command is pasted into
// the JSON without escaping, so callers pass only text that needs none.
wire::Request bashRequest(const std::string& command) {
  wire::Request r;
  r.Tool = "Bash";
  r.Input = R"({"command":")" + command + R"("})";
  r.PID = 42;
  r.Client = "claude-code";
  r.SessionID = "s1";
  r.AskMode = "native";
  return r;
}

TEST(EvalViaDaemon, ReadsTheAnswerLine) {
  testing::TempDir dir;
  const std::string sock = dir.Sub("evald.sock");
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::string decision;
    // True only when the answer line carried a degraded key, whether true or false.
    bool degraded_known;
  } cases[] = {
      {"verdict with line feed", "{\"decision\":\"block\",\"reason\":\"no\",\"degraded\":false}\n",
       true, "block", true},
      {"no trailing line feed, peer closed", R"({"decision":"allow","degraded":true})", true,
       "allow", true},
      {"only the first line counts", "{\"decision\":\"ask\"}\n{\"decision\":\"allow\"}\n", true,
       "ask", false},
      {"no degraded key", "{\"decision\":\"allow\"}\n", true, "allow", false},
      {"empty decision is no verdict", "{}\n", false, "", false},
      {"not json", "garbage\n", false, "", false},
      {"wrong type", "{\"decision\":5}\n", false, "", false},
      {"nothing at all", "", false, "", false},
  };
  // A verdict needs a non-empty string decision. In "only the first line counts", the second line
  // is never read, so degraded stays unknown.
  for (const auto& c : cases) {
    fake::FakeDaemon d(sock, c.answer);
    ASSERT_TRUE(d.ok());
    // Each case binds a new FakeDaemon to the same path inside the loop body, so one case's answer
    // cannot reach the next.
    auto res = evalViaDaemonAt(sock, bashRequest("ls"), EvalOptions{});
    ASSERT_EQ(res.has_value(), c.ok) << c.name;
    if (res) {
      EXPECT_EQ(res->Decision, c.decision) << c.name;
      EXPECT_EQ(res->DegradedKnown, c.degraded_known) << c.name;
    }
  }
}

TEST(EvalViaDaemon, SendsTheRequestAsOneLine) {
  testing::TempDir dir;
  const std::string sock = dir.Sub("evald.sock");
  fake::FakeDaemon d(sock, "{\"decision\":\"allow\"}\n");
  ASSERT_TRUE(evalViaDaemonAt(sock, bashRequest("ls -la"), EvalOptions{}).has_value());
  ASSERT_EQ(d.requests().size(), 1u);
  // Field order is tool, input, pid, client, session_id, ask_mode. The input is embedded as a JSON
  // object rather than a string, and exactly one line feed ends the line.
  EXPECT_EQ(d.requests()[0],
            "{\"tool\":\"Bash\",\"input\":{\"command\":\"ls -la\"},\"pid\":42,"
            "\"client\":\"claude-code\",\"session_id\":\"s1\",\"ask_mode\":\"native\"}\n");
}

// The line goes out in pieces (an input that is compact already is written
// as it stands, a long one over many writes): the daemon must still read
// exactly the request's one line.
TEST(EvalViaDaemon, EveryInputArrivesAsItsMarshalledLine) {
  testing::TempDir dir;
  const std::string sock = dir.Sub("evald.sock");
  // A command of 3 << 20 = 3,145,728 bytes, far more than a single socket write carries.
  std::vector<wire::Request> requests = {bashRequest("ls"), bashRequest(std::string(3 << 20, 'x'))};
  requests.push_back(requests[0]);
  // An input with spaces and a trailing line feed. The expected line is whatever MarshalJSON
  // produces from it, so the check holds for compact and spaced input alike.
  requests.back().Input = " { \"command\" : \"a  b\" ,\"n\":[1, 2]}\n";
  requests.push_back(requests[0]);
  requests.back().PID = 0;
  // Zero pid and empty strings show that empty fields take the same marshalled path.
  requests.back().Client = requests.back().SessionID = requests.back().AskMode = "";
  for (const auto& req : requests) {
    fake::FakeDaemon d(sock, "{\"decision\":\"allow\"}\n");
    ASSERT_TRUE(evalViaDaemonAt(sock, req, EvalOptions{}).has_value()) << req.Input.size();
    ASSERT_EQ(d.requests().size(), 1u);
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch on the 3 MiB line prints only its
    // first 80 characters.
    EXPECT_TRUE(d.requests()[0] == req.MarshalJSON().value() + "\n") << d.requests()[0].substr(0, 80);
  }
}

TEST(EvalViaDaemon, NoListenerIsNoVerdict) {
  testing::TempDir dir;
  // No socket file at the path: no verdict.
  EXPECT_FALSE(evalViaDaemonAt(dir.Sub("none.sock"), bashRequest("ls"), EvalOptions{}));
  // A listener that never answers is cut off by the exchange deadline.
  const std::string sock = dir.Sub("mute.sock");
  // Bound and listening but never accepting or replying. The connection still completes through
  // the backlog, so only a timeout ends the exchange.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(evalViaDaemonAt(sock, bashRequest("ls"), EvalOptions{}));
  const auto took = std::chrono::steady_clock::now() - start;
  // The 1.9 s lower and 4 s upper bounds pin the exchange deadline at about two seconds.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(4));
  ::close(fd);
}

// The listener's credentials are those of the process that called listen():
// a child that drops to another user before listening stands for a foreign
// daemon on the socket path.
TEST(EvalViaDaemon, ForeignPeerIsUnreachable) {
  // Binding stays in the root parent; only listen moves to the child, which drops group before
  // user so that setgid is still permitted.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  testing::TempDir dir;
  const std::string sock = dir.Sub("foreign.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)!::read(c, buf, sizeof buf);
    const char answer[] = "{\"decision\":\"allow\",\"degraded\":false}\n";
    (void)!::write(c, answer, sizeof answer - 1);
    ::_exit(0);
  }
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  // The child would answer allow, so getting no verdict shows the client refuses a listener run by
  // another user.
  EXPECT_FALSE(evalViaDaemonAt(sock, bashRequest("ls"), EvalOptions{}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fd);
}

// The liveness test that picks the socket is the connection the request
// travels on: each call reaches the daemon once, with its request line.
TEST(EvalViaDaemon, ResolvedSocketIsDialledOnce) {
  testing::TestHome home;
  // With ORV_DAEMON_SOCKET unset, DaemonSocketPath derives the workspace socket from
  // ORV_WORKSPACE_NS.
  testing::ScopedEnv sock("ORV_DAEMON_SOCKET", std::nullopt);
  testing::ScopedEnv ns("ORV_WORKSPACE_NS", "deadbeef");
  const std::string workspace = config::DaemonSocketPath();
  const std::string legacy = config::Path("evald.sock");
  ASSERT_TRUE(base::MkdirAll(base::DirName(workspace)));
  const std::string want =
      "{\"tool\":\"Bash\",\"input\":{\"command\":\"ls\"},\"pid\":42,"
      "\"client\":\"claude-code\",\"session_id\":\"s1\",\"ask_mode\":\"native\"}\n";
  {
    // Both sockets are live and answer differently: "block" proves the workspace socket was
    // chosen, and the legacy daemon receives nothing.
    fake::FakeDaemon d(workspace, "{\"decision\":\"block\"}\n");
    fake::FakeDaemon old(legacy, "{\"decision\":\"allow\"}\n");
    auto res = EvalViaDaemon(bashRequest("ls"), EvalOptions{});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Decision, "block");
    EXPECT_THAT(d.requests(), ::testing::ElementsAre(want));
    EXPECT_TRUE(old.requests().empty());
  }
  // A dead workspace socket leaves the legacy one, reached once as well.
  fake::FakeDaemon old(legacy, "{\"decision\":\"allow\"}\n");
  auto res = EvalViaDaemon(bashRequest("ls"), EvalOptions{});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Decision, "allow");
  // ElementsAre with one element checks that exactly one request line reached the legacy daemon.
  EXPECT_THAT(old.requests(), ::testing::ElementsAre(want));
}

class Autostart : public ::testing::Test {
 protected:
  // Socket and log lie under run/ in the test home, and the fixed namespace makes the spawned
  // command line predictable.
  Autostart()
      : sock_("ORV_DAEMON_SOCKET", home_.dir().Sub("run/evald.sock")),
        log_("ORV_DAEMON_LOG", home_.dir().Sub("run/evald.log")),
        ns_("ORV_WORKSPACE_NS", "deadbeef") {}

  // A stand-in program that records its arguments.
  void useRecorder() {
    // A shell script that appends its arguments to the file "spawned" becomes ORV_BIN.
    const std::string script = home_.dir().Write(
        "bin/orv", "#!/bin/sh\necho \"$@\" >> " + home_.dir().Sub("spawned") + "\n");
    ::chmod(script.c_str(), 0755);
    bin_.emplace("ORV_BIN", script);
  }
  // Waits (bounded) for the recorder to have run.
  std::string spawned() {
    // Polls up to 200 times at 10 ms, about two seconds, because the launched program runs on its
    // own after autostartDaemon returns; an empty string means it never ran.
    for (int i = 0; i < 200; ++i) {
      if (auto t = base::ReadFile(home_.dir().Sub("spawned")); t && !t->empty()) return *t;
      ::usleep(10000);
    }
    return "";
  }

  testing::TestHome home_;
  testing::ScopedEnv sock_, log_, ns_;
  std::optional<testing::ScopedEnv> bin_;
};

TEST_F(Autostart, StartsOneDaemonAndLeavesTheMarker) {
  useRecorder();
  // The marker is the socket path with ".starting" appended.
  EXPECT_EQ(startMarkerPath(), home_.dir().Sub("run/evald.sock.starting"));
  EXPECT_TRUE(autostartDaemon(EvalOptions{}));
  EXPECT_EQ(spawned(), "daemon --ns=deadbeef\n");
  EXPECT_TRUE(base::PathExists(startMarkerPath()));
  // The marker is created with mode 0600, and the daemon log file exists once the start is made.
  EXPECT_EQ(base::StatPath(startMarkerPath()).mode, 0600u);
  EXPECT_TRUE(base::PathExists(home_.dir().Sub("run/evald.log")));
}

TEST_F(Autostart, AFreshMarkerMeansAnotherStarterAStaleOneIsReplaced) {
  useRecorder();
  (void)base::MkdirAll(home_.dir().Sub("run"));
  // A freshly written marker means another starter is at work: autostartDaemon still returns true
  // but launches nothing. The 100 ms pause gives a wrongful launch time to show.
  ASSERT_TRUE(base::WriteFile(startMarkerPath(), ""));
  EXPECT_TRUE(autostartDaemon(EvalOptions{}));
  ::usleep(100000);
  EXPECT_FALSE(base::PathExists(home_.dir().Sub("spawned")));

  // Ten seconds old: stale.
  timespec times[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  // Access and modification times are set ten seconds back, which makes the marker stale, so the
  // next call replaces it and launches.
  ASSERT_EQ(::utimensat(AT_FDCWD, startMarkerPath().c_str(), times, 0), 0);
  EXPECT_TRUE(autostartDaemon(EvalOptions{}));
  EXPECT_EQ(spawned(), "daemon --ns=deadbeef\n");
}

TEST_F(Autostart, AFailedStartRemovesTheMarker) {
  // A program path that does not exist makes the start fail. The marker is removed, so a later
  // call can try again.
  bin_.emplace("ORV_BIN", home_.dir().Sub("no/such/orv"));
  EXPECT_FALSE(autostartDaemon(EvalOptions{}));
  EXPECT_FALSE(base::PathExists(startMarkerPath()));
}

// For grok-bot, awaitshell with no orv-eval-terminal file yields allow with the switch's reason.
// The daemon is never contacted, and the verdict is not counted as a fallback.
TEST(EvalWithFallback, GrokShellCallsSkipEvaluationWhileTheSwitchIsOff) {
  testing::TestHome home;
  testing::ScopedEnv sock("ORV_DAEMON_SOCKET", home.dir().Sub("evald.sock"));
  fake::FakeDaemon d(home.dir().Sub("evald.sock"), "{\"decision\":\"block\"}\n");
  wire::Request r = bashRequest("ls");
  r.Client = "grok-bot";
  r.Tool = "awaitshell";
  FallbackVerdict v = EvalWithFallback(r, EvalOptions{});
  ASSERT_TRUE(v.ok && v.result);
  EXPECT_EQ(v.result->Decision, "allow");
  EXPECT_EQ(v.result->Reason, "terminal eval disabled (orv-eval-terminal=off)");
  EXPECT_FALSE(v.from_fallback);
  EXPECT_TRUE(d.requests().empty());

  // The same call from another client goes to the daemon.
  r.Client = "cursor";
  v = EvalWithFallback(r, EvalOptions{});
  EXPECT_EQ(v.result->Decision, "block");
  EXPECT_EQ(d.requests().size(), 1u);

  // Client from the options when the request has none; switch on evaluates.
  r.Client = "";
  // With the switch file written and no client in the request, the options' client "grok" applies
  // and the call reaches the daemon.
  home.dir().Write(".brindlecot/orv-eval-terminal", "yes");
  EvalOptions grok;
  grok.Client = "grok";
  v = EvalWithFallback(r, grok);
  EXPECT_EQ(v.result->Decision, "block");
}

TEST(EvalWithFallback, UnreachableDaemonFallsBackInProcess) {
  testing::TestHome home;
  testing::ScopedEnv sock("ORV_DAEMON_SOCKET", home.dir().Sub("evald.sock"));
  // "{}" is no verdict, as the answer-line table shows, so EvalWithFallback judges in process. Its
  // allow here carries a known degraded state.
  fake::FakeDaemon d(home.dir().Sub("evald.sock"), "{}\n");  // answers no decision
  FallbackVerdict v = EvalWithFallback(bashRequest("ls"), EvalOptions{});
  ASSERT_TRUE(v.ok && v.result);
  EXPECT_TRUE(v.from_fallback);
  EXPECT_EQ(v.result->Decision, "allow");
  EXPECT_TRUE(v.result->DegradedKnown);
}


// The answer reader keeps every field and every error of the JSON record
// reader, on the daemon's usual answers and on everything around them.
TEST(DecodeAnswer, ReadsLikeTheRecordReader) {
  const std::string_view answers[] = {
      R"({"decision":"allow","degraded":false})",
      R"({"decision":"block","rule_id":"r1","reason":"no","matched_pattern":"rm","suggestion":"s",)"
      R"("substitute":"{}","run":"x","webhook":"w","context":"c","duration_ns":123456,)"
      R"("source_file":"a.rules","session_ruleset":"sr","degraded_reason":"zero_rules","degraded":true})",
      R"( { "decision" : "log" , "duration_ns" : 0 } )",
      R"({})",
      R"({"decision":"allow"})",
      // Forms only the full reader takes, or refuses with its own message.
      R"({"decision":"allow","reason":"a \"quoted\" \u00e9 word\n"})",
      R"({"decision":"allow","reason":null,"degraded":null})",
      R"({"Decision":"block","DEGRADED":true})",
      R"({"decision":"allow","decision":"block"})",
      R"({"decision":"allow","degraded":false,"degraded":"x"})",
      R"({"decision":"allow","reason":"a\\b \/"})",
      "{\"decision\":\"allow\",\"reason\":\"\xff\"}",
      R"({"decision":"allow","extra":{"nested":[1,2]}})",
      R"({"decision":"allow","duration_ns":1.5e3})",
      R"({"decision":"allow","duration_ns":-7})",
      R"({"decision":"allow","duration_ns":012})",
      R"({"decision":"allow","duration_ns":99999999999999999999})",
      R"({"decision":"allow","duration_ns":"5"})",
      R"({"decision":"allow","degraded":"yes"})",
      R"({"decision":"allow","degraded":truex})",
      R"({"decision":7})",
      "{\"decision\":\"allow\",\"reason\":\"caf\xc3\xa9\"}",
      R"({"decision":"allow"} {})",
      R"({"decision":"allow",})",
      R"({"decision":"allow")",
      R"(["allow"])",
      R"(null)",
      R"()",
  };
  for (std::string_view a : answers) {
    SCOPED_TRACE(a);
    wire::EvalResult want, got;
    // Both records start with Reason "before", so the comparison also covers what each reader
    // leaves in a field that is absent or when parsing fails.
    want.Reason = got.Reason = "before";
    const auto want_st = want.UnmarshalJSON(a);
    const auto got_st = decodeAnswer(a, &got);
    ASSERT_EQ(got_st.has_value(), want_st.has_value());
    if (!want_st) {
      // On failure the two readers must give word-for-word the same message.
      EXPECT_EQ(got_st.error().message(), want_st.error().message());
    }
    EXPECT_EQ(got, want);
    // DegradedKnown is checked on its own, in addition to the whole-record comparison.
    EXPECT_EQ(got.DegradedKnown, want.DegradedKnown);
  }
}

}  // namespace
}  // namespace orv::hook
