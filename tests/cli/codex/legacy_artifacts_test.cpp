/*
 * Tests how legacy Codex artifacts are recognised and when their deletion is refused. The
 * artifacts are a hooks JSON file, a project MCP JSON file and a shell wrapper script. The JSON
 * recognisers answer two questions. Mentions says whether ORV appears at all. Exact says whether
 * the content is only a generated ORV shape. A duplicate key fails parsing outright. The deletion
 * preparers work inside a CodexEnv home. They return an empty plan when nothing is on disk, refuse
 * with a message on mixed, malformed or unrecognised content, and otherwise return a plan whose
 * After state the tests inspect.
 */
#include "cli/codex/legacy_artifacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/init/orv_command_spec.h"
#include "codex_testing.h"

namespace orv::cli {
namespace {

// Builds a one-hook Codex hooks document for the given event, with sub as the hook subcommand in
// both command forms. timeout is spliced in raw after statusMessage, so callers pass it with its
// leading comma, e.g. ",\"timeout\":30", or "" to leave it out.
std::string preToolUse(const std::string& matcher, const std::string& timeout,
                       const std::string& event = "PreToolUse", const std::string& sub = "eval") {
  // Only the two tool events get a "matcher" key, so the SessionEnd and Stop documents built here
  // have none.
  const bool m = event == "PreToolUse" || event == "PostToolUse";
  return R"({"hooks":{")" + event + R"(":[{)" + (m ? R"("matcher":")" + matcher + R"(",)" : "") +
         R"("hooks":[{"type":"command","command":"ORV_CLIENT=codex orv hook )" + sub +
         R"(","commandWindows":"set \"ORV_CLIENT=codex\" && orv hook )" + sub +
         R"(","statusMessage":"Checking ORV governance")" + timeout + "}]}]}}";
}

// Exact holds for timeout 30 or none, an empty matcher, and Stop with stop. Timeout 60, matcher
// Bash and SessionEnd still mention ORV but are not exact. A foreign command mentions nothing.
TEST(CodexLegacyArtifacts, HooksFile) {
  struct Case {
    const char* name;
    std::string json;
    bool mentions, exact;
  } cases[] = {
      {"timeout 30", preToolUse("", R"(,"timeout":30)"), true, true},
      {"no timeout", preToolUse("", ""), true, true},
      {"timeout 60", preToolUse("", R"(,"timeout":60)"), true, false},
      {"matcher Bash", preToolUse("Bash", ""), true, false},
      {"SessionEnd", preToolUse("", "", "SessionEnd", "session-end"), true, false},
      {"Stop", preToolUse("", "", "Stop", "stop"), true, true},
      {"another tool", R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"lint --fix"}]}]}})", false, false},
  };
  for (const auto& c : cases) {
    // A parse failure comes back as an error rather than a result, so the assertion prints its
    // message with the case name.
    auto o = codexLegacyHooksJSONOwned(c.json);
    ASSERT_TRUE(o) << c.name << ": " << o.error().message();
    EXPECT_EQ(o->Mentions, c.mentions) << c.name;
    EXPECT_EQ(o->Exact, c.exact) << c.name;
  }
  // Repeated keys are a hard error instead of a Mentions/Exact answer, so a file cannot be
  // classified by whichever copy a parser happens to keep.
  auto dup = codexLegacyHooksJSONOwned(R"({"hooks":{},"hooks":{}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate JSON key \"hooks\"");
}

// The orv-governance entry stays exact with either the ORV_CLIENT env form or the
// --client=codex/--tools=core args form. An empty --tools=, a sibling server or an extra key such
// as cwd leave it present but not exact.
TEST(CodexLegacyArtifacts, ProjectMCPFile) {
  // more is appended inside the mcpServers object after the entry, which lets a case add sibling
  // servers.
  auto file = [](const std::string& entry, const std::string& more = "") {
    return R"({"mcpServers":{"orv-governance":)" + entry + more + "}}";
  };
  struct Case {
    const char* name;
    std::string json;
    bool present, exact;
  } cases[] = {
      {"exact", file(R"({"command":"orv","args":["mcp-server"],"env":{"ORV_CLIENT":"codex"}})"), true, true},
      {"client argument and tools",
       file(R"({"command":"orv","args":["mcp-server","--client=codex","--tools=core"]})"), true, true},
      {"empty tools", file(R"({"command":"orv","args":["mcp-server","--client=codex","--tools="]})"), true, false},
      {"second server", file(R"({"command":"orv","args":["mcp-server"]})", R"(,"other":{})"), true, false},
      {"other key", file(R"({"command":"orv","args":["mcp-server"],"cwd":"/"})"), true, false},
      {"none", R"({"mcpServers":{"other":{}}})", false, false},
  };
  for (const auto& c : cases) {
    auto o = codexLegacyProjectJSONOwned(c.json);
    ASSERT_TRUE(o) << c.name;
    EXPECT_EQ(o->Mentions, c.present) << c.name;
    EXPECT_EQ(o->Exact, c.exact) << c.name;
  }
}

TEST(CodexLegacyArtifacts, Wrapper) {
  // A wrapper script rendered for another client serves as the known-good sample.
  const std::string gemini = codexShellWrapperScript("gemini");
  EXPECT_TRUE(codexLegacyWrapperExact(gemini));
  // inv is the program token exactly as it precedes " hook eval" in the script; the replacements
  // below splice other programs into that spot.
  const auto inv = codexLegacyWrapperInvocation(gemini);
  ASSERT_TRUE(inv);
  const std::string moved = base::ReplaceAll(gemini, "| " + *inv + " hook eval",
                                             "| '/opt/other/orv-linux-x64' hook eval");
  // Exactness survives moving the program to another directory, as long as its name is still a
  // recognised ORV binary; a bare orv is also accepted.
  EXPECT_TRUE(codexLegacyWrapperExact(moved));
  EXPECT_TRUE(codexLegacyWrapperExact(
      base::ReplaceAll(gemini, "| " + *inv + " hook eval", "| orv hook eval")));
  // An unknown program name or an edited header comment makes the script unrecognised.
  EXPECT_FALSE(codexLegacyWrapperExact(
      base::ReplaceAll(gemini, "| " + *inv + " hook eval", "| '/opt/other/evil' hook eval")));
  EXPECT_FALSE(codexLegacyWrapperExact(base::ReplaceAll(gemini, "# Supports:", "# Works with:")));

  codextest::CodexEnv env;
  env.write(codexLegacyWrapperPath(), base::ReplaceAll(gemini, "# Supports:", "# Works with:"));
  // An unrecognised file at the wrapper path makes preparation fail rather than return a plan, so
  // it is never deleted.
  auto del = codexPrepareWrapperDeletion();
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "legacy shell wrapper path " + codexLegacyWrapperPath() +
                                       " contains an unrecognized file; refusing to delete it");
  env.write(codexLegacyWrapperPath(), moved);
  del = codexPrepareWrapperDeletion();
  // The outer check is the preparation's success; the inner one is that a plan exists because the
  // file is present.
  ASSERT_TRUE(del && *del);
  EXPECT_FALSE((*del)->After.Exists);
  // The runtime interception wrapper beside it is never this file.
  EXPECT_EQ(base::BaseName(base::DirName(codexLegacyWrapperPath())), "bin");
}

// Covers the four outcomes of preparing a hooks-file deletion: nothing there, mixed content,
// malformed JSON, and an exact file.
TEST(CodexLegacyArtifacts, PrepareDeletion) {
  codextest::CodexEnv env;
  const std::string p = codexLegacyHooksPath();
  // With no file on disk, preparation succeeds with an empty plan, which is not an error.
  auto none = codexPrepareLegacyDeletion(p, "hooks");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A timeout of 60 is ORV-looking but not exact, so the migration refuses instead of dropping
  // whatever differs.
  env.write(p, preToolUse("", R"(,"timeout":60)"));
  auto mixed = codexPrepareLegacyDeletion(p, "hooks");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "legacy Codex hooks JSON " + p +
                                         " mixes ORV with foreign content; refusing a lossy migration");
  // Two concatenated JSON values count as malformed, and the message names the first trailing
  // token.
  env.write(p, "{} {}");
  mixed = codexPrepareLegacyDeletion(p, "hooks");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(),
            "malformed legacy Codex hooks JSON " + p + ": unexpected trailing JSON token {");
  // The file is written with mode 0600, and the plan's After state carries the same mode.
  env.write(p, preToolUse("", ""), 0600);
  auto del = codexPrepareLegacyDeletion(p, "hooks");
  ASSERT_TRUE(del && *del);
  EXPECT_EQ((*del)->After.Mode, 0600u);
  // The side path is only a name under the Codex home with the removed prefix; preparing it must
  // not create anything there.
  auto side = codexTransactionSidePath(p, "removed");
  ASSERT_TRUE(side);
  EXPECT_THAT(*side, ::testing::StartsWith(env.codexHome() + "/.orv-codex-removed-"));
  EXPECT_FALSE(base::PathExists(*side));
}

}  // namespace
}  // namespace orv::cli
