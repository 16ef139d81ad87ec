/*
 * Tests writing one entry into, or removing it from, a named object inside a JSON file on disk.
 * After a change the file is rewritten two-space indented with a trailing newline, with keys
 * sorted unless the caller asks to keep the file's order. Number text is kept exactly, and the
 * file's permission bits are kept, or set to 0644 for a new file. Anything that is not one JSON
 * object, and any symlink or non-regular file, is refused with the file left byte for byte as it
 * was. The helpers build a small launch record, read permission bits, and list temporary files
 * that a write must not leave behind.
 */
#include "base/json_safe_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/jsontree.h"
#include "testing/testing.h"

namespace orv::base::json {
namespace {

using base::json::Node;
using ::testing::HasSubstr;

// Built with Record, so its keys keep insertion order; the expected output shows "command" before
// "args" while the file's own keys come out sorted.
Node launchSpec() {
  Node spec = Node::Record();
  spec.Set("command", Node::String("/opt/orv"));
  Node args = Node::Array();
  args.Append(Node::String("mcp-server"));
  spec.Set("args", std::move(args));
  return spec;
}

// The mask keeps only the permission bits and drops the file-type bits.
mode_t modeOf(const std::string& path) { return base::StatPath(path).mode & 0777; }

// Entries named with this prefix are the writer's temporary files, and any left after a successful
// write fails the test.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::ListDir(dir);
  for (const auto& n : *names) {
    if (n.starts_with(".orv-jsonmerge-")) out.push_back(n);
  }
  return out;
}

TEST(JsonSafeMerge, SetKeepsEveryOtherByteOfMeaning) {
  testing::TempDir dir;
  const std::string path = dir.Write(
      "mcp.json",
      R"({"zeta": 1.10, "big": 12345678901234567890123, "mcpServers": {"other": {"x": 1e3}},)"
      R"( "s": "caf\u00e9 <b>"})");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(jsonSafeMergeSet(path, "mcpServers", "orv-governance", launchSpec()));
  EXPECT_EQ(*base::ReadFile(path),
            "{\n"
            "  \"big\": 12345678901234567890123,\n"
            "  \"mcpServers\": {\n"
            "    \"orv-governance\": {\n"
            "      \"command\": \"/opt/orv\",\n"
            "      \"args\": [\n"
            "        \"mcp-server\"\n"
            "      ]\n"
            "    },\n"
            "    \"other\": {\n"
            "      \"x\": 1e3\n"
            "    }\n"
            "  },\n"
            "  \"s\": \"café \\u003cb\\u003e\",\n"
            "  \"zeta\": 1.10\n"
            "}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(tempLeftovers(dir.path()).empty());
}

TEST(JsonSafeMerge, KeepingTheFilesKeyOrder) {
  testing::TempDir dir;
  const std::string path =
      dir.Write("settings.json", R"({"zeta": 1.10, "permissions": {"deny": [], "allow": []}, "a": 2})");
  // With keepKeyOrder set, the existing order (zeta, permissions, a) is kept and new keys go after
  // it.
  auto r = jsonSafeReadRoot(path, /*keepKeyOrder=*/true);
  ASSERT_TRUE(r) << r.error().message();
  r->root.Find("permissions")->Set("ask", Node::Array());
  r->root.Set("new", Node::Bool(true));
  // The mode captured by the read is passed back to the write, so the file keeps its permissions.
  ASSERT_TRUE(jsonSafeWriteRoot(path, r->root, r->mode));
  EXPECT_EQ(*base::ReadFile(path),
            "{\n  \"zeta\": 1.10,\n  \"permissions\": {\n    \"deny\": [],\n    \"allow\": [],\n"
            "    \"ask\": []\n  },\n  \"a\": 2,\n  \"new\": true\n}\n");
}

TEST(JsonSafeMerge, MissingAndBlankFiles) {
  testing::TempDir dir;
  const std::string missing = dir.Sub("new.json");
  // Removing from a file that does not exist succeeds and creates nothing.
  ASSERT_TRUE(jsonSafeMergeRemove(missing, "mcpServers", "orv-governance"));
  EXPECT_FALSE(base::PathExists(missing));
  ASSERT_TRUE(jsonSafeMergeSet(missing, "mcpServers", "k", Node::Bool(true)));
  EXPECT_EQ(*base::ReadFile(missing), "{\n  \"mcpServers\": {\n    \"k\": true\n  }\n}\n");
  // A file created by the merge gets mode 0644.
  EXPECT_EQ(modeOf(missing), 0644u);

  // A file holding only whitespace is treated as an empty object.
  const std::string blank = dir.Write("blank.json", "  \n\t");
  ASSERT_EQ(::chmod(blank.c_str(), 0640), 0);
  // An empty container name puts the key at the top level, and the 0640 mode set above is kept.
  ASSERT_TRUE(jsonSafeMergeSet(blank, "", "k", Node::Int(1)));
  EXPECT_EQ(*base::ReadFile(blank), "{\n  \"k\": 1\n}\n");
  EXPECT_EQ(modeOf(blank), 0640u);
}

TEST(JsonSafeMerge, RefusedFilesStayByteForByte) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"array", "[1,2]", "contains invalid JSON — aborting without mutation: "},
      {"bom", "\xEF\xBB\xBF{}", "contains invalid JSON — aborting without mutation: "},
      {"syntax", "{\"a\": }", "contains invalid JSON — aborting without mutation: "},
      {"comment", "// mine\n{}", "contains invalid JSON — aborting without mutation: "},
      {"null", "null", "top level is JSON null — aborting without mutation"},
      {"second object", "{} {}", "contains trailing data after the top-level JSON value"},
      {"stray characters", "{}x", "contains trailing data after the top-level JSON value"},
      {"container not an object", "{\"mcpServers\": \"x\"}",
       ": key \"mcpServers\" exists but is not a JSON object — aborting to avoid clobbering it"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write(std::string(c.name) + ".json", c.content);
    auto st = jsonSafeMergeSet(path, "mcpServers", "k", Node::Bool(true));
    ASSERT_FALSE(st) << c.name;
    // Each error names the file's path as well as the reason.
    EXPECT_THAT(st.error().message(), HasSubstr(path)) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.name;
    // Every refusal leaves the file byte for byte unchanged.
    EXPECT_EQ(*base::ReadFile(path), c.content) << c.name;
    // The file itself is refused as not being one JSON object, except
    // where only the container is wrong.
    auto read = jsonSafeReadRoot(path);
    // Only this case is a valid top-level object, so reading the root succeeds; the other cases,
    // null and trailing data included, fail as not an object.
    if (std::string_view(c.name) == "container not an object") {
      EXPECT_TRUE(read);
    } else {
      EXPECT_TRUE(!read && base::Is(read.error(), kJSONSafeNotAnObject)) << c.name;
    }
  }
  const std::string str = dir.Write("str.json", "{\"mcpServers\": \"x\"}");
  auto st = jsonSafeMergeRemove(str, "mcpServers", "k");
  ASSERT_FALSE(st);
  // Removal refuses a non-object container too, but its message ends at "aborting", without the
  // clause about clobbering.
  EXPECT_EQ(st.error().message(),
            str + ": key \"mcpServers\" exists but is not a JSON object — aborting");
}

TEST(JsonSafeMerge, LinksAndSpecialFilesAreRefused) {
  testing::TempDir dir;
  const std::string target = dir.Write("real.json", "{\"a\":1}");
  const std::string link = dir.Sub("link.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto st = jsonSafeMergeSet(link, "", "b", Node::Int(2));
  ASSERT_FALSE(st);
  // The symlink is refused rather than followed, and its target keeps its old contents.
  EXPECT_EQ(st.error().message(), link + " is a symlink — refusing to follow or overwrite it");
  EXPECT_EQ(*base::ReadFile(target), "{\"a\":1}");
  // Stat with false still reports a symlink, so the link itself was not replaced by a regular
  // file.
  EXPECT_TRUE(base::StatPath(link, false).is_symlink);

  const std::string folder = dir.Sub("folder.json");
  ASSERT_TRUE(base::MkdirAll(folder));
  st = jsonSafeMergeSet(folder, "", "b", Node::Int(2));
  ASSERT_FALSE(st);
  // A directory named like a JSON file is refused as not being a regular file.
  EXPECT_EQ(st.error().message(), folder + " is not a regular file — refusing to overwrite it");
}

TEST(JsonSafeMerge, RemoveWritesOnlyWhenTheKeyWasThere) {
  testing::TempDir dir;
  const std::string path =
      dir.Write("m.json", "{\"mcpServers\":{\"orv-governance\":{},\"n\":2.50}}");
  const std::string before = *base::ReadFile(path);
  // Neither a missing key nor a missing container changes the file, so its compact text stays as
  // it was.
  ASSERT_TRUE(jsonSafeMergeRemove(path, "mcpServers", "absent"));
  ASSERT_TRUE(jsonSafeMergeRemove(path, "nothere", "orv-governance"));
  EXPECT_EQ(*base::ReadFile(path), before);
  ASSERT_TRUE(jsonSafeMergeRemove(path, "mcpServers", "orv-governance"));
  // Once the key is really removed the file is rewritten indented, with 2.50 kept as written.
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"mcpServers\": {\n    \"n\": 2.50\n  }\n}\n");
  ASSERT_TRUE(jsonSafeMergeRemove(path, "mcpServers", "n"));
  // Removing the last entry leaves the container as an empty object; the container is not dropped.
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"mcpServers\": {}\n}\n");
}

}  // namespace
}  // namespace orv::base::json
