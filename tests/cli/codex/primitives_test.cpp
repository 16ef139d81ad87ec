/*
 * Tests the filesystem primitives behind Codex config transactions: a bound parent directory,
 * no-replace atomic moves, atomic install with backup, backup restore with displacement, and an
 * exclusive, non-blocking transaction lock. The moves take the parent from codexBindParent and act
 * through that binding. They refuse paths outside it, an unbound default and a symlinked parent,
 * and they keep acting on the original folder after it is renamed. Each failing step checked here
 * leaves the files as they were.
 */
#include "cli/codex/primitives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::StartsWith;

// Absent files read as "<missing>", so a wrong absence shows in the failure instead of an empty
// string.
std::string read(const std::string& p) { return base::ReadFile(p).value_or("<missing>"); }

TEST(CodexPrimitives, MovesNeverOverwrite) {
  testing::TempDir dir;
  const std::string a = dir.Write("a", "A"), b = dir.Write("b", "B");
  auto parent = codexBindParent(a);
  ASSERT_TRUE(parent);
  // b already exists, so the move fails and both files keep their contents.
  auto st = codexAtomicMoveNoReplaceIn(*parent, a, b);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("atomic no-replace move " + a + " -> " + b + ": "));
  EXPECT_EQ(read(a), "A");
  EXPECT_EQ(read(b), "B");
  const std::string other = dir.Write("sub/c", "C");
  // The destination lies in a subdirectory, outside the bound parent, so the move is refused
  // before any rename.
  st = codexAtomicMoveNoReplaceIn(*parent, a, other + "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "atomic move crosses bound parent: " + a + " -> " + other + "x");
  // A default-constructed bound parent is rejected outright.
  st = codexAtomicMoveNoReplaceIn(codexBoundParent(), a, dir.Sub("z"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Codex transaction parent is not bound");
  // link points at sub, so binding a path through it is refused as a reparse point.
  ASSERT_EQ(::symlink(dir.Sub("sub").c_str(), dir.Sub("link").c_str()), 0);
  auto linked = codexBindParent(dir.Sub("link/c"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "Codex transaction parent is a reparse point");
}

// The moves act on the folder that was bound, even after that folder is
// renamed and another takes its name.
TEST(CodexPrimitives, BoundParentStaysTheCheckedFolder) {
  testing::TempDir dir;
  const std::string a = dir.Write("d/a", "A");
  auto parent = codexBindParent(a);
  ASSERT_TRUE(parent);
  ASSERT_EQ(::rename(dir.Sub("d").c_str(), dir.Sub("moved").c_str()), 0);
  dir.Write("d/a", "planted");
  // d was renamed to moved and a new d/a planted. The move still runs in the bound folder, now
  // moved, so A lands in moved/b and the planted file is untouched.
  ASSERT_TRUE(codexAtomicMoveNoReplaceIn(*parent, a, dir.Sub("d/b")));
  EXPECT_EQ(read(dir.Sub("moved/b")), "A");
  EXPECT_EQ(read(dir.Sub("d/a")), "planted");
}

// Install moves the old target to the backup and the prepared file into place. The stat comparison
// confirms the target is now the prepared file itself.
TEST(CodexPrimitives, ReplaceAndRestore) {
  testing::TempDir dir;
  const std::string target = dir.Write("t", "old"), prepared = dir.Write("p", "new");
  struct stat pst {};
  ::stat(prepared.c_str(), &pst);
  auto parent = codexBindParent(target);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(codexAtomicInstall(*parent, prepared, target, dir.Sub("bak"), true));
  EXPECT_EQ(read(dir.Sub("bak")), "old");
  struct stat tst {};
  ::stat(target.c_str(), &tst);
  EXPECT_TRUE(codexSameFile(pst, tst));
  // A missing replacement leaves the original in place.
  auto st = codexAtomicInstall(*parent, dir.Sub("gone"), target, dir.Sub("bak2"), true);
  // When the replacement is missing, the target keeps "new" and no backup is created.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("replace " + target + " <- " + dir.Sub("gone") + ": "));
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(base::PathExists(dir.Sub("bak2")));

  // Restore with displacement: the backup comes back, the current target moves aside.
  auto disp = codexAtomicRestoreBackupIn(*parent, target, dir.Sub("bak"), dir.Sub("aside"), true);
  // The returned path is where the current target was moved aside.
  ASSERT_TRUE(disp);
  EXPECT_EQ(*disp, dir.Sub("aside"));
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(read(dir.Sub("aside")), "new");
  // A vanished backup: the displaced file goes back and the move's error is returned.
  disp = codexAtomicRestoreBackupIn(*parent, target, dir.Sub("bak"), dir.Sub("aside2"), true);
  // bak was consumed by the first restore, so this move fails. The displaced file is put back,
  // leaving the target "old" and no aside2.
  ASSERT_FALSE(disp);
  EXPECT_THAT(disp.error().message(), StartsWith("atomic no-replace move " + dir.Sub("bak")));
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(base::PathExists(dir.Sub("aside2")));
}

// The lock is taken in the parent, so a forked child's attempt must fail at once with the "already
// active" message.
TEST(CodexPrimitives, LockIsExclusiveAndNeverWaits) {
  testing::TempDir dir;
  const std::string path = dir.Sub(".orv-native-transaction.lock");
  auto first = codexOpenTransactionLock(path);
  ASSERT_TRUE(first);
  // Another process is refused at once.
  const pid_t child = ::fork();
  // The child reports through its exit code and uses _exit so it skips the exit handlers and
  // buffered output it inherited from the test process.
  if (child == 0) {
    auto second = codexOpenTransactionLock(path);
    ::_exit(!second && second.error().message() == "Codex config transaction is already active" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Unlocking invalidates the descriptor, after which the path can be locked again; unlocking an
  // empty Fd succeeds as a no-op.
  ASSERT_TRUE(codexUnlockTransactionLock(*first));
  EXPECT_FALSE(first->valid());
  auto again = codexOpenTransactionLock(path);
  EXPECT_TRUE(again);
  base::Fd none;
  EXPECT_TRUE(codexUnlockTransactionLock(none));
}

}  // namespace
}  // namespace orv::cli
