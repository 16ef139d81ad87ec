// `orv autostart` through the built binary, in a temporary home, with a
// fake `systemctl` first on PATH that records its arguments and answers
// from files; the real user's systemd and autostart folders are never
// touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/jsontree.h"
#include "base/platform.h"
#include "base/text.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Replies for the fake systemctl's show call in key=value form; the stopped one differs only in
// ActiveState.
constexpr std::string_view kActive = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n";
constexpr std::string_view kStopped = "LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n";

class Autostart : public ::testing::Test {
 protected:
  // The script appends its arguments to calls and dispatches on the second one, since the first is
  // --user: show-environment fails while no-bus exists, show prints the state file, enable fails
  // with the text of enable-fails on stderr, and every other call succeeds silently; the state
  // starts active.
  Autostart() {
    const std::string script =
        "#!/bin/sh\n"
        "d='" + fake() + "'\n"
        "echo \"$*\" >> \"$d/calls\"\n"
        "case \"$2\" in\n"
        "  show-environment) [ -e \"$d/no-bus\" ] && exit 1; echo HOME=/x; exit 0;;\n"
        "  show) cat \"$d/state\" 2>/dev/null; exit 0;;\n"
        "  enable) if [ -e \"$d/enable-fails\" ]; then cat \"$d/enable-fails\" >&2; exit 1; fi;;\n"
        "esac\n"
        "exit 0\n";
    home_.dir().Write("fake/systemctl", script);
    ::chmod((fake() + "/systemctl").c_str(), 0755);
    setState(kActive);
  }
  std::string fake() const { return home_.dir().Sub("fake"); }
  // Where the systemd user unit and the XDG entry are expected under the test home.
  std::string unit() const { return home_.dir().Sub(".config/systemd/user/brindlecot-daemon.service"); }
  std::string entry() const { return home_.dir().Sub(".config/autostart/brindlecot-daemon.desktop"); }
  // PATH puts the fake folder first, and the empty assignments keep outer values of these
  // variables from applying to the run.
  std::vector<std::string> env() const {
    return {"PATH=" + fake() + ":/usr/bin:/bin", "ORV_AUTOSTART_DRY_RUN=", "ORV_BIN=", "ORV_MAS=",
            "XDG_CONFIG_HOME="};
  }
  // Runs the built binary with env() plus the extra entries, no input, a 30 second limit and the
  // test home path.
  testing::OrvRun orv(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    std::vector<std::string> e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    return testing::RunOrv(args, e, std::nullopt, 30s, home_.path());
  }
  // `orv autostart <action> --json` with dir read-only for this one run, as
  // a config folder linked into a read-only store is; the mount ends with
  // the run. Needs root and unshare.
  testing::OrvRun orvWithReadOnly(const std::string& dir, const std::string& action) {
    std::vector<std::string> e = env();
    e.push_back("ORV=" + testing::OrvBinary());
    e.push_back("DIR=" + dir);
    // unshare -m gives the shell its own mount namespace, the folder is bind mounted on itself and
    // remounted read-only, and exec hands over to the binary; the action reaches the inline script
    // as $0.
    return testing::RunProgram(
        "/usr/bin/unshare",
        {"-m", "sh", "-c",
         "mount --bind \"$DIR\" \"$DIR\" && mount -o remount,bind,ro \"$DIR\" && "
         "exec \"$ORV\" autostart \"$0\" --json",
         action},
        e, std::nullopt, 30s, home_.path());
  }
  void setState(std::string_view s) { home_.dir().Write("fake/state", std::string(s)); }
  // Non-empty lines of the call log, one per systemctl run, in call order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& l : base::Split(base::ReadFile(fake() + "/calls").value_or(""), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // Removing the log lets later checks see only the calls of the runs that follow.
  void clearCalls() { (void)base::RemoveFile(fake() + "/calls"); }
  // Reads one top-level key of the JSON output as text, turning booleans into true or false and
  // naming the key when the output does not parse or lacks it.
  static std::string field(const testing::OrvRun& r, const char* key) {
    auto doc = base::json::ParseTree(r.out);
    if (!doc || doc->Find(key) == nullptr) return "<missing " + std::string(key) + ">";
    const base::json::Node* v = doc->Find(key);
    if (v->IsBool()) return v->AsBool() ? "true" : "false";
    return v->Text();
  }

  testing::TestHome home_;
};

// Dry run reports status without calling systemctl, and the status JSON has these eleven keys in
// this order.
TEST_F(Autostart, DryRunChangesNothingAndStatusRunsNoTool) {
  testing::OrvRun r = orv({"autostart", "status", "--json"}, {"ORV_AUTOSTART_DRY_RUN=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = base::json::ParseTree(r.out);
  ASSERT_TRUE(doc) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->Members()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("enabled", "loaded", "running", "unitPath", "message", "platform",
                                "mechanism", "referencedBinary", "resolvedBinary", "drift", "health"));
  EXPECT_EQ(field(r, "enabled"), "false");
  EXPECT_EQ(field(r, "message"), "Not enabled. Run: orv autostart enable");
  EXPECT_EQ(field(r, "health"), "disabled");
  EXPECT_EQ(field(r, "platform"), "linux");
  EXPECT_EQ(field(r, "resolvedBinary"), testing::OrvBinary());
  EXPECT_TRUE(r.out.ends_with("}\n"));

  for (const char* action : {"enable", "repair", "disable"}) {
    r = orv({"autostart", action}, {"ORV_AUTOSTART_DRY_RUN=1"});
    EXPECT_EQ(r.exit_code, 0) << action << r.err;
    // The position check at 0 makes this a starts-with test for the dry-run prefix.
    EXPECT_EQ(r.err.rfind("[orv] ○ autostart ", 0), 0u) << r.err;
  }
  EXPECT_TRUE(calls().empty()) << base::Join(calls(), "\n");
  // Not even the .config folder is created by any of the dry runs.
  EXPECT_FALSE(base::PathExists(home_.dir().Sub(".config")));
}

// The usage goes to stderr with exit code 2, and no systemctl call is made.
TEST_F(Autostart, UnknownActionPrintsTheUsageAndExitsTwo) {
  testing::OrvRun r = orv({"autostart", "bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Usage: orv autostart <enable|disable|repair|status>\n\n  enable   "
                                "Install + start the daemon as an OS-level auto-start service.\n"));
  EXPECT_TRUE(r.err.ends_with("  status   Print enabled/loaded/running + health. Default if no "
                                    "subcommand.\n"))
      << r.err;
  EXPECT_TRUE(calls().empty());
  // Case matters.
  EXPECT_EQ(orv({"autostart", "Enable"}).exit_code, 2);
}

// Enable writes a unit whose ExecStart quotes the test binary's path and whose install target is
// default.target.
TEST_F(Autostart, SystemdUnitEnableDriftRepairDisable) {
  testing::OrvRun r = orv({"autostart", "enable"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "[orv] ✓ autostart enable: Unit brindlecot-daemon.service present. Loaded=true "
                   "Running=true.\n");
  const std::string unitText = base::ReadFile(unit()).value_or("");
  EXPECT_THAT(unitText, HasSubstr("\nExecStart=\"" + testing::OrvBinary() + "\" daemon\n"));
  EXPECT_THAT(unitText, HasSubstr("WantedBy=default.target"));
  // Written, loaded, enabled and started, then looked at.
  EXPECT_THAT(calls(), ElementsAre("--user show-environment", "--user daemon-reload",
                                   "--user enable --now brindlecot-daemon.service",
                                   "--user show-environment",
                                   "--user show brindlecot-daemon.service --property=LoadState "
                                   "--property=ActiveState --property=UnitFileState"));

  // The executable the unit names is gone: drift, degraded, still exit 0
  // while the service is active.
  const std::string gone = home_.dir().Sub("old/orv");
  ASSERT_TRUE(base::WriteFile(unit(), "[Service]\nExecStart=\"" + gone + "\" daemon\n"));
  r = orv({"autostart", "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(field(r, "drift"), "true");
  EXPECT_EQ(field(r, "health"), "degraded");
  EXPECT_EQ(field(r, "referencedBinary"), gone);
  EXPECT_EQ(field(r, "mechanism"), "systemd");

  // Repair rewrites the unit to the current binary and names the missing path in its message.
  r = orv({"autostart", "repair", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(field(r, "message"),
              StartsWith("Repair: rewrote unit (referenced binary " + gone + " was missing). Unit "));
  EXPECT_EQ(field(r, "health"), "healthy");
  EXPECT_THAT(base::ReadFile(unit()).value_or(""),
              HasSubstr("ExecStart=\"" + testing::OrvBinary() + "\" daemon\n"));

  // A healthy registration is left alone by repair.
  clearCalls();
  r = orv({"autostart", "repair", "--json"});
  EXPECT_THAT(field(r, "message"), StartsWith("Unit brindlecot-daemon.service present."));
  // Any call text with enable, enable --now included, would mean the service was registered again.
  for (const std::string& c : calls()) EXPECT_THAT(c, ::testing::Not(HasSubstr("enable")));

  clearCalls();
  // Disable removes the unit and runs disable --now; afterwards status with no action word falls
  // back to the not-enabled message.
  r = orv({"autostart", "disable"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "[orv] ○ autostart disable: Disabled. Removed the systemd user unit and the XDG "
                   "autostart entry.\n");
  EXPECT_FALSE(base::PathExists(unit()));
  EXPECT_THAT(calls(), ::testing::Contains("--user disable --now brindlecot-daemon.service"));
  r = orv({"autostart", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(field(r, "message"), "Not enabled. Run: orv autostart enable");
}

TEST_F(Autostart, ADisableThatCannotRemoveTheUnitSaysSoAndExitsOne) {
  if (::geteuid() != 0 || !base::PathExists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root and unshare for a read-only folder of its own";
  }
  ASSERT_EQ(orv({"autostart", "enable"}).exit_code, 0);
  const std::string dir = base::DirName(unit());
  // The unit folder read-only for this one run.
  testing::OrvRun r = orvWithReadOnly(dir, "disable");
  // When the unit file cannot be removed, disable exits 1, still reports enabled and names the
  // path in its message.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(field(r, "enabled"), "true");
  EXPECT_THAT(field(r, "message"), StartsWith("Disable failed: remove " + unit() + ": "));
  EXPECT_TRUE(base::PathExists(unit()));
  // Where the folder can be written, disable removes it as before.
  r = orv({"autostart", "disable"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(base::PathExists(unit()));
}

TEST_F(Autostart, AnEnableThatRegistersNothingExitsOne) {
  // No folder for either registration can be made under a file.
  home_.dir().Write(".config", "");
  // Both enable and repair fall back from systemd to the XDG entry, and both fail at its mkdir
  // because .config is a plain file.
  for (const char* action : {"enable", "repair"}) {
    testing::OrvRun r = orv({"autostart", action, "--json"});
    EXPECT_EQ(r.exit_code, 1) << action;
    EXPECT_EQ(field(r, "enabled"), "false") << action;
    EXPECT_THAT(field(r, "message"), HasSubstr("the XDG autostart fallback failed: mkdir ")) << action;
  }
}

// A loaded but inactive unit makes status exit 1 with a warning, and repair runs enable --now
// again.
TEST_F(Autostart, StoppedServiceExitsOneAndRepairRekicksIt) {
  ASSERT_EQ(orv({"autostart", "enable"}).exit_code, 0);
  setState(kStopped);
  testing::OrvRun r = orv({"autostart"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[orv] ⚠ autostart status: Unit brindlecot-daemon.service present. Loaded=true "
                   "Running=false.\n");
  clearCalls();
  r = orv({"autostart", "repair"});
  EXPECT_EQ(r.exit_code, 1);  // the fake never starts it
  EXPECT_THAT(r.err, HasSubstr("autostart repair: Repair: re-kicked stopped service. Unit "));
  EXPECT_THAT(calls(), ::testing::Contains("--user enable --now brindlecot-daemon.service"));
  // Disabled at login while running: degraded, and repair enables it again.
  setState("LoadState=loaded\nActiveState=active\nUnitFileState=disabled\n");
  r = orv({"autostart", "status", "--json"});
  // Active but with UnitFileState disabled counts as degraded.
  EXPECT_EQ(field(r, "health"), "degraded");
  EXPECT_THAT(field(r, "message"), HasSubstr("It is not enabled at login."));
}

// A unit that starts the daemon at login stays when a later enable fails,
// and the failure reports it as what is registered.
TEST_F(Autostart, AFailedEnableKeepsTheWorkingUnit) {
  ASSERT_EQ(orv({"autostart", "enable"}).exit_code, 0);
  const std::string before = base::ReadFile(unit()).value_or("");
  ASSERT_FALSE(before.empty());
  // Shared checks for a failed enable: exit 1, the earlier systemd unit still reported, the reason
  // at the start of the message, the unit bytes unchanged and no XDG entry written in its place.
  auto expectKept = [&](const testing::OrvRun& r, const std::string& why) {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(field(r, "enabled"), "true");
    EXPECT_EQ(field(r, "mechanism"), "systemd");
    EXPECT_THAT(field(r, "message"), StartsWith("Enable failed (" + why));
    EXPECT_THAT(field(r, "message"), HasSubstr("); the earlier unit stays. Unit "));
    EXPECT_EQ(base::ReadFile(unit()).value_or(""), before);
    EXPECT_FALSE(base::PathExists(entry()));
  };

  // The fake's enable error text is carried into the message's parentheses.
  home_.dir().Write("fake/enable-fails", "Failed to enable unit: Access denied");
  expectKept(orv({"autostart", "enable", "--json"}), "Failed to enable unit: Access denied");
  (void)base::RemoveFile(fake() + "/enable-fails");

  if (::geteuid() != 0 || !base::PathExists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root and unshare for a read-only folder of its own";
  }
  // Every write fails: the config folder read-only for this one run.
  testing::OrvRun r = orvWithReadOnly(home_.dir().Sub(".config"), "enable");
  // With .config read-only, the failure reason starts with create.
  expectKept(r, "create ");
  // A repair that could write nothing says it failed.
  setState(kStopped);
  r = orvWithReadOnly(home_.dir().Sub(".config"), "repair");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(field(r, "message"), StartsWith("Repair failed. Enable failed (create "));
  EXPECT_EQ(base::ReadFile(unit()).value_or(""), before);
}

// The entry is written, but only a desktop session would launch it, so it
// is reported degraded; with no daemon running the enable exits 1.
TEST_F(Autostart, WithoutSystemdTheXdgEntryIsRegistered) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
  };
  // Two ways systemd is unavailable: no user bus at show-environment, or enable refusing; the
  // marker file of the other case is removed first.
  for (const Case& c : {Case{"no user bus", "no-bus", ""},
                        Case{"systemd refuses", "enable-fails", "Failed to enable unit: Access denied"}}) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveFile(fake() + "/no-bus");
    (void)base::RemoveFile(fake() + "/enable-fails");
    home_.dir().Write(std::string("fake/") + c.file, c.content);
    testing::OrvRun r = orv({"autostart", "enable", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The entry counts as enabled but not running, since nothing starts the daemon at once.
    EXPECT_EQ(field(r, "enabled"), "true");
    EXPECT_EQ(field(r, "running"), "false");
    EXPECT_EQ(field(r, "mechanism"), "xdg-autostart");
    EXPECT_EQ(field(r, "health"), "degraded");
    EXPECT_THAT(field(r, "message"), HasSubstr("that it runs is not verified"));
    EXPECT_EQ(field(r, "unitPath"), entry());
    EXPECT_EQ(field(r, "referencedBinary"), testing::OrvBinary());
    EXPECT_THAT(base::ReadFile(entry()).value_or(""),
                HasSubstr("\nExec=\"" + testing::OrvBinary() + "\" daemon\n"));
    // A unit systemd would not take is not left behind.
    EXPECT_FALSE(base::PathExists(unit()));
    // Repair rewrites the entry; it starts nothing.
    r = orv({"autostart", "repair", "--json"});
    EXPECT_THAT(field(r, "message"), StartsWith("Repair: rewrote the autostart entry. "));
    r = orv({"autostart", "disable"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(base::PathExists(entry()));
  }
}

// Starts the real daemon detached, with a unit pointing at a missing binary, and expects it to log
// the repair, stop on SIGTERM and leave a unit naming the current binary.
TEST_F(Autostart, DaemonStartHealsAStaleUnit) {
  const std::string gone = home_.dir().Sub("moved/orv");
  home_.dir().Write(".config/systemd/user/brindlecot-daemon.service",
                    "[Service]\nExecStart=\"" + gone + "\" daemon\n");
  base::DetachedSpawn spawn;
  spawn.argv = {testing::OrvBinary(), "daemon"};
  spawn.dir = home_.path();
  spawn.log_path = home_.dir().Sub("daemon.log");
  spawn.extra_env = env();
  // A random namespace value and private socket and pid paths for each run.
  spawn.extra_env.push_back("ORV_WORKSPACE_NS=" + base::RandomHex(6));
  spawn.extra_env.push_back("ORV_DAEMON_SOCKET=" + home_.dir().Sub("d.sock"));
  spawn.extra_env.push_back("ORV_DAEMON_PID=" + home_.dir().Sub("d.pid"));
  auto pid = base::SpawnDetached(spawn);
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string line =
      "daemon: autostart: repaired stale launcher " + gone + " -> " + testing::OrvBinary() + "\n";
  // Polls the log for the exact repair line for up to ten seconds; the result is asserted only
  // after the kill, so the daemon never outlives a failed wait.
  const bool healed = testing::WaitFor(
      [&] { return base::ReadFile(spawn.log_path).value_or("").find(line) != std::string::npos; }, 10s);
  ::kill(*pid, SIGTERM);
  EXPECT_TRUE(testing::WaitFor([&] { return !base::ProcessAlive(*pid); }, 10s));
  ASSERT_TRUE(healed) << base::ReadFile(spawn.log_path).value_or("");
  EXPECT_THAT(base::ReadFile(unit()).value_or(""),
              HasSubstr("ExecStart=\"" + testing::OrvBinary() + "\" daemon\n"));
  // Rewritten and reloaded, never started: the daemon is already running.
  EXPECT_THAT(calls(), ElementsAre("--user show-environment", "--user daemon-reload"));
}

}  // namespace
}  // namespace orv::cli
