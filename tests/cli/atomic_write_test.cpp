/*
 * Checks atomicWriteMode in a temporary folder: the content and exact permission bits of the
 * result, replacement of a symbolic link instead of writing through it, and that failed writes
 * leave no temporary file or created folder behind.
 */
#include "cli/atomic_write.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

// An unreadable folder yields an empty list, so it shows up as a mismatch in the comparison.
std::vector<std::string> names(const std::string& dir) {
  auto list = base::ListDir(dir);
  return list ? *list : std::vector<std::string>{};
}

TEST(AtomicWriteMode, ReplacesWholeFilesWithExactModes) {
  testing::TempDir dir;
  const std::string path = dir.Write("f.json", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(atomicWriteMode(path, "new", 0644));
  EXPECT_EQ(*base::ReadFile(path), "new");
  // The requested mode replaces the old file's 0600 exactly, and a second write of the same
  // content still changes it.
  EXPECT_EQ(base::StatPath(path).mode & 0777, 0644u);
  ASSERT_TRUE(atomicWriteMode(path, "new", 0755));
  EXPECT_EQ(base::StatPath(path).mode & 0777, 0755u);
  ASSERT_TRUE(atomicWriteMode(dir.Sub("empty"), "", 0644));
  EXPECT_TRUE(base::IsRegularFile(dir.Sub("empty")));
  // Only the two final names exist, so no temporary file remains beside them.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"empty", "f.json"}));

  // A link at the path is replaced, not written through.
  const std::string target = dir.Write("target", "keep");
  const std::string link = dir.Sub("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(atomicWriteMode(link, "plain", 0644));
  EXPECT_EQ(*base::ReadFile(target), "keep");
  EXPECT_FALSE(base::StatPath(link, false).is_symlink);
}

TEST(AtomicWriteMode, FailuresLeaveNothingBehind) {
  testing::TempDir dir;
  EXPECT_FALSE(atomicWriteMode(dir.Sub("missing/f"), "x", 0644));
  EXPECT_FALSE(base::PathExists(dir.Sub("missing")));
  // Renaming over a non-empty folder fails: the folder stays, no temp file.
  dir.Write("busy/inside", "x");
  auto st = atomicWriteMode(dir.Sub("busy"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsDir(dir.Sub("busy")));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"busy"}));
}

}  // namespace
}  // namespace orv::cli
