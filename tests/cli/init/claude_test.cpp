/*
 * Tests the Claude Code part of init. The first tests cover the string rules: spotting the
 * program's own hook commands, taking the program part out of a command, spotting package-manager
 * store paths, and deciding when an old hook is migrated. The later tests run the global and
 * project installs against a settings JSON file and parse the result back. The ClaudeAdapter
 * fixture pins ORV_BIN to an existing file and runs from a project, so each install writes the
 * test home's .claude/settings.json. Several tests install more than once in a row, to check that
 * a repeat run verifies without rewriting and that switched-off hooks remove only the program's
 * entries.
 */
#include "cli/init/claude.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "base/jsontree.h"
#include "base/proc.h"
#include "config/paths.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

// Builds an engaged EnabledHooks from event keys. An engaged but empty set switches every event
// off (see the last step of AutoApproveNeverStandsWithoutTheEvalHook). std::nullopt, the default
// of Install, gave all eight events in the fresh-file test.
EnabledHooks hooksOf(std::initializer_list<std::string> ids) {
  return EnabledHooks(std::in_place, ids.begin(), ids.end());
}

using base::json::Node;
using ::testing::HasSubstr;
using ::testing::Not;

// Recognition is case-sensitive ("HOOK" fails), and the event must match exactly (post-eval is not
// eval). The check script counts for eval but not stop, and the health script counts for health.
// The fast hook counts only under "sh -c", not "bash -c". An empty command never matches.
TEST(ClaudeHookCommands, Recognition) {
  struct Case {
    const char* command;
    const char* event;
    bool want;
  } cases[] = {
      {"orv hook eval", "eval", true},
      {"\"/usr/bin/orv\" hook eval", "eval", true},
      {"\"/usr/bin/orv\" hook post-eval", "eval", false},
      {"\"/usr/bin/orv\" hook post-eval", "post-eval", true},
      {"bash ~/.brindlecot/orv-check.sh", "eval", true},
      {"bash ~/.brindlecot/orv-check.sh", "stop", false},
      {"sh ~/.brindlecot/orv-health.sh", "health", true},
      {"sh -c 'exec ~/.brindlecot/orv-hook-fast'", "eval", true},
      {"bash -c 'exec ~/.brindlecot/orv-hook-fast'", "eval", false},
      {"prettier --write", "eval", false},
      {"orv HOOK eval", "eval", false},
      {"", "eval", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initIsOrvHookCommandFor(c.command, c.event), c.want) << c.command << " / " << c.event;
  }
}

// Leading blanks and tabs are skipped, and the double quotes around a path are removed. An
// unterminated or empty quoted path gives "". Leading NAME=value assignments are skipped, whether
// single-quoted with the '\'' escape or double-quoted with a space inside.
TEST(ClaudeHookCommands, ProgramPartAndStorePaths) {
  EXPECT_EQ(initHookCommandBinary("  \"/a b/orv\" hook eval"), "/a b/orv");
  EXPECT_EQ(initHookCommandBinary("\t/usr/bin/orv hook eval"), "/usr/bin/orv");
  EXPECT_EQ(initHookCommandBinary("orv"), "orv");
  EXPECT_EQ(initHookCommandBinary("\"/unterminated hook eval"), "");
  EXPECT_EQ(initHookCommandBinary("\"\" hook eval"), "");
  // A data home in front of the program is not the program.
  EXPECT_EQ(initHookCommandBinary("BRINDLECOT_HOME='/d/it'\\''s' \"/a b/orv\" hook eval"), "/a b/orv");
  EXPECT_EQ(initHookCommandBinary("A=1 B=\"x y\" orv hook eval"), "orv");

  // A path counts as a store path when a folder element is exactly three dot-separated numbers
  // (1.4.2, 10.0.33), or is a .pnpm or Cellar folder in any letter case. Windows backslashes work
  // as separators. Two or four numbers, or a "v" prefix, do not count.
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/home/u/.npm/1.4.2/bin/orv", true},
      {"C:\\tools\\10.0.33\\orv.exe", true},
      {"/x/node_modules/.pnpm/orv/bin/orv", true},
      {"/x/.PNPM/orv", true},
      {"/opt/homebrew/Cellar/orv/bin/orv", true},
      {"/opt/cellar/orv", true},
      {"/opt/1.4/bin/orv", false},
      {"/opt/1.4.2.1/bin/orv", false},
      {"/opt/v1.4.2/bin/orv", false},
      {"/opt/bin/1.4.2", false},  // the last element is the program, not a folder
      {"1.4.2/orv", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(initIsStorePath(c.path), c.want) << c.path;
}

// present is a file that exists; desired is the command init would write now. An identical command
// is kept, and so is an absolute path to a file that exists. The bare name, the script and
// fast-hook forms, the hookw executable, a path that no longer exists and a store path are all
// migrated. A command of another program ("orv-custom") is never touched.
TEST(ClaudeHookCommands, Migration) {
  testing::TempDir dir;
  const std::string present = dir.Write("bin/orv", "");
  const std::string desired = "\"/new/orv\" hook eval";
  struct Case {
    std::string existing;
    const char* eventKey;
    const char* event;
    bool want;
  } cases[] = {
      {desired, "PreToolUse", "eval", false},
      {"orv hook eval", "PreToolUse", "eval", true},
      {"sh -c 'x orv-hook-fast'", "PreToolUse", "eval", true},
      {"bash ~/.b/orv-check.sh", "PreToolUse", "eval", true},
      {"sh ~/.b/orv-health.sh", "UserPromptSubmit", "health", true},
      {"\"C:\\orv-hookw.exe\" hook stop", "Stop", "stop", true},
      {"\"/gone/orv\" hook eval", "PreToolUse", "eval", true},
      {"\"" + present + "\" hook eval", "PreToolUse", "eval", false},
      {"\"/x/1.2.3/orv\" hook eval", "PreToolUse", "eval", true},
      {"orv-custom hook eval", "PreToolUse", "eval", false},
      // Another data home is another store: the hook follows init's.
      {"BRINDLECOT_HOME='/old' \"" + present + "\" hook eval", "PreToolUse", "eval", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initShouldMigrateHookCommand(c.existing, desired, c.eventKey, c.event), c.want)
        << c.existing;
  }
  // With the same data home on both sides, an existing program path is kept, while the bare name
  // is still migrated.
  const std::string homed = "BRINDLECOT_HOME='/d' \"/new/orv\" hook eval";
  EXPECT_FALSE(initShouldMigrateHookCommand("BRINDLECOT_HOME='/d' \"" + present + "\" hook eval", homed,
                                            "PreToolUse", "eval"));
  EXPECT_TRUE(initShouldMigrateHookCommand("BRINDLECOT_HOME='/d' orv hook eval", homed, "PreToolUse",
                                           "eval"));
}

// A test home with the program path pinned to an existing file outside
// any package-manager store.
class ClaudeAdapter : public ::testing::Test {
 protected:
  // Run, as init runs, in a project: its install manifest records what the
  // adapter adds.
  ClaudeAdapter()
      : bin_(home_.dir().Write("tools/orv", "")),
        orvBin_("ORV_BIN", bin_),
        path_(home_.dir().Sub(".claude/settings.json")),
        project_((home_.dir().Write(".brindlecot/.gitkeep", ""), home_.path())) {}

  // The command the fixture expects for an event: the pinned binary, double-quoted, then "hook"
  // and the event.
  std::string Cmd(std::string_view event) const {
    return "\"" + bin_ + "\" hook " + std::string(event);
  }
  // Assumes the settings file exists and parses, so it is called only after an install that
  // succeeded.
  Node Read() const { return *base::json::ParseTree(*base::ReadFile(path_)); }
  // Fails the test if the install fails; returns everything the installer printed to its error
  // stream.
  std::string Install(const EnabledHooks& hooks = std::nullopt) {
    std::ostringstream err;
    EXPECT_TRUE(initInstallClaudeCodeGlobal(hooks, err));
    return err.str();
  }

  // The members are built in declaration order, and the constructor depends on that order. home_
  // must exist before bin_ writes tools/orv into it. orvBin_ reads bin_. project_ writes
  // .brindlecot/.gitkeep through a comma expression before the working directory moves to the
  // home.
  testing::TestHome home_;
  std::string bin_;
  testing::ScopedEnv orvBin_;
  std::string path_;
  testing::ScopedCwd project_;
};

// Text of each item of a JSON array. list must not be null.
std::vector<std::string> strings(const Node* list) {
  std::vector<std::string> out;
  for (const Node& v : list->Items()) out.push_back(v.Text());
  return out;
}

// A fresh file gets exactly two top-level keys, hooks and permissions. hooks holds one group per
// event in kInitClaudeHookEvents, and only the two tool events carry a matcher. allow and deny
// equal the constant lists in their order.
TEST_F(ClaudeAdapter, FreshFileThenVerifiedWithoutRewrite) {
  EXPECT_EQ(Install(), "[orv] Created " + path_ +
                           "\n[orv] Claude Code global settings installed.\n"
                           "[orv] All Claude Code sessions will now be governed by orv hook eval.\n");
  Node s = Read();
  ASSERT_EQ(s.Members().size(), 2u);
  const Node* hooks = s.Find("hooks");
  ASSERT_EQ(hooks->Members().size(), 8u);
  for (const auto& row : kInitClaudeHookEvents) {
    const Node& group = hooks->Find(row.EventKey)->Items().at(0);
    EXPECT_EQ(group.Find("hooks")->Items().at(0).Find("command")->Text(), Cmd(row.Event));
    EXPECT_EQ(group.Find("hooks")->Items().at(0).Find("type")->Text(), "command");
    const bool matcher = row.EventKey == "PreToolUse" || row.EventKey == "PostToolUse";
    EXPECT_EQ(group.Find("matcher") != nullptr, matcher) << row.EventKey;
  }
  const Node* perms = s.Find("permissions");
  EXPECT_EQ(strings(perms->Find("allow")),
            std::vector<std::string>(kInitClaudeAllow.begin(), kInitClaudeAllow.end()));
  EXPECT_EQ(strings(perms->Find("deny")),
            std::vector<std::string>(kInitClaudeDeny.begin(), kInitClaudeDeny.end()));
  EXPECT_EQ(perms->Find("defaultMode")->Text(), "default");
  const std::string bytes = *base::ReadFile(path_);
  EXPECT_THAT(bytes, HasSubstr("\"Bash(\\u003e *)\""));
  EXPECT_TRUE(bytes.ends_with("}\n"));

  // The inode is recorded so that the second run can be shown to leave the file in place rather
  // than replace it.
  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  EXPECT_THAT(Install(), HasSubstr("[orv] Verified " + path_ + " (no changes needed)\n"));
  struct stat after;
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(*base::ReadFile(path_), bytes);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not even rewritten with the same bytes
}

// The user's file holds a 20-digit integer, the decimal 1.10, a top-level defaultMode, hooks of
// the user's own and an old fast-hook entry. After the merge, numbers keep their source text, the
// timeout stays, and '<' and '>' in env are re-escaped. The top-level defaultMode is dropped. The
// user's "plan" under permissions wins over "default", and Notification is untouched.
TEST_F(ClaudeAdapter, MergeKeepsTheUsersSettingsAndMigratesOldEntries) {
  home_.dir().Write(".claude/settings.json", R"J({
  "model": "opus",
  "cleanupPeriodDays": 12345678901234567890,
  "ratio": 1.10,
  "defaultMode": "acceptEdits",
  "env": {"A": "<b>"},
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "my-linter --fast", "timeout": 30}]},
      {"matcher": "Edit", "hooks": [{"type": "command", "command": "sh -c 'exec ~/.brindlecot/orv-hook-fast'"}]}
    ],
    "Stop": [{"hooks": [{"type": "command", "command": "orv hook stop"}, {"type": "command", "command": "say done"}]}],
    "Notification": [{"hooks": [{"type": "command", "command": "notify"}]}]
  },
  "permissions": {"allow": ["Read", "Bash(ls)", 7], "deny": ["Bash(dd *)"], "defaultMode": "plan"}
})J");
  std::string err = Install();
  EXPECT_THAT(err, HasSubstr("[orv] ┌─ " + path_ + " patched ──────────────────────────────\n"));
  EXPECT_THAT(err, HasSubstr("[orv] └──────────────────────────────────────────────────────────\n"));
  const std::string text = *base::ReadFile(path_);
  EXPECT_THAT(text, HasSubstr("\"cleanupPeriodDays\": 12345678901234567890,"));
  EXPECT_THAT(text, HasSubstr("\"ratio\": 1.10\n"));
  EXPECT_THAT(text, HasSubstr("\"timeout\": 30"));
  EXPECT_THAT(text, HasSubstr("\"A\": \"\\u003cb\\u003e\""));
  Node s = Read();
  EXPECT_EQ(s.Find("model")->Text(), "opus");
  EXPECT_EQ(s.Find("defaultMode"), nullptr);
  const Node* hooks = s.Find("hooks");
  EXPECT_NE(hooks->Find("Notification"), nullptr);

  // The old fast-hook group, matcher Edit, is rewritten in place to the current eval command, and
  // its matcher becomes "" so that it matches every tool.
  const auto& pre = hooks->Find("PreToolUse")->Items();
  ASSERT_EQ(pre.size(), 2u);  // migrated in place, no second program group
  // The user's group keeps its matcher; the program's matches every tool.
  EXPECT_EQ(pre[0].Find("matcher")->Text(), "Bash");
  EXPECT_EQ(pre[0].Find("hooks")->Items()[0].Find("command")->Text(), "my-linter --fast");
  EXPECT_EQ(pre[1].Find("matcher")->Text(), "");
  EXPECT_EQ(pre[1].Find("hooks")->Items()[0].Find("command")->Text(), Cmd("eval"));

  // The old stop command is replaced inside the user's group, and "say done" keeps its place after
  // it.
  const auto& stop = hooks->Find("Stop")->Items();
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].Find("hooks")->Items()[0].Find("command")->Text(), Cmd("stop"));
  EXPECT_EQ(stop[0].Find("hooks")->Items()[1].Find("command")->Text(), "say done");

  const Node* perms = s.Find("permissions");
  std::vector<std::string> allow = strings(perms->Find("allow"));
  // The program's fourteen allow entries include Read. So the user's Read stays once, Bash(ls)
  // makes fifteen, and the non-string 7 is dropped. The user's entries come first.
  EXPECT_EQ(allow.size(), 15u);  // Read once, Bash(ls) kept, the number dropped
  EXPECT_EQ(allow[0], "Read");
  EXPECT_EQ(allow[1], "Bash(ls)");
  EXPECT_EQ(strings(perms->Find("deny")).size(), 18u);
  EXPECT_EQ(perms->Find("defaultMode")->Text(), "plan");

  const std::string patched = *base::ReadFile(path_);
  // A second run over the patched file finds nothing to change.
  EXPECT_THAT(Install(), HasSubstr("(no changes needed)"));
  EXPECT_EQ(*base::ReadFile(path_), patched);
}

// A file the patch cannot use is left byte for byte, and the install
// fails without its closing lines: nothing of the program's is in place.
TEST_F(ClaudeAdapter, UnparsableOrUnreadableFilesAreNeverOverwritten) {
  // Returns the failure message, or "succeeded". It also checks that no closing "installed" line
  // was printed.
  auto refused = [&] {
    std::ostringstream err;
    base::Status st = initInstallClaudeCodeGlobal(std::nullopt, err);
    EXPECT_THAT(err.str(), Not(HasSubstr("installed")));
    return st ? std::string("succeeded") : st.error().message();
  };
  // Rejected inputs: empty text, null, an array, an object after a UTF-8 byte-order mark, an
  // object with a comment, and two objects in a row. Each must stay unchanged.
  for (std::string content :
       {std::string(""), std::string("null"), std::string("[1]"), std::string("\xEF\xBB\xBF{}"),
        std::string("{\n  // my comment\n  \"model\": \"opus\"\n}\n"), std::string("{} {}")}) {
    home_.dir().Write(".claude/settings.json", content);
    EXPECT_THAT(refused(), HasSubstr("could not parse " + path_ + " as a JSON object — refusing to "
                                     "overwrite it"))
        << content;
    EXPECT_EQ(*base::ReadFile(path_), content);
  }
  ASSERT_TRUE(base::RemoveFile(path_));
  // A folder at the settings path gives the read error, and the folder is left as it is.
  ASSERT_TRUE(base::MkdirAll(path_));  // a folder: it exists but cannot be read
  EXPECT_THAT(refused(), HasSubstr("could not read " + path_));
  EXPECT_TRUE(base::IsDir(path_));
}

// A user group is spliced into the program's SessionEnd list. A re-install with only PreToolUse
// then leaves two hook keys: PreToolUse, and SessionEnd holding only the user's group. allow stays
// at fourteen because the eval hook is still on.
TEST_F(ClaudeAdapter, TogglesPruneTheProgramsEntriesOnly) {
  Install();
  home_.dir().Write(".claude/settings.json",
                    base::ReplaceAll(*base::ReadFile(path_), "\"SessionEnd\": [",
                                     "\"SessionEnd\": [{\"hooks\":[{\"type\":\"command\","
                                     "\"command\":\"log-end\"}]},"));
  Install(hooksOf({"PreToolUse"}));
  Node s = Read();
  const Node* hooks = s.Find("hooks");
  ASSERT_EQ(hooks->Members().size(), 2u);
  EXPECT_EQ(hooks->Find("SessionEnd")->Items().size(), 1u);
  EXPECT_EQ(hooks->Find("SessionEnd")->Items()[0].Find("hooks")->Items()[0].Find("command")->Text(),
            "log-end");
  EXPECT_EQ(strings(s.Find("permissions")->Find("allow")).size(), 14u);
}

TEST_F(ClaudeAdapter, AutoApproveNeverStandsWithoutTheEvalHook) {
  // Fresh file with the PreToolUse hook switched off: no allow entries.
  Install(hooksOf({"Stop"}));
  Node fresh = Read();
  EXPECT_EQ(fresh.Find("hooks")->Members().size(), 1u);
  EXPECT_TRUE(fresh.Find("permissions")->Find("allow")->Items().empty());
  EXPECT_EQ(strings(fresh.Find("permissions")->Find("deny")).size(), 18u);

  // Wired fully, then re-run without PreToolUse: the hook and the program's
  // auto-approve entries go together; the user's own entries stay, those
  // the user had before init (even ones init would add) and those added since.
  ASSERT_TRUE(base::WriteFile(path_, R"J({"permissions": {"allow": ["Read", "Bash(*)"]}})J"));
  // Read and Bash(*) were the user's before init. The project's install manifest lets the later
  // prune tell them apart from the program's own entries.
  Install();
  Node s = Read();
  EXPECT_EQ(strings(s.Find("permissions")->Find("allow")).size(), 14u);
  // An entry the user adds after init, written back, so that the prune must keep it too.
  s.Find("permissions")->Find("allow")->Append(Node::String("Bash(ls)"));
  ASSERT_TRUE(base::WriteFile(path_, base::json::WriteTreeIndent(s)));
  // Without PreToolUse, allow holds exactly the user's three entries in their order.
  Install(hooksOf({"PostToolUse", "Stop"}));
  Node after = Read();
  EXPECT_EQ(after.Find("hooks")->Find("PreToolUse"), nullptr);
  EXPECT_EQ(strings(after.Find("permissions")->Find("allow")),
            (std::vector<std::string>{"Read", "Bash(*)", "Bash(ls)"}));
  // Turned on again and off again: the same twelve come and go.
  Install();
  EXPECT_EQ(strings(Read().Find("permissions")->Find("allow")).size(), 15u);
  Install(hooksOf({"Stop"}));
  EXPECT_EQ(strings(Read().Find("permissions")->Find("allow")),
            (std::vector<std::string>{"Read", "Bash(*)", "Bash(ls)"}));

  // Every event off: the fresh file has an empty hooks object.
  ASSERT_TRUE(base::RemoveFile(path_));
  // An engaged empty set writes an empty hooks object instead of the defaults.
  Install(EnabledHooks(std::in_place));
  EXPECT_TRUE(Read().Find("hooks")->Members().empty());
}

// The user's settings file stays theirs: its permission bits, and a
// symbolic link to it stays a link, the file it names patched.
TEST_F(ClaudeAdapter, ModeBitsAndSymlinksAreKept) {
  ASSERT_TRUE(base::MkdirAll(home_.dir().Sub(".claude")));
  ASSERT_TRUE(base::WriteFile(path_, R"({"env": {"API_KEY": "k"}})", 0600));
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  Install();
  // The install keeps the file's 0600 bits and the user's env value.
  EXPECT_EQ(base::StatPath(path_).mode & 0777, 0600u);
  EXPECT_EQ(Read().Find("env")->Find("API_KEY")->Text(), "k");

  const std::string kept = home_.dir().Write("dotfiles/claude.json", R"({"model": "x"})");
  ASSERT_TRUE(base::RemoveFile(path_));
  // The settings path becomes a link to a file elsewhere. The install patches the target and
  // leaves the link as a link.
  ASSERT_EQ(::symlink(kept.c_str(), path_.c_str()), 0);
  Install();
  EXPECT_TRUE(base::StatPath(path_, /*follow_symlinks=*/false).is_symlink);
  Node s = *base::json::ParseTree(*base::ReadFile(kept));
  EXPECT_EQ(s.Find("model")->Text(), "x");
  EXPECT_NE(s.Find("hooks")->Find("PreToolUse"), nullptr);

  // A link to nothing is refused, not replaced by a file.
  ASSERT_TRUE(base::RemoveFile(path_));
  // A link to a missing file makes the install fail. The link stays, and no target file is
  // created.
  ASSERT_EQ(::symlink(home_.dir().Sub("gone.json").c_str(), path_.c_str()), 0);
  std::ostringstream err;
  auto st = initInstallClaudeCodeGlobal(std::nullopt, err);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr(path_ + " is a symlink whose target cannot be resolved"));
  EXPECT_TRUE(base::StatPath(path_, /*follow_symlinks=*/false).is_symlink);
  EXPECT_FALSE(base::PathExists(home_.dir().Sub("gone.json")));
}

// The project install writes into the project's own .claude folder and creates .brindlecot/rules.
// A numeric top-level defaultMode is dropped, and a numeric permissions.defaultMode becomes
// "default".
TEST_F(ClaudeAdapter, ProjectScopeAndTopLevelDefaultMode) {
  testing::TempDir project;
  project.Write(".claude/settings.json", "{\"defaultMode\": 1, \"permissions\": {\"defaultMode\": 3}}");
  std::ostringstream err;
  ASSERT_TRUE(initInstallClaudeCodeProject(project.path(), std::nullopt, err));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Claude Code adapter installed.\n"));
  EXPECT_TRUE(base::IsDir(project.Sub(".brindlecot/rules")));
  Node s = *base::json::ParseTree(*base::ReadFile(project.Sub(".claude/settings.json")));
  EXPECT_EQ(s.Find("defaultMode"), nullptr);
  EXPECT_EQ(s.Find("permissions")->Find("defaultMode")->Text(), "default");
  EXPECT_FALSE(base::PathExists(path_));  // the global file is untouched
}

// When ORV_BIN lies in a versioned store folder, the hook command names the pinned launcher from
// config::Path. Running the launcher passes its arguments on and returns the program's exit code,
// 3.
TEST(ClaudeStablePointer, StoreInstallsGoThroughThePinnedLauncher) {
  testing::TestHome home;
  const std::string program = home.dir().Write(
      "store/1.4.2/bin/orv", "#!/bin/sh\necho \"args:$*\"\nexit 3\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  testing::ScopedEnv bin("ORV_BIN", program);
  const std::string pointer = config::Path("bin", "orv-pinned");
  EXPECT_EQ(initClaudeCodeHookCommand("eval"), "\"" + pointer + "\" hook eval");
  auto run = base::RunProcess({.argv = {pointer, "hook", "a b"}, .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "args:hook a b\n");
}

// The bare name is written unquoted. Any other path is double-quoted, with '"', '$' and '`'
// escaped by a backslash so that the shell takes them literally.
TEST(ClaudeHookCommand, BareNameAndShellSafeQuoting) {
  testing::TestHome home;
  {
    testing::ScopedEnv bin("ORV_BIN", "orv");
    EXPECT_EQ(initClaudeCodeHookCommand("stop"), "orv hook stop");
  }
  testing::ScopedEnv bin("ORV_BIN", "/opt/a \"b\" $HOME/`x`/orv");
  EXPECT_EQ(initClaudeCodeHookCommand("eval"), "\"/opt/a \\\"b\\\" \\$HOME/\\`x\\`/orv\" hook eval");
}

}  // namespace
}  // namespace orv::cli
