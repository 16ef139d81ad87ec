// The built orv binary, end to end: version, errors, the posture card,
// completion sourced into a real bash, and man with and without a terminal.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"
#include "cli/man/man.h"
#include "testing/testing.h"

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

#if defined(ORV_STATIC)
// Each hook process would pay the dynamic loader before its first line of
// work: orv is one static program, with no interpreter and no shared
// library to load, and it still answers.
TEST(OrvBinary, StartsWithoutTheDynamicLoader) {
  auto bytes = base::ReadFile(ORV_BINARY);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_GE(bytes->size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes->data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_LE(eh.e_phoff + size_t{eh.e_phnum} * sizeof(Elf64_Phdr), bytes->size());
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes->data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    EXPECT_NE(ph.p_type, PT_INTERP) << "orv names a dynamic loader";
    EXPECT_NE(ph.p_type, PT_DYNAMIC) << "orv has shared libraries to load";
  }
  testing::OrvRun r = testing::RunOrv({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
#elif defined(ORV_LEAN_STARTUP)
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

  // The card reads the stored mode (even once its re-arm time has passed)
  // and counts the project's rules.
  home.dir().Write("project/.brindlecot/rules/a.rules",
                   "rule one {\n  DENY execution\n  IF command CONTAINS \"x\"\n}\n"
                   "rule two {\n  LOG execution\n  IF command CONTAINS \"y\"\n}\n");
  home.dir().Write(".brindlecot/mode-state.json", R"({"mode":"soft","rearmAt":1})");
  r = testing::RunOrv({}, {}, std::nullopt, std::chrono::seconds(10), project);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("orv  mode:SOFT  rules:2  daemon:stopped\n"));
}

// A terminal device reads like a file that never ends: open succeeds and
// read waits for input. Where a state file belongs it must read as no file.
TEST(OrvBinary, StateFilesThatAreDevicesReadAsMissing) {
  if (!base::PathExists("/dev/ptmx")) GTEST_SKIP() << "no /dev/ptmx";
  testing::TestHome home;
  const std::string project = home.dir().Sub("project");
  ASSERT_TRUE(base::MkdirAll(project + "/.brindlecot/rules"));
  ASSERT_TRUE(base::MkdirAll(home.dir().Sub(".brindlecot/run/cafebabe")));
  ASSERT_TRUE(base::MkdirAll(home.dir().Sub(".claude")));
  const std::string pid = home.dir().Sub("evald.pid");
  struct {
    std::string file;
    std::vector<std::string> args;
    std::string out;  // in standard output or error
  } cases[] = {
      {pid, {}, "orv  mode:ON  rules:0  daemon:stopped\n"},
      {home.dir().Sub(".brindlecot/dashboard.token"), {"dashboard", "token", "--json"},
       "{\"auth_enabled\":true,\"token\":null}\n"},
      {home.dir().Sub(".brindlecot/dashboard-auth.json"), {"dashboard", "url"},
       "http://127.0.0.1:5599\n"},
      {project + "/.brindlecot/config.toml", {"banner"}, "SessionStart banner: on\n"},
      {home.dir().Sub(".brindlecot/autopilot-state.json"), {"autopilot"}, "  Active:         yes\n"},
      {home.dir().Sub(".brindlecot/autopilot-ledger.jsonl"), {"autopilot", "log"},
       "No autopilot actions recorded.\n"},
      {home.dir().Sub(".brindlecot/serve-service-pref.json"), {"serve-service", "--json"},
       "\"consented\": false"},
      {home.dir().Sub(".claude/settings.json"), {"status"}, "Hook:        ✗"},
      {home.dir().Sub(".brindlecot/run/cafebabe/daemon-spawn.json"), {"status"},
       "Daemon:      ✗ Not running"},
      // The banner switch is not written through a device: a failure at once.
      {project + "/.brindlecot/config.toml", {"banner", "off"}, "not a regular file"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::symlink("/dev/ptmx", c.file.c_str()), 0) << c.file;
    testing::OrvRun r =
        testing::RunOrv(c.args, {"ORV_DAEMON_PID=" + pid, "ORV_WORKSPACE_NS=cafebabe"},
                        std::nullopt, std::chrono::seconds(10), project);
    EXPECT_FALSE(r.timed_out) << c.file;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.out)) << c.file;
    ASSERT_TRUE(base::RemoveFile(c.file));
  }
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
  testing::PtyRun r = testing::RunOrvOnTerminal({"man"}, {"PAGER=" + home.dir().Sub("no-such-pager")}, {}, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr(title));
  EXPECT_THAT(r.out, HasSubstr("~/.brindlecot/rules.db"));

  // A failing pager: the text is printed as well.
  r = testing::RunOrvOnTerminal({"man"}, {"PAGER=" + failing}, {}, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr(title));

  // A working pager gets the text on its input and LESS=-R when LESS is unset.
  r = testing::RunOrvOnTerminal({"man"}, {"PAGER=" + recording}, {"LESS"}, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("PAGER-DONE"));
  EXPECT_THAT(r.out, Not(HasSubstr(title))) << "shown by the pager only";
  auto got = base::ReadFile(seen);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "LESS=-R\n" + std::string(rulesReference()));

  // A LESS of the user's own is left alone.
  r = testing::RunOrvOnTerminal({"man"}, {"PAGER=" + recording, "LESS=-X"}, {}, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  got = base::ReadFile(seen);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("LESS=-X\n"));
}

}  // namespace
}  // namespace orv::cli
