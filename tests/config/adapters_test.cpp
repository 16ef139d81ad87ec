/*
 * Tests buildAdapterListJSON, which returns one JSON row per known client, under a home, search
 * path and environment that each test controls. Detection and health come from probes of folders
 * in the home, programs on PATH, environment variables and config files. Active and pinned come
 * from the function's two arguments.
 */
#include "config/adapters.h"

#include <sys/stat.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config_fixture.h"

namespace orv::config {
namespace {

// Each test sees an empty home and a search path holding only its own bin
// folder, so the machine's installed clients cannot leak into the answers.
class AdapterListTest : public ConfigTest {
 protected:
  // PATH is replaced by the empty bin folder, and the working folder moves to the project for the
  // test's lifetime. ScopedCwd is held by pointer so that it is created in the body, after the
  // other setup.
  AdapterListTest() {
    bin_ = home() + "/bin";
    (void)base::MkdirAll(bin_);
    Set("PATH", bin_);
    for (const char* v : {"GROK_BOT", "XDG_CONFIG_HOME", "APPDATA", "LOCALAPPDATA"}) Unset(v);
    cwd_ = std::make_unique<testing::ScopedCwd>(project());
  }
  // Writes a bare shell script and makes it executable (0755), which is enough for a search on
  // PATH to find the name.
  void AddBin(const std::string& name) {
    const std::string p = Write("bin/" + name, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  // Returns the row whose id matches. When none does, it records a failure and returns a static
  // empty object, so the test carries on.
  static const base::json::Json& Row(const base::json::Json& list, const std::string& id) {
    for (const auto& r : list) {
      if (r["id"] == id) return r;
    }
    ADD_FAILURE() << "no row " << id;
    static const base::json::Json none = base::json::Json::object();
    return none;
  }

  std::string bin_;
  std::unique_ptr<testing::ScopedCwd> cwd_;
};

// With nothing installed, only generic is healthy and no row is detected, active or pinned;
// claude-code alone is recommended. Each glyph's first non-space character is '<', and each glyph
// holds a self-closing tag.
TEST_F(AdapterListTest, EmptyHomeGivesThirteenElevenKeyRows) {
  const base::json::Json list = buildAdapterListJSON("", "");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list.front()["id"], "claude-code");
  EXPECT_EQ(list.back()["id"], "generic");
  const std::set<std::string> keys = {"id",       "displayName", "vendor",  "tagline",
                                      "accent",   "glyph",       "recommended", "detected",
                                      "healthy",  "active",      "pinned"};
  for (const auto& row : list) {
    std::set<std::string> got;
    for (const auto& [k, _] : row.items()) got.insert(k);
    EXPECT_EQ(got, keys) << row["id"];
    const std::string glyph = row["glyph"];
    EXPECT_EQ(glyph.find('<'), glyph.find_first_not_of(' ')) << row["id"];
    EXPECT_NE(glyph.find("/>"), std::string::npos) << row["id"];
    EXPECT_EQ(row["recommended"], row["id"] == "claude-code");
    EXPECT_FALSE(row["detected"]) << row["id"];
    EXPECT_EQ(row["healthy"], row["id"] == "generic") << row["id"];
    EXPECT_FALSE(row["active"]);
    EXPECT_FALSE(row["pinned"]);
  }
  // Keys print sorted, the dashboard's map form.
  EXPECT_EQ(list.front().begin().key(), "accent");
}

TEST_F(AdapterListTest, ActiveAndPinnedCompareExactly) {
  struct Case {
    std::string active, pinned;
    std::set<std::string> activeIds, pinnedIds;
  };
  // Matching is exact and case-sensitive: Cursor and CODEX select nothing, an unknown id selects
  // nothing, and one id may be both active and pinned.
  const Case cases[] = {
      {"cursor", "codex", {"cursor"}, {"codex"}},
      {"Cursor", "CODEX", {}, {}},
      {"", "no-such-client", {}, {}},
      {"generic", "generic", {"generic"}, {"generic"}},
  };
  for (const Case& c : cases) {
    const base::json::Json list = buildAdapterListJSON(c.active, c.pinned);
    for (const auto& row : list) {
      const std::string id = row["id"];
      EXPECT_EQ(row["active"].get<bool>(), c.activeIds.contains(id)) << c.active << " " << id;
      EXPECT_EQ(row["pinned"].get<bool>(), c.pinnedIds.contains(id)) << c.pinned << " " << id;
    }
  }
  // The active row counts as detected; its health is still the probe's.
  const auto list = buildAdapterListJSON("cursor", "");
  EXPECT_TRUE(Row(list, "cursor")["detected"]);
  EXPECT_FALSE(Row(list, "cursor")["healthy"]);
}

// A .claude folder or the GROK_BOT variable is enough to detect a client. claude-code becomes
// healthy only once a claude program is on PATH, while agy makes antigravity both detected and
// healthy.
TEST_F(AdapterListTest, ProbesReadHomeSearchPathAndEnvironment) {
  (void)base::MkdirAll(home() + "/.claude");
  Set("GROK_BOT", "1");
  auto list = buildAdapterListJSON("", "");
  EXPECT_TRUE(Row(list, "claude-code")["detected"]);
  EXPECT_FALSE(Row(list, "claude-code")["healthy"]);
  EXPECT_TRUE(Row(list, "grok-bot")["detected"]);
  EXPECT_FALSE(Row(list, "cursor")["detected"]);

  AddBin("claude");
  AddBin("agy");
  list = buildAdapterListJSON("", "");
  EXPECT_TRUE(Row(list, "claude-code")["healthy"]);
  EXPECT_TRUE(Row(list, "antigravity")["detected"]);
  EXPECT_TRUE(Row(list, "antigravity")["healthy"]);
}

// The opencode program and plugin are in place, so health depends only on the config entries. In
// these four cases the .json file's entry decides: an entry whose enabled is not exactly false is
// healthy, so a string "no" counts as enabled. In the third case, the .jsonc entry does not make
// up for the entry missing from .json.
TEST_F(AdapterListTest, OpencodeHealthNeedsPluginAndEnabledEntry) {
  AddBin("opencode");
  Write(".config/opencode/plugin/orv-governance.js", "// plugin\n");
  struct Case {
    std::string jsonc, json;
    bool healthy;
  };
  const Case cases[] = {
      {"", R"({"mcp":{"orv-governance":{"enabled":false}}})", false},
      {"", R"({"mcp":{"orv-governance":{}}})", true},
      {"// comment\n{\"mcp\":{\"orv-governance\":{}}}", R"({"mcp":{}})", false},
      {"// comment\n{\"mcp\":{}}", R"({"mcp":{"orv-governance":{"enabled":"no"}}})", true},
  };
  for (const Case& c : cases) {
    Write(".config/opencode/opencode.jsonc", c.jsonc);
    Write(".config/opencode/opencode.json", c.json);
    const auto list = buildAdapterListJSON("", "");
    EXPECT_TRUE(Row(list, "opencode")["detected"]);
    EXPECT_EQ(Row(list, "opencode")["healthy"].get<bool>(), c.healthy) << c.json;
  }
  // Health follows XDG_CONFIG_HOME; detection still looks in the home folder.
  Set("XDG_CONFIG_HOME", home() + "/xdg");
  // The xdg folder holds neither the plugin nor a config file.
  const auto list = buildAdapterListJSON("", "");
  EXPECT_TRUE(Row(list, "opencode")["detected"]);
  EXPECT_FALSE(Row(list, "opencode")["healthy"]);
}

}  // namespace
}  // namespace orv::config
