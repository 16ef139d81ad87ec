// `orv desktop` through the built binary in a temporary home: the app
// found through its desktop entry is started detached, the stamp is left,
// and with nothing installed the hint is printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/text.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kHint =
    "https://downloads.brindlecot.com/desktop/wails/stable-linux-x64-BrindlecotDesktop.tar.gz";

std::vector<std::string> env() {
  return {"XDG_DATA_HOME=", "XDG_DATA_DIRS=", "PATH=/usr/bin:/bin", "ORV_BIN="};
}

TEST(Desktop, LaunchesTheEntrysProgramDetachedAndLeavesTheStamp) {
  testing::TestHome home;
  const std::string marker = home.dir().Sub("launched");
  const std::string app = home.dir().Write("x y/app", "#!/bin/sh\necho \"ran $A\" > '" + marker + "'\n");
  ::chmod(app.c_str(), 0755);
  home.dir().Write(".local/share/applications/brindlecot-desktop.desktop",
                   "[Desktop Entry]\nName=Brindlecot\nExec=env A=1 \"" + app + "\" %U\n");
  testing::OrvRun r = testing::RunOrv({"desktop", "--no-terminal"}, env(), std::nullopt, 30s, home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "daemon: not running\nlaunched: " + app + "\norv: no shipped binary found\n");
  // The program itself is started, without the entry's env wrapper.
  ASSERT_TRUE(testing::WaitFor([&] { return base::PathExists(marker); }, 10s));
  EXPECT_TRUE(testing::WaitFor([&] { return base::ReadFile(marker).value_or("") == "ran \n"; }, 5s));

  const std::string stamp = home.dir().Sub(".brindlecot/desktop-open.stamp");
  const std::string text = base::ReadFile(stamp).value_or("");
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.find_first_not_of("0123456789"), text.size() - 1) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(base::StatPath(stamp).mode & 0777, 0600u);
}

TEST(Desktop, NothingInstalledPrintsTheHintAndFails) {
  testing::TestHome home;
  testing::OrvRun r = testing::RunOrv({"desktop"}, env(), std::nullopt, 30s, home.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Desktop is not installed.\nInstall: " + std::string(kHint) +
                       "\norv: desktop not installed — " + std::string(kHint) + "\n");
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot/desktop-open.stamp")));
}

}  // namespace
}  // namespace orv::cli
