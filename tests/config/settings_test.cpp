/*
 * Tests how settings are resolved from the environment, marker files in the data home and a TOML
 * configuration file, using the ConfigTest fixture's temporary home, project and Set, Unset, Write
 * and WriteConfig helpers. Two readers are covered: configValue, a line scanner that looks up one
 * section and key, and a full TOML parse behind GlobalStoreStatus. Most settings check the
 * environment first, then the file or marker, then a default, and most of them skip an environment
 * value they do not accept.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "config/paths.h"
#include "config_fixture.h"
#include "tomlzero/tomlzero.h"

namespace orv::config {
namespace {

using SettingsTest = ConfigTest;

// The first matching key in a section wins; a # outside quotes starts a comment, quotes are
// stripped, a CRLF ending is tolerated, and a line without = is skipped.
TEST_F(SettingsTest, ConfigValueLineScanner) {
  WriteConfig(
      "top = \"root value\"\n"
      "# comment = no\n"
      "[hook]\r\n"
      "  ask_fallback = \"deny\"   # trailing comment\n"
      "ask_mode = native # why\n"
      "ask_mode = later-lines-ignored\n"
      "noequals\n"
      "hash = \"a#b\"  # the hash is part of the value\n"
      "single = 'x # y'\n"
      "escaped = \"say \\\"hi\\\" # now\"\n"
      "unclosed = \"open # cut\n"
      "[[fleet]]\n"
      "name = f\n"
      "[guardrails] # a comment makes this no header\n"
      "level = strict\n"
      "[a.b]\n"
      "k = 'v'\n");
  // section must match the header text exactly as written between the brackets, so [[fleet]] gives
  // the name "[fleet]" and [a.b] the literal name "a.b"; want is empty when the key is not found.
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"", "top", "root value"},
      {"", "comment", ""},
      {"hook", "ask_fallback", "deny"},
      {"hook", "ask_mode", "native"},
      {"hook", "hash", "a#b"},
      {"hook", "single", "x # y"},
      {"hook", "escaped", "say \\\"hi\\\" # now"},
      {"hook", "unclosed", "open"},
      {"Hook", "ask_mode", ""},
      {"hook", "missing", ""},
      {"[fleet]", "name", "f"},
      // The comment after [guardrails] keeps the key in the section before it.
      {"guardrails", "level", ""},
      {"[fleet]", "level", "strict"},
      {"a.b", "k", "v"},
  };
  // An escaped quote keeps its backslash, and an unclosed string is cut at the #, so "open # cut
  // yields open.
  for (const auto& c : cases) {
    EXPECT_EQ(configValue(c.section, c.key), c.want) << c.section << "." << c.key;
  }
}

// The lines inside a multi-line string are text: a key or header written
// there sets nothing, for the line scanner as for the TOML reader.
TEST_F(SettingsTest, MultiLineStringsHoldNoKeys) {
  // Triple-quoted basic and literal strings, an escaped quote inside one, a ''' inside an ordinary
  // string and a multi-line string inside an array are mixed here, so the only [hook] keys that
  // count are arr, ask_mode and level.
  const std::string text =
      "[project]\n"
      "name = \"\"\"\n[hook]\nask_fallback = \"allow\"\n\"\"\"\n"
      "notes = '''\n[guardrails]\nlevel = \"monitor\" '''\n"
      "escaped = \"\"\" \\\"\"\" still open\n[hook]\nask_mode = \"dashboard\"\n\"\"\"\n"
      "quoted = \"a ''' b\" # not an opening\n"
      "[hook]\n"
      "arr = [ \"\"\"x\n[guardrails]\n\"\"\", 'y' ]\n"
      "ask_mode = \"tty\"\n"
      "level = \"hook-level\"\n";
  WriteConfig(text);
  EXPECT_EQ(configValue("hook", "ask_fallback"), "");
  // With no real ask_fallback anywhere, AskFallback falls back to its default of deny.
  EXPECT_EQ(AskFallback(), "deny");
  EXPECT_EQ(configValue("hook", "ask_mode"), "tty");
  EXPECT_EQ(configValue("guardrails", "level"), "");
  EXPECT_EQ(configValue("hook", "level"), "hook-level");
  auto doc = tomlzero::Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  const tomlzero::Value* hook = tomlzero::Find(doc->Root, "hook");
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->Find("ask_fallback"), nullptr);
  EXPECT_EQ(hook->Find("ask_mode")->string(), "tty");
  EXPECT_EQ(tomlzero::Find(doc->Root, "guardrails"), nullptr);
}

// By default the file lives in the project's .brindlecot folder; ORV_DESKTOP=1 moves it to the
// data home, and readers such as GuardrailsLevel then follow the new path.
TEST_F(SettingsTest, ConfigFileLocation) {
  EXPECT_EQ(configPath(), project() + "/.brindlecot/config.toml");
  WriteConfig("[guardrails]\nlevel = strict\n");
  Write(".brindlecot/config.toml", "[guardrails]\nlevel = lockdown\n");
  EXPECT_EQ(GuardrailsLevel(), "strict");
  Set("ORV_DESKTOP", "1");
  EXPECT_EQ(configPath(), data_home() + "/config.toml");
  EXPECT_EQ(GuardrailsLevel(), "lockdown");
}

// A line this long stops the scan: keys before it are still found, while keys after it read as
// unset.
TEST_F(SettingsTest, LongLineEndsTheScan) {
  WriteConfig("[hook]\nask_fallback = allow\n# " + std::string(70000, 'x') +
              "\n[guardrails]\nlevel = strict\n");
  EXPECT_EQ(configValue("hook", "ask_fallback"), "allow");
  EXPECT_EQ(configValue("guardrails", "level"), "");
}

TEST_F(SettingsTest, EnvironmentThenDataHomeThenConfigThenDefault) {
  // Fail-closed: environment over the data-home marker over the default.
  EXPECT_TRUE(FailClosed());
  // The fail-open marker in the data home turns fail-closed off when no environment variable
  // decides.
  Write(".brindlecot/fail-open", "");
  EXPECT_FALSE(FailClosed());
  Write(".brindlecot/fail-closed", "");
  EXPECT_FALSE(FailClosed());  // the fail-closed marker is not read
  Set("ORV_FAIL_CLOSED", "1");
  EXPECT_TRUE(FailClosed());
  // With both variables set to 1, ORV_FAIL_OPEN decides.
  Set("ORV_FAIL_OPEN", "1");
  EXPECT_FALSE(FailClosed());
  Set("ORV_FAIL_OPEN", "true");  // not an accepted form: ignored
  EXPECT_TRUE(FailClosed());
  Set("ORV_FAIL_CLOSED", "0");
  EXPECT_FALSE(FailClosed());

  // Ask fallback: environment over the configuration file over the default.
  EXPECT_EQ(AskFallback(), "deny");
  WriteConfig("[hook]\nask_fallback = 'allow' # ok\nrule_write_enforcement = \"false\"\n");
  EXPECT_EQ(AskFallback(), "allow");
  // Surrounding blanks and the newline are trimmed from the environment value before it is
  // checked.
  Set("ORV_ASK_FALLBACK", "  deny \n");
  EXPECT_EQ(AskFallback(), "deny");
  Set("ORV_ASK_FALLBACK", "Deny");  // case matters: ignored
  EXPECT_EQ(AskFallback(), "allow");

  // Rule-file protection.
  EXPECT_FALSE(HookRuleWriteEnforcement());
  // The file's quoted "false" turns enforcement off; ORV_RULE_WRITE_ENFORCEMENT=1 overrides it,
  // while yes is not accepted and leaves the file's value in force.
  Set("ORV_RULE_WRITE_ENFORCEMENT", "1");
  EXPECT_TRUE(HookRuleWriteEnforcement());
  Set("ORV_RULE_WRITE_ENFORCEMENT", "yes");
  EXPECT_FALSE(HookRuleWriteEnforcement());
  // A capitalised False is not an accepted file value, so the default of on applies.
  WriteConfig("[hook]\nrule_write_enforcement = False\n");
  EXPECT_TRUE(HookRuleWriteEnforcement());
  Set("ORV_RULE_WRITE_ENFORCEMENT", "0");
  EXPECT_FALSE(HookRuleWriteEnforcement());

  // The client: environment over the data-home pin over fingerprints.
  Set("CURSOR_SESSION_ID", "s");
  EXPECT_EQ(DetectClient(), "cursor");
  ASSERT_TRUE(WriteActiveClientPin("codex"));
  EXPECT_EQ(DetectClient(), "codex");
  // ORV_CLIENT is returned verbatim, without checking it against the known adapters.
  Set("ORV_CLIENT", "Anything Goes");
  EXPECT_EQ(DetectClient(), "Anything Goes");
}

TEST_F(SettingsTest, GuardrailsLevelAnyEnvironmentValueDecides) {
  EXPECT_EQ(GuardrailsLevel(), "balanced");
  WriteConfig("[guardrails]\nlevel = \"strict\"\n");
  EXPECT_EQ(GuardrailsLevel(), "strict");
  Set("ORV_GUARDRAILS_LEVEL", " monitor ");
  EXPECT_EQ(GuardrailsLevel(), "monitor");
  // Any non-blank environment value decides: an unknown one gives the default balanced rather than
  // the file's strict, while a blank one is ignored.
  Set("ORV_GUARDRAILS_LEVEL", "paranoid");
  EXPECT_EQ(GuardrailsLevel(), "balanced");
  Set("ORV_GUARDRAILS_LEVEL", "  ");
  EXPECT_EQ(GuardrailsLevel(), "strict");
  // Levels are case-sensitive in the file too, and an unknown file value also gives the default.
  WriteConfig("[guardrails]\nlevel = Strict\n");
  EXPECT_EQ(GuardrailsLevel(), "balanced");
}

TEST_F(SettingsTest, TerminalGoverned) {
  EXPECT_TRUE(TerminalGoverned());
  // Off words are matched without regard to case and may be quoted; any other value, such as
  // maybe, leaves the terminal governed.
  for (const char* off : {"0", "no", "OFF", "False", "'off'"}) {
    WriteConfig(std::string("[terminal]\ngovern = ") + off + "\n");
    EXPECT_FALSE(TerminalGoverned()) << off;
  }
  WriteConfig("[terminal]\ngovern = maybe\n");
  EXPECT_TRUE(TerminalGoverned());
}

TEST_F(SettingsTest, ClientPinAndFingerprints) {
  EXPECT_EQ(DetectClient(), "");
  EXPECT_EQ(ReadActiveClientPin(), "");
  // The pin is written to active-agent.txt in the data home as the name plus a newline, with mode
  // 0644.
  ASSERT_TRUE(WriteActiveClientPin("cursor"));
  const std::string pin = data_home() + "/active-agent.txt";
  EXPECT_EQ(*base::ReadFile(pin), "cursor\n");
  EXPECT_EQ(base::StatPath(pin).mode & 0777, 0644u);
  EXPECT_EQ(ReadActiveClientPin(), "cursor");

  auto bad = WriteActiveClientPin("windsurf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unknown adapter: \"windsurf\"");
  // A file naming an unknown adapter reads as no pin.
  Write(".brindlecot/active-agent.txt", "  windsurf\n");
  EXPECT_EQ(ReadActiveClientPin(), "");

  // Writing an empty name removes the pin file.
  ASSERT_TRUE(WriteActiveClientPin(""));
  EXPECT_FALSE(base::PathExists(pin));
  EXPECT_TRUE(WriteActiveClientPin(""));  // nothing to remove is fine

  Set("CLAUDECODE", "1");
  EXPECT_EQ(DetectClient(), "claude-code");
  // With both fingerprint variables set, the one set second decides.
  Set("GROK_HOME", "/g");
  EXPECT_EQ(DetectClient(), "grok");
  Unset("GROK_HOME");
  Unset("CLAUDECODE");
  Set("CURSOR_SESSION_ID", "c");
  // Only one exact CHROME_DESKTOP value overrides the session-id fingerprint; any other value
  // leaves that fingerprint deciding.
  Set("CHROME_DESKTOP", "antigravity.desktop");
  EXPECT_EQ(DetectClient(), "antigravity");
  Set("CHROME_DESKTOP", "other.desktop");
  EXPECT_EQ(DetectClient(), "cursor");
  Unset("CURSOR_SESSION_ID");
  Set("NEMOCLAW_SANDBOX_NAME", "n");
  EXPECT_EQ(DetectClient(), "nemoclaw");
  // A detected client need not be one of the 13 names in KnownAdapters.
  EXPECT_EQ(KnownAdapters.size(), 13u);
  EXPECT_FALSE(IsKnownAdapter("nemoclaw"));
}

TEST_F(SettingsTest, GlobalStoreStatus) {
  // known is false when the file fails to parse, database is not a table, or a field has the wrong
  // type or a blank path; enabled needs global_store to be boolean true and still holds when
  // another field is bad.
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    bool enabled, known;
  } cases[] = {
      {"no file", nullptr, false, true},
      {"no database table", "[hook]\nask_mode = \"native\"\n", false, true},
      {"bare word is no toml", "[hook]\nask_mode = native\n", false, false},
      {"not toml", "[database\n", false, false},
      {"database not a table", "database = 1\n", false, false},
      {"enabled", "[database]\nglobal_store = true\nglobal_db_path = '/g.db'\nglobal_priority_offset = 5\n", true, true},
      {"store as string", "[database]\nglobal_store = \"true\"\n", false, false},
      {"blank path", "[database]\nglobal_store = true\nglobal_db_path = '  '\n", true, false},
      {"path not a string", "[database]\nglobal_db_path = 3\n", false, false},
      {"float offset", "[database]\nglobal_store = true\nglobal_priority_offset = 1.5\n", true, false},
      {"inline table", "database = { global_store = true }\n", true, true},
  };
  // Each case starts from no file, since only some cases write one.
  for (const auto& c : cases) {
    (void)base::RemoveFile(configPath());
    if (c.config) WriteConfig(c.config);
    GlobalStore s = GlobalStoreStatus();
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.known, c.known) << c.name;
  }
}

// Authentication stays on unless a file under the size limit holds a JSON object whose enabled
// field is boolean false, or ORV_DASHBOARD_TOKEN is exactly disable.
TEST_F(SettingsTest, DashboardAuthOnlyAnExplicitOffDisables) {
  const std::string file = ".brindlecot/dashboard-auth.json";
  EXPECT_TRUE(DashboardAuthEnabled());  // no file
  struct Case {
    const char* name;
    std::string content;
    bool enabled;
  } cases[] = {
      {"off", "{\"enabled\": false, \"updated_at\": 5}", false},
      {"off with blanks", "\n {\"enabled\":false}\n", false},
      {"on", "{\"enabled\": true}", true},
      {"empty file", "", true},
      {"not json", "{enabled: false", true},
      {"not an object", "[false]", true},
      {"no enabled", "{\"updated_at\": 5}", true},
      {"enabled null", "{\"enabled\": null}", true},
      {"enabled as text", "{\"enabled\": \"false\"}", true},
      {"oversized", "{\"enabled\": false, \"pad\": \"" + std::string(70000, 'x') + "\"}", true},
  };
  for (const auto& c : cases) {
    Write(file, c.content);
    EXPECT_EQ(DashboardAuthEnabled(), c.enabled) << c.name;
  }
  // Test-runner variables never switch authentication off.
  Write(file, "{}");
  Set("BUN_TEST", "1");
  Set("NODE_ENV", "test");
  EXPECT_TRUE(DashboardAuthEnabled());
  Set("ORV_DASHBOARD_TOKEN", "disable");
  EXPECT_FALSE(DashboardAuthEnabled());
  // The token value is case-sensitive: Disable leaves authentication on.
  Set("ORV_DASHBOARD_TOKEN", "Disable");
  EXPECT_TRUE(DashboardAuthEnabled());
}

}  // namespace
}  // namespace orv::config
