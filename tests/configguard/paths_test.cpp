/*
 * Tests the lists of paths the guard watches and the file helpers behind them. ConfigPaths and
 * MemoryPaths build ordered ProtectedPath entries (absolute path, tool, kind) from a project root
 * and a home folder, appending files found in hooks and memory folders. dropMASContainerPaths
 * filters such a list by an environment switch. hashPath, snapshotWithHash, statPath and
 * atomicWrite are checked on real files in a temporary folder.
 */
#include "configguard/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "configguard/fileinfo.h"
#include "testing/testing.h"

namespace orv::configguard {
namespace {

// Keeps only the absolute paths so a whole list compares in one expectation.
std::vector<std::string> pathsOf(const std::vector<ProtectedPath>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.AbsPath);
  return out;
}

// With separate roots there are 12 fixed entries, then hook files: the project's sorted by name
// (a.sh before b.sh though written later), then the home's; only files directly in a hooks folder
// count, so 12 + 3 = 15.
TEST(CatalogTest, ConfigRowsThenHooksOfBothFolders) {
  testing::TempDir t;
  const std::string project = t.Sub("p"), home = t.Sub("h");
  t.Write("p/.claude/hooks/b.sh", "");
  t.Write("p/.claude/hooks/a.sh", "");
  t.Write("p/.claude/hooks/sub/c.sh", "");  // a folder adds nothing
  t.Write("h/.claude/hooks/x.sh", "");
  auto list = ConfigPaths(project, home);
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list[0], (ProtectedPath{project + "/.claude/settings.json", "claude", "settings"}));
  EXPECT_EQ(list[8], (ProtectedPath{home + "/.claude.json", "claude", "settings-runtime"}));
  EXPECT_EQ(list[11], (ProtectedPath{home + "/.gemini/settings.json", "gemini", "settings"}));
  EXPECT_EQ(list[12], (ProtectedPath{project + "/.claude/hooks/a.sh", "claude", "hooks"}));
  EXPECT_EQ(list[13].AbsPath, project + "/.claude/hooks/b.sh");
  EXPECT_EQ(list[14].AbsPath, home + "/.claude/hooks/x.sh");

  // Project root and home the same: rows 10 to 12 fall behind 1, 7 and 8;
  // each hook file appears once.
  auto same = ConfigPaths(project, project);
  // Three fixed rows repeat earlier ones and drop out, leaving 9, and the shared hooks folder
  // lists a.sh and b.sh once each.
  EXPECT_EQ(same.size(), 9u + 2u);
  EXPECT_EQ(same[8].AbsPath, project + "/.claude.json");
}

// The project's hooks link leads outside the project, so none of its files appear; the home's
// .claude links to a folder still inside home, so its one hook file follows the 12 fixed rows.
TEST(CatalogTest, AHooksFolderLinkedOutOfItsRootIsNotListed) {
  testing::TempDir t;
  const std::string project = t.Sub("p"), home = t.Sub("h");
  t.Write("elsewhere/tool", "");
  ASSERT_TRUE(base::MkdirAll(project + "/.claude"));
  ASSERT_EQ(::symlink(t.Sub("elsewhere").c_str(), (project + "/.claude/hooks").c_str()), 0);
  // The home folder's .claude kept in a dotfiles folder inside it.
  t.Write("h/dotfiles/claude/hooks/x.sh", "");
  ASSERT_EQ(::symlink((home + "/dotfiles/claude").c_str(), (home + "/.claude").c_str()), 0);
  auto list = ConfigPaths(project, home);
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[12].AbsPath, home + "/.claude/hooks/x.sh");
}

// The slug turns separators and dots into dashes and keeps a drive colon; the memory folder adds
// only files ending in .md in any letter case, not readme.txt and not files in subfolders, after
// five fixed memory files.
TEST(CatalogTest, MemoryRowsAndTheProjectsMemoryFolder) {
  testing::TempDir t;
  const std::string project = t.Sub("work/my.app"), home = t.Sub("h");
  EXPECT_EQ(projectMemorySlug("/home/u/my.app"), "-home-u-my-app");
  EXPECT_EQ(projectMemorySlug("C:\\work\\my.app"), "C:-work-my-app");
  const std::string memDir = "h/.claude/projects/" + projectMemorySlug(project) + "/memory/";
  t.Write(memDir + "notes.MD", "");
  t.Write(memDir + "readme.txt", "");
  t.Write(memDir + "sub/deep.md", "");
  auto list = MemoryPaths(project, home);
  EXPECT_EQ(pathsOf(list), (std::vector<std::string>{
                               home + "/.claude/CLAUDE.md", project + "/CLAUDE.md",
                               project + "/AGENTS.md", home + "/.codex/AGENTS.md",
                               home + "/.codex/instructions.md", t.Sub(memDir + "notes.MD")}));
  // Missing folders add nothing and are no error.
  EXPECT_EQ(MemoryPaths(t.Sub("none"), t.Sub("nohome")).size(), 5u);
}

// With ORV_MAS set to 1, the entry under the home folder is dropped; /home/u2/x stays because the
// match is by whole segment.
TEST(CatalogTest, StoreManagedInstallDropsTheHomeFolder) {
  const std::string home = "/home/u";
  std::vector<ProtectedPath> list = {{"/home/u/.claude.json", "claude", "settings-runtime"},
                                     {"/home/u2/x", "claude", "settings"},
                                     {"/p/.mcp.json", "claude", "mcp"}};
  {
    testing::ScopedEnv mas("ORV_MAS", "1");
    EXPECT_EQ(pathsOf(dropMASContainerPaths(list, home)),
              (std::vector<std::string>{"/home/u2/x", "/p/.mcp.json"}));
    // An empty home folder drops nothing.
    EXPECT_EQ(dropMASContainerPaths(list, "").size(), 3u);
  }
  testing::ScopedEnv mas("ORV_MAS", "true");
  // The value true does not switch the filter on.
  EXPECT_EQ(dropMASContainerPaths(list, home).size(), 3u);
}

// hashPath reads at most kContentCap bytes, so files differing only past that point hash alike,
// equal to the SHA-256 of their shared first kContentCap bytes; a missing path gives an empty hash
// and a snapshot with Exists false, while a folder exists with Size 0.
TEST(FileInfoTest, HashesCoverTheFirstFourMiB) {
  testing::TempDir t;
  std::string big(kContentCap, 'a');
  const std::string a = t.Write("a", big + "tail-one"), b = t.Write("b", big + "tail-two");
  EXPECT_EQ(hashPath(a), hashPath(b));
  EXPECT_EQ(hashPath(a), base::Sha256Hex(big));
  EXPECT_EQ(hashPath(t.Write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashPath(t.Sub("missing")), "");
  fileSnapshot missing = snapshotWithHash(t.Sub("missing"));
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.Hash, "");
  fileSnapshot dir = statPath(t.path());
  EXPECT_TRUE(dir.Exists);
  EXPECT_EQ(dir.Size, 0);
}

// Missing parent folders are made with mode 0755, mode 0 gives 0600, a rewrite takes the new mode,
// and only the target is left in its folder afterwards.
TEST(FileInfoTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir t;
  const std::string target = t.Sub("new/dir/file.json");
  ASSERT_TRUE(atomicWrite(target, "one", 0));
  EXPECT_EQ(base::StatPath(target).mode, 0600u);
  EXPECT_EQ(base::StatPath(t.Sub("new/dir")).mode & 0777, 0755u);
  ASSERT_TRUE(atomicWrite(target, "two", 0640));
  EXPECT_EQ(*base::ReadFile(target), "two");
  EXPECT_EQ(base::StatPath(target).mode, 0640u);
  EXPECT_EQ(*base::ListDir(t.Sub("new/dir")), std::vector<std::string>{"file.json"});
}

}  // namespace
}  // namespace orv::configguard
