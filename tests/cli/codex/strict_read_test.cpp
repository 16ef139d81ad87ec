/*
 * Exercises the strict config reader and its helpers. codexReadStrictState reports an absent file
 * with a default mode and says whether its parent exists. For a present file it records the
 * permission bits, file type, link count, bytes and inode. It refuses symlinks, hard links,
 * non-regular files and parents that are not directories. The bound-parent check compares a later
 * binding of the folder with what the read saw, the path helpers resolve symlinks and trim the
 * home variable, and codexReadTOMLFile is checked for newline and managed-span detection and its
 * errors.
 */
#include "cli/codex/strict_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/text.h"
#include "cli/codex/spans.h"
#include "codex_testing.h"

namespace orv::cli {
namespace {

using ::testing::StartsWith;

// The label is passed through verbatim, so it reappears inside each refusal message compared
// below.
TEST(CodexStrictRead, States) {
  testing::TempDir dir;
  const std::string label = "Codex config";
  // Absent, with and without a parent.
  auto st = codexReadStrictState(dir.Sub("config.toml"), label);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Exists);
  EXPECT_EQ(st->Mode, 0644u);
  EXPECT_TRUE(st->ParentInfo.has_value());
  st = codexReadStrictState(dir.Sub("none/config.toml"), label);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->ParentInfo.has_value());
  // The file's own permission bits are its Mode.
  for (mode_t m : {0600, 0644, 0444}) {
    const std::string p = dir.Write("m.toml", "a = 1\n");
    ::chmod(p.c_str(), m);
    st = codexReadStrictState(p, label);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Mode, m);
    EXPECT_TRUE(S_ISREG(st->FileMode));
    EXPECT_EQ(st->Links, 1u);
    EXPECT_EQ(st->Data, "a = 1\n");
    // IdentityIno is the inode number as decimal text, the same value as Info's st_ino.
    EXPECT_EQ(st->IdentityIno, std::to_string(st->Info->st_ino));
  }
  // Refusals.
  const std::string target = dir.Write("target.toml", "a = 1\n");
  ASSERT_EQ(::symlink(target.c_str(), dir.Sub("link.toml").c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), dir.Sub("hard.toml").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo.toml").c_str(), 0600), 0);
  // linkdir points at the temp folder itself, so a path through it has a symlink as its parent and
  // is refused like a path under the regular file target.toml.
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.Sub("linkdir").c_str()), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir.Sub("link.toml"), "refusing symlink Codex config " + dir.Sub("link.toml")},
      {dir.Sub("hard.toml"), "refusing hard-linked Codex config " + dir.Sub("hard.toml") + " (link count 2)"},
      {dir.Sub("fifo.toml"), "refusing symlink or non-regular Codex config " + dir.Sub("fifo.toml")},
      {dir.Sub("linkdir/target.toml"), "transaction parent " + dir.Sub("linkdir") + " is not a directory"},
      {dir.Sub("target.toml/x"), "transaction parent " + dir.Sub("target.toml") + " is not a directory"},
  };
  // The fifo gets the combined symlink-or-non-regular message, while the symlink case has its own
  // wording.
  for (const auto& c : cases) {
    st = codexReadStrictState(c.path, label);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// After a read, the parent folder is bound and checked against the read state. Moving the folder
// away and recreating one with the same name and content must be noticed.
TEST(CodexStrictRead, BoundParentAndSameFile) {
  testing::TempDir dir;
  const std::string p = dir.Write("a/config.toml", "x = 1\n");
  auto st = codexReadStrictState(p, "Codex config");
  ASSERT_TRUE(st);
  auto parent = codexBindParent(p);
  ASSERT_TRUE(parent);
  EXPECT_TRUE(codexAssertBoundParentExpected(*parent, p, *st));
  // The folder replaced by another one after the read.
  ASSERT_EQ(::rename(dir.Sub("a").c_str(), dir.Sub("b").c_str()), 0);
  dir.Write("a/config.toml", "x = 1\n");
  auto moved = codexBindParent(p);
  ASSERT_TRUE(moved);
  auto check = codexAssertBoundParentExpected(*moved, p, *st);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "transaction parent " + dir.Sub("a") + " changed after validation");
  // A default-constructed bound parent never matches.
  EXPECT_FALSE(codexAssertBoundParentExpected(codexBoundParent(), p, *st));

  // other does not exist yet, so the same-file check gives false; after link() both names share
  // one inode and it gives true.
  const std::string other = dir.Sub("a/other.toml");
  EXPECT_FALSE(*codexExistingConfigsSameFile(p, other));
  ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);
  EXPECT_TRUE(*codexExistingConfigsSameFile(p, other));
}

// The expected prefix also goes through realpath, so the comparison holds wherever the temp
// folder's own path resolves.
TEST(CodexStrictRead, CanonicalPathAndHome) {
  testing::TempDir dir;
  char buf[PATH_MAX];
  const std::string real = ::realpath(dir.path().c_str(), buf);
  (void)base::MkdirAll(dir.Sub("proj"), 0755);
  ASSERT_EQ(::symlink(dir.Sub("proj").c_str(), dir.Sub("alias").c_str()), 0);
  // Only alias is a symlink; .codex/config.toml does not exist under proj, so the tail is kept as
  // written.
  auto c = codexCanonicalConfigPath(dir.Sub("alias/.codex/config.toml"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, real + "/proj/.codex/config.toml");
  {
    // Surrounding spaces and the trailing slash in CODEX_HOME are dropped.
    testing::ScopedEnv home("CODEX_HOME", "  " + dir.Sub("ch") + "/ ");
    EXPECT_EQ(codexHomeDir(), dir.Sub("ch"));
  }
  testing::TestHome th;
  // A blank CODEX_HOME counts as unset, so the path falls back to .codex under the test home.
  testing::ScopedEnv blank("CODEX_HOME", "  ");
  EXPECT_EQ(codexConfigTomlPath(), th.path() + "/.codex/config.toml");
}

TEST(CodexTOMLFile, Reads) {
  testing::TempDir dir;
  const std::string p = dir.Sub("config.toml");
  // g is an empty global span made of just the begin and end markers.
  const std::string g = std::string(kCodexGlobalBeginMarker) + "\n" + std::string(kCodexGlobalEndMarker) + "\n";
  // proj is a generated project span; a failure case changes one quoted word in it to show that
  // any byte change counts as customization.
  const std::string proj = codexRenderProjectSpan("orv", {"mcp-server", "--client=codex"},
                                                  {{"ORV_CLIENT", "codex"}});
  auto f = codexReadTOMLFile(p);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Exists);
  // A missing file reports \n as its newline.
  EXPECT_EQ(f->Newline, "\n");
  dir.Write("config.toml", "");
  f = codexReadTOMLFile(p);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Exists);
  EXPECT_TRUE(f->Root.empty());
  dir.Write("config.toml", "a = 1\nb = 2\r\n" + g);
  f = codexReadTOMLFile(p);
  ASSERT_TRUE(f) << f.error().message();
  // With both \n and \r\n present, the detected newline is \r\n.
  EXPECT_EQ(f->Newline, "\r\n");
  EXPECT_TRUE(f->Global.Found);
  EXPECT_FALSE(f->Project.Found);
  struct Case {
    std::string data, error;
  } cases[] = {
      {"a =\n", p + " is malformed TOML: line 1:"},
      {g + "\n" + base::ReplaceAll(proj, "\"orv\"", "\"orvx\""), p + ": customized ORV managed project span: project span is not"},
      {std::string(kCodexGlobalBeginMarker) + "\n" + proj + std::string(kCodexGlobalEndMarker) + "\n",
       p + ": crossed or overlapping ORV managed global/project spans"},
      {std::string(kCodexGlobalBeginMarker) + "\n\n" + std::string(kCodexGlobalEndMarker) + "\n",
       p + ": customized ORV managed global span: global span bytes differ from the exact generated ORV structure"},
  };
  // Only a message prefix is pinned, since parser and span details follow it.
  for (const auto& c : cases) {
    dir.Write("config.toml", c.data);
    f = codexReadTOMLFile(p);
    ASSERT_FALSE(f) << c.data;
    EXPECT_THAT(f.error().message(), StartsWith(c.error));
  }
}

}  // namespace
}  // namespace orv::cli
