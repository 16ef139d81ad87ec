// The built orv binary, end to end: version, errors, the posture card,
// completion sourced into a real bash, and man with and without a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/fs.h"
#include "base/text.h"
#include "cli/man/man.h"
#include "testing/testing.h"

extern char** environ;

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(OrvBinary, Version) {
  testing::TestHome home;
  testing::OrvRun r = testing::RunOrv({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "1.1.8\n");
  EXPECT_EQ(r.err, "");
}

#ifdef ORV_LEAN_STARTUP
// Each shared library costs every hook process its loading; the math
// functions are loaded on first call instead, so a new use of one that has
// no stand-in must not bring the shared libm back unnoticed.
TEST(OrvBinary, StartsWithoutTheSharedMathLibrary) {
  testing::OrvRun r = testing::RunOrv({"--version"}, {"LD_TRACE_LOADED_OBJECTS=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("libc.so"));  // the loader did list the libraries
  EXPECT_THAT(r.out, Not(HasSubstr("libm.so"))) << "add the function to lazy_libm.cpp";
}
#endif

TEST(OrvBinary, ErrorsAreOneLineWithoutUsage) {
  testing::TestHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"completion", "tcsh"}, "orv: unknown shell \"tcsh\" — valid: bash, zsh, fish, powershell\n"},
      {{"completion"}, "orv: accepts 1 arg(s), received 0\n"},
      {{"banner", "a", "b"}, "orv: accepts at most 1 arg(s), received 2\n"},
      {{"frobnicate"}, "orv: unknown command \"frobnicate\" for \"orv\"\n"},
  };
  for (const auto& c : cases) {
    testing::OrvRun r = testing::RunOrv(c.args, {}, std::nullopt, std::chrono::seconds(10), home.path());
    EXPECT_EQ(r.exit_code, 1) << base::Join(c.args, " ");
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, "") << base::Join(c.args, " ");
    EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
  }
}

TEST(OrvBinary, PostureCard) {
  testing::TestHome home;
  const std::string outside = home.dir().Sub("outside");
  ASSERT_TRUE(base::MkdirAll(outside));
  testing::OrvRun r = testing::RunOrv({}, {}, std::nullopt, std::chrono::seconds(10), outside);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orv: not initialized in this project\nRun: orv init\n");
  EXPECT_EQ(r.out, "");

  const std::string project = home.dir().Sub("project");
  ASSERT_TRUE(base::MkdirAll(project + "/.brindlecot/rules"));
  ASSERT_TRUE(base::MkdirAll(project + "/src/deep"));
  r = testing::RunOrv({}, {}, std::nullopt, std::chrono::seconds(10), project + "/src/deep");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "orv  mode:ON  rules:0  daemon:stopped\n"
            "Run `orv status` for full details, `orv --help` for commands.\n");

  // The card reads the stored mode and counts the project's rules.
  home.dir().Write("project/.brindlecot/rules/a.rules",
                   "rule one {\n  DENY execution\n  IF command CONTAINS \"x\"\n}\n"
                   "rule two {\n  LOG execution\n  IF command CONTAINS \"y\"\n}\n");
  home.dir().Write(".brindlecot/mode-state.json", R"({"mode":"soft"})");
  r = testing::RunOrv({}, {}, std::nullopt, std::chrono::seconds(10), project);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("orv  mode:SOFT  rules:2  daemon:stopped\n"));
}

TEST(OrvBinary, BashCompletionFromTheProgram) {
  testing::TestHome home;
  const std::string script = "source <(" + testing::OrvBinary() +
                             " completion bash) && COMP_WORDS=(orv comp) && COMP_CWORD=1 && "
                             "{ __start_orv; echo \"${COMPREPLY[*]}\"; }";
  testing::OrvRun r = testing::RunProgram("bash", {"--norc", "--noprofile", "-c", script});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "completion\n");
}

TEST(OrvBinary, CompletionScriptsNameTheProgram) {
  testing::TestHome home;
  struct Case {
    const char* shell;
    const char* marker;
  } cases[] = {
      {"bash", "complete -o default -F __start_orv orv"},
      {"zsh", "#compdef orv"},
      {"fish", "complete -c 'orv' -n '__orv_at \\'orv\\'' -a 'completion'"},
      {"powershell", "Register-ArgumentCompleter -CommandName 'orv' -Native"},
  };
  for (const auto& c : cases) {
    testing::OrvRun r = testing::RunOrv({"completion", c.shell});
    EXPECT_EQ(r.exit_code, 0) << c.shell << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.marker)) << c.shell;
    EXPECT_THAT(r.out, HasSubstr("man")) << c.shell;
  }
}

TEST(OrvBinary, ManRedirectedPrintsWithoutPager) {
  testing::TestHome home;
  // A pager that would leave a trace if it ran.
  const std::string trace = home.dir().Sub("pager-ran");
  const std::string pager = home.dir().Write("pager.sh", "#!/bin/sh\ntouch " + trace + "\n");
  ASSERT_EQ(::chmod(pager.c_str(), 0755), 0);
  testing::OrvRun r = testing::RunOrv({"man", "ignored", "args"}, {"PAGER=" + pager});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, rulesReference());
  EXPECT_FALSE(base::PathExists(trace));
}

// Runs the binary with a pseudo-terminal as its standard streams and
// returns what it wrote there, killing it after the time-out.
struct PtyRun {
  std::string out;
  int exit_code = -1;
  bool timed_out = false;
};

PtyRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& set_env,
                     const std::vector<std::string>& unset_env, std::chrono::milliseconds timeout) {
  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv = {testing::OrvBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : unset_env) drop = drop || key == u;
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
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return res;
  if (pid == 0) {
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
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the terminal's last holder is gone
    res.out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

TEST(OrvBinary, ManOnTerminal) {
  testing::TestHome home;
  const std::string seen = home.dir().Sub("pager-input");
  const std::string recording = home.dir().Write(
      "recording-pager.sh", "#!/bin/sh\nprintf 'LESS=%s\\n' \"$LESS\" > " + seen + "\ncat >> " + seen +
                                "\necho PAGER-DONE\n");
  const std::string failing = home.dir().Write("failing-pager.sh", "#!/bin/sh\ncat >/dev/null\nexit 3\n");
  ASSERT_EQ(::chmod(recording.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(failing.c_str(), 0755), 0);
  const std::string title = "ORV RULES DSL — COMPLETE REFERENCE";

  // A pager that does not exist: the text is printed directly.
  PtyRun r = RunOnTerminal({"man"}, {"PAGER=" + home.dir().Sub("no-such-pager")}, {}, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr(title));
  EXPECT_THAT(r.out, HasSubstr("~/.brindlecot/rules.db"));

  // A failing pager: the text is printed as well.
  r = RunOnTerminal({"man"}, {"PAGER=" + failing}, {}, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr(title));

  // A working pager gets the text on its input and LESS=-R when LESS is unset.
  r = RunOnTerminal({"man"}, {"PAGER=" + recording}, {"LESS"}, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("PAGER-DONE"));
  EXPECT_THAT(r.out, Not(HasSubstr(title))) << "shown by the pager only";
  auto got = base::ReadFile(seen);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "LESS=-R\n" + std::string(rulesReference()));

  // A LESS of the user's own is left alone.
  r = RunOnTerminal({"man"}, {"PAGER=" + recording, "LESS=-X"}, {}, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  got = base::ReadFile(seen);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("LESS=-X\n"));
}

}  // namespace
}  // namespace orv::cli
