/*
 * Tests the guard's git mirror: the path and revision checks it relies on, the runner that starts
 * git, and three mirror cases on a real repository. sanitizeRelPath turns any absolute path into a
 * relative one, withinDir tests containment, and isSafeGitRef vets revision strings. The
 * MirrorTest cases use the GuardTest fixture: write puts a file under the project, make builds a
 * config Watcher over the fixture's store and hub, Baseline records the first state, and scan runs
 * a pass spaced from the last. The three mirror cases skip themselves when git is not on PATH.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "configguard/fixture.h"

namespace orv::configguard {
namespace {

using testfix::GuardTest;
using testfix::HaveGit;

// Backslashes become slashes and a drive prefix, leading slashes, "." and doubled slashes drop
// out, so "C:\\a\\b.json" gives "a/b.json"; nullopt comes back when nothing is left or the path
// climbs above its start, as "a/../../x" does by one level.
TEST(MirrorPathTest, SanitizeRelPath) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\a\\b.json", "a/b.json"},
      {"\\\\server\\share\\x", "server/share/x"},
      {"/home/u/.claude/settings.json", "home/u/.claude/settings.json"},
      {"a/./b//c", "a/b/c"},
      {"/a/b/../c", "a/c"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"C:", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/.", std::nullopt},
  };
  // The input goes into the failure message so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(sanitizeRelPath(c.in), c.want) << c.in;
  // Containment is by whole segment: "/mx/a" shares the text "/m" but is not inside /m, and
  // "/m/../x" is refused though it begins with "/m/".
  EXPECT_TRUE(withinDir("/m", "/m/a/b"));
  EXPECT_FALSE(withinDir("/m", "/mx/a"));
  EXPECT_FALSE(withinDir("/m", "/m/../x"));
}

// The empty string and forms using ~, ^ and slashes pass up to 128 characters; a leading dash,
// which git would read as an option, spaces, semicolons, braces as in the @{} form, and non-ASCII
// bytes are refused.
TEST(MirrorPathTest, IsSafeGitRef) {
  struct Case {
    std::string ref;
    bool want;
  } cases[] = {
      {"", true},
      {"HEAD~2", true},
      {"abc123^", true},
      {"refs/heads/main", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"-x", false},
      {"--output=/tmp/x", false},
      {"a b", false},
      {"a;b", false},
      {"HEAD@{1}", false},
      {"a{b}", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeGitRef(c.ref), c.want) << c.ref;
}

// The script prints its arguments, the git variables, HOME and the two variables set below, writes
// a line to stderr, and exits 3 when the word after "-C <folder>" is fail.
TEST(GitRunnerTest, StartsGitWithOnlyItsFiveVariables) {
  testing::TempDir bin;
  // A stand-in git that reports what it was given.
  const std::string fake = bin.Write(
      "git",
      "#!/bin/sh\n"
      "echo \"args=$*\"\n"
      "echo \"prompt=$GIT_TERMINAL_PROMPT pager=$GIT_PAGER nosystem=$GIT_CONFIG_NOSYSTEM\"\n"
      "echo \"home=$HOME leak=${ORV_CG_LEAK-unset} gitdir=${GIT_DIR-unset}\"\n"
      "echo oops >&2\n"
      "[ \"$1\" = -C ] && [ \"$3\" = fail ] && exit 3\n"
      "exit 0\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  // The temporary folder comes first on PATH so the runner finds this script before any installed
  // git.
  testing::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  // Both variables are set in the parent yet print as unset in the child, so the runner does not
  // pass these inherited variables on.
  testing::ScopedEnv leak("ORV_CG_LEAK", "1");
  testing::ScopedEnv gitdir("GIT_DIR", "/elsewhere");
  auto out = runGitOutBytes("/m", {"log", "--", "x"});
  ASSERT_TRUE(out) << out.error().message();
  // The runner adds -C and the folder ahead of the arguments, turns prompting off, uses cat as
  // pager, skips system config and points HOME at the folder; only stdout is returned, so the oops
  // line is absent.
  EXPECT_EQ(*out,
            "args=-C /m log -- x\nprompt=0 pager=cat nosystem=1\nhome=/m leak=unset gitdir=unset\n");
  auto failed = runGitOutBytes("/m", {"fail"});
  ASSERT_FALSE(failed);
  // On a nonzero exit the error names the first argument, the exit status and the stderr text.
  EXPECT_EQ(failed.error().message(), "git fail: exit status 3 (oops)");
}

class MirrorTest : public GuardTest {};

// The mirror must get its own .git and one baseline commit, while the enclosing repository gains
// neither staged changes nor any commit.
TEST_F(MirrorTest, InsideAnotherWorkTreeTheMirrorIsItsOwnRepository) {
  if (!HaveGit()) GTEST_SKIP() << "git not on PATH";
  // The home folder (and so the data home) lies in a work tree of its own.
  ASSERT_TRUE(runGitOutBytes(home(), {"init", "--quiet"}));
  write(".claude/settings.json", "{}\n");
  auto w = make();
  w->Baseline();
  ASSERT_TRUE(w->gitEnabled());
  EXPECT_TRUE(base::IsDir(w->gitFimDir() + "/.git"));
  EXPECT_EQ(mirrorLog(*w), std::vector<std::string>{"Brindlecot Config Guard|baseline: 1 files"});
  // Nothing was staged or committed in the outer repository.
  EXPECT_TRUE(runGitOutBytes(home(), {"diff", "--cached", "--quiet"}));
  // rev-parse --verify fails because the outer repository still has no HEAD.
  EXPECT_FALSE(runGitOutBytes(home(), {"rev-parse", "--verify", "--quiet", "HEAD"}));
}

// An empty .git folder is not a repository, so Baseline leaves git off instead of using it or an
// enclosing one, while blobs are still written.
TEST_F(MirrorTest, AMirrorFolderGitDoesNotOwnIsNotUsed) {
  if (!HaveGit()) GTEST_SKIP() << "git not on PATH";
  write(".claude/settings.json", "{}\n");
  auto w = make();
  // A .git that is not a repository: git finds none of its own there.
  ASSERT_TRUE(base::MkdirAll(w->gitFimDir() + "/.git"));
  w->Baseline();
  EXPECT_FALSE(w->gitEnabled());
  EXPECT_TRUE(base::IsDir(w->blobDir()));  // rows and blobs go on without it
}

TEST_F(MirrorTest, ALockLeftByAKilledGitDoesNotStopTheMirror) {
  if (!HaveGit()) GTEST_SKIP() << "git not on PATH";
  const std::string settings = write(".claude/settings.json", "{}\n");
  auto w = make();
  w->Baseline();
  ASSERT_TRUE(w->gitEnabled());
  // A git run killed at its deadline (or with the service) leaves its lock.
  const std::string lock = w->gitFimDir() + "/.git/index.lock";
  ASSERT_TRUE(base::WriteFile(lock, ""));
  const struct timespec old[2] = {{base::UnixSeconds(base::Now()) - 60, 0},
                                  {base::UnixSeconds(base::Now()) - 60, 0}};
  // Setting both times 60 seconds back makes the lock look left behind; the scan then clears it
  // and commits the drift, giving two entries, newest first.
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  write(".claude/settings.json", "{\"b\": 2}\n");
  scan(*w);
  auto log = mirrorLog(*w);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Brindlecot Config Guard|drift(modified,warning): " + rel(settings));
  // A fresh lock is another git run's, and is left alone.
  ASSERT_TRUE(base::WriteFile(lock, ""));
  write(".claude/settings.json", "{\"c\": 3}\n");
  scan(*w);
  EXPECT_EQ(mirrorLog(*w).size(), 2u);
  EXPECT_TRUE(base::PathExists(lock));
}

}  // namespace
}  // namespace orv::configguard
