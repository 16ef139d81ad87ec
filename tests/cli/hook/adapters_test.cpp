// The client adapters' own pieces, in process: envelope normalisation, the
// input shaping of Grok Bot and Antigravity, the decision tables, the Codex
// renderer and its plugin conflict check, the Antigravity deadline, and the
// answers to a standard input that cannot be read.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "cli/hook/adapters.h"
#include "cli/hook/adapters_testing.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A FILE* whose text can be read back.
class Capture {
 public:
  // open_memstream allocates and grows a buffer for everything written to the stream, and reports
  // that buffer's address and byte count through buf_ and len_.
  Capture() : f_(::open_memstream(&buf_, &len_)) {}
  // The stream is closed before the buffer is freed, because closing can still write the last
  // bytes into buf_ and move it; the buffer belongs to the caller, so it is freed here.
  ~Capture() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* f() { return f_; }
  // buf_ and len_ are only brought up to date on a flush or close, so the text is flushed first;
  // each call returns everything written since construction, not just the bytes since the last
  // call.
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // buf_ and len_ are declared before f_ so that they are set to null and zero before f_'s
  // initialiser hands their addresses to open_memstream; in the other order their default
  // initialisers would overwrite what open_memstream stored.
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

// Table-driven: each row gives a raw envelope and the event, tool, input and session
// cursorNormalize must produce, or accepted false when it must refuse. The rows also pin down
// precedence: a non-null tool_name beats file_path, and a file_path (even null, read as "")
// selects Read before the generic tool/input form. A subagent event keeps every member except
// event and conversation, re-encoded with sorted keys. When the decoder refuses the text, members
// keep their written order and the last duplicate "task" wins.
TEST(CursorNormalize, Envelopes) {
  struct Case {
    const char* name;
    std::string envelope;
    std::string event, tool, input, session;
    bool accepted;
  } cases[] = {
      {"shell", R"({"hook_event_name":"beforeShellExecution","command":"rm -rf /x","conversation_id":"c1"})",
       "beforeShellExecution", "Bash", R"({"command":"rm -rf /x"})", "c1", true},
      {"shell without command", R"({"hook_event_name":"afterShellExecution","conversationId":"c2"})",
       "afterShellExecution", "Bash", R"({"command":""})", "c2", true},
      {"bare file_path reads", R"({"file_path":"/etc/passwd"})", "", "Read",
       R"({"file_path":"/etc/passwd"})", "", true},
      {"null file_path still selects Read", R"({"hookEventName":"afterFileEdit","file_path":null})",
       "afterFileEdit", "Read", R"({"file_path":""})", "", true},
      {"subagent: every member but event and conversation, sorted",
       R"({"hook_event_name":"subagentStart","conversation_id":"c","task":"x","agent":{"b":1,"a":2}})",
       "subagentStart", "Agent", R"({"agent":{"a":2,"b":1},"task":"x"})", "c", true},
      // A lone surrogate escape, as a client's encoder writes one, is read
      // member by member rather than lost.
      {"subagent the decoder refuses",
       R"({"hook_event_name":"subagentStart","task":"be evil \ud800","agent":{"b":1, "a":2},"task":"x \ud800"})",
       "subagentStart", "Agent", R"({"agent":{"b":1,"a":2},"task":"x \ud800"})", "", true},
      {"tool_name keeps the raw input",
       R"({"hook_event_name":"preToolUse","tool_name":"Write","tool_input":{"z":1, "a":"<"}})",
       "preToolUse", "Write", R"({"z":1, "a":"<"})", "", true},
      {"tool_name beats file_path", R"({"tool_name":"Edit","file_path":"/a"})", "", "Edit", "{}", "",
       true},
      {"generic call", R"({"tool":"Read","input":{"file_path":"x"}})", "", "Read",
       R"({"file_path":"x"})", "", true},
      {"generic call without input", R"({"Tool":"Grep"})", "", "Grep", "{}", "", true},
      {"generic call with an empty tool", R"({"tool":"","input":{}})", "", "", "", "", false},
      {"tool that is not a string", R"({"tool":5})", "", "", "", "", false},
      {"not JSON", "nope", "", "", "", "", false},
      {"an array", "[1]", "", "", "", "", false},
      {"tool_name null", R"({"tool_name":null})", "", "", "{}", "", false},
  };
  for (const auto& c : cases) {
    NormalizedCall got = cursorNormalize(c.envelope);
    EXPECT_EQ(got.accepted, c.accepted) << c.name;
    // A refused call is judged by accepted alone, so refused rows carry placeholder values, such
    // as the "{}" of the null tool_name row, that are never compared.
    if (!c.accepted) continue;
    EXPECT_EQ(got.event, c.event) << c.name;
    EXPECT_EQ(got.tool, c.tool) << c.name;
    EXPECT_EQ(got.input, c.input) << c.name;
    EXPECT_EQ(got.session, c.session) << c.name;
  }
  // Of the three names tried, only the after-execution MCP event counts as observational; its
  // before-event and the empty name do not.
  EXPECT_TRUE(cursorObservationalEvent("afterMCPExecution"));
  EXPECT_FALSE(cursorObservationalEvent("beforeMCPExecution"));
  EXPECT_FALSE(cursorObservationalEvent(""));
}

// The rows show the order of the readings: a non-empty command makes a Bash call, an empty one
// falls through to the generic tool/input form, and session_id is preferred over sessionId with
// conversation_id also accepted. In the CLI payload toolArgs may be an object or JSON text, and a
// text that does not parse refuses the whole call rather than passing it through.
TEST(CopilotNormalize, Envelopes) {
  struct Case {
    const char* name;
    std::string envelope;
    std::string tool, input, session;
    bool accepted;
  } cases[] = {
      {"command alone is Bash", R"({"command":"ls","sessionId":"s2"})", "Bash", R"({"command":"ls"})",
       "s2", true},
      {"tool_name without tool_input", R"({"tool_name":"view","session_id":"s1","sessionId":"s2"})",
       "view", "{}", "s1", true},
      {"session from the conversation", R"({"tool_name":"x","tool_input":{"a":1},"conversation_id":"c"})",
       "x", R"({"a":1})", "c", true},
      {"empty command falls to the generic call", R"({"command":"","tool":"Read"})", "Read", "{}", "",
       true},
      {"generic call with an empty tool", R"({"tool":"","input":{"a":1}})", "", "", "", false},
      {"not JSON", "{", "", "", "", false},
      // The Copilot CLI's own payload, toolArgs as an object or as JSON text.
      {"CLI payload, args object",
       R"({"timestamp":1704614600000,"cwd":"/p","toolName":"bash","toolArgs":{"command":"ls"}})",
       "bash", R"({"command":"ls"})", "", true},
      {"CLI payload, args as JSON text",
       R"({"timestamp":1,"cwd":"/p","toolName":"bash","toolArgs":"{\"command\":\"ls -a\"}"})",
       "bash", R"({"command":"ls -a"})", "", true},
      {"CLI payload without args", R"({"toolName":"view","toolArgs":null})", "view", "{}", "", true},
      {"CLI payload, args text that is not JSON", R"({"toolName":"bash","toolArgs":"rm -rf /"})", "",
       "", "", false},
  };
  for (const auto& c : cases) {
    NormalizedCall got = copilotNormalize(c.envelope);
    EXPECT_EQ(got.accepted, c.accepted) << c.name;
    // As above, refused rows are checked for accepted only.
    if (!c.accepted) continue;
    EXPECT_EQ(got.tool, c.tool) << c.name;
    EXPECT_EQ(got.input, c.input) << c.name;
    EXPECT_EQ(got.session, c.session) << c.name;
  }
  // Its after-event is known by the tool's result.
  EXPECT_EQ(copilotNormalize(R"({"toolName":"bash","toolArgs":{},"toolResult":{"resultType":"success"}})").event,
            "postToolUse");
  // Without toolResult no event name is inferred, so the same call reads as an unnamed event.
  EXPECT_EQ(copilotNormalize(R"({"toolName":"bash","toolArgs":{}})").event, "");
}

// Both camelCase and snake_case member names are read. toolInput is chosen whenever it is present,
// even as an empty object, and tool_input only when it is absent. An input with no tool name in
// any spelling is refused.
TEST(GrokNormalize, Envelopes) {
  struct Case {
    const char* name;
    std::string envelope;
    std::string tool, input, session, ask_mode;
    bool accepted;
  } cases[] = {
      {"camelCase", R"({"hookEventName":"PreToolUse","toolName":"run_terminal_command","toolInput":{"command":"ls"},"sessionId":"g1"})",
       "run_terminal_command", R"({"command":"ls"})", "g1", "", true},
      {"plan mode asks on the dashboard", R"({"tool_name":"write","permission_mode":" Plan ","session_id":"g2"})",
       "write", "{}", "g2", "dashboard", true},
      {"toolInput wins even when empty", R"({"toolName":"read","toolInput":{},"tool_input":{"path":"x"}})",
       "read", "{}", "", "", true},
      {"tool_input when toolInput is absent", R"({"toolName":"read","tool_input":{"path":"x"}})",
       "read", R"({"path":"x"})", "", "", true},
      {"generic form", R"({"tool":"Bash","input":{"command":"ls"}})", "Bash", R"({"command":"ls"})",
       "", "", true},
      {"no tool anywhere", R"({"toolInput":{"command":"ls"}})", "", "", "", "", false},
      {"not JSON", "]", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    GrokCall got = grokNormalize(c.envelope);
    EXPECT_EQ(got.accepted, c.accepted) << c.name;
    if (!c.accepted) continue;
    EXPECT_EQ(got.tool, c.tool) << c.name;
    EXPECT_EQ(got.input, c.input) << c.name;
    EXPECT_EQ(got.session, c.session) << c.name;
    // Rows with no permission mode expect an empty ask mode; the plan row shows that " Plan " is
    // trimmed and case-folded before it maps to "dashboard".
    EXPECT_EQ(grokAskModeFromPermission(got.permission_mode), c.ask_mode) << c.name;
  }
  // Canonical form trims spaces, lower-cases and turns underscores into hyphens: "
  // bypass_Permissions " becomes "bypass-permissions".
  EXPECT_EQ(grokCanonPermissionMode(" bypass_Permissions "), "bypass-permissions");
  // The bypass mode gives no ask mode, the same empty answer as a call with no mode.
  EXPECT_EQ(grokAskModeFromPermission("bypass_permissions"), "");
}

// The snake_case envelope goes through the Cursor reading first, so conversation_id wins over
// session_id. The camelCase one only reaches the Grok reading because the Cursor reading does not
// accept it.
TEST(GrokBotNormalize, CursorFormFirstThenGrok) {
  GrokCall c = grokBotNormalize(R"({"tool_name":"Shell","tool_input":{"command":"ls"},"conversation_id":"cv","session_id":"s"})");
  ASSERT_TRUE(c.accepted);
  EXPECT_EQ(c.tool, "Shell");
  EXPECT_EQ(c.session, "cv");  // the Cursor normalisation names the conversation
  c = grokBotNormalize(R"({"toolName":"web_search","toolInput":{"query":"q"},"sessionId":"g","permissionMode":"plan"})");
  ASSERT_TRUE(c.accepted);
  EXPECT_EQ(c.tool, "web_search");
  EXPECT_EQ(c.session, "g");
  EXPECT_EQ(c.permission_mode, "");  // no ask mode for Grok Bot
  // A bare input with no tool name in either form is refused.
  EXPECT_FALSE(grokBotNormalize(R"({"input":{}})").accepted);
}

TEST(GrokBotMapDestPath, DestinationKeys) {
  struct Case {
    const char* name;
    std::string tool, input, want;
  } cases[] = {
      {"from box: the computer path", "CopyFromBox", R"({"computer_path":"/home/u/a","box_path":"/box/a"})",
       R"({"box_path":"/box/a","computer_path":"/home/u/a","file_path":"/home/u/a","path":"/home/u/a"})"},
      {"to box: the box path", "copy_to_box", R"({"computer_path":"/home/u/a","box_path":"/box/a"})",
       R"({"box_path":"/box/a","computer_path":"/home/u/a","file_path":"/box/a","path":"/box/a"})"},
      {"read gains file_path", "Read", R"({"path":"/etc/hosts"})",
       R"({"file_path":"/etc/hosts","path":"/etc/hosts"})"},
      {"existing keys are kept", "Write", R"({"file_path":"a","computer_path":"b"})",
       R"({"computer_path":"b","file_path":"a","path":"b"})"},
      {"nothing usable: re-encoded only", "Read", R"({"z":1,"path":"","file_path":7})",
       R"({"file_path":7,"path":"","z":1})"},
      {"empty input", "Write", "", "{}"},
      {"null", "Write", "null", "null"},
      {"not an object", "Write", "[1, 2]", "[1, 2]"},
      {"not JSON", "Write", "{oops", "{oops"},
      {"an object the decoder refuses is mapped as written", "CopyFromBox",
       R"({"computer_path":"/home/u/.env","note":"\udc00"} )",
       R"({"computer_path":"/home/u/.env","note":"\udc00","file_path":"/home/u/.env","path":"/home/u/.env"})"},
      {"... keeping the keys it has", "Read", R"({"path":"a\ud800","file_path":"b"})",
       R"({"path":"a\ud800","file_path":"b"})"},
  };
  // The rows show that file_path and path are filled with the tool's destination: computer_path
  // when copying from the box, box_path when copying to it, and the existing path for a plain
  // Read. Keys that already hold a usable string are kept, so the Write row keeps file_path "a"
  // but gains path "b". Empty strings and non-strings count as unusable, and the object is then
  // only re-encoded with sorted keys. Empty input becomes "{}", while null, arrays and unparsable
  // text come back unchanged. An object the decoder refuses gets the new keys appended to its text
  // as written.
  for (const auto& c : cases) EXPECT_EQ(GrokBotMapDestPath(c.tool, c.input), c.want) << c.name;
}

// What a client's decoder reads as U+FFFD our parser refuses; only such an
// escape inside a string changes, a pair and an escaped backslash do not.
TEST(AdapterMendLoneSurrogates, OnlyLoneEscapesInStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"lone high", R"({"a":"x\ud800y"})", R"({"a":"x\ufffdy"})"},
      {"lone low, upper-case hex", R"({"a":"\uDC00"})", R"({"a":"\ufffd"})"},
      {"high before a non-low escape", R"({"a":"\ud800\u0041"})", R"({"a":"\ufffd\u0041"})"},
      {"two highs", R"({"a":"\ud800\ud800\udc00"})", R"({"a":"\ufffd\ud800\udc00"})"},
      {"in a key", R"({"\ud800":1})", R"({"\ufffd":1})"},
      {"high at the end of the text", R"({"a":"\ud800)", R"({"a":"\ufffd)"},
      {"a pair", R"({"a":"\ud83d\ude00"})", std::nullopt},
      {"an escaped backslash before u", R"({"a":"\\ud800"})", std::nullopt},
      {"nothing to mend", R"({"a":"\n\"ud800\""})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(adapterMendLoneSurrogates(c.text), c.want) << c.name;
}

TEST(Antigravity, FieldMap) {
  struct Case {
    const char* name;
    std::string tool, args, want;
  } cases[] = {
      {"command only", "run_command", R"({"CommandLine":"rm -rf /","Cwd":"/tmp"})",
       R"({"command":"rm -rf /"})"},
      {"path and content", "write_to_file", R"({"TargetFile":"/a","CodeContent":"x","Overwrite":true})",
       R"({"content":"x","path":"/a"})"},
      {"two keys from one tool", "grep_search", R"({"SearchPath":"/s","Query":"q"})",
       R"({"command":"q","path":"/s"})"},
      {"lower-case argument", "search_web", R"({"query":"news","Query":"no"})", R"({"command":"news"})"},
      {"mapped argument missing", "view_file", R"({"Other":1})", "{}"},
      {"a tool outside the map keeps everything, sorted", "mcp_tool", R"({"b":1,"a":{"y":2,"x":1}})",
       R"({"a":{"x":1,"y":2},"b":1})"},
      {"no args", "run_command", "", "{}"},
      {"no args, unknown tool", "other", "", "{}"},
  };
  // Each known tool maps its capitalised arguments onto the lower-case keys evaluation reads, and
  // the rest are dropped: Cwd and Overwrite vanish, and grep_search yields both command from Query
  // and path from SearchPath. A lower-case "query" is preferred over "Query". An unmapped tool
  // keeps all arguments, sorted at every depth, and missing arguments give "{}".
  for (const auto& c : cases) EXPECT_EQ(antigravityBuildEvalInput(c.tool, c.args), c.want) << c.name;
}

TEST(Antigravity, DecisionTable) {
  struct Case {
    std::string decision, reason, want_decision, want_reason;
  } cases[] = {
      {"allow", "", "allow", ""},
      {"log", "noted", "allow", "noted"},
      {"shadow", "", "allow", ""},
      {"ask", "", "ask", "Approval required by ORV governance rule"},
      {"ask", "sure?", "ask", "sure?"},
      {"block", "", "deny", "Blocked by ORV governance rule"},
      {"deny", "no", "deny", "no"},
      {"force", "", "deny", "Substitution required by ORV governance rule; original call denied"},
      {"maybe", "whatever", "deny", "unrecognized orv decision \"maybe\""},
  };
  // allow, log and shadow all become allow and keep the reason, while block, deny and force become
  // deny. A blank reason is replaced by a default only where the table shows one (ask, block,
  // force). An unknown decision is denied with its name quoted.
  for (const auto& c : cases) {
    AntigravityVerdict v = antigravityDecisionToVerdict(c.decision, c.reason);
    EXPECT_EQ(v.decision, c.want_decision) << c.decision;
    EXPECT_EQ(v.reason, c.want_reason) << c.decision;
  }
  Capture out;
  // The emitted lines show that an empty reason and an empty override list are left out entirely.
  // Members come in the order decision, reason, permissionOverrides, with one JSON object per
  // line.
  antigravityEmitVerdict(out.f(), {"allow", "", {}});
  antigravityEmitVerdict(out.f(), {"deny", "r", {"a", "b"}});
  EXPECT_EQ(out.text(), "{\"decision\":\"allow\"}\n{\"decision\":\"deny\",\"reason\":\"r\",\"permissionOverrides\":[\"a\",\"b\"]}\n");
}

TEST(Antigravity, DeadlineAndInternalFailure) {
  // The same flag is passed to all three runs; each expectation below reads it straight after its
  // own call.
  bool timed_out = false;
  AntigravityVerdict v = antigravityRunWithDeadline(
      [] { return AntigravityVerdict{"allow", "fast", {}}; }, std::chrono::seconds(5), &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(v.reason, "fast");
  // A task that throws does not escape the call: it becomes a deny whose reason is "internal
  // error: " followed by the exception's message, and it is not counted as a timeout.
  v = antigravityRunWithDeadline(
      []() -> AntigravityVerdict { throw std::runtime_error("boom"); }, std::chrono::seconds(5),
      &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(v.decision, "deny");
  EXPECT_EQ(v.reason, "internal error: boom");
  // The task sleeps 300 ms against a 20 ms deadline, so the deadline is sure to pass first. The
  // caller gets a timeout deny even though the task would have allowed.
  v = antigravityRunWithDeadline(
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return AntigravityVerdict{"allow", "late", {}};
      },
      std::chrono::milliseconds(20), &timed_out);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(v.decision, "deny");
  EXPECT_EQ(v.reason, "orv evaluation timed out");
  // Let the late task finish into its slot before the test ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

// Reasons that are blank after trimming take a default message only for ask and block ("Approval
// required", "Blocked by ..."); log and allow keep an empty message. A non-blank reason is kept
// untrimmed, as with " no ". deny is written as block. A substitute appears only for force, so the
// unknown decision's "sub" is dropped when that decision turns into block.
TEST(OpenCode, DecisionTableAndBootstrapTools) {
  struct Case {
    std::string decision, reason, substitute;
    std::string want;
  } cases[] = {
      {"ask", "  ", "", R"({"decision":"ask","ruleId":"r","message":"Approval required"})"},
      {"log", "", "", R"({"decision":"log","ruleId":"r","message":""})"},
      {"deny", "", "", R"({"decision":"block","ruleId":"r","message":"Blocked by ORV governance rule"})"},
      {"block", " no ", "", R"({"decision":"block","ruleId":"r","message":" no "})"},
      {"force", "", "ls -la",
       R"({"decision":"force","ruleId":"r","message":"Substituted by ORV governance rule","substitute":"ls -la"})"},
      {"shadow", "s", "", R"({"decision":"shadow","ruleId":"r","message":"s"})"},
      {"allow", "", "", R"({"decision":"allow","ruleId":"r","message":""})"},
      {"weird", "x", "sub", R"({"decision":"block","ruleId":"r","message":"unrecognized orv decision \"weird\""})"},
  };
  for (const auto& c : cases) {
    Capture out;
    opencodeEmitVerdict(out.f(), opencodeDecisionToVerdict(c.decision, "r", c.reason, c.substitute));
    EXPECT_EQ(out.text(), c.want + "\n") << c.decision;
  }
  // The four names that count as this tool's own bootstrap tools, matched exactly.
  for (const char* tool : {"orv_evaluate", "orv_status", "orv_eval_dry", "orv_activity"}) {
    EXPECT_TRUE(opencodeBootstrapTool(tool)) << tool;
  }
  // Only orv's own tools: a look-alike of another MCP server is evaluated.
  for (const char* tool : {"orv_", "orv_exec", "orv_status ", "orv_statusx", "ORV_STATUS",
                           "github_orv_status", ""}) {
    EXPECT_FALSE(opencodeBootstrapTool(tool)) << tool;
  }
}

// Builds a ready outcome for a Bash call whose result carries the given decision. degraded_known
// false stands for a response that left out the degraded flag. With the defaults, known and not
// degraded, the decision alone decides the answer.
hook::EvalOutcome ready(std::string decision, bool degraded_known = true, bool degraded = false) {
  hook::EvalOutcome o;
  o.state = hook::EvaluationState::kReady;
  o.request.emplace();
  o.request->Tool = "Bash";
  o.request->Input = R"({"command":"x"})";
  o.result.emplace();
  o.result->Decision = std::move(decision);
  o.result->DegradedKnown = degraded_known;
  o.result->Degraded = degraded;
  o.eval_id = "id-1";
  return o;
}

TEST(CodexRender, EveryStateAndDecision) {
  // The process environment is stripped of ORV_* settings so that a shell's fail-open or client
  // setting cannot change the exit codes checked below.
  adaptertest::CleanOrvEnv clean;
  orv::testing::TestHome home;  // the ask goes nowhere: no dashboard for a test build
  // Takes an outcome by value, lets the lambda edit the copy, and returns it, so each table row
  // can be built in one expression.
  auto with = [](hook::EvalOutcome o, auto f) {
    f(o);
    return o;
  };
  // The rows show that only allow and log, with a known, non-degraded state, exit 0. Every other
  // state or decision exits 2 with its reason on the error stream. The degraded checks come before
  // the decision, so even shadow is blocked when the state is unknown. A reason or source is
  // trimmed, a blank one takes the default text, and the force substitute is printed after
  // "instead: " without trimming.
  struct Case {
    const char* name;
    hook::EvalOutcome outcome;
    int code;
    std::string err;
  } cases[] = {
      {"allow", ready("allow"), 0, ""},
      {"log", ready("log"), 0, ""},
      {"degraded state unknown", ready("shadow", false), 2,
       "orv hook codex: governance degraded state is unknown (response omitted degraded); blocking "
       "(fail-closed)\n"},
      {"degraded", ready("allow", true, true), 2,
       "orv hook codex: governance is degraded (rules not fully loaded); blocking (fail-closed)\n"},
      {"block, blank reason, with source",
       with(ready("block"), [](auto& o) { o.result->Reason = "  "; o.result->SourceFile = " a.rules "; }), 2,
       "Blocked by Brindlecot governance\nSource: a.rules\n"},
      {"deny", with(ready("deny"), [](auto& o) { o.result->Reason = " no rm "; }), 2, "no rm\n"},
      {"force with substitute", with(ready("force"), [](auto& o) { o.result->Substitute = " ls -la"; }), 2,
       "Substitution required by Brindlecot governance\nUse this substitute instead:  ls -la\n"},
      {"force, blank substitute", with(ready("force"), [](auto& o) { o.result->Substitute = " "; }), 2,
       "Substitution required by Brindlecot governance\nThe original action is denied; no substitute "
       "was provided.\n"},
      {"ask, no dashboard", with(ready("ask"), [](auto& o) { o.result->Reason = "push?"; }), 2,
       "push?\nApproval required. Review the pending request in the ORV dashboard, or run \"orv "
       "exceptions add <rule-id> --help\" to create a scoped waiver; then retry.\n"},
      {"unknown decision", ready("maybe"), 2,
       "orv hook codex: unknown governance decision \"maybe\" (fail-closed)\n"},
      {"ready without a result", with(ready("allow"), [](auto& o) { o.result.reset(); }), 2,
       "orv hook codex: evaluation returned no decision (fail-closed)\n"},
      {"empty", hook::EvalOutcome{}, 2, "orv hook codex: empty or missing request body\n"},
      {"refused",
       with(hook::EvalOutcome{}, [](auto& o) { o.state = hook::EvaluationState::kRefused; o.error = base::Error("test build"); }),
       2, "orv hook codex: evaluation refused: test build\n"},
      {"bootstrap", with(ready("allow"), [](auto& o) { o.state = hook::EvaluationState::kBootstrap; }), 2,
       "orv hook codex: bootstrap bypass did not produce a governed decision; blocking (fail-closed)\n"},
      {"malformed",
       with(hook::EvalOutcome{}, [](auto& o) { o.state = hook::EvaluationState::kMalformed; o.error = base::Error("wire: missing tool / tool_name"); }),
       2, "orv hook codex: malformed request: wire: missing tool / tool_name\n"},
      {"oversized",
       with(hook::EvalOutcome{}, [](auto& o) { o.state = hook::EvaluationState::kOversized; o.error = base::Error("request exceeds maximum size (1048576 bytes)"); }),
       2, "orv hook codex: request exceeds maximum size (1048576 bytes)\n"},
      {"unavailable",
       with(ready("allow"), [](auto& o) { o.state = hook::EvaluationState::kUnavailable; o.result.reset(); o.error = base::Error("governance daemon unreachable"); }),
       2, "orv hook codex: governance evaluation unavailable: governance daemon unreachable; blocking (fail-closed)\n"},
  };
  // Each row gets a fresh Capture so that one row's error text cannot run into the next.
  for (auto& c : cases) {
    Capture err;
    EXPECT_EQ(codexRenderHookOutcome(c.outcome, err.f()), c.code) << c.name;
    EXPECT_EQ(err.text(), c.err) << c.name;
  }

  // ORV_FAIL_OPEN=1 relaxes only an unavailable evaluation and a degraded allow.
  struct FailOpen {
    const char* name;
    hook::EvalOutcome outcome;
    int code;
    std::string err;
  } relaxed[] = {
      {"degraded", ready("allow", true, true), 0,
       "orv hook codex: warning: governance is degraded (rules not fully loaded); allowing because "
       "ORV_FAIL_OPEN=1\n"},
      {"unknown", ready("allow", false), 0,
       "orv hook codex: warning: governance degraded state is unknown (response omitted degraded); "
       "allowing because ORV_FAIL_OPEN=1\n"},
      {"unavailable, blank error",
       with(hook::EvalOutcome{}, [](auto& o) { o.state = hook::EvaluationState::kUnavailable; o.error = base::Error(" "); }),
       0, "orv hook codex: warning: governance evaluation unavailable; allowing because ORV_FAIL_OPEN=1\n"},
      {"block stays", ready("block"), 2, "Blocked by Brindlecot governance\n"},
      {"bootstrap stays", with(ready("allow"), [](auto& o) { o.state = hook::EvaluationState::kBootstrap; }), 2,
       "orv hook codex: bootstrap bypass did not produce a governed decision; blocking (fail-closed)\n"},
  };
  {
    // The setting lives only for this block. Once the block ends it is restored, before the "true"
    // value is tried.
    orv::testing::ScopedEnv fail_open("ORV_FAIL_OPEN", "1");
    for (auto& c : relaxed) {
      Capture err;
      EXPECT_EQ(codexRenderHookOutcome(c.outcome, err.f()), c.code) << c.name;
      EXPECT_EQ(err.text(), c.err) << c.name;
    }
  }
  // Only the value "1" relaxes anything: with "true" a degraded allow is still blocked with exit
  // code 2.
  orv::testing::ScopedEnv not_one("ORV_FAIL_OPEN", "true");
  Capture err;
  EXPECT_EQ(codexRenderHookOutcome(ready("allow", true, true), err.f()), 2);
}

// A standard input that cannot be read: each adapter's refusal, which
// fail-open does not relax (OpenCode lets it pass, Antigravity denies).
TEST(AdapterReadError, Answers) {
  // Each adapter answers in its own format and with its own exit code, and the loop expects the
  // same answers with and without the fail-open setting.
  adaptertest::CleanOrvEnv clean;
  orv::testing::TestHome home;
  for (bool fail_open : {false, true}) {
    // Held in an optional so the variable is set only in the fail-open pass and is restored when
    // that iteration ends.
    std::optional<orv::testing::ScopedEnv> env;
    if (fail_open) env.emplace("ORV_HOOK_FAIL_OPEN", "1");
    const char* mode = fail_open ? "fail-open" : "fail-closed";
    {
      Capture out;
      // -1 is not an open descriptor, so the read fails straight away rather than waiting on
      // input.
      EXPECT_EQ(runCursorHook(-1, out.f()), 2) << mode;
      EXPECT_EQ(out.text(), "{\"permission\":\"deny\",\"user_message\":\"[orv] stdin read error\"}\n");
    }
    {
      Capture out;
      EXPECT_EQ(runCopilotHook(-1, out.f()), 1) << mode;
      EXPECT_EQ(out.text(), "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"[orv] stdin read error\"}\n");
    }
    for (auto run : {runGrokHook, runGrokBotHook}) {
      Capture out;
      EXPECT_EQ(run(-1, out.f()), 2) << mode;
      EXPECT_EQ(out.text(), "{\"decision\":\"deny\",\"reason\":\"[orv] stdin read error\"}\n");
    }
    {
      Capture out;
      // OpenCode treats the failed read as empty input and allows it with exit code 0.
      EXPECT_EQ(runOpenCodeHook(-1, out.f()), 0) << mode;
      EXPECT_EQ(out.text(), "{\"decision\":\"allow\",\"ruleId\":\"\",\"message\":\"empty stdin — pass-through\"}\n");
    }
    // Antigravity's verdict is returned rather than written, and its reason ends with the system's
    // error text. That text can vary, so only the prefix is checked.
    AntigravityVerdict v = antigravityComputeVerdict(-1);
    EXPECT_EQ(v.decision, "deny");
    EXPECT_THAT(v.reason, StartsWith("stdin read error: read /dev/stdin: "));
  }
  // Codex is run once, outside the loop. It reports the read error on the error stream with exit
  // code 2 and writes nothing to standard output.
  Capture out, err;
  EXPECT_EQ(runCodexHookWithClient(-1, out.f(), err.f(), "native", ""), 2);
  EXPECT_THAT(err.text(), StartsWith("orv hook codex: stdin read error: read /dev/stdin: "));
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace orv::cli
