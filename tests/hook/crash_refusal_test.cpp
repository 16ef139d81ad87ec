/*
 * Checks what a gating hook leaves behind when it crashes. GatingHookRefusal turns the
 * command-line words into a refusal: whether the hook gates a tool call, its exit code and the
 * deny line for standard output. RefuseOnCrash arranges that an uncaught exception, an abort or a
 * fatal signal ends the process with that refusal. Every crash runs in a forked child whose
 * standard output and error go to pipes, so the test process outlives it.
 */
#include "hook/crash_refusal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace orv::hook {
namespace {

// gates is expected whenever the code is nonzero or a line is set. Antigravity therefore gates at
// exit 0 through its deny line. A first word other than "hook", or "hook" with no second word,
// gates nothing.
TEST(GatingHookRefusal, OnlyTheHooksThatGateToolCallsInTheirOwnDialect) {
  const std::string cursor = "{\"permission\":\"deny\",\"user_message\":\"[orv] evaluation failed\"}\n";
  const std::string grok = "{\"decision\":\"deny\",\"reason\":\"[orv] evaluation failed\"}\n";
  const std::string copilot =
      "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"[orv] evaluation failed\"}\n";
  const std::string antigravity =
      "{\"decision\":\"deny\",\"reason\":\"internal error: the hook failed before it could judge "
      "this call\"}\n";
  struct Case {
    std::vector<std::string_view> args;
    int code;
    std::string line;
  } cases[] = {
      {{"hook", "eval"}, 2, ""},          {{"hook", "eval", "--json"}, 2, ""},
      {{"hook", "codex"}, 2, ""},         {{"hook", "cursor"}, 2, cursor},
      {{"hook", "grok"}, 2, grok},        {{"hook", "grok-bot"}, 2, grok},
      {{"hook", "copilot"}, 1, copilot},  {{"hook", "antigravity"}, 0, antigravity},
      {{"hook", "opencode"}, 0, ""},      {{"hook", "session-start"}, 0, ""},
      {{"hook", "post-eval"}, 0, ""},     {{"hook"}, 0, ""},
      {{"eval"}, 0, ""},                  {{}, 0, ""},
      {{"serve", "eval"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    for (auto a : c.args) name += std::string(a) + " ";
    const CrashRefusal r = GatingHookRefusal(c.args);
    EXPECT_EQ(r.gates, c.code != 0 || !c.line.empty()) << name;
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.line, c.line) << name;
  }
}

// status stays -1 when the pipes cannot be made, because crashInChild then returns a default Ended
// without forking.
struct Ended {
  int status = -1;
  std::string out, err;
};

// Runs crash in a child process after RefuseOnCrash(refusal); its exit
// status, standard output and standard error.
Ended crashInChild(const CrashRefusal& refusal, const std::function<void()>& crash) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
  const pid_t pid = ::fork();
  // In the child, output and error are pointed at the pipes before RefuseOnCrash is installed and
  // before crash runs, so both the deny line and the crash message land where the parent reads.
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // The refusal must be in place before the crash; with the order swapped the child would die
    // without the expected exit code or message.
    RefuseOnCrash(refusal);
    crash();
    ::_exit(0);  // the crash did not end it: a failure of the test
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Ended out;
  char buf[512];
  // Each read loop ends at end of file. That only comes once the child exits, because the parent
  // closed its own copies of the write ends just before.
  for (ssize_t n; (n = ::read(outPipe[0], buf, sizeof buf)) > 0;) out.out.append(buf, size_t(n));
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) out.err.append(buf, size_t(n));
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  ::waitpid(pid, &out.status, 0);
  return out;
}
// Refusal with no adapter line: it gates, exits with the given code and writes nothing to standard
// output.
Ended crashInChild(int code, const std::function<void()>& crash) {
  return crashInChild(CrashRefusal{true, code, {}}, crash);
}

void throwBadAlloc() { throw std::bad_alloc(); }
// The volatile pointer keeps the callee hidden, so the throw really leaves the noexcept function
// at run time, and the language then calls std::terminate.
void (*volatile thrower)() = throwBadAlloc;
// What a failed allocation inside a noexcept function comes to.
void throwThroughNoexcept() noexcept { thrower(); }

// The message every crash writes to standard error, whatever the hook.
constexpr char kLine[] = "orv: the hook failed before it could judge this call; refusing it\n";

TEST(RefuseOnCrash, AnUncaughtExceptionOrAbortRefuses) {
  // With an empty line, the exit status must equal the chosen code and standard output must stay
  // empty.
  for (int code : {2, 1}) {
    Ended e = crashInChild(code, throwThroughNoexcept);
    ASSERT_TRUE(WIFEXITED(e.status)) << e.status;
    EXPECT_EQ(WEXITSTATUS(e.status), code);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, kLine);
  }
  // An adapter's deny line goes to standard output first; Antigravity's
  // answer is that line alone, with exit 0.
  for (const auto& [hook, code] : {std::pair{"copilot", 1}, std::pair{"antigravity", 0}}) {
    // Here the refusal comes from the hook name, so standard output must hold exactly its deny
    // line and standard error the common message.
    const CrashRefusal refusal = GatingHookRefusal({"hook", hook});
    Ended e = crashInChild(refusal, throwThroughNoexcept);
    ASSERT_TRUE(WIFEXITED(e.status)) << hook << " " << e.status;
    EXPECT_EQ(WEXITSTATUS(e.status), code) << hook;
    EXPECT_EQ(e.out, refusal.line) << hook;
    EXPECT_EQ(e.err, kLine) << hook;
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // An abort must also turn into a normal exit with the refusal's code, not death by a signal.
  Ended e = crashInChild(2, [] { std::abort(); });
  ASSERT_TRUE(WIFEXITED(e.status)) << e.status;
  EXPECT_EQ(WEXITSTATUS(e.status), 2);
  EXPECT_EQ(e.err, kLine);
#endif
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Recursion that only the stack's end stops, and that the optimiser cannot
// turn into a loop.
volatile bool stopRecursion = false;
// The addition after the recursive call keeps the call out of tail position, and each level keeps
// a 1024-byte volatile array on the stack.
int overflow(int depth) {
  if (stopRecursion) return depth;
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return overflow(depth + 1) + frame[0];
}

TEST(RefuseOnCrash, FatalSignalsRefuseEvenWithTheStackUsedUp) {
  // WIFEXITED must hold after each raised signal, which shows the handler turns the signal into an
  // ordinary exit with code 2.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    Ended e = crashInChild(2, [sig] { ::raise(sig); });
    ASSERT_TRUE(WIFEXITED(e.status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(e.status), 2) << "signal " << sig;
    EXPECT_EQ(e.err, kLine);
  }
  // Passing here means the crash handling still runs and writes its message when the recursion has
  // used up the whole stack.
  Ended e = crashInChild(2, [] { (void)overflow(0); });
  ASSERT_TRUE(WIFEXITED(e.status)) << e.status;
  EXPECT_EQ(WEXITSTATUS(e.status), 2);
  EXPECT_EQ(e.err, kLine);
}
#endif

}  // namespace
}  // namespace orv::hook
