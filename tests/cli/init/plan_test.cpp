/*
 * Tests the init preview and the helpers behind it. The plan builder runs against a throwaway
 * home, and the test checks its file rows, its JSON form and its rendered text as the flags and
 * the files on disk change. The manifest touch set is built from a copied plan whose second
 * adapter lists an extra path. The scaffold writer and the .gitignore helper are driven through
 * each outcome, including a failed backup and a file that cannot be read. Each test sets its
 * working directory and environment through scoped helpers from the testing library.
 */
#include "cli/init/plan.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/jsontree.h"
#include "cli/init/starters.h"
#include "cli/init/scaffold.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs step in a child process that cannot read a file of mode 0000 (as an
// unprivileged user when the tests run as root); true when step said so.
bool runUnprivileged(const std::function<bool()>& step) {
  // The step runs in a forked child, so dropping privileges there never changes the test process
  // itself, and the child reports its verdict only through its exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group must be changed before the user, because a process that is no longer root cannot
    // change its group. Exit 3 marks a failed drop, which the parent reads as a failure just like
    // a step that returned false. When the tests are not root, the child keeps the current user.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait returns false, so the caller's EXPECT_TRUE fails instead of passing
  // without the step ever running.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // Only a normal exit with status 0 counts; a child killed by a signal, or one that exited with 1
  // or 3, gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Flattens each row to "path kind", for example ".gitignore modify", so that a whole ordered row
// list can be checked with one ElementsAre.
std::vector<std::string> paths(const initPlan& p) {
  std::vector<std::string> out;
  for (const auto& f : p.files) out.push_back(f.path + " " + f.kind);
  return out;
}

TEST(InitPlan, StarterRowsFollowTheFlagsAndTheDisk) {
  testing::TestHome home;
  testing::ScopedCwd cwd(home.path());
  initFlags flags;
  flags.client = "claude-code";
  // With no resolved adapter set, the plan holds only the core scaffold rows and .gitignore. On an
  // empty home every starter is "create".
  auto plan = initBuildPlanWithResolvedAdapters(flags, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cwd, home.path());
  EXPECT_THAT(paths(*plan),
              ElementsAre(".brindlecot/config.toml create", ".brindlecot/rules/security.rules create",
                          ".brindlecot/rules/agent-safety-baseline.rules create",
                          ".brindlecot/rules/self-preservation.rules create",
                          ".brindlecot/presets/minimal.rules create",
                          ".brindlecot/presets/strict.rules create", ".gitignore modify"));
  // The sample in the first row is the whole config template, not an excerpt.
  EXPECT_EQ(plan->files[0].contentSample, initConfigTemplate());
  // The .gitignore row is at index 6, after the six scaffold rows.
  EXPECT_EQ(plan->files[6].revert, "edit .gitignore and delete the .brindlecot/rules/autopilot.rules line");

  // The config now matches the template exactly, so it becomes "unchanged". The strict preset
  // differs, so it becomes "kept". The .gitignore row is still listed as "modify" even though the
  // line is already present.
  home.dir().Write(".brindlecot/config.toml", initConfigTemplate());
  home.dir().Write(".brindlecot/presets/strict.rules", "# mine\n");
  home.dir().Write(".gitignore", ".brindlecot/rules/autopilot.rules\n");
  // noRules removes the security and agent-safety-baseline rows, which leaves five rows.
  flags.noRules = true;
  plan = initBuildPlanWithResolvedAdapters(flags, std::nullopt);
  EXPECT_THAT(paths(*plan),
              ElementsAre(".brindlecot/config.toml unchanged",
                          ".brindlecot/rules/self-preservation.rules create",
                          ".brindlecot/presets/minimal.rules create",
                          ".brindlecot/presets/strict.rules kept", ".gitignore modify"));
  // Index 0 is the unchanged config and index 3 is the kept strict preset; each carries its own
  // revert text.
  EXPECT_EQ(plan->files[0].revert, "nothing to revert — file already matches the starter");
  EXPECT_EQ(plan->files[3].revert, "--force to reset (backs up first)");
  flags.noSelfProtect = true;
  // noSelfProtect also removes the self-preservation row, so the count drops from 5 to 4.
  EXPECT_EQ(initBuildPlanWithResolvedAdapters(flags, std::nullopt)->files.size(), 4u);
}

TEST(InitPlan, JsonShape) {
  testing::TestHome home;
  testing::ScopedCwd cwd(home.path());
  // With CI set, autostart is planned as disabled, and the rendered text below shows it as
  // skipped.
  testing::ScopedEnv ci("CI", "true");
  initFlags flags;
  flags.client = "foo";  // the preview does not validate the id
  // noSmart turns detection off, but "rulesets" is still emitted as an array rather than being
  // left out.
  flags.noSmart = true;
  auto plan = initBuildPlanWithResolvedAdapters(flags, std::nullopt);
  // The plan is round-tripped through the JSON parser, so the checks cover the serialised text and
  // not the struct.
  auto doc = base::json::ParseTree(initPlanJSON(*plan));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& kv : doc->Members()) keys.push_back(kv.first);
  // The members are compared in order, so the serialiser must emit the keys in exactly this
  // sequence.
  EXPECT_THAT(keys, ElementsAre("cwd", "files", "adapters", "smartDetection", "autostart", "docs",
                                "rollbackCommand"));
  // An unknown id still gets an adapter entry: its summary is built from the id, it has no
  // touchedPaths key, and its touches list holds a generic placeholder.
  const auto& adapter = doc->Find("adapters")->Items().at(0);
  EXPECT_EQ(adapter.Find("name")->Text(), "foo");
  EXPECT_EQ(adapter.Find("summary")->Text(), "Wire ORV into foo.");
  EXPECT_EQ(adapter.Find("touchedPaths"), nullptr);
  EXPECT_EQ(adapter.Find("touches")->Items().at(0).Text(), "foo settings/permissions file (see docs)");
  EXPECT_FALSE(doc->Find("smartDetection")->Find("enabled")->AsBool());
  EXPECT_TRUE(doc->Find("smartDetection")->Find("rulesets")->IsArray());
  EXPECT_FALSE(doc->Find("autostart")->Find("enabled")->AsBool());
  // The last file row, the .gitignore one, leaves out contentSample entirely instead of writing it
  // as empty.
  EXPECT_EQ(doc->Find("files")->Items().back().Find("contentSample"), nullptr);
  EXPECT_EQ(doc->Find("docs")->Items().size(), 3u);
  EXPECT_THAT(initRenderPlan(*plan), HasSubstr("4) Background daemon auto-start\n   skipped (--no-autostart or CI)\n"));
}

TEST(InitPlan, PreviewAndManifestTouches) {
  testing::TestHome home;
  testing::ScopedCwd cwd(home.path());
  // With CI unset, autostart stays planned, which is why the rendered text includes the OS service
  // line below.
  testing::ScopedEnv ci("CI", std::nullopt);
  // Because the first adapter's settings file already exists, its row reads "edit … (merged into
  // existing file)" instead of a create.
  home.dir().Write(".claude/settings.json", "{}");
  // The resolved set is passed directly, so two adapter ids reach the plan without going through
  // flag resolution.
  initResolvedAdapterSet set{{"claude-code", "grok-bot"}, "auto", false};
  auto plan = initBuildPlanWithResolvedAdapters(initFlags{}, set);
  ASSERT_TRUE(plan);
  // preflightRan is set when the plan is built from a resolved adapter set.
  EXPECT_TRUE(plan->preflightRan);
  const std::string text = initRenderPlan(*plan);
  EXPECT_THAT(text, ::testing::StartsWith("\norv init — transparent preview\nworking directory: " +
                                          home.path() + "\n"));
  EXPECT_THAT(text, HasSubstr("\n   create  .brindlecot/config.toml\n            ORV config file.\n"));
  EXPECT_THAT(text, HasSubstr("\n   adapter  claude-code\n            Detected — wire ORV into "
                              "claude-code.\n              edit  " +
                              home.dir().Sub(".claude/settings.json") +
                              " (merged into existing file)\n            touches: claude-code "
                              "settings/permissions file (see docs)\n            revert:  "));
  EXPECT_THAT(text, HasSubstr("   Will register an OS service (linux) so `orv daemon` runs at login.\n"));
  EXPECT_THAT(text, ::testing::EndsWith("   Uninstall: https://docs.brindlecot.com/uninstall\n\n"));

  // A path listed twice keeps its first place and the last source.
  initPlan twice = *plan;
  // The first adapter's path is appended to the second adapter as well, so the same path is listed
  // twice.
  twice.adapters[1].touchedPaths.push_back({home.dir().Sub(".claude/settings.json"), "modify", true});
  std::vector<manifestTouch> touches = initManifestTouchSet(home.path(), twice);
  // Project and home coincide here, so grok-bot's two .cursor/mcp.json are one.
  ASSERT_EQ(touches.size(), 7u + 1u + 4u);
  EXPECT_EQ(touches[0].path, home.dir().Sub(".brindlecot/config.toml"));
  EXPECT_EQ(touches[0].source, "core");
  // Index 7 is the duplicated path. It keeps the place of its first listing, but its source
  // becomes the second adapter's id.
  EXPECT_EQ(touches[7].path, home.dir().Sub(".claude/settings.json"));
  EXPECT_EQ(touches[7].source, "grok-bot");
}

TEST(InitScaffoldFiles, OutcomesAndBackups) {
  testing::TempDir dir;
  const std::string path = dir.Sub("security.rules");
  // A missing file is created whatever the force flag says. The same content later gives
  // "unchanged", even with force.
  EXPECT_EQ(*initWriteScaffoldFile(path, "starter\n", false), "created");
  EXPECT_EQ(*initWriteScaffoldFile(path, "starter\n", true), "unchanged");
  ASSERT_TRUE(base::WriteFile(path, "mine\n"));
  // Different content without force gives "kept", and the user's text stays as it was.
  EXPECT_EQ(*initWriteScaffoldFile(path, "starter\n", false), "kept");
  EXPECT_EQ(*base::ReadFile(path), "mine\n");
  // With force the file is reset to the starter, and the previous text is saved to path + ".bak"
  // first.
  EXPECT_EQ(*initWriteScaffoldFile(path, "starter\n", true), "reset");
  EXPECT_EQ(*base::ReadFile(path), "starter\n");
  EXPECT_EQ(*base::ReadFile(path + ".bak"), "mine\n");

  // A backup that cannot be written leaves the customised file alone.
  ASSERT_TRUE(base::WriteFile(path, "mine again\n"));
  ASSERT_TRUE(base::RemoveFile(path + ".bak"));
  // A non-empty directory now sits at the backup path, so writing the backup must fail.
  ASSERT_TRUE(base::MkdirAll(path + ".bak/x"));
  auto failed = initWriteScaffoldFile(path, "starter\n", true);
  // The failed backup turns into an error result, and the check below confirms the customised file
  // was not overwritten.
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("backup of " + path + " failed (overwrite aborted to avoid data loss): "));
  EXPECT_EQ(*base::ReadFile(path), "mine again\n");
}

TEST(InitScaffoldFiles, Gitignore) {
  testing::TempDir dir;
  struct Case {
    std::string before;
    std::string after;
    bool printed;
  } cases[] = {
      {"", ".brindlecot/rules/autopilot.rules\n", true},
      {"node_modules", "node_modules\n.brindlecot/rules/autopilot.rules\n", true},
      {"a\n", "a\n.brindlecot/rules/autopilot.rules\n", true},
      {"  .brindlecot/rules/autopilot.rules  \n", "  .brindlecot/rules/autopilot.rules  \n", false},
  };
  // All cases share one directory, and each case rewrites or removes .gitignore before it runs.
  for (const auto& c : cases) {
    // An empty "before" means no file at all. The removal result is ignored because the file may
    // already be missing.
    if (c.before.empty()) {
      (void)base::RemoveFile(dir.Sub(".gitignore"));
    } else {
      dir.Write(".gitignore", c.before);
    }
    std::ostringstream out;
    // A file without a trailing newline gets one before the appended line. A line that only has
    // extra spaces around it counts as present, so nothing is added or printed.
    ASSERT_TRUE(initEnsureGitignore(dir.path(), out));
    EXPECT_EQ(*base::ReadFile(dir.Sub(".gitignore")), c.after) << c.before;
    EXPECT_EQ(out.str(), c.printed ? "Updated: .gitignore (added autopilot.rules)\n" : "");
    std::ostringstream again;
    // A second call in the same state must be a silent no-op.
    ASSERT_TRUE(initEnsureGitignore(dir.path(), again));
    EXPECT_EQ(again.str(), "");
  }
}

// A starter file or .gitignore that is there but cannot be read holds the
// user's text: init leaves it alone instead of writing over it.
TEST(InitScaffoldFiles, AnUnreadableFileIsNeverReplaced) {
  testing::TempDir dir;
  // Opening the directory up lets the child reach the files even after it has switched to another
  // uid.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string config = dir.Write("config.toml", "# mine\n");
  const std::string ignore = dir.Write(".gitignore", "node_modules\n");
  // Mode 0000 makes the file unreadable for any non-root process.
  ASSERT_EQ(::chmod(config.c_str(), 0), 0);
  ASSERT_EQ(::chmod(ignore.c_str(), 0), 0);

  EXPECT_TRUE(runUnprivileged([&] {
    std::ostringstream out;
    auto written = initWriteScaffoldFile(config, "starter\n", false);
    // Both helpers must fail. The scaffold error must name the unreadable path, and the .gitignore
    // helper must print nothing.
    return !written && written.error().message().find("cannot read " + config) != std::string::npos &&
           !initEnsureGitignore(dir.path(), out) && out.str().empty();
  }));
  // Back in the parent, the content must still be exactly what was seeded.
  EXPECT_EQ(*base::ReadFile(config), "# mine\n");
  EXPECT_EQ(*base::ReadFile(ignore), "node_modules\n");
}

}  // namespace
}  // namespace orv::cli
