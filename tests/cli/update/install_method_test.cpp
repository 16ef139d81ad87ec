/*
 * Checks how the update code names the way orv was installed, reads a version from a program's
 * output, and phrases the command a user runs to update by hand. Install detection is tried two
 * ways. The first puts PATH on an empty folder, so only patterns in the executable's path decide.
 * The second uses a fake package manager from the update test helpers, which answers where it
 * keeps programs, and also sets PNPM_HOME. Each table is checked entry by entry, with the input
 * echoed on failure.
 */
#include "cli/update/install_method.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/update/update_testing.h"

namespace orv::cli {
namespace {

// The path rules alone: no package manager on PATH, no PNPM_HOME.
TEST(DetectInstallMethod, ReadsThePathSigns) {
  testing::TempDir empty_bin;
  // An empty folder on PATH means no package manager can be found to ask.
  testing::ScopedEnv path("PATH", empty_bin.path());
  testing::ScopedEnv pnpm_home("PNPM_HOME", std::nullopt);
  // Earlier rules win, and the match ignores letter case: a store path stays "store" even with
  // node_modules in it. Under node_modules only a bin folder counts. /usr/local/bin/orv gives
  // unknown, while ~/.local/bin gives standalone.
  struct Case {
    const char* path;
    const char* method;
  } cases[] = {
      {R"(C:\Program Files\WindowsApps\Brindlecot.Orv\orv.exe)", "store"},
      // Rule 1 comes first, whatever npm signs the path carries.
      {R"(C:\PROGRAM FILES\WINDOWSAPPS\x\node_modules\orv\bin\orv.exe)", "store"},
      {"/opt/homebrew/bin/orv", "brew"},
      {"/usr/local/Cellar/orv/1.0.0/bin/orv", "brew"},
      {"/home/linuxbrew/.linuxbrew/bin/orv", "brew"},
      {"/usr/lib/python3/site-packages/orv/bin/orv", "pip"},
      {"/home/u/.local/share/pnpm/orv", "pnpm"},
      {"/home/u/.yarn/bin/orv", "yarn"},
      {"/home/u/.config/yarn/global/node_modules/.bin/orv", "yarn"},
      {"/home/u/.npm-global/bin/orv", "npm"},
      {"/usr/lib/node_modules/@brindlecot/orv/bin/orv", "npm"},
      {"/usr/lib/node_modules/orv/bin/orv", "npm"},
      {"/usr/lib/node_modules/orv/lib/orv", "unknown"},
      {R"(C:\Users\u\AppData\Local\Programs\Orv\orv.exe)", "standalone"},
      {"/home/u/.local/bin/orv", "standalone"},
      {"/usr/local/bin/orv", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(updateDetectInstallMethod(c.path), c.method) << c.path;
}

// The folder rules ask the package managers; their answers are folders,
// not prefixes of names.
TEST(DetectInstallMethod, AsksThePackageManagersForTheirFolders) {
  testing::TempDir dir;
  // Only the bin folder is on PATH. FAKE_PM_BIN and FAKE_PM_LOG are set for the fake manager,
  // which in these cases answers /srv/tools.
  testing::ScopedEnv path("PATH", dir.Sub("bin"));
  testing::ScopedEnv log("FAKE_PM_LOG", dir.Sub("pm.log"));
  testing::ScopedEnv bin("FAKE_PM_BIN", "/srv/tools");
  testing::ScopedEnv pnpm_home("PNPM_HOME", std::nullopt);
  // The folder itself and paths inside it match, but /srv/toolsX does not, because the answer is
  // compared as a folder rather than as a name prefix. For npm, the program is expected in the bin
  // folder below the answer.
  struct Case {
    const char* manager;
    const char* path;
    const char* method;
  } cases[] = {
      {"pnpm", "/srv/tools/orv", "pnpm"},     {"pnpm", "/srv/tools", "pnpm"},
      {"pnpm", "/srv/toolsX/orv", "unknown"}, {"yarn", "/srv/tools/orv", "yarn"},
      {"npm", "/srv/tools/bin/orv", "npm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager);
    (void)base::RemoveAll(dir.Sub("bin"));
    updatetest::WriteExecutable(dir.Sub(std::string("bin/") + c.manager),
                                updatetest::kFakePackageManager);
    EXPECT_EQ(updateDetectInstallMethod(c.path), c.method) << c.path;
  }
  // With no manager on PATH, a path under PNPM_HOME alone still gives pnpm.
  testing::ScopedEnv home("PNPM_HOME", "/srv/pnpm");
  (void)base::RemoveAll(dir.Sub("bin"));
  EXPECT_EQ(updateDetectInstallMethod("/srv/pnpm/orv"), "pnpm");
}

TEST(ParseVersionOutput, TakesTheFirstVersionOfTheLastLine) {
  struct Case {
    const char* output;
    const char* version;
  } cases[] = {
      {"orv 1.4.0 (abc)\r\n", "1.4.0"},
      {"1.1.8\n", "1.1.8"},
      {"orv v2.10.3-rc.1_x+meta\n", "2.10.3-rc.1_x"},
      {"version 1.2.3-\n", "1.2.3"},
      {"orv 1.4.0\nbuilt yesterday\n", ""},
      {"garbage 1.2 and 3.4.5.6\n", "3.4.5"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(updateParseVersionOutput(c.output), c.version) << c.output;
}

TEST(ManualUpdateCommand, NeverPipesADownloadIntoAShell) {
  EXPECT_EQ(updateManualUpdateCommand("pip"), "pip install --upgrade orv");
  EXPECT_EQ(updateManualUpdateCommand("brew"), "brew upgrade orv");
  // Unknown installs get a pointer to the installer plus a hint for desktop users. The absence of
  // "| " means no download is piped into a shell.
  const std::string unknown = updateManualUpdateCommand("unknown");
  EXPECT_THAT(unknown, ::testing::StartsWith("the Brindlecot installer at "));
  EXPECT_THAT(unknown, ::testing::EndsWith(
                           "\n         (Brindlecot Desktop users: update via the installer)"));
  EXPECT_THAT(unknown, ::testing::Not(::testing::HasSubstr("| ")));
}

}  // namespace
}  // namespace orv::cli
