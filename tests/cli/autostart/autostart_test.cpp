// The registration texts and their parser, the parent's action argument
// against the subcommands, and the self-heal's choices, in process with a
// replaced operating system.
#include "cli/autostart/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/fs.h"
#include "cli/root.h"
#include "cli/uninstall/uninstall.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each path holds characters that a unit file or desktop entry treats specially (blank, percent,
// dollar, quotes, backslash, backtick, doubled percent and dollar), so the writers' escaping and
// the parser's unescaping must undo each other exactly.
TEST(AutostartParse, WrittenPathsReadBackUnchanged) {
  for (const std::string path :
       {"/opt/orv/bin/orv", "/home/a b/orv", "/x/100%/orv", "/x/$HOME/orv", "/x/\"q\"/orv",
        "/x/back\\slash/orv", "/x/`tick`/orv", "/x/%%h$$/orv"}) {
    EXPECT_EQ(autostartParseUnitBinary(autostartUnitText(path), kAutostartSystemd), path);
    EXPECT_EQ(autostartParseUnitBinary(autostartEntryText(path), kAutostartXdg), path);
  }
}

TEST(AutostartParse, DaemonArgumentAndQuotes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  for (const Case& c : {
           // A quoted path keeps its inner blank. The trailing word matches in any case, with
           // surrounding blanks dropped. In "orvdaemon" no blank comes before the word, so nothing
           // is stripped. A lone word or a lone quote comes back unchanged. Mismatched quotes stay
           // in place.
           Case{"\"/x y/orv\" daemon", "/x y/orv"},
           Case{"'/x y/orv'   DAEMON  ", "/x y/orv"},
           Case{"/usr/bin/orv daemon", "/usr/bin/orv"},
           Case{"/usr/bin/orv", "/usr/bin/orv"},
           Case{"/usr/bin/orvdaemon", "/usr/bin/orvdaemon"},
           Case{"daemon", "daemon"},
           Case{"\"", "\""},
           Case{"\"/a/orv' daemon", "\"/a/orv'"},
       }) {
    EXPECT_EQ(autostartStripDaemonArg(c.in), c.want) << c.in;
  }
  // An empty ExecStart gives an empty path rather than an error.
  EXPECT_EQ(autostartParseUnitBinary("[Service]\nExecStart=\n", kAutostartSystemd), "");
  // Only the first ExecStart counts; the later "/b" line is ignored.
  EXPECT_EQ(autostartParseUnitBinary("ExecStart=/a/orv daemon\nExecStart=/b\n", kAutostartSystemd),
            "/a/orv");
  // An unknown mechanism name gives an empty path even for text that would otherwise parse.
  EXPECT_EQ(autostartParseUnitBinary("Exec=/a/orv daemon\n", "launchd"), "");
}

// An operating system where systemctl answers (unless bus is false) and
// the unit is active.
struct fakeSystem {
  std::vector<std::string> calls;
  // Returned as the running executable; the self-heal case without a launcher leaves it empty, so
  // nothing resolves from it.
  std::string executable;
  bool bus = true;
  bool daemon = false;  // the workspace's daemon answers
  autostartSystem sys() {
    autostartSystem s;
    s.executable = [this] { return executable; };
    s.daemonRunning = [this] { return daemon; };
    s.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      std::string line;
      // Records the argv without its first word, with a blank only before the second and later
      // words; {"x","--user","daemon-reload"} becomes "--user daemon-reload", the form the
      // expected call lists use.
      for (size_t i = 1; i < argv.size(); ++i) line += (i > 1 ? " " : "") + argv[i];
      calls.push_back(line);
      // Every command counts as started with exit 0 unless one of the two rules below changes the
      // result.
      autostartToolRun r{.started = true, .exitCode = 0};
      // Reads argv[2], so "show-environment" is expected after "--user"; its failure is what makes
      // enable fall back to the XDG entry in the paths test.
      if (!bus && argv.size() > 2 && argv[2] == "show-environment") r.exitCode = 1;
      if (argv.size() > 2 && argv[2] == "show") {
        // A loaded, active, enabled unit, so status over systemd sees a healthy registration.
        r.output = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n";
      }
      return r;
    };
    return s;
  }
};

// For every action, with and without --json, the plain subcommand and the word after "--" must
// give identical stdout, stderr and exit code, and the exit code must be 0.
TEST(AutostartCommand, ActionArgumentAndSubcommandAgree) {
  testing::TestHome home;
  // The unit written below sits under home/.config, which holds only while XDG_CONFIG_HOME is
  // unset.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv dry("ORV_AUTOSTART_DRY_RUN", std::nullopt);
  fakeSystem fake;
  // A real file marked executable on the next line, so the registered binary resolves to a valid
  // launcher.
  fake.executable = home.dir().Write("bin/orv", "#!/bin/sh\n");
  ::chmod(fake.executable.c_str(), 0755);
  for (bool json : {false, true}) {
    for (std::string action : {"status", "repair", "enable", "disable"}) {
      SCOPED_TRACE(action + (json ? " --json" : ""));
      // Called twice per action; each call rewrites the unit first, so a disable or repair done by
      // the first call cannot change what the second one sees.
      auto run = [&](bool asArgument) {
        // Both ways start from the same registration.
        home.dir().Write(".config/systemd/user/brindlecot-daemon.service",
                         autostartUnitText(fake.executable));
        std::ostringstream out, err;
        // A fresh root per call; errors and usage are silenced so only the command's own output is
        // compared.
        auto root = cmdline::Command::New({.use = "orv", .silence_errors = true, .silence_usage = true});
        root->SetOut(&out);
        root->SetErr(&err);
        root->AddCommand(newAutostartCmd(fake.sys()));
        std::vector<std::string> args = {"autostart"};
        if (json) args.push_back("--json");
        // After "--" the word is the parent's argument, not a subcommand.
        if (asArgument) args.push_back("--");
        args.push_back(action);
        const base::Status st = root->Execute(args);
        // Comparing these tuples compares stdout, stderr and the exit code that reportResult
        // derives from the status, all at once.
        return std::make_tuple(out.str(), err.str(), reportResult(st, err));
      };
      const auto viaSub = run(false);
      const auto viaArg = run(true);
      EXPECT_EQ(viaSub, viaArg);
      EXPECT_EQ(std::get<2>(viaSub), 0);
      // Without --json nothing reaches stdout, so stdout is non-empty exactly when --json was
      // given.
      EXPECT_EQ(json, !std::get<0>(viaSub).empty());
    }
  }
}

struct healCase {
  const char* name;
  bool unitStale;
  bool launcherValid;
  const char* mas;
  // An empty list also means the unit file must keep its original text.
  std::vector<std::string> wantCalls;
  std::string wantLog;  // "%" stands for the stale path, "@" for the launcher
};

// Healthy unit: nothing happens. Stale unit with a valid launcher: rewritten, then
// show-environment and daemon-reload. Stale without a launcher: only a log line. ORV_MAS=1:
// silently left alone.
TEST(AutostartSelfHeal, RewritesOnlyAStaleRegistration) {
  for (const healCase& c : {
           healCase{"healthy unit", false, true, "", {}, ""},
           healCase{"stale unit", true, true, "",
                    {"--user show-environment", "--user daemon-reload"},
                    "daemon: autostart: repaired stale launcher % -> @\n"},
           healCase{"no launcher", true, false, "", {},
                    "daemon: autostart: stale launcher left in place — could not resolve a valid orv "
                    "launcher (checked the running executable, ORV_BIN, and PATH) — set ORV_BIN and "
                    "run `orv autostart repair` (was: %)\n"},
           healCase{"store-managed build", true, true, "1", {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    testing::TestHome home;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    // PATH names an empty folder and ORV_BIN is unset, so the fake executable is the only launcher
    // that can resolve; with launcherValid false none does.
    testing::ScopedEnv path("PATH", home.dir().Sub("empty"));
    testing::ScopedEnv bin("ORV_BIN", std::nullopt);
    testing::ScopedEnv dry("ORV_AUTOSTART_DRY_RUN", std::nullopt);
    testing::ScopedEnv mas("ORV_MAS", std::string(c.mas));
    fakeSystem fake;
    const std::string launcher = home.dir().Write("new/orv", "#!/bin/sh\n");
    ::chmod(launcher.c_str(), 0755);
    if (c.launcherValid) fake.executable = launcher;
    // No file is written at this path, so a stale registration names a missing binary.
    const std::string stale = home.dir().Sub("old/orv");
    const std::string registered = c.unitStale ? stale : launcher;
    const std::string unit = home.dir().Write(".config/systemd/user/brindlecot-daemon.service",
                                              autostartUnitText(registered));
    std::ostringstream log;
    autostartDaemonSelfHealWith(fake.sys(), log);
    std::string want = c.wantLog;
    // Each placeholder is replaced once; "% -> @" becomes "<home>/old/orv -> <home>/new/orv".
    if (auto i = want.find('%'); i != std::string::npos) want.replace(i, 1, stale);
    if (auto i = want.find('@'); i != std::string::npos) want.replace(i, 1, launcher);
    EXPECT_EQ(log.str(), want);
    EXPECT_EQ(fake.calls, c.wantCalls);
    // Tool calls happen only with a rewrite; the unit must then name the launcher, otherwise keep
    // the registered path.
    const bool rewritten = !c.wantCalls.empty();
    EXPECT_EQ(*base::ReadFile(unit), autostartUnitText(rewritten ? launcher : registered));
  }
}

// With no registration, no tool runs, nothing is logged, and not even the .config folder is
// created.
TEST(AutostartSelfHeal, NothingRegisteredRunsNoTool) {
  testing::TestHome home;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv dry("ORV_AUTOSTART_DRY_RUN", std::nullopt);
  fakeSystem fake;
  std::ostringstream log;
  autostartDaemonSelfHealWith(fake.sys(), log);
  EXPECT_THAT(fake.calls, IsEmpty());
  EXPECT_EQ(log.str(), "");
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".config")));
}

TEST(AutostartPaths, AnAbsoluteXdgConfigHomeHoldsBothRegistrations) {
  testing::TestHome home;
  struct Case {
    std::optional<std::string> xdg;
    std::string wantConfig;
  };
  const std::string abs = home.dir().Sub("xdg");
  // Unset and empty both fall back to home/.config; an absolute value is used with a trailing
  // slash dropped; a relative one is ignored.
  for (const Case& c : {Case{std::nullopt, home.dir().Sub(".config")}, Case{"", home.dir().Sub(".config")},
                        Case{abs, abs}, Case{abs + "/", abs},
                        // Relative values are invalid and ignored.
                        Case{"rel/config", home.dir().Sub(".config")}}) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(autostartUnitPath(), c.wantConfig + "/systemd/user/brindlecot-daemon.service");
    EXPECT_EQ(autostartEntryPath(), c.wantConfig + "/autostart/brindlecot-daemon.desktop");
  }
  // Without a home, an absolute XDG_CONFIG_HOME still gives the folder.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", abs);
  // With an absolute XDG_CONFIG_HOME the home argument makes no difference, even when it is empty.
  EXPECT_EQ(autostartConfigHome(""), abs);
  EXPECT_EQ(autostartConfigHome(home.path()), abs);
}

TEST(AutostartPaths, EnableDisableAndUninstallUseXdgConfigHome) {
  testing::TestHome home;
  testing::ScopedEnv dry("ORV_AUTOSTART_DRY_RUN", std::nullopt);
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.dir().Sub("xdg"));
  fakeSystem fake;
  fake.executable = home.dir().Write("bin/orv", "#!/bin/sh\n");
  ::chmod(fake.executable.c_str(), 0755);
  const std::string unit = home.dir().Sub("xdg/systemd/user/brindlecot-daemon.service");
  const std::string entry = home.dir().Sub("xdg/autostart/brindlecot-daemon.desktop");

  // With systemd answering, enable writes the unit under the XDG folder, reports healthy and never
  // creates the default .config folder.
  autostartResult r = autostartEnable(fake.sys());
  EXPECT_EQ(r.unitPath, unit);
  EXPECT_EQ(r.health, "healthy") << r.message;
  EXPECT_EQ(*base::ReadFile(unit), autostartUnitText(fake.executable));
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".config")));
  // Disable removes the unit file itself.
  r = autostartDisable(fake.sys());
  EXPECT_FALSE(r.enabled) << r.message;
  EXPECT_FALSE(base::PathExists(unit));

  // What enable writes where systemd does not answer, uninstall finds too.
  fake.bus = false;
  // show-environment now fails, so enable registers the desktop entry instead of a unit.
  r = autostartEnable(fake.sys());
  EXPECT_EQ(r.unitPath, entry);
  ASSERT_TRUE(base::PathExists(entry));
  // The uninstall helpers take only the home yet still look under XDG_CONFIG_HOME, and both report
  // true here.
  EXPECT_TRUE(uninstallRemoveAutostartEntry(home.path()));
  EXPECT_FALSE(base::PathExists(entry));
  // Disable removed the unit earlier, so it is written again for the uninstall helper to find.
  home.dir().Write("xdg/systemd/user/brindlecot-daemon.service", autostartUnitText(fake.executable));
  EXPECT_TRUE(uninstallDisableSystemdUnit(home.path()));
  EXPECT_FALSE(base::PathExists(unit));
}

// Only a desktop session launches an XDG entry, and nothing here can see
// whether one will: the entry is registered, never healthy, and running
// only when the daemon answers.
TEST(AutostartXdgEntry, RegisteredButNeverReportedHealthy) {
  testing::TestHome home;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv dry("ORV_AUTOSTART_DRY_RUN", std::nullopt);
  fakeSystem fake;
  fake.bus = false;
  fake.executable = home.dir().Write("bin/orv", "#!/bin/sh\n");
  ::chmod(fake.executable.c_str(), 0755);
  home.dir().Write(".config/autostart/brindlecot-daemon.desktop", autostartEntryText(fake.executable));
  for (bool daemon : {false, true}) {
    SCOPED_TRACE(daemon ? "daemon answers" : "no daemon");
    fake.daemon = daemon;
    // Enabled but never loaded or healthy, whether or not the daemon answers; only running follows
    // daemonRunning.
    const autostartResult r = autostartStatus(fake.sys());
    EXPECT_TRUE(r.enabled);
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(r.running, daemon);
    EXPECT_EQ(r.mechanism, kAutostartXdg);
    EXPECT_EQ(r.health, "degraded");
    EXPECT_FALSE(r.drift);
    EXPECT_THAT(r.message, HasSubstr("only a desktop session launches at login; that it runs is not "
                                     "verified. Running=" + std::string(daemon ? "true" : "false")));
  }
}

}  // namespace
}  // namespace orv::cli
