// The desktop launcher with its operations replaced: the Exec= parser, the
// source-tree checks, the search for a shipped copy (and which files it
// refuses to run), the daemon swap and the /terminal step.
#include "cli/desktop/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(DesktopExec, ProgramOfTheFirstUsableExecLine) {
  struct Case {
    std::string_view content;
    std::string_view want;
  };
  // Lines are tried in order until one yields a program. An env prefix and NAME=VALUE words are
  // skipped and quotes are removed. Field codes such as %U are dropped. An unclosed quote runs to
  // the end of the text. A line of only assignments, or one with only TryExec=, gives an empty
  // result.
  for (const Case& c : {
           Case{"[Desktop Entry]\nExec=env A=1 \"/x y/app\" %U\n", "/x y/app"},
           Case{"Exec=%U\nExec=/opt/app --flag\n", "/opt/app"},
           Case{"  Exec= '/q z/app' %f", "/q z/app"},
           Case{"Exec=env FOO=/bar ./rel/app", "./rel/app"},
           Case{"Exec=/opt/a=b/app", "/opt/a=b/app"},
           Case{"Exec=A=1 B=2\n", ""},
           Case{"Exec=\"/unclosed quote", "/unclosed quote"},
           Case{"Name=x\nTryExec=/a\n", ""},
       }) {
    EXPECT_EQ(desktopParseDesktopExec(c.content), c.want) << c.content;
  }
  // Runs of spaces and tabs separate words. Adjacent quoted parts join into one word, so "b c"
  // followed by 'd' becomes "b cd". An empty quoted pair produces no word at all.
  EXPECT_THAT(desktopSplitExec("a  \"b c\"'d'\te \"\""), ElementsAre("a", "b cd", "e"));
}

TEST(DesktopTrees, BuildAndSourceTreesAreRecognised) {
  struct Case {
    std::string_view path;
    bool workspace;
    bool monorepo;
  };
  // The build-tree check ignores case and accepts backslash separators, and a dist directory is
  // not a build. Every workspace build also counts as a source-tree path. The source-tree check is
  // case-sensitive, so the mixed-case directory is not recognised.
  for (const Case& c : {
           Case{"/home/u/brindlecot-desktop-linux/build/bin/app", true, true},
           Case{"C:\\Src\\Brindlecot-Desktop-Win\\BUILD\\app.exe", true, true},
           Case{"/home/u/brindlecot-desktop-linux/dist/app", false, false},
           Case{"/home/u/brindlecot-gov/bin/orv", false, true},
           Case{"/home/u/Brindlecot-Gov/bin/orv", false, false},
           Case{"/usr/local/bin/orv", false, false},
       }) {
    EXPECT_EQ(desktopIsWorkspaceBuild(c.path), c.workspace) << c.path;
    EXPECT_EQ(desktopIsMonorepoPath(c.path), c.monorepo) << c.path;
  }
  // Empty or blank versions, and any version with -dev, count as development builds. A plain
  // release number does not.
  for (std::string_view v : {"", "  ", "0.0.0-dev", "1.2.0-dev.3"}) EXPECT_TRUE(desktopIsDevVersion(v)) << v;
  EXPECT_FALSE(desktopIsDevVersion("1.2.0"));
}

// Real files in a temporary home; versions come from a table, and every
// probe is recorded.
struct fakeMachine {
  testing::TestHome home;
  // XDG_DATA_HOME and XDG_DATA_DIRS are unset, so desktop entries are looked up only where the
  // code falls back to under the temporary home.
  testing::ScopedEnv xdgHome{"XDG_DATA_HOME", std::nullopt};
  testing::ScopedEnv xdgDirs{"XDG_DATA_DIRS", std::nullopt};
  // This map's operator[] yields an empty version for any path not listed.
  std::map<std::string, std::string> versions;
  // Every path passed to probeVersion, in call order, so a test can check which files were run and
  // which were skipped.
  std::vector<std::string> probed;
  std::vector<std::string> actions;  // stop, start <exe>, launch <exec> <shipped>, open <url>
  desktopDaemonInfo daemon;
  std::optional<int> port;
  // The first value says whether the browser opened. The second is the reason printed when it did
  // not.
  std::pair<bool, std::string> browser{true, ""};
  base::Status stopResult = base::Ok();
  base::Status startResult = base::Ok();

  // Writes a stub script. The mode lets a test plant group- or world-writable copies.
  std::string exe(const std::string& name, mode_t mode = 0755) {
    const std::string p = home.dir().Write(name, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
  // External effects are replaced by recorders. Fields not set here keep what desktopDefaultOps
  // gives them.
  desktopOps ops() {
    desktopOps o = desktopDefaultOps();
    o.probeVersion = [this](const std::string& p) {
      probed.push_back(p);
      return versions[p];
    };
    o.stopDaemon = [this](std::ostream&) {
      actions.push_back("stop");
      return stopResult;
    };
    o.startDaemon = [this](const std::string& e) {
      actions.push_back("start " + e);
      return startResult;
    };
    o.openURL = [this](const std::string& url) {
      actions.push_back("open " + url);
      return browser;
    };
    o.probePort = [this] { return port; };
    o.launch = [this](const desktopInstall& in, const std::string& shipped) {
      actions.push_back("launch " + in.ExecPath + " " + shipped);
      return base::Ok();
    };
    o.readDaemon = [this] { return daemon; };
    // Flatpak is off unless a test turns it on, so discovery stops before querying it.
    o.flatpakAvailable = [] { return false; };
    return o;
  }
  // An installed app through the user's desktop entry.
  std::string installApp() {
    const std::string app = exe("apps/app");
    home.dir().Write(".local/share/applications/brindlecot-desktop.desktop", "Exec=" + app + "\n");
    return app;
  }
};

TEST(DesktopShipped, OnlyTrustedCopiesAreRunAndTheFirstReleasedOneWins) {
  fakeMachine m;
  const std::string devCopy = m.exe(".local/bin/orv");  // first fixed folder
  const std::string shared = m.exe("shared/orv", 0775);  // group-writable: planted?
  const std::string pinned = m.exe("pinned/orv", 0757);  // others may write it
  const std::string source = m.exe("brindlecot-gov/bin/orv");
  const std::string released = m.exe("rel/orv");
  // The pinned path is written with padding. Its copy is world-writable, so it is never probed.
  m.home.dir().Write(".brindlecot/orv-bin-path", "  " + pinned + "\n");
  m.versions[devCopy] = "0.0.0-dev";
  m.versions[source] = "1.2.0";
  m.versions[released] = "1.2.0";
  // PATH holds a group-writable folder, the source tree, an empty element, rel listed twice (once
  // with a trailing slash), and the fixed folder again. The development copy is probed first, from
  // the fixed folder. The source-tree copy is probed but passed over. The released copy wins.
  testing::ScopedEnv path("PATH", m.home.dir().Sub("shared") + ":" + m.home.dir().Sub("brindlecot-gov/bin") +
                                      "::" + m.home.dir().Sub("rel") + ":" + m.home.dir().Sub("rel/") +
                                      ":" + m.home.dir().Sub(".local/bin"));
  auto shipped = desktopFindShippedOrv(m.ops());
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->Path, released);
  EXPECT_EQ(shipped->Version, "1.2.0");
  // The group- and world-writable copies were never run; a path listed
  // twice was run once, at its first place.
  EXPECT_THAT(m.probed, ElementsAre(devCopy, source, released));
}

struct swapCase {
  const char* name;
  desktopDaemonInfo daemon;
  bool shippedExists;
  std::vector<std::string> wantActions;  // "@" stands for the shipped copy
  std::string wantOut;                   // a line the output must hold
  std::string wantErr;
};

// A daemon with a development version or a source-tree path is stopped and restarted from the
// shipped copy before the launch. A released daemon at an ordinary path is left alone. Without a
// shipped copy the launch still happens, with an empty shipped argument and a warning on the error
// stream.
TEST(DesktopSwap, DaemonIsMovedToTheShippedCopyOnlyWhenItShouldBe) {
  const desktopDaemonInfo devDaemon{true, "0.0.0-dev", "/src/orv", 41};
  const desktopDaemonInfo sourceTree{true, "1.1.8", "/home/u/brindlecot-gov/orv", 42};
  const desktopDaemonInfo stamped{true, "1.1.8", "/usr/local/bin/orv", 43};
  const std::string warning =
      "warning: live daemon is unstamped/monorepo but no shipped orv binary was found; not restarting\n";
  for (const swapCase& c : {
           swapCase{"development daemon", devDaemon, true, {"stop", "start @", "launch APP @"},
                    "daemon: restarted 0.0.0-dev (/src/orv) → 1.2.0 (@)\n", ""},
           swapCase{"daemon from the source tree", sourceTree, true, {"stop", "start @", "launch APP @"},
                    "daemon: restarted 1.1.8 (/home/u/brindlecot-gov/orv) → 1.2.0 (@)\n", ""},
           swapCase{"no shipped copy", devDaemon, false, {"launch APP "}, "orv: no shipped binary found\n",
                    warning},
           swapCase{"stamped daemon", stamped, true, {"launch APP @"}, "daemon: already stamped (1.1.8)\n", ""},
           swapCase{"no daemon", {}, true, {"launch APP @"}, "daemon: not running\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    const std::string app = m.installApp();
    // PATH holds only rel, so whether a shipped copy exists depends only on whether rel/orv is
    // written.
    testing::ScopedEnv path("PATH", m.home.dir().Sub("rel"));
    std::string shipped;
    if (c.shippedExists) {
      shipped = m.exe("rel/orv");
      m.versions[shipped] = "1.2.0";
    }
    m.daemon = c.daemon;
    std::ostringstream out, err;
    // The run succeeds in every case, including the one with no shipped copy.
    ASSERT_TRUE(runDesktop(/*noTerminal=*/true, m.ops(), out, err));
    std::vector<std::string> want;
    for (std::string a : c.wantActions) {
      a = base::ReplaceAll(base::ReplaceAll(a, "@", shipped), "APP", app);
      want.push_back(a);
    }
    EXPECT_EQ(m.actions, want);
    EXPECT_THAT(out.str(), HasSubstr(base::ReplaceAll(c.wantOut, "@", shipped)));
    EXPECT_THAT(out.str(), HasSubstr("launched: " + app + "\n"));
    EXPECT_EQ(err.str(), c.wantErr);
  }
}

TEST(DesktopSwap, FailedStopOrStartEndsBeforeTheLaunch) {
  for (bool stopFails : {true, false}) {
    fakeMachine m;
    m.installApp();
    testing::ScopedEnv path("PATH", m.home.dir().Sub("rel"));
    const std::string shipped = m.exe("rel/orv");
    m.versions[shipped] = "1.2.0";
    m.daemon = {true, "0.0.0-dev", "/src/orv", 41};
    (stopFails ? m.stopResult : m.startResult) = base::Fail(base::Error("boom"));
    std::ostringstream out, err;
    base::Status st = runDesktop(true, m.ops(), out, err);
    ASSERT_FALSE(st);
    // The error names the step that failed and the command to run next with the shipped copy.
    const std::string want =
        stopFails ? "failed to stop unstamped/monorepo daemon: boom\nnext: " + shipped + " daemon --stop && " +
                        shipped + " daemon"
                  : "stopped old daemon but failed to start shipped daemon: boom\nnext: " + shipped + " daemon";
    EXPECT_EQ(st.error().message(), want);
    for (const std::string& a : m.actions) EXPECT_FALSE(a.starts_with("launch")) << a;
    // No stamp is left when the run fails.
    EXPECT_FALSE(base::PathExists(m.home.dir().Sub(".brindlecot/desktop-open.stamp")));
  }
}

TEST(DesktopTerminal, BrowserGetsTheTokenThePrintedLineDoesNot) {
  fakeMachine m;
  m.installApp();
  // PATH names a folder that does not exist, so no shipped copy is found.
  testing::ScopedEnv path("PATH", m.home.dir().Sub("none"));
  m.home.dir().Write(".brindlecot/dashboard.token", R"({"token":"tok-123","created_at":1})");
  m.port = 5601;
  std::ostringstream out, err;
  ASSERT_TRUE(runDesktop(false, m.ops(), out, err));
  // The URL handed to the browser carries the stored token as a query parameter.
  EXPECT_EQ(m.actions.back(), "open http://127.0.0.1:5601/terminal?token=tok-123");
  EXPECT_THAT(out.str(), HasSubstr("terminal: http://127.0.0.1:5601/terminal\n"));
  // The token never appears in printed output.
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("tok-123")));

  // Authentication off: no token; a browser that cannot open says why.
  m.home.dir().Write(".brindlecot/dashboard-auth.json", R"({"enabled":false,"updated_at":1})");
  m.browser = {false, "remote session (SSH)"};
  // The stream is cleared so the checks see only the second run's output.
  out.str("");
  ASSERT_TRUE(runDesktop(false, m.ops(), out, err));
  EXPECT_EQ(m.actions.back(), "open http://127.0.0.1:5601/terminal");
  EXPECT_THAT(out.str(),
              HasSubstr("terminal: http://127.0.0.1:5601/terminal (browser not opened: remote session (SSH))\n"));

  // --no-terminal never looks for the dashboard.
  bool probed = false;
  desktopOps ops = m.ops();
  // probePort is replaced only to record whether it is called.
  ops.probePort = [&] {
    probed = true;
    return std::optional<int>(5599);
  };
  out.str("");
  ASSERT_TRUE(runDesktop(true, ops, out, err));
  EXPECT_FALSE(probed);
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("terminal")));
}

TEST(DesktopStamp, UnixSecondsAndOneLineFeedOwnerOnly) {
  testing::TestHome home;
  // The old stamp starts at 0644 and holds other text, so the checks show it is overwritten and
  // narrowed to 0600.
  const std::string stamp = home.dir().Write(".brindlecot/desktop-open.stamp", "old");
  ::chmod(stamp.c_str(), 0644);
  const int64_t before = ::time(nullptr);
  desktopWriteOpenStamp();
  const std::string text = base::ReadFile(stamp).value_or("");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  int64_t secs = 0;
  // Everything but the final line feed must parse as an integer, and the allowed window is five
  // seconds after the recorded start.
  ASSERT_TRUE(base::ParseInt(text.substr(0, text.size() - 1), &secs)) << text;
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, before + 5);
  EXPECT_EQ(base::StatPath(stamp).mode & 0777, 0600u);
}

TEST(DesktopDiscover, EntriesThenLaunchersThenFlatpak) {
  fakeMachine m;
  desktopOps ops = m.ops();
  // An entry whose program lies in a desktop build tree, or does not exist,
  // is passed over.
  const std::string build = m.exe("brindlecot-desktop-x/build/app");
  // This entry's program lies in a desktop build tree, and the home entry's program is missing.
  // Only the share2 entry qualifies, even though XDG_DATA_DIRS begins with an empty element.
  m.home.dir().Write("xdg/applications/brindlecot-desktop.desktop", "Exec=" + build + "\n");
  m.home.dir().Write(".local/share/applications/brindlecot-desktop.desktop", "Exec=/nowhere/app\n");
  testing::ScopedEnv xdg("XDG_DATA_HOME", m.home.dir().Sub("xdg"));
  const std::string dataDirApp = m.exe("share2/app");
  m.home.dir().Write("share2/applications/brindlecot-desktop.desktop", "Exec=" + dataDirApp + " %U\n");
  testing::ScopedEnv dirs("XDG_DATA_DIRS", ":" + m.home.dir().Sub("share2"));
  auto found = desktopDiscoverInstall(ops);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Kind, "desktop-file");
  EXPECT_EQ(found->Path, m.home.dir().Sub("share2/applications/brindlecot-desktop.desktop"));
  EXPECT_EQ(found->ExecPath, dataDirApp);

  // With XDG_DATA_DIRS cleared no entry qualifies, so discovery falls through to the launcher
  // binary.
  testing::ScopedEnv noDirs("XDG_DATA_DIRS", std::nullopt);
  const std::string launcher = m.exe(".local/share/brindlecot-desktop/bin/launcher");
  found = desktopDiscoverInstall(ops);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Kind, "binary");
  EXPECT_EQ(found->ExecPath, launcher);

  (void)base::RemoveFile(launcher);
  std::vector<std::string> ran;
  ops.flatpakAvailable = [] { return true; };
  // The launcher is removed and flatpak is enabled. Flatpak is then detected through one info
  // query for the application id.
  ops.cmdOutput = [&](const std::string& p, const std::vector<std::string>& args) {
    ran.push_back(p + " " + base::Join(args, " "));
    return std::pair<std::string, int>("Brindlecot Desktop\n", 0);
  };
  found = desktopDiscoverInstall(ops);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Kind, "flatpak");
  EXPECT_EQ(found->ExecPath, "com.brindlecot.Desktop");
  EXPECT_THAT(ran, ElementsAre("flatpak info com.brindlecot.Desktop"));

  // A non-zero exit from that query means nothing is installed, and discovery fails with that
  // message.
  ops.cmdOutput = [](const std::string&, const std::vector<std::string>&) {
    return std::pair<std::string, int>("error: not installed", 1);
  };
  found = desktopDiscoverInstall(ops);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "not installed");
}

}  // namespace
}  // namespace orv::cli
