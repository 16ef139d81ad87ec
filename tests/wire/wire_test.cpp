/*
 * Checks wire::Normalize, which reads a client's JSON body into a Request, along with the JSON
 * writers and readers of Request and EvalResult. Normalize accepts several key spellings for the
 * tool, its input, the session and the tool-use id, and keeps the input object as raw JSON text.
 * The EvalResult tests cover omitted empty fields, a full round trip, and a failed read leaving
 * the record unchanged.
 */
#include "wire/wire.h"

#include <gtest/gtest.h>

namespace orv::wire {
namespace {

TEST(Normalize, ClientSpellings) {
  struct Case {
    const char* name;
    const char* body;
    Request want;
  } cases[] = {
      {"snake case",
       R"({"tool_name":"Bash","tool_input":{"command":"ls"},"session_id":"s1"})",
       {.Tool = "Bash", .Input = R"({"command":"ls"})", .SessionID = "s1"}},
      {"camel case",
       R"({"toolName":"Read","toolInput":{"file_path":"a"},"sessionId":"x","toolUseId":"t9"})",
       {.Tool = "Read", .Input = R"({"file_path":"a"})", .SessionID = "x", .ToolUseID = "t9"}},
      {"plain", R"({"tool":"Edit","input":{}})", {.Tool = "Edit", .Input = "{}"}},
      {"no input", R"({"tool_name":"Bash"})", {.Tool = "Bash", .Input = "{}"}},
      {"other family's input ignored",
       R"({"tool_name":"Bash","input":{"a":1}})",
       {.Tool = "Bash", .Input = "{}"}},
      {"input bytes kept as given",
       "{\"tool\":\"Bash\",\"input\": { \"command\" : \"ls > x\" } }",
       {.Tool = "Bash", .Input = R"({ "command" : "ls > x" })"}},
      {"null input kept", R"({"tool":"Bash","input":null})", {.Tool = "Bash", .Input = "null"}},
      {"empty session falls back",
       R"({"tool":"T","session_id":"","sessionId":"abc"})",
       {.Tool = "T", .Input = "{}", .SessionID = "abc"}},
      {"non-string session falls back",
       R"({"tool":"T","session_id":7,"sessionId":"abc"})",
       {.Tool = "T", .Input = "{}", .SessionID = "abc"}},
      {"tool use id snake",
       R"({"tool":"T","tool_use_id":"u1","toolUseId":"u2"})",
       {.Tool = "T", .Input = "{}", .ToolUseID = "u1"}},
      {"escaped tool name", R"({"tool":"B\u0061sh"})", {.Tool = "Bash", .Input = "{}"}},
      {"last duplicate wins", R"({"tool":"A","tool":"B"})", {.Tool = "B", .Input = "{}"}},
  };
  // Input is taken only from the key family that named the tool: with tool_name, an input key is
  // ignored and Input defaults to {}. The input keeps its original spacing, and a JSON null stays
  // as the text null. Escapes in strings such as the tool name are decoded. An empty or non-string
  // session_id falls back to sessionId, tool_use_id wins over toolUseId, and with a duplicate key
  // the last one wins.
  for (const auto& c : cases) {
    auto r = Normalize(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(Normalize, Failures) {
  // A tool_name or toolName key that is present but empty, non-string or null does not fall back
  // to tool. It fails with the same message as a body with no tool at all, and so does a body that
  // is JSON null.
  for (const char* body :
       {R"({"tool_name":"","tool":"Bash"})", R"({"tool_name":5})",
        R"({"toolName":null,"tool":"Bash"})", R"({"input":{}})", "{}", " null "}) {
    auto r = Normalize(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "wire: missing tool / tool_name") << body;
  }
  // Bodies that are not a JSON object, are truncated, carry trailing text, or hold a raw control
  // byte in a string fail in the JSON layer, whose messages start with "json: ".
  for (const char* body : {"[1,2]", "\"Bash\"", "", "{\"tool\":\"Bash\"", "{\"tool\":\"Bash\"} x",
                           "{\"tool\":\"a\x01\"}"}) {
    auto r = Normalize(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
  }
}

TEST(RequestJSON, KeysInOrderAndInputCompacted) {
  Request bare{.Tool = "Bash", .Input = "{}"};
  EXPECT_EQ(bare.MarshalJSON().value(), R"({"tool":"Bash","input":{}})");

  Request full{.Tool = "Bash",
               .Input = "{ \"command\" : \"a < b && c\" ,\n \"n\": 1.50 }",
               .PID = 42,
               .Client = "claude-code",
               .SessionID = "s",
               .ToolUseID = "t",
               .AskMode = "tty"};
  // Keys come out in a fixed order, and the Input text is reparsed and compacted: blanks outside
  // strings are dropped, but the number 1.50 keeps its spelling.
  EXPECT_EQ(full.MarshalJSON().value(),
            R"({"tool":"Bash","input":{"command":"a < b && c","n":1.50},"pid":42,)"
            R"("client":"claude-code","session_id":"s","tool_use_id":"t","ask_mode":"tty"})");

  Request bad{.Tool = "Bash", .Input = "{nope"};
  // Input that does not parse makes MarshalJSON fail, while an empty Input is written as null.
  EXPECT_FALSE(bad.MarshalJSON());
  Request empty{.Tool = "Bash"};
  EXPECT_EQ(empty.MarshalJSON().value(), R"({"tool":"Bash","input":null})");
}

TEST(EvalResultJSON, WriteLeavesOutEmptyFields) {
  // Empty fields are left out, and passing true makes degraded appear even when it is false.
  EXPECT_EQ(EvalResult{.Decision = "allow"}.MarshalJSON(), R"({"decision":"allow"})");
  EXPECT_EQ(EvalResult{.Decision = "allow"}.MarshalJSON(true),
            R"({"decision":"allow","degraded":false})");
  EvalResult full{.Decision = "block",
                  .RuleID = "r1",
                  .Reason = "no <rm>",
                  .MatchedPattern = "p",
                  .Suggestion = "s",
                  .Substitute = R"({"command":"ls"})",
                  .Run = "run",
                  .Webhook = "w",
                  .Context = "c",
                  .DurationNs = 1500,
                  .SourceFile = "x.rules",
                  .SessionRuleset = "sr",
                  .Degraded = true,
                  .DegradedReason = "zero_rules",
                  .DegradedKnown = true};
  const std::string json = full.MarshalJSON();
  EXPECT_EQ(
      json,
      R"({"decision":"block","rule_id":"r1","reason":"no \u003crm\u003e","matched_pattern":"p",)"
      R"("suggestion":"s","substitute":"{\"command\":\"ls\"}","run":"run","webhook":"w",)"
      R"("context":"c","duration_ns":1500,"source_file":"x.rules","session_ruleset":"sr",)"
      R"("degraded":true,"degraded_reason":"zero_rules"})");
  EvalResult back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back, full);
  // The daemon's answer form names the reason before the flag.
  const EvalResult degraded{.Decision = "allow", .Degraded = true, .DegradedReason = "zero_rules"};
  EXPECT_EQ(degraded.MarshalJSON(true),
            R"({"decision":"allow","degraded_reason":"zero_rules","degraded":true})");
}

TEST(EvalResultJSON, ReadNotesWhetherDegradedWasPresent) {
  struct Case {
    const char* json;
    bool degraded;
    bool known;
  } cases[] = {
      {R"({"decision":"allow","degraded":false})", false, true},
      {R"({"decision":"allow"})", false, false},
      {R"({"decision":"allow","degraded":null})", false, false},
      {R"({"decision":"allow","degraded":true,"degraded_reason":"zero_rules"})", true, true},
      {R"({"Decision":"allow","DEGRADED":true})", true, true},  // keys match case-insensitively
  };
  for (const auto& c : cases) {
    // The record starts with stale values to show that UnmarshalJSON replaces every field.
    // DegradedKnown ends true only when degraded holds a boolean; null counts as absent.
    EvalResult r{.Reason = "stale", .DegradedKnown = true};
    ASSERT_TRUE(r.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(r.Decision, "allow") << c.json;
    EXPECT_EQ(r.Reason, "") << c.json;  // every field is replaced
    EXPECT_EQ(r.Degraded, c.degraded) << c.json;
    EXPECT_EQ(r.DegradedKnown, c.known) << c.json;
  }
}

TEST(EvalResultJSON, WrongTypesLeaveTheRecordAlone) {
  for (const char* json : {R"({"decision":5})", R"({"decision":"allow","degraded":"yes"})",
                           R"({"decision":"allow","duration_ns":1.5})",
                           R"({"decision":"allow","duration_ns":"1"})", "[1]", "{bad"}) {
    // A wrong type, a non-integer duration, a non-object body or broken JSON makes UnmarshalJSON
    // return false with the record's earlier fields unchanged.
    EvalResult r{.Decision = "block", .RuleID = "keep"};
    EXPECT_FALSE(r.UnmarshalJSON(json)) << json;
    EXPECT_EQ(r.Decision, "block") << json;
    EXPECT_EQ(r.RuleID, "keep") << json;
  }
}

}  // namespace
}  // namespace orv::wire
