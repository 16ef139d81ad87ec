// Trigger firing of the eval command: the payload, the RUN opt-in and its
// security-event record, the external-rule warning, and WEBHOOK posts that
// go only to https:// or loopback URLs.
#include "cli/eval/triggers.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "config/paths.h"
#include "testing/http_server.h"
#include "testing/testing.h"

#include <nlohmann/json.hpp>

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// opt_in_ removes ORV_TRIGGERS_ENABLED, so RUN triggers are off unless a test sets the variable.
// EventLog is the JSON-lines file in the data home where each fired RUN trigger is recorded.
class TriggersTest : public ::testing::Test {
 protected:
  std::string EventLog() const { return config::Path("security_events.jsonl"); }

  testing::TestHome home_;
  testing::ScopedEnv opt_in_{"ORV_TRIGGERS_ENABLED", std::nullopt};
  // The "<&>" value checks escaping of HTML-sensitive characters in the payload.
  wire::Request req_{.Tool = "Bash", .Input = R"({"command":"rm -rf /tmp/x","b":"<&>"})"};
  std::ostringstream err_;
};

// The payload's keys are in alphabetical order. The request input is parsed and embedded as an
// object, with its own keys sorted and <, & and > escaped. An input that is not valid JSON becomes
// null, and absent fields are written as empty strings.
TEST_F(TriggersTest, Payload) {
  wire::EvalResult v{.Decision = "block", .RuleID = "r1"};
  EXPECT_EQ(detail::triggerPayload(req_, v),
            R"({"decision":"block","input":{"b":"\u003c\u0026\u003e","command":"rm -rf /tmp/x"},)"
            R"("matched_pattern":"","rule_id":"r1","tool":"Bash"})");
  wire::Request bad{.Tool = "T", .Input = "{not json"};
  EXPECT_EQ(detail::triggerPayload(bad, {.Decision = "allow", .MatchedPattern = "p"}),
            R"({"decision":"allow","input":null,"matched_pattern":"p","rule_id":"","tool":"T"})");
}

TEST_F(TriggersTest, RunNeedsTheOptIn) {
  const std::string marker = home_.dir().Sub("ran");
  wire::EvalResult v{.Decision = "block", .RuleID = "r1",
                     .Run = "touch '" + marker + "' # " + std::string(100, 'x')};
  // Only the exact value 1 enables RUN; unset, "true", "yes" and "0" all skip it. The skip message
  // shows the first 80 characters of the command.
  for (const char* value : {"", "true", "yes", "0"}) {
    testing::ScopedEnv env("ORV_TRIGGERS_ENABLED", *value ? std::optional<std::string>(value)
                                                          : std::nullopt);
    err_.str("");
    evalFireTriggers(req_, v, /*verbose=*/true, err_);
    EXPECT_EQ(err_.str(), "[orv] RUN trigger skipped (opt-in required via ORV_TRIGGERS_ENABLED=1): " +
                              v.Run.substr(0, 80) + "\n");
  }
  std::ostringstream quiet;
  // Without verbose, the skip is silent.
  evalFireTriggers(req_, v, /*verbose=*/false, quiet);
  EXPECT_EQ(quiet.str(), "");
  // A fired RUN finishes in the background, as the next test has to wait for its output. This
  // pause gives any started command time to create the marker before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(base::PathExists(marker));
  EXPECT_FALSE(base::PathExists(EventLog()));
}

// With the opt-in, the command runs with the payload on its standard input, and one line is
// appended to the event log for each firing.
TEST_F(TriggersTest, RunRecordsTheEventAndFeedsThePayload) {
  testing::ScopedEnv env("ORV_TRIGGERS_ENABLED", "1");
  const std::string out = home_.dir().Sub("payload");
  // Writing to a .tmp file and renaming it means the output file appears only when complete, so
  // WaitFor never reads half a payload. The 300 'y's make the command longer than the 256
  // characters the log keeps.
  const std::string cmd = "cat > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "' #" +
                          std::string(300, 'y');
  wire::EvalResult v{.Decision = "block", .RuleID = "block-rm", .Run = cmd};
  evalFireTriggers(req_, v, /*verbose=*/true, err_);
  // The fired message shows the whole command, not a shortened one.
  EXPECT_EQ(err_.str(), "[orv] Trigger RUN fired: " + cmd + "\n");
  ASSERT_TRUE(testing::WaitFor([&] { return base::PathExists(out); }, 5s));
  EXPECT_EQ(base::ReadFile(out).value_or(""), detail::triggerPayload(req_, v));

  auto log = base::ReadFile(EventLog());
  ASSERT_TRUE(log);
  EXPECT_EQ(base::StatPath(EventLog()).mode & 0777, 0600u);
  ASSERT_TRUE(log->ends_with("\n"));
  auto ev = base::json::Parse(*log);
  ASSERT_TRUE(ev) << *log;
  // Five keys: run (cut to 256 characters), rule_id, tool, type and an integer timestamp.
  EXPECT_EQ(ev->size(), 5u);
  EXPECT_EQ((*ev)["run"], cmd.substr(0, 256));
  EXPECT_EQ((*ev)["rule_id"], "block-rm");
  EXPECT_EQ((*ev)["tool"], "Bash");
  EXPECT_EQ((*ev)["type"], "run_trigger");
  EXPECT_TRUE((*ev)["timestamp"].is_number_integer());
  EXPECT_EQ(log->find("{\"rule_id\":"), 0u) << "keys in alphabetical order";

  // A second, non-verbose firing still adds a line, so the log now has two.
  evalFireTriggers(req_, v, false, err_);
  auto two = base::ReadFile(EventLog());
  EXPECT_EQ(std::count(two->begin(), two->end(), '\n'), 2) << "appended, never replaced";
}

// An id shaped as a UUID (8-4-4-4-12 hex digits, in either case) marks an external rule; any
// prefix, trailing space or other separator fails. A RUN from such a rule prints a warning even
// without verbose.
TEST_F(TriggersTest, ExternalRuleWarning) {
  testing::ScopedEnv env("ORV_TRIGGERS_ENABLED", "1");
  struct {
    const char* id;
    bool external;
  } cases[] = {{"00000000-0000-0000-0000-0000000000AB", true},
               {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
               {"block-curl", false},
               {"x00000000-0000-0000-0000-0000000000ab", false},
               {"00000000-0000-0000-0000-0000000000ab ", false},
               {"00000000-0000-0000-0000_0000000000ab", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::isExternalRuleID(c.id), c.external) << c.id;
  }
  evalFireTriggers(req_, {.Decision = "block", .RuleID = cases[0].id, .Run = "true"}, false, err_);
  EXPECT_EQ(err_.str(),
            "[orv] ⚠️  RUN trigger from external/hub rule '00000000-0000-0000-0000-0000000000AB' — "
            "verify this ruleset is trusted before enabling ORV_TRIGGERS_ENABLED=1\n");
}

// The fake server answers 500, which is ignored. The post is sent once with the payload as its
// JSON body, nothing is printed, and no event is logged, because only RUN triggers are recorded.
TEST_F(TriggersTest, WebhookPostsWithoutTheOptIn) {
  testing::LocalHttpServer srv([](const testing::HttpExchange&) {
    return testing::HttpReply{.status = 500, .body = "ignored"};
  });
  wire::EvalResult v{.Decision = "log", .RuleID = "r", .Webhook = srv.url() + "/hook/tok"};
  evalFireTriggers(req_, v, false, err_);
  ASSERT_TRUE(srv.WaitForRequests(1, 5s));
  auto seen = srv.requests();
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hook/tok");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, detail::triggerPayload(req_, v));
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(base::PathExists(EventLog()));
}

TEST_F(TriggersTest, WebhookOnlyToHttpsOrLoopback) {
  struct {
    const char* url;
    bool allowed;
  } cases[] = {{"https://hooks.example.com/x", true}, {"http://127.0.0.1:9/x", true},
               {"http://localhost/x", true},          {"http://[::1]:8/x", true},
               {"http://hooks.example.com/x", false}, {"http://10.0.0.5/x", false},
               {"file:///etc/passwd", false},         {"gopher://127.0.0.1/", false},
               {"not a url", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::checkWebhookURL(c.url).has_value(), c.allowed) << c.url;
  }
  evalFireTriggers(req_, {.Decision = "log", .Webhook = "http://hooks.example.com/T0KEN"}, false,
                   err_);
  EXPECT_EQ(err_.str(),
            "[orv] Trigger WEBHOOK refused: only https:// URLs or loopback addresses are allowed "
            "(http://hooks.example.com/…)\n");
  EXPECT_THAT(err_.str(), Not(HasSubstr("T0KEN")));
  EXPECT_EQ(detail::maskURL("https://u:p@h.example:8443/secret?k=v"), "https://h.example/…");
}

}  // namespace
}  // namespace orv::cli
