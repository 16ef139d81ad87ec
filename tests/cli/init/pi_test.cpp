/*
 * Tests the Pi adapter. Install adds orv-governance beside the user's own servers in
 * ~/.pi/mcp.json under a temporary home, writes interception files under ORV_HOOKS_DIR and prints
 * how to start Pi. Other checks: number text must survive untouched, a config that is not a single
 * JSON object is refused without change, and uninstall removes only its own entry and can be
 * repeated.
 */
#include "cli/init/pi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/jsontree.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using base::json::Node;
using ::testing::HasSubstr;

// Keys come back in document order, so comparisons also check ordering.
std::vector<std::string> keysOf(const Node& n) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : n.Members()) keys.push_back(k);
  return keys;
}

TEST(PiAdapter, RegistersTheServerBesideTheUsersOwn) {
  testing::TestHome home;
  testing::TempDir project;
  testing::ScopedEnv hooksDir("ORV_HOOKS_DIR", project.Sub("hooks"));
  const std::string path = home.dir().Write(
      ".pi/mcp.json", R"({"mcpServers": {"other": {"command": "x", "n": 1.50}}, "big": 12345678901234567890})");
  std::ostringstream err;
  ASSERT_TRUE(initInstallPiWithToggles(project.path(), true, {"core", "onboarding"}, err))
      << err.str();

  auto doc = base::json::ParseTree(*base::ReadFile(path));
  ASSERT_TRUE(doc);
  const Node& entry = *doc->Find("mcpServers")->Find("orv-governance");
  // The server entry's keys must appear in exactly this order.
  EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"command", "args", "env"}));
  // Tool toggles are joined with commas into the final argument.
  EXPECT_EQ(entry.Find("args")->Items().back().Text(), "--tools=core,onboarding");
  EXPECT_EQ(entry.Find("env")->Find("ORV_CLIENT")->Text(), "pi");
  EXPECT_THAT(*base::ReadFile(path), HasSubstr("\"n\": 1.50"));
  EXPECT_THAT(*base::ReadFile(path), HasSubstr("\"big\": 12345678901234567890"));
  // The interception files follow ORV_HOOKS_DIR.
  EXPECT_TRUE(base::IsRegularFile(project.Sub("hooks/shell/bash")));
  // The log must print the success line, then the install notice, then the NODE_OPTIONS start
  // instruction pointing into ORV_HOOKS_DIR.
  EXPECT_THAT(err.str(), HasSubstr("[orv] ✓ " + path + "\n[orv] Pi Agent adapter installed.\n"
                                   "[orv] START PI AGENT WITH:\n[orv]   NODE_OPTIONS=\"--require " +
                                   project.Sub("hooks/hooks/orv-node-hook.cjs") + "\" \\\n"));
  EXPECT_THAT(err.str(), HasSubstr("[orv]   pi\n[orv] Restart Pi to load the orv-governance MCP server.\n"));

  std::ostringstream off;
  // With MCP off, install removes an existing entry and still prints the restart note.
  ASSERT_TRUE(initInstallPiWithToggles(project.path(), false, {}, off));
  EXPECT_EQ(base::json::ParseTree(*base::ReadFile(path))->Find("mcpServers")->Find("orv-governance"),
            nullptr);
  EXPECT_THAT(off.str(), HasSubstr("[orv] MCP disabled by toggle — skipped ~/.pi/mcp.json registration.\n"));
  EXPECT_THAT(off.str(), HasSubstr("[orv] Restart Pi"));
}

TEST(PiAdapter, RefusesAConfigItCannotReadAsAnObject) {
  testing::TestHome home;
  testing::TempDir project;
  // Covers an unterminated object, an array, null and two objects in a row. Each is refused with
  // the path in the message and the file left as written.
  for (const char* bad : {"{", "[1]", "null", "{} {}"}) {
    const std::string path = home.dir().Write(".pi/mcp.json", bad);
    std::ostringstream err;
    auto st = initInstallPiWithToggles(project.path(), true, {"core"}, err);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().message(), HasSubstr("pi: " + path)) << bad;
    EXPECT_EQ(*base::ReadFile(path), bad);
  }
}

TEST(PiAdapter, UninstallTakesOnlyItsOwn) {
  testing::TestHome home;
  testing::TempDir project;
  std::ostringstream err;
  ASSERT_TRUE(initInstallPiWithToggles(project.path(), true, {"core"}, err));
  const std::string path = home.dir().Sub(".pi/mcp.json");
  ASSERT_TRUE(initUninstallPi(project.path(), err));
  // The emptied mcpServers object stays rather than being deleted.
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed orv-governance from " + path + "\n"));
  EXPECT_FALSE(base::PathExists(home.dir().Sub(".brindlecot/hooks/shell/bash")));
  // A second removal has nothing to do and still succeeds.
  std::ostringstream again;
  ASSERT_TRUE(initUninstallPi(project.path(), again));
  // A second removal also prints nothing.
  EXPECT_EQ(again.str(), "");
}

}  // namespace
}  // namespace orv::cli
