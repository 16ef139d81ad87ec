/*
 * Tests the managed span layer. codexFindManagedSpan locates a single begin/end marker pair in
 * config text. The render functions produce the exact TOML for hook tables, MCP blocks and whole
 * global or project spans. Appending a span and cutting it out again give back the input. A marker
 * counts only when it fills a whole line from column zero. No pair is success with Found false,
 * while an unbalanced, reversed or repeated pair is an error.
 */
#include "cli/codex/spans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/codex/legacy_toml.h"

namespace orv::cli {
namespace {

// std::string copies of the marker constants, so the cases can build text with +.
const std::string kBegin(kCodexGlobalBeginMarker), kEnd(kCodexGlobalEndMarker);

// Start includes the line break before the marker. MarkerStart is the marker's first byte, and End
// is just past the end marker's line break. With "a = 1\n" first, Start is 5, MarkerStart is 6 and
// End is 6 + b.size() + 1 + e.size() + 1. With CRLF, Start is 5 (the '\r') and MarkerStart is 7.
TEST(CodexManagedSpan, Markers) {
  const std::string& b = kBegin;
  const std::string& e = kEnd;
  struct Case {
    const char* name;
    std::string data;
    bool ok, found;
    size_t start, marker_start, end;
  } cases[] = {
      {"none", "model = \"o3\"\n# a comment\n", true, false, 0, 0, 0},
      {"first line", b + "\n[hooks]\n" + e + "\n", true, true, 0, 0, b.size() + 9 + e.size() + 1},
      {"after a line", "a = 1\n" + b + "\n" + e + "\nz = 2\n", true, true, 5, 6,
       6 + b.size() + 1 + e.size() + 1},
      {"CRLF", "a = 1\r\n" + b + "\r\n" + e + "\r\n", true, true, 5, 7,
       7 + b.size() + 2 + e.size() + 2},
      {"end without line break", b + "\n" + e, true, true, 0, 0, b.size() + 1 + e.size()},
      {"indented marker is a comment", "  " + b + "\n  " + e + "\n", true, false, 0, 0, 0},
      {"marker after an item", "a = 1 " + b + "\nb = 2 " + e + "\n", true, false, 0, 0, 0},
      {"marker followed by a blank", b + " \n" + e + " \n", true, false, 0, 0, 0},
      {"marker inside a string", "a = \"" + b + "\"\n", true, false, 0, 0, 0},
      {"begin without end", b + "\n", false, false, 0, 0, 0},
      {"two spans", b + "\n" + e + "\n" + b + "\n" + e + "\n", false, false, 0, 0, 0},
      {"end first", e + "\n" + b + "\n", false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto span = codexFindManagedSpan(c.data, b, e);
    ASSERT_EQ(span.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(span.error().message(), "malformed ORV managed span \"" + b + "\"/\"" + e +
                                            "\": expected exactly one balanced marker pair")
          << c.name;
      continue;
    }
    EXPECT_EQ(span->Found, c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(span->Start, c.start) << c.name;
    EXPECT_EQ(span->MarkerStart, c.marker_start) << c.name;
    EXPECT_EQ(span->End, c.end) << c.name;
  }
}

// The global span for client codex, all six events, MCP and no tool
// groups, line by line.
TEST(CodexRender, GlobalSpanExample) {
  // A Windows path with backslashes exercises both the TOML escaping and the two quoting styles.
  const std::string exe = R"(C:\Tools\orv\orv.exe)";
  const std::string span = codexRenderGlobalSpan(
      exe, "codex", codexNativeHookEvents(), true, exe, {"mcp-server", "--client=codex"},
      {{"ORV_CLIENT", "codex"}});
  std::vector<std::string> want = {kBegin};
  // Emits one event's expected lines. A matcher line is added only for PreToolUse and PostToolUse
  // here, so those groups are 10 lines and the others 9.
  auto group = [&](const std::string& key, const std::string& words, bool matcher) {
    want.push_back("[[hooks." + key + "]]");
    if (matcher) want.push_back("matcher = \"\"");
    want.push_back("");
    want.push_back("[[hooks." + key + ".hooks]]");
    want.push_back("type = \"command\"");
    // Backslashes are doubled for the TOML basic string. The POSIX form single-quotes each word,
    // and the Windows form wraps each in \" because a literal double quote must be escaped inside
    // the string.
    std::string posix = R"('C:\\Tools\\orv\\orv.exe')", win = R"(\"C:\\Tools\\orv\\orv.exe\")";
    for (const auto& w : base::Split(words, " ")) {
      posix += " '" + w + "'";
      win += " \\\"" + w + "\\\"";
    }
    want.push_back("command = \"" + posix + "\"");
    want.push_back("command_windows = \"" + win + "\"");
    want.push_back("timeout = 30");
    want.push_back("statusMessage = \"Checking ORV governance\"");
    want.push_back("");
  };
  group("PreToolUse", "hook codex --source=native --client=codex", true);
  group("PostToolUse", "hook post-eval --client=codex", true);
  group("SessionStart", "hook session-start --client=codex", false);
  group("PreCompact", "hook pre-compact --client=codex", false);
  group("Stop", "hook stop --client=codex", false);
  group("SubagentStop", "hook subagent-stop --client=codex", false);
  for (const char* l :
       {"[mcp_servers.orv-governance]", R"(command = "C:\\Tools\\orv\\orv.exe")",
        R"(args = ["mcp-server", "--client=codex"])", "", "[mcp_servers.orv-governance.env]",
        R"(ORV_CLIENT = "codex")", "", "[mcp_servers.orv-governance.tools.orv_check]",
        R"(approval_mode = "approve")", "", "[mcp_servers.orv-governance.tools.orv_evaluate]",
        R"(approval_mode = "approve")", "", "[mcp_servers.orv-governance.tools.orv_status]",
        R"(approval_mode = "approve")"}) {
    want.emplace_back(l);
  }
  want.push_back(kEnd);
  // 73 lines: the begin marker, 20 lines for the two matcher groups, 36 for the other four, 15 MCP
  // lines and the end marker.
  ASSERT_EQ(want.size(), 73u);
  EXPECT_EQ(span, base::Join(want, "\n") + "\n");
  // Index 7 is the first group's command_windows line: begin marker, header, matcher, blank, inner
  // header, type, command, then this.
  EXPECT_EQ(want[7], R"(command_windows = "\"C:\\Tools\\orv\\orv.exe\" \"hook\" \"codex\" \"--source=native\" \"--client=codex\"")");

  // The project span: the bare program and the same MCP block.
  const std::string project =
      codexRenderProjectSpan("orv", {"mcp-server", "--client=codex", "--tools=core,rules"},
                             {{"ORV_CLIENT", "codex"}});
  // want[63..71] is the blank line plus the three tool approval tables that follow the env table.
  // The project span reuses them verbatim, with the bare orv command and its own markers.
  EXPECT_EQ(project, std::string(kCodexProjectBeginMarker) +
                         "\n[mcp_servers.orv-governance]\ncommand = \"orv\"\n"
                         "args = [\"mcp-server\", \"--client=codex\", \"--tools=core,rules\"]\n\n"
                         "[mcp_servers.orv-governance.env]\nORV_CLIENT = \"codex\"\n" +
                         base::Join(std::vector<std::string>(want.begin() + 63, want.begin() + 72),
                                    "\n") +
                         "\n" + std::string(kCodexProjectEndMarker) + "\n");
}

// With no events and no MCP, only the two markers are rendered. A blank client renders as codex.
// Quotes in the program survive both quoting styles, and env names sort by byte value, so "A"
// (0x41) precedes "b" (0x62).
TEST(CodexRender, Details) {
  // No events and no MCP: the two markers alone.
  EXPECT_EQ(codexRenderGlobalSpan("/x/orv", "codex", {}, false, "", {}, {}),
            kBegin + "\n" + kEnd + "\n");
  // A blank client renders codex; quotes inside the program survive both forms.
  const std::string tables = codexRenderHookTables(
      "/o'd\"x/orv", "  ", {{"Stop", "stop"}});
  EXPECT_THAT(tables, ::testing::HasSubstr("'--client=codex'"));
  EXPECT_EQ(codexCommandLine("/o'd", {"a"}, false), "'/o'\"'\"'d' 'a'");
  EXPECT_EQ(codexCommandLine("/o\"d", {"a"}, true), "\"/o\\\"d\" \"a\"");
  // Environment names in byte order, upper case first.
  EXPECT_THAT(codexRenderMCPBlock("/x", {}, {{"b", "2"}, {"A", "1"}}),
              ::testing::HasSubstr("args = []\n\n[mcp_servers.orv-governance.env]\nA = \"1\"\nb = \"2\"\n"));
}

// An empty file gets the span alone. Text without a final break gets one, and text with a final
// break gets a blank separator line. The newline argument sets the span's line endings.
TEST(CodexRender, AppendAndCutRoundTrip) {
  const std::string span = kBegin + "\n" + kEnd + "\n";
  struct Case {
    const char* name;
    std::string data, newline, want;
  } cases[] = {
      {"empty file", "", "\n", span},
      {"no final line break", "a = 1", "\n", "a = 1\n" + span},
      {"final line break", "a = 1\n", "\n", "a = 1\n\n" + span},
      {"CRLF", "a = 1\r\n", "\r\n", "a = 1\r\n\r\n" + kBegin + "\r\n" + kEnd + "\r\n"},
  };
  for (const auto& c : cases) {
    const std::string out = codexAppendSpan(c.data, span, c.newline);
    EXPECT_EQ(out, c.want) << c.name;
    // Cutting the span from Start to End gives back the bytes before it.
    auto found = codexFindManagedSpan(out, kBegin, kEnd);
    ASSERT_TRUE(found && found->Found) << c.name;
    if (!c.data.empty()) {
      // Cutting [Start, End) removes the separator too. "a = 1\n\n" plus the span, with Start at
      // 6, leaves "a = 1\n", and appending restores the same bytes.
      EXPECT_EQ(codexAppendSpan(codexRemoveRanges(out, {*found}), span, c.newline), out) << c.name;
    }
  }
  // The \r\n pair is accepted, but the lone \r before c is rejected.
  auto lf = codexManagedSpanLF("a\r\nb\rc");
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error().message(), "managed span contains a bare carriage return");
}

}  // namespace
}  // namespace orv::cli
