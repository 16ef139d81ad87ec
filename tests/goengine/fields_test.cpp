/*
 * Table tests for field extraction and tool classification, each case checked against fixed
 * expected values. ExtractFields is expected to take Command, Path and Content from a flat JSON
 * object by a ranking of keys, to skip empty and non-string values, and to keep the last of
 * duplicate keys. For arrays, nested objects and broken text it is expected to return empty
 * fields. Bounds pins which fields are cut to byte limits, ExtractCustomFields keeps only
 * top-level keys, and ClassifyCapability maps each tool name to one capability.
 */
#include "goengine/fields.h"

#include <gtest/gtest.h>

#include <string>

#include "engine_testing.h"

namespace orv::goengine {
namespace {

// An empty expected string means the field must stay empty. Keys are ranked rather than taken in
// text order: new_string wins over the later newString, while diff wins over the earlier input.
TEST(ExtractFields, KeysByPreference) {
  struct Case {
    const char* name;
    std::string input;
    std::string command, path, content;
  } cases[] = {
      {"command", R"({"command":"ls"})", "ls", "", ""},
      {"empty string passed over", R"({"cmd":"ls","command":""})", "ls", "", ""},
      {"non-string passed over", R"({"command":5,"cmd":"ls"})", "ls", "", ""},
      {"CommandLine", R"({"CommandLine":"dir"})", "dir", "", ""},
      {"path and content", R"({"file_path":"a.txt","content":"x"})", "", "a.txt", "x"},
      {"path before dest", R"({"path":"p","dest":"d"})", "", "p", ""},
      {"edit strings", R"({"filePath":"f","new_string":"n","newString":"m"})", "", "f", "n"},
      {"content key order", R"({"input":"i","diff":"d"})", "", "", "d"},
      {"escapes decoded", R"({"command":"echo \"a\"\nb \u00e9"})", "echo \"a\"\nb \xc3\xa9", "", ""},
      {"last duplicate wins", R"({"command":"a","command":"b"})", "b", "", ""},
      {"last duplicate not a string", R"({"command":"a","command":1,"cmd":"c"})", "c", "", ""},
      {"surrounding white space", " \n{\"command\":\"ls\"}\t ", "ls", "", ""},
      {"JSON string is content", R"("hello")", "", "", "hello"},
      {"array", "[1,2]", "", "", ""},
      {"broken JSON", R"({"command":"ls")", "", "", ""},
      {"broken string", R"("abc)", "", "", ""},
      {"nested not flattened", R"({"args":{"command":"ls"}})", "", "", ""},
      {"empty", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const Fields f = ExtractFields("Bash", c.input);
    EXPECT_EQ(f.Tool, "Bash") << c.name;
    EXPECT_EQ(f.Command, c.command) << c.name;
    EXPECT_EQ(f.Path, c.path) << c.name;
    EXPECT_EQ(f.Content, c.content) << c.name;
  }
}

TEST(ExtractFields, Bounds) {
  // The test expects exactly kMaxToolBytes to remain, so that limit must be below 300.
  const std::string long_tool(300, 't');
  EXPECT_EQ(ExtractFields(long_tool, "{}").Tool.size(), kMaxToolBytes);

  // A command and a content are kept whole up to the input limit, so that
  // nothing can hide behind a long prefix; a path is bounded.
  const std::string cmd = std::string(40000, 'c') + "; rm -rf /tmp/x";
  const std::string path(5000, 'p');
  const Fields f =
      ExtractFields("Bash", "{\"command\":\"" + cmd + "\",\"path\":\"" + path + "\"}");
  EXPECT_EQ(f.Command, cmd);
  EXPECT_EQ(f.Path.size(), kMaxPathBytes);
  const std::string content = std::string(900000, 'x') + "SECRET";
  EXPECT_EQ(ExtractFields("Write", testing::Obj("content", content)).Content, content);
  EXPECT_EQ(ExtractFields("Write", "\"" + content + "\"").Content, content);

  // The path bound cuts bytes, also inside a multi-byte character.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xc3\xa9";
  const Fields u = ExtractFields("Write", "{\"path\":\"x" + accents + "\"}");
  ASSERT_EQ(u.Path.size(), kMaxPathBytes);
  // After the leading x, each accented character takes two bytes, and the first byte of each pair
  // sits at an odd offset. With an even kMaxPathBytes the cut therefore keeps the first byte of a
  // pair and drops its second.
  EXPECT_EQ(static_cast<unsigned char>(u.Path.back()), 0xc3);
}

TEST(ExtractCustomFields, TopLevelKeysOnly) {
  auto cf = ExtractCustomFields(R"({"url":"https://x","timeout":5,"a.b":"dot","a":{"b":"nested"},"n":null})");
  ASSERT_TRUE(cf.has_value());
  EXPECT_EQ(cf->size(), 5u);
  EXPECT_EQ(cf->Get("url"), "https://x");
  EXPECT_EQ(cf->Get("timeout"), "") << "non-string values read as empty text";
  EXPECT_EQ(cf->Get("a.b"), "dot");
  EXPECT_EQ(cf->Get("a"), "");
  EXPECT_EQ(cf->Get("absent"), "");

  // No value comes back for empty text, an empty object, a non-object or broken JSON. Null and
  // other non-string members still count toward size, as the five members above show.
  EXPECT_FALSE(ExtractCustomFields("").has_value());
  EXPECT_FALSE(ExtractCustomFields("{}").has_value());
  EXPECT_FALSE(ExtractCustomFields("[1]").has_value());
  EXPECT_FALSE(ExtractCustomFields("\"s\"").has_value());
  EXPECT_FALSE(ExtractCustomFields("{\"a\":").has_value());
}

TEST(ClassifyCapability, ByNamePrefix) {
  struct Case {
    const char* tool;
    uint8_t cap;
  } cases[] = {
      {"Bash", kCapExecution},        {"Read", kCapRead},
      {"Write", kCapWrite},           {"Edit", kCapWrite},
      {"MultiEdit", kCapWrite},       {"apply_patch", kCapWrite},
      {"create_file", kCapWrite},     {"delete_file", kCapWrite},
      {"Grep", kCapSearch},           {"Glob", kCapSearch},
      {"LS", kCapSearch},             {"find_by_name", kCapSearch},
      {"Task", kCapAgent},            {"spawn_agent", kCapAgent},
      {"WebFetch", kCapNetwork},      {"fetch_page", kCapNetwork},
      {"runSubagent", kCapExecution}, {"get_file", kCapExecution},
      {"TodoWrite", kCapExecution},   {"NotebookEdit", kCapExecution},
      {"web_search", kCapExecution},  {"codebase_search", kCapExecution},
      {"list_files", kCapExecution},  {"mcp__github__create_issue", kCapExecution},
      {"", kCapExecution},            {"VIEW_FILE", kCapRead},
  };
  // Names that match no listed form fall back to kCapExecution, the same class as Bash. This
  // includes the empty name, get_file, list_files and mcp__ tools.
  for (const auto& c : cases) EXPECT_EQ(ClassifyCapability(c.tool), c.cap) << c.tool;
}

}  // namespace
}  // namespace orv::goengine
