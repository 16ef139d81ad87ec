/*
 * Unit tests for the daemon's wire format. DecodeRequest turns one request line into its fields,
 * and DecodePendingAuditLine does the same for a line of the pending-audit file. majorMinor cuts a
 * version down to its first two fields. stripLineEnd and errorAnswer check the line framing and
 * the fixed block answer. Each test feeds literal input straight into one of these functions and
 * checks the fields or text it returns.
 */
#include "daemon/internal/protocol.h"

#include <gtest/gtest.h>

namespace orv::daemon::detail {
namespace {

// Input keeps its raw text with spacing. An empty session_id gives way to sessionId in
// sessionID(), and a null limit leaves Limit empty.
TEST(DecodeRequest, Fields) {
  auto r = DecodeRequest(
      R"({"tool":"Bash","input":{"command": "ls"},"pid":42,"client":"claude-code",)"
      R"("session_id":"","sessionId":"s-1","tool_use_id":"t","ask_mode":"tty","limit":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Tool, "Bash");
  EXPECT_EQ(*r->Input, R"({"command": "ls"})");  // raw, spacing kept
  EXPECT_EQ(r->PID, 42);
  EXPECT_EQ(r->Client, "claude-code");
  EXPECT_EQ(r->sessionID(), "s-1");
  EXPECT_EQ(r->AskMode, "tty");
  EXPECT_FALSE(r->Limit.has_value());
}

// Case-insensitive keys reach the same field, and the later duplicate wins even over an exact
// match: "TOOL" after "tool" still gives "b". SESSION_ID and sessionid fill two separate fields.
TEST(DecodeRequest, KeysMatchExactlyThenWithoutCase) {
  auto r = DecodeRequest(R"({"TOOL":"a","Tool":"b","SESSION_ID":"x","sessionid":"y"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tool, "b");  // later duplicate wins
  EXPECT_EQ(r->SessionID, "x");
  EXPECT_EQ(r->SessionIDCamel, "y");
  auto exact = DecodeRequest(R"({"tool":"a","TOOL":"b"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Tool, "b");
}

// A JSON null, an empty object and an object padded with spaces all decode to an empty request.
TEST(DecodeRequest, NullAndEmptyObject) {
  for (const char* line : {"null", "{}", "  {} "}) {
    auto r = DecodeRequest(line);
    ASSERT_TRUE(r) << line;
    EXPECT_TRUE(r->Tool.empty());
    EXPECT_FALSE(r->Input.has_value());
  }
}

// pid must be a JSON integer within int64, so text, 1.5, 1e3 and 2^63 are all refused, as are
// non-objects, trailing data and an unclosed object.
TEST(DecodeRequest, Malformed) {
  const char* cases[] = {
      "",
      "not json",
      R"({"tool":"a"}{"tool":"b"})",  // two objects
      R"({"tool":"a"} x)",            // trailing data
      R"({"pid":"12"})",              // pid as text
      R"({"pid":1.5})",
      R"({"pid":1e3})",
      R"({"pid":9223372036854775808})",  // beyond 64 bits
      R"({"tool":5})",
      R"({"limit":"3"})",
      R"(["tool"])",
      R"("tool")",
      R"({"tool":"a")",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeRequest(c)) << c;
}

// Both ends of the int64 range are accepted exactly.
TEST(DecodeRequest, IntegerBounds) {
  auto r = DecodeRequest(R"({"pid":-9223372036854775808,"limit":9223372036854775807})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PID, INT64_MIN);
  EXPECT_EQ(*r->Limit, INT64_MAX);
}

// Input keeps its raw text, unknown keys such as "extra" are ignored, and a line that is not JSON
// is refused.
TEST(DecodePendingAuditLine, Keys) {
  auto p = DecodePendingAuditLine(R"({"tool":"Bash","input":[1, 2],"source":"fail-open","client":"x","extra":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Tool, "Bash");
  EXPECT_EQ(*p->Input, "[1, 2]");
  EXPECT_EQ(p->Source, "fail-open");
  EXPECT_EQ(p->Client, "x");
  EXPECT_FALSE(DecodePendingAuditLine("nope"));
}

// Keeps the first two dot-separated fields and returns empty when there are fewer. "1..2" gives
// "1.", so an empty minor field is kept.
TEST(MajorMinor, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"1.1.8", "1.1"}, {"1.1", "1.1"}, {"2.0.0.7", "2.0"}, {"1", ""}, {"", ""},
               {"dev", ""},      {"1..2", "1."}};
  for (const auto& c : cases) EXPECT_EQ(majorMinor(c.in), c.want) << c.in;
}

// Strips any trailing run of \r and \n, in any order.
TEST(Framing, LineEndsAndErrorAnswers) {
  EXPECT_EQ(stripLineEnd("{}\r\n"), "{}");
  EXPECT_EQ(stripLineEnd("{}\n\n\r"), "{}");
  EXPECT_EQ(stripLineEnd("{}"), "{}");
  EXPECT_EQ(errorAnswer(kReasonMissingTool),
            R"({"decision":"block","reason":"missing tool","degraded":false})");
}

}  // namespace
}  // namespace orv::daemon::detail
