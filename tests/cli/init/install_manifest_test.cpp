#include "cli/init/install_manifest.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/jsontree.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("line " + std::to_string(i));
  return v;
}

TEST(InstallManifest, LinesAndCounts) {
  EXPECT_TRUE(manifestSplitLines("").empty());
  EXPECT_THAT(manifestSplitLines("\n"), ElementsAre(""));
  EXPECT_THAT(manifestSplitLines("a\r\nb"), ElementsAre("a\r", "b"));
  EXPECT_EQ(manifestSplitLines("a\nb\n"), manifestSplitLines("a\nb"));

  EXPECT_EQ(manifestLCSCounts({"a", "b", "c"}, {"a", "x", "c"}), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(manifestLCSCounts({}, {"a", "b"}), std::make_pair(int64_t{2}, int64_t{0}));
  EXPECT_EQ(manifestLCSCounts({"a", "b", "c", "d"}, {"b", "d", "e"}),
            std::make_pair(int64_t{1}, int64_t{2}));
  for (int n : {5000, 6000}) {
    std::vector<std::string> a = numbered(n), b = a;
    b[n / 2] = "changed";
    const int64_t want = n > 5000 ? n : 1;
    EXPECT_EQ(manifestLCSCounts(a, b), std::make_pair(want, want)) << n;
  }
}

TEST(InstallManifest, DiffKinds) {
  manifestSnapshot none{"/p/a", false, {}};
  manifestSnapshot empty{"/p/a", true, {}};
  manifestSnapshot three{"/p/a", true, {"1", "2", "3"}};
  manifestSnapshot changed{"/p/a", true, {"1", "x", "3"}};
  EXPECT_TRUE(manifestDiff(none, none).unchanged);
  EXPECT_TRUE(manifestDiff(none, empty).unchanged);  // an empty new file is not recorded
  entryDiff created = manifestDiff(none, three);
  EXPECT_EQ(created.kind, "create");
  EXPECT_EQ(created.added, 3);
  EXPECT_TRUE(manifestDiff(three, three).unchanged);
  entryDiff modified = manifestDiff(three, changed);
  EXPECT_EQ(modified.kind, "modify");
  EXPECT_EQ(modified.added, 1);
  EXPECT_EQ(modified.removed, 1);
  entryDiff deleted = manifestDiff(three, none);
  EXPECT_EQ(deleted.kind, "delete");
  EXPECT_EQ(deleted.removed, 3);
  EXPECT_FALSE(deleted.unchanged);
}

TEST(InstallManifest, AppendRecordsOnlyChangesAndReadsOldFilesLeniently) {
  testing::TempDir project;
  const std::string a = project.Sub("a.txt");
  const std::string b = project.Sub("b.txt");
  std::map<std::string, manifestSnapshot> before = {{a, snapshotForManifest(a)},
                                                    {b, snapshotForManifest(b)}};
  const std::vector<manifestTouch> touches = {{a, "core", "A"}, {b, "claude-code", "B"}};
  appendInstallManifest(project.path(), "1.1.8", before, touches);
  EXPECT_FALSE(base::PathExists(installManifestPath(project.path())));  // nothing changed

  project.Write("a.txt", std::string(12, '\n'));
  appendInstallManifest(project.path(), "1.1.8", before, touches);
  installManifest m = readInstallManifest(project.path());
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].diff.kind, "create");
  EXPECT_EQ(m.entries[0].diff.added, 12);
  EXPECT_EQ(m.entries[0].source, "core");
  EXPECT_EQ(m.projectRoot, project.path());
  const std::string text = *base::ReadFile(installManifestPath(project.path()));
  auto doc = base::json::ParseTree(text);
  std::vector<std::string> keys;
  for (const auto& kv : doc->Members()) keys.push_back(kv.first);
  EXPECT_THAT(keys, ElementsAre("schemaVersion", "projectRoot", "initializedAt", "entries"));
  EXPECT_TRUE(text.ends_with("}\n"));

  project.Write(".brindlecot/install-manifest.json", R"({"entries": [{"diff": {"kind": "create",
      "path": "x", "added": 1}}]})");
  m = readInstallManifest(project.path());
  EXPECT_EQ(m.schemaVersion, 1);
  EXPECT_EQ(m.projectRoot, project.path());
  ASSERT_EQ(m.entries.size(), 1u);
  project.Write(".brindlecot/install-manifest.json", R"({"initializedAt": "old", "entries": null})");
  EXPECT_NE(readInstallManifest(project.path()).initializedAt, "old");
}

// The record of the allow entries init added outlives later runs' appends,
// and goes when emptied.
TEST(InstallManifest, ClaudeAllowRecordSurvivesAppends) {
  testing::TempDir project;
  const std::string settings = project.Sub(".claude/settings.json");
  manifestRecordClaudeAllowAdded(project.path(), settings, {"Write", "Edit"});
  const std::string a = project.Sub("a.txt");
  std::map<std::string, manifestSnapshot> before = {{a, snapshotForManifest(a)}};
  project.Write("a.txt", "x\n");
  appendInstallManifest(project.path(), "1.1.8", before, {{a, "core", "A"}});
  installManifest m = readInstallManifest(project.path());
  EXPECT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.claudeAllowAdded[settings], (std::vector<std::string>{"Write", "Edit"}));
  const std::string text = *base::ReadFile(installManifestPath(project.path()));
  manifestRecordClaudeAllowAdded(project.path(), settings, {"Write", "Edit"});  // no change, no write
  EXPECT_EQ(*base::ReadFile(installManifestPath(project.path())), text);
  manifestRecordClaudeAllowAdded(project.path(), settings, {});
  EXPECT_TRUE(readInstallManifest(project.path()).claudeAllowAdded.empty());
  EXPECT_EQ(readInstallManifest(project.path()).entries.size(), 1u);
}

// Runs of init in one project at the same moment each add their entries:
// none is dropped by another's rewrite of the file.
TEST(InstallManifest, ConcurrentAppendsKeepEveryEntry) {
  testing::TempDir project;
  constexpr int kRuns = 8;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kRuns; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // all start together once the gate closes
      const std::string f = project.Sub("f" + std::to_string(i));
      const std::map<std::string, manifestSnapshot> before = {{f, snapshotForManifest(f)}};
      (void)base::WriteFile(f, "x\n");
      appendInstallManifest(project.path(), "1.1.8", before, {{f, "core", "F"}});
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_EQ(readInstallManifest(project.path()).entries.size(), static_cast<size_t>(kRuns));
}

TEST(InstallManifest, CreatedPathsAndScaffoldFolder) {
  installManifest m;
  auto entry = [](std::string kind, std::string path) {
    manifestEntry e;
    e.diff.kind = std::move(kind);
    e.diff.path = std::move(path);
    return e;
  };
  m.entries = {entry("create", "A"), entry("create", "B"), entry("modify", "A"),
               entry("modify", "C"), entry("create", "C")};
  EXPECT_THAT(manifestCreatedPaths(m), ElementsAre("B", "C"));

  EXPECT_TRUE(manifestProjectScaffoldDir("/p", ".brindlecot/rules/x.rules"));
  EXPECT_TRUE(manifestProjectScaffoldDir("/p", "/p/.brindlecot"));
  EXPECT_FALSE(manifestProjectScaffoldDir("/p", "/p/.brindlecot-old/x"));
  EXPECT_FALSE(manifestProjectScaffoldDir("/p", "/p/.claude/settings.json"));
  EXPECT_FALSE(manifestProjectScaffoldDir("/p", ".brindlecot/../.claude/settings.json"));
}

}  // namespace
}  // namespace orv::cli
