// Package-manager installs in process: a fake npm, pnpm or yarn on PATH
// records its arguments, and a coordinator package laid out the way npm
// installs it stands for the install the manager left behind.
#include "cli/update/package_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/root.h"
#include "cli/update/rollback.h"
#include "cli/update/update_testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kRunning[] = "1.0.0";

// <prefix>/bin/orv → <prefix>/lib/node_modules/<pkg>/bin/orv, the
// coordinator's package.json beside it and its platform package nested.
class PackageManagerUpdate : public ::testing::Test {
 protected:
  PackageManagerUpdate()
      : path_("PATH", home_.dir().Sub("fakebin")),
        log_("FAKE_PM_LOG", home_.dir().Sub("pm.log")),
        platform_pkg_env_("FAKE_PM_PLATFORM_PKG", updatePlatformPackage()),
        pnpm_home_("PNPM_HOME", std::nullopt),
        serve_("ORV_SERVE_PID_PATH", home_.dir().Sub("no-serve.pid")) {}

  // Lays a fresh install out for manager; returns the running executable.
  std::string install(const std::string& manager, const std::string& pin,
                      const std::string& nested_version) {
    for (const char* old : {"fakebin", "prefix", "pm.log"})
      (void)base::RemoveAll(home_.dir().Sub(old));
    updatetest::WriteExecutable(home_.dir().Sub("fakebin/" + manager),
                                updatetest::kFakePackageManager);
    prefix_ = home_.dir().Sub("prefix");
    // npm reports its prefix with the shims in bin/, pnpm and yarn the
    // folder of the shims itself.
    bin_env_.emplace("FAKE_PM_BIN", prefix_);
    launcher_ = manager == "npm" ? prefix_ + "/bin/orv" : prefix_ + "/orv";
    root_ = prefix_ + "/lib/node_modules/" + updateNpmPackage();
    const std::string exe =
        updatetest::WriteExecutable(root_ + "/bin/orv", updatetest::OrvScript(kRunning));
    EXPECT_TRUE(base::MkdirAll(base::DirName(launcher_)));
    EXPECT_EQ(::symlink(exe.c_str(), launcher_.c_str()), 0);
    base::json::OrderedJson coordinator;
    coordinator["name"] = updateNpmPackage();
    coordinator["optionalDependencies"][updatePlatformPackage()] = pin;
    base::WriteFile(root_ + "/package.json", base::json::Write(coordinator)).value();
    if (!nested_version.empty()) setNested(nested_version);
    return exe;
  }
  void setNested(const std::string& version) {
    const std::string dir = nestedDir();
    EXPECT_TRUE(base::MkdirAll(dir));
    base::WriteFile(dir + "/package.json", R"({"version":")" + version + R"("})").value();
  }
  std::string nestedDir() const { return root_ + "/node_modules/" + updatePlatformPackage(); }
  std::string hoistedDir() const {
    return prefix_ + "/lib/node_modules/" + updatePlatformPackage();
  }
  // The install commands the fake ran: the lines naming a package to
  // install (its folder queries name none).
  std::vector<std::string> installs() const {
    std::vector<std::string> lines;
    for (const std::string& l :
         base::Split(base::ReadFile(home_.dir().Sub("pm.log")).value_or(""), "\n")) {
      if (l.find('@') != std::string::npos) lines.push_back(l);
    }
    return lines;
  }
  std::string spec(const std::string& version) const { return updateNpmPackage() + "@" + version; }
  std::string platformSpec(const std::string& version) const {
    return updatePlatformPackage() + "@" + version;
  }

  testing::TestHome home_;
  testing::ScopedEnv path_, log_, platform_pkg_env_, pnpm_home_, serve_;
  std::optional<testing::ScopedEnv> bin_env_;
  std::string prefix_, root_, launcher_;
};

TEST_F(PackageManagerUpdate, EachManagerInstallsTheExactVersionAndOnlyNpmIsForced) {
  struct Case {
    const char* manager;
    std::string command;
  } cases[] = {
      {"npm", "npm install -g --force "},
      {"pnpm", "pnpm add -g "},
      {"yarn", "yarn global add "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager);
    const std::string exe = install(c.manager, "2.0.0", "2.0.0");
    updatetest::ContextFixture f(exe, kRunning);
    const updatePerformResult r = updatePerform(f.ctx, "2.0.0", true);
    EXPECT_EQ(r.status, "updated") << r.detail;
    EXPECT_EQ(r.method, c.manager);
    EXPECT_EQ(r.installed, "2.0.0");
    EXPECT_EQ(r.launcher, launcher_);
    EXPECT_THAT(installs(), ElementsAre(c.command + spec("2.0.0")));
    auto state = updateReadRollbackState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->PreviousVersion, kRunning);
    EXPECT_EQ(state->InstallMethod, c.manager);
    EXPECT_EQ(state->RetainedBinary, "");
    EXPECT_THAT(*base::ReadFile(rollbackStatePath()), ::testing::Not(HasSubstr("retained_binary")));
  }
}

TEST_F(PackageManagerUpdate, TheRunningVersionWithoutForceInstallsNothing) {
  const std::string exe = install("npm", kRunning, kRunning);
  updatetest::ContextFixture f(exe, kRunning);
  const updatePerformResult r = updatePerform(f.ctx, kRunning, false);
  EXPECT_EQ(r.status, "noop");
  EXPECT_THAT(installs(), ::testing::IsEmpty());
  EXPECT_FALSE(base::PathExists(rollbackStatePath()));
}

// The coordinator pins another platform version than the one asked for:
// the pin is expected, the repair installs it and the nested copy goes.
TEST_F(PackageManagerUpdate, ThePlatformPinIsRepairedWhenTheInstalledPackageDiffers) {
  const std::string exe = install("npm", "2.0.1", "2.0.0");
  testing::ScopedEnv repair("FAKE_PM_REPAIR_DIR", hoistedDir());
  updatetest::ContextFixture f(exe, kRunning);
  const updatePerformResult r = updatePerform(f.ctx, "2.0.0", false);
  EXPECT_EQ(r.status, "updated") << r.detail;
  EXPECT_EQ(r.installed, "2.0.1");
  EXPECT_THAT(installs(), ElementsAre("npm install -g " + spec("2.0.0"),
                                      "npm install -g " + platformSpec("2.0.1")));
  EXPECT_FALSE(base::PathExists(nestedDir()));
}

TEST_F(PackageManagerUpdate, FailuresNameWhatWentWrong) {
  {
    SCOPED_TRACE("the platform package stays old");
    const std::string exe = install("npm", "2.0.0", "1.0.0");
    updatetest::ContextFixture f(exe, kRunning);
    const updatePerformResult r = updatePerform(f.ctx, "2.0.0", false);
    EXPECT_EQ(r.status, "failed");
    // With the nested copy gone the launcher's own answer counts.
    EXPECT_EQ(r.detail, "binary did not reach 2.0.0 (reports 1.0.0)");
    EXPECT_FALSE(base::PathExists(rollbackStatePath()));
  }
  {
    SCOPED_TRACE("the install fails");
    testing::ScopedEnv exit_code("FAKE_PM_EXIT", "3");
    testing::ScopedEnv said("FAKE_PM_STDERR", "E404 not found");
    const std::string exe = install("npm", "2.0.0", "2.0.0");
    updatetest::ContextFixture f(exe, kRunning);
    auto st = updatePackageManagerUpdate(f.ctx, "npm", "2.0.0", false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), syncHashReportedError));
    EXPECT_THAT(f.out.str(), HasSubstr("Updating orv 1.0.0 → 2.0.0 via npm...\n"));
    EXPECT_THAT(
        f.err.str(),
        HasSubstr("[orv] Update via npm failed: npm install failed (exit 3): E404 not found\n"));
    // The direct command carries npm's force flag whether or not it was asked for.
    EXPECT_THAT(f.err.str(),
                HasSubstr("[orv] Try the package manager directly:\n  npm install -g --force " +
                          spec("2.0.0") + "\n"));
  }
  {
    SCOPED_TRACE("no npm program");
    (void)base::RemoveAll(home_.dir().Sub("fakebin"));
    updatetest::ContextFixture f(root_ + "/bin/orv", kRunning);
    const updatePerformResult r = updatePerform(f.ctx, "2.0.0", false);
    EXPECT_EQ(r.method, "npm");  // from the node_modules path
    EXPECT_EQ(r.status, "failed");
    EXPECT_THAT(r.detail, ::testing::StartsWith("npm install failed (exit -1): "));
  }
}

TEST_F(PackageManagerUpdate, OtherInstallsAreUnsupported) {
  updatetest::ContextFixture f("/opt/homebrew/bin/orv", kRunning);
  const updatePerformResult r = updatePerform(f.ctx, "2.0.0", false);
  EXPECT_EQ(r.status, "unsupported");
  const std::string refusal = updateRollbackUnsupportedError("2.0.0", "brew").message();
  EXPECT_THAT(refusal,
              ::testing::StartsWith(
                  "rollback to 2.0.0 is not supported for brew installs; reinstall from "));
  EXPECT_THAT(refusal, ::testing::EndsWith(" or your package manager"));
  EXPECT_EQ(updatePerform(f.ctx, "2.0", false).detail,
            "refusing to install non-semver target version: 2.0");
}

// A rollback of a package-manager install reinstalls the recorded version,
// forced, and the new rollback point names the version just left.
TEST_F(PackageManagerUpdate, RollbackReinstallsThePreviousVersion) {
  const std::string exe = install("npm", "0.9.0", "0.9.0");
  ASSERT_TRUE(updateWriteRollbackState("0.9.0", "standalone", "/gone/orv.prev", base::Now()));
  updatetest::ContextFixture f(exe, kRunning);
  ASSERT_TRUE(rollbackRun(f.ctx, false, true)) << f.err.str();
  EXPECT_EQ(f.out.str(), R"({"install_method":"npm","ok":true,"restored_version":"0.9.0"})"
                         "\n");
  EXPECT_THAT(installs(), ElementsAre("npm install -g --force " + spec("0.9.0")));
  EXPECT_EQ(updateReadRollbackState()->PreviousVersion, kRunning);
}

}  // namespace
}  // namespace orv::cli
