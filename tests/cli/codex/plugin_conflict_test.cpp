/*
 * Tests codexCheckEnabledPluginConflict. It runs codex plugin list through a fake codex on PATH,
 * parses the JSON and fails if orv-governance@personal is enabled. It also tests the plugin-ID and
 * duplicate-key guards that check relies on. Output it cannot fully trust turns into an error
 * starting with kCannot rather than a pass. That covers wrong value types, bad or repeated IDs,
 * duplicate keys, trailing values, invalid UTF-8, oversized output, a non-zero exit, a missing
 * binary and no answer within 10s.
 */
#include "cli/codex/plugin_conflict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "cli/codex/legacy_artifacts.h"
#include "cli/codex/spans.h"
#include "codex_testing.h"

namespace orv::cli {
namespace {

using ::testing::StartsWith;

// Prefix of every error where the plugin state could not be established; an actual conflict has
// its own message without it.
const std::string kCannot =
    "cannot verify whether Codex plugin orv-governance@personal is enabled: ";

// Unknown keys such as "x" and "v" are ignored. Types and IDs are strict: "enabled":"true" as a
// string makes installed[0] not authoritative, and so does a pluginId without exactly one '@'.
TEST(CodexPluginList, Answers) {
  codextest::CodexEnv env;
  struct Case {
    const char* name;
    std::string out;
    std::string error;  // empty: no conflict
  } cases[] = {
      {"empty", R"({"installed":[]})", ""},
      {"disabled, other keys", R"({"x":1,"installed":[{"pluginId":"orv-governance@personal","enabled":false,"v":2}]})", ""},
      {"enabled", R"({"installed":[{"pluginId":"a@b","enabled":false},{"pluginId":"orv-governance@personal","enabled":true}]})",
       "Codex plugin orv-governance@personal is enabled; disable it before installing native ORV "
       "governance because Codex loads both hook sources"},
      {"enabled as a string", R"({"installed":[{"pluginId":"a@b","enabled":"true"}]})",
       kCannot + "installed[0] is not an authoritative plugin entry"},
      {"no at", R"({"installed":[{"pluginId":"a@b","enabled":true},{"pluginId":"ab","enabled":true}]})",
       kCannot + "installed[1] is not an authoritative plugin entry"},
      {"two ats", R"({"installed":[{"pluginId":"a@b@c","enabled":true}]})",
       kCannot + "installed[0] is not an authoritative plugin entry"},
      {"part starting with a dash", R"({"installed":[{"pluginId":"-a@b","enabled":true}]})",
       kCannot + "installed[0] is not an authoritative plugin entry"},
      {"duplicate plugin", R"({"installed":[{"pluginId":"a@b","enabled":false},{"pluginId":"a@b","enabled":false}]})",
       kCannot + "duplicate installed plugin a@b"},
      {"repeated key", R"({"installed":[{"pluginId":"a@b","enabled":false,"enabled":true}]})",
       kCannot + "invalid plugin-list JSON: duplicate JSON key \"enabled\""},
      {"second value", R"({"installed":[]} {})",
       kCannot + "invalid plugin-list JSON: unexpected trailing JSON token {"},
      {"no installed", R"({"plugins":[]})", kCannot + "plugin-list JSON has no installed array"},
      {"installed null", R"({"installed":null})", kCannot + "plugin-list JSON has no installed array"},
      {"not UTF-8", "{\"installed\":[\"\xff\"]}",
       kCannot + "invalid plugin-list JSON: output is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // One CodexEnv serves every case; fakeCodex swaps in the output the fake binary prints before
    // each check.
    env.fakeCodex(c.out);
    auto st = codexCheckEnabledPluginConflict();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // A non-zero exit fails the check, and the message carries the exit status and the stderr text.
  env.fakeCodexScript("echo broken >&2\nexit 3\n");
  auto st = codexCheckEnabledPluginConflict();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCannot + "codex plugin list: exit status 3: broken");
  // More than the cap is not trusted.
  env.fakeCodexScript("head -c 1100000 /dev/zero | tr '\\0' ' '\necho '{\"installed\":[]}'\n");
  // The script prints 1,100,000 spaces before valid JSON. That exceeds the 1048576-byte cap, so
  // the output is rejected even though it would parse.
  st = codexCheckEnabledPluginConflict();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCannot + "codex plugin list printed more than 1048576 bytes");
}

TEST(CodexPluginList, MissingAndSilentCodex) {
  codextest::CodexEnv env;
  // PATH is pointed at the fake home's bin directory, and this check runs before any fake codex is
  // written there, so the lookup fails and the exec error is passed through under kCannot.
  testing::ScopedEnv path("PATH", env.home().dir().Sub("bin"));
  auto st = codexCheckEnabledPluginConflict();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCannot + "exec: \"codex\": executable file not found in $PATH");
  // The fake codex sleeps for 60s; the check gives up after 10s, and the 14s bound leaves margin
  // for stopping the child.
  env.fakeCodexScript("exec /bin/sleep 60\n");
  const auto t0 = std::chrono::steady_clock::now();
  st = codexCheckEnabledPluginConflict();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCannot + "codex plugin list did not answer within 10s");
  EXPECT_LT(took, std::chrono::seconds(14));
}

// A valid ID has exactly one '@' with non-empty parts. Each part starts with a letter or digit and
// contains only letters, digits, '.', '_' and '-'. So "A1._-@x.y_z-" passes, while "_a@b", "a@.b"
// and "a b@c" fail.
TEST(CodexPluginList, Ids) {
  for (const char* id : {"orv-governance@personal", "a@b", "A1._-@x.y_z-"}) {
    EXPECT_TRUE(codexValidPluginID(id)) << id;
  }
  for (const char* id : {"", "@b", "a@", "a@@b", "_a@b", "a@.b", "a b@c", "a@b@c"}) {
    EXPECT_FALSE(codexValidPluginID(id)) << id;
  }
}

// The same key in different objects is fine. With fold set, keys compare case-insensitively, and
// the later spelling "Phase" is named as the duplicate. Structural errors get their own messages,
// and empty input reports an unexpected end.
TEST(CodexJSONGuard, Documents) {
  struct Case {
    std::string json;
    bool fold;
    std::string error;
  } cases[] = {
      {R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]})", false, ""},
      {R"({"hooks":{},"hooks":{}})", false, "duplicate JSON key \"hooks\""},
      {R"({"phase":"a","Phase":"b"})", false, ""},
      {R"({"phase":"a","Phase":"b"})", true, "duplicate JSON key \"Phase\""},
      {R"({} {})", false, "unexpected trailing JSON token {"},
      {R"([1] 2)", false, "unexpected trailing JSON token 2"},
      {R"({"a":1)", false, "malformed JSON object"},
      {R"({1:2})", false, "JSON object key is not a string"},
      {R"([1})", false, "malformed JSON array"},
      {R"(})", false, "unexpected JSON delimiter \"}\""},
      {"", false, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto st = codexRejectDuplicateJSONKeys(c.json, c.fold);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.json << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().message(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace orv::cli
