/*
 * Tests the hook wiring checks: stripping JSONC comments and trailing commas, deciding whether a
 * settings text registers an orv hook command, and walking up from a folder to find the project,
 * local and user settings files. The folder tests run in the ConfigTest home, where the project
 * folder carries a .git marker.
 */
#include "config/hookwiring.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config_fixture.h"

namespace orv::config {
namespace {

using HookWiringTest = ConfigTest;

// Builds a settings text with one PreToolUse command hook. The command is pasted in unescaped, so
// callers must pass text already escaped for JSON.
std::string PreToolUse(const std::string& command) {
  return "{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"*\", \"hooks\": [{\"type\": \"command\", "
         "\"command\": \"" + command + "\"}]}]}}";
}

// Comments are removed only outside strings, but a comma before ] or } is dropped anywhere,
// strings included. Only the comma itself goes: "1, // note\n}" loses the comment, then the comma,
// and keeps the space. A block comment that is never closed takes the rest of the text.
TEST(StripJSONC, CommentsAndTrailingCommas) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"{\"a\": 1, // note\n}", "{\"a\": 1 \n}"},
      {"{/* x */\"a\": [1, 2, ]}", "{\"a\": [1, 2 ]}"},
      {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
      {"{\"q\": \"a\\\"// b\"}", "{\"q\": \"a\\\"// b\"}"},
      {"{\"a\": 1} /* never closed", "{\"a\": 1} "},
      {"{\"s\": \",]\"}", "{\"s\": \"]\"}"},  // applied inside strings too
  };
  for (const auto& c : cases) EXPECT_EQ(stripJSONC(c.in), c.want) << c.in;
}

// Case and spacing in the command are loose and a path before the program is allowed, but a prefix
// such as my- on the program name fails. The text is read as JSONC, and PreToolUse must be an
// array. A non-string command makes the answer false even when a later command matches.
TEST(SettingsRegistersOrvHook, Patterns) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {PreToolUse("orv hook eval"), true},
      {PreToolUse("\\\"C:\\\\Program Files\\\\orv\\\\orv.exe\\\" hook eval --client claude-code"), true},
      {PreToolUse("/usr/local/bin/orv hook eval"), true},
      {PreToolUse("ORV-HOOKW  HOOK\\tEVAL"), true},
      {PreToolUse("orv hook evaluate"), true},  // nothing is required after eval
      {PreToolUse("my-orv hook eval"), false},
      {PreToolUse("orv hook health"), false},
      {"// settings\n{\"hooks\": {\"PreToolUse\": [{\"hooks\": [{\"command\": \"orv hook eval\"},],},],},}", true},
      {"{\"hooks\": {\"PreToolUse\": [{\"hooks\": [{\"command\": 5}, {\"command\": \"orv hook eval\"}]}]}}", false},
      {"{\"hooks\": {\"PreToolUse\": {}}}", false},
      {"{\"hooks\": {\"PostToolUse\": [{\"hooks\": [{\"command\": \"orv hook eval\"}]}]}}", false},
      {"{\"hooks\": null}", false},
      {"/* open {\"hooks\": {\"PreToolUse\": [{\"hooks\": [{\"command\": \"orv hook eval\"}]}]}}", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(settingsRegistersOrvHook(c.text), c.want) << c.text;
}

// Unlike settingsRegistersOrvHook, the subcommand here must end the match: orv hook evaluate does
// not register eval. The dot in a.b is literal.
TEST(RegistersOrvHook, EventAndSubCommand) {
  const std::string s =
      "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": \"orv hook stop\"}]}], "
      "\"Other\": {\"orv hook eval\": 1}, \"Pre\": [\"orv hook evaluate\", \"orv.exe hook eval\"]}}";
  EXPECT_TRUE(RegistersOrvHook(s, "Stop", "stop"));
  EXPECT_FALSE(RegistersOrvHook(s, "Stop", "eval"));
  EXPECT_FALSE(RegistersOrvHook(s, "stop", "stop"));    // event names are exact
  EXPECT_FALSE(RegistersOrvHook(s, "Other", "eval"));   // an object key is no command
  EXPECT_TRUE(RegistersOrvHook(s, "Pre", "eval"));      // the second string matches
  EXPECT_FALSE(RegistersOrvHook("{\"hooks\": {\"Pre\": [\"orv hook evaluate\"]}}", "Pre", "eval"));
  EXPECT_FALSE(RegistersOrvHook("  ", "Stop", "stop"));
  EXPECT_TRUE(RegistersOrvHook("{\"hooks\": {\"X\": \"run orv hook a.b\"}}", "X", "a.b"));
  EXPECT_FALSE(RegistersOrvHook("{\"hooks\": {\"X\": \"run orv hook aXb\"}}", "X", "a.b"));
}

TEST_F(HookWiringTest, LayersAndProjectRoot) {
  // Project settings without the hook, local settings with it.
  Write("proj/.claude/settings.json", PreToolUse("echo hi"));
  Write("proj/.claude/settings.local.json", PreToolUse("orv hook eval"));
  (void)base::MkdirAll(project() + "/src/deep");
  // The walk starts two folders below the project and still finds the project's .claude files.
  HookWiring w = CheckHookWiring(project() + "/src/deep");
  EXPECT_FALSE(w.UserWired);
  EXPECT_FALSE(w.ProjectWired);
  EXPECT_TRUE(w.LocalWired);
  EXPECT_EQ(w.ProjectSettingsPath, project() + "/.claude/settings.json");
  EXPECT_EQ(w.LocalSettingsPath, project() + "/.claude/settings.local.json");
  // FindProjectRoot climbs to the folder that holds .git.
  EXPECT_EQ(FindProjectRoot(project() + "/src/deep"), project());

  // Inside the home folder with no project file: the user's file is found,
  // and the project and local layers stay off.
  Write(".claude/settings.json", PreToolUse("orv hook eval"));
  Write(".claude/settings.local.json", PreToolUse("orv hook eval"));
  (void)base::MkdirAll(home() + "/elsewhere");
  w = CheckHookWiring(home() + "/elsewhere");
  EXPECT_TRUE(w.UserWired);
  EXPECT_FALSE(w.ProjectWired);
  EXPECT_FALSE(w.LocalWired);
  EXPECT_EQ(w.ProjectSettingsPath, home() + "/.claude/settings.json");
  EXPECT_EQ(w.LocalSettingsPath, "");
  EXPECT_EQ(FindProjectRoot(home() + "/elsewhere"), "");

  // A project marked only by .brindlecot/config.toml.
  Write("tool/.brindlecot/config.toml", "");
  (void)base::MkdirAll(home() + "/tool/a");
  // A .brindlecot/config.toml alone marks a project root, just as .git does.
  EXPECT_EQ(FindProjectRoot(home() + "/tool/a"), home() + "/tool");
}

TEST_F(HookWiringTest, WalkStopsAfterFiftyFolders) {
  const std::string settings = Write("proj/.claude/settings.json", PreToolUse("orv hook eval"));
  std::string dir = project();
  // Builds a folder 49 levels below the project; one more level is made under it.
  for (int i = 0; i < 49; ++i) dir += "/d";
  ASSERT_TRUE(base::MkdirAll(dir + "/d"));
  // The start folder and 49 parents are searched: the project is the 50th.
  EXPECT_EQ(FindSettingsFile(dir), settings);
  EXPECT_TRUE(CheckHookWiring(dir).ProjectWired);
  // One level deeper, the project would be the 51st folder, so the walk never reaches it.
  EXPECT_EQ(FindSettingsFile(dir + "/d"), "");
  EXPECT_FALSE(CheckHookWiring(dir + "/d").ProjectWired);
}

TEST(CollectStringLeaves, ValuesNotKeys) {
  auto doc = base::json::Parse(R"({"k1": ["a", {"k2": "b", "n": 1, "t": true, "z": null}], "c": "d"})");
  ASSERT_TRUE(doc);
  // Only string values are collected; keys, numbers, booleans and null are skipped.
  EXPECT_EQ(collectStringLeaves(*doc), (std::vector<std::string>{"a", "b", "d"}));
}

}  // namespace
}  // namespace orv::config
