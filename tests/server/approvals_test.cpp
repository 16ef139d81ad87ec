// The pending-approval API on a real server: creation and its 400s, the
// long poll (timeout, decision, departure, two waiters), deciding, the
// list, eviction and the history rows; and its pure helpers.
#include "server/routes/approvals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"
#include "server_testutil.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::LiveServer;

constexpr char kLs[] = R"({"toolCall":{"tool":"Bash","input":{"command":"ls"}}})";

std::string create(const LiveServer& live, const std::string& body = kLs) {
  auto res = live.Do("POST", "/api/pending", body);
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : res.error().message());
  if (!res) return "";
  auto doc = base::json::Parse(res->body);
  return doc && doc->contains("id") ? (*doc)["id"].get<std::string>() : "";
}

// An answer's status and body, or the transport error as the body.
std::pair<int, std::string> call(const LiveServer& live, const std::string& method,
                                 const std::string& path, const std::string& body = "",
                                 std::chrono::milliseconds timeout = 5s) {
  auto res = live.Do(method, path, body, timeout);
  if (!res) return {0, res.error().message()};
  return {res->status, res->body};
}

// Waits until n polls wait on the approval.
bool pollsWaiting(LiveServer& live, const std::string& id, size_t n) {
  return testing::WaitFor(
      [&] {
        auto ch = live.router().store().GetDecisionChannel(id);
        return ch && ch->waiting() == n;
      },
      5s);
}

// The history row's columns for an approval.
// The history row of id, waited for a little: it is written just after the
// creation's answer.
std::vector<db::Value> historyRow(const std::string& id) {
  auto store = db::Open(config::DBPath());
  EXPECT_TRUE(store);
  if (!store) return {};
  std::vector<db::Value> row;
  testing::WaitFor(
      [&] {
        auto rows = (*store)->SQLDB()->Query(
            "SELECT tool, input, rule_id, prompt, source, decision, decided_by, created_at, resolved_at "
            "FROM pending_approvals WHERE id = ?",
            {id});
        if (rows && rows->rows.size() == 1) row = rows->rows[0];
        return !row.empty();
      },
      5s);
  return row;
}

TEST(Approvals, CreationAnnouncesItselfOnTheStream) {
  LiveServer live;
  testutil::RawConn stream(live.port(), testutil::GetRequest("/api/events"));
  EXPECT_THAT(stream.ReadUntil(": connected\n\n"), HasSubstr("\r\n\r\nd\r\n: connected\n\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return live.router().hub().ClientCount() == 1; }, 5s));

  const std::string id = create(live);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');                        // version 4
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // variant 10
  EXPECT_EQ(base::ToLower(id), id);
  const std::string& got = stream.ReadUntil("event: pending-changed\n\n");
  EXPECT_THAT(got, HasSubstr("id: 1\nevent: pending-changed\n\n"));  // no data line
  EXPECT_GT(live.router().store().LastEvalMs(), 0);
  EXPECT_EQ(call(live, "GET", "/api/pending/" + id + "/status"),
            std::make_pair(200, std::string(R"({"status":"pending"})")));
  EXPECT_EQ(call(live, "GET", "/api/pending/nope/status"),
            std::make_pair(404, std::string(R"({"status":"notfound"})")));

  const auto row = historyRow(id);
  ASSERT_EQ(row.size(), 9u);
  EXPECT_EQ(std::get<std::string>(row[0]), "Bash");
  EXPECT_EQ(std::get<std::string>(row[1]), R"({"tool":"Bash","input":{"command":"ls"}})");
  EXPECT_EQ(std::get<std::string>(row[2]), "");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[3]));  // no prompt: NULL
  EXPECT_EQ(std::get<std::string>(row[4]), "dashboard");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[5]));  // undecided
}

TEST(Approvals, BadBodies) {
  LiveServer live;
  const std::string tool256(256, 't');
  const std::string tool257(257, 't');
  struct Case {
    std::string body;
    int status;
    std::string answer;  // empty: any id
  } cases[] = {
      {"", 400, R"({"error":"Invalid JSON"})"},
      {"not json", 400, R"({"error":"Invalid JSON"})"},
      {"[1]", 400, R"({"error":"Invalid JSON"})"},
      {R"({"toolCall":"Bash"})", 400, R"({"error":"Invalid JSON"})"},
      {R"({"toolCall":{"tool":1,"input":{}}})", 400, R"({"error":"Invalid JSON"})"},
      {"{}", 400, R"({"details":"toolCall: expected object","error":"Invalid request body"})"},
      {R"({"toolCall":null})", 400,
       R"({"details":"toolCall: expected object","error":"Invalid request body"})"},
      {R"({"toolCall":{"tool":")" + tool257 + R"("}})", 400,
       R"({"details":"toolCall.tool: exceeds 256 chars","error":"Invalid request body"})"},
      {R"({"toolCall":{"tool":"Bash"}})", 400,
       R"({"details":"toolCall.input: expected object","error":"Invalid request body"})"},
      {R"({"toolCall":{"tool":")" + tool256 + R"(","input":{}}})", 200, ""},
      {R"({"toolCall":{"tool":"","input":{}}})", 200, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(live, "POST", "/api/pending", c.body);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 60);
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer) << c.body.substr(0, 60);
    }
  }
  EXPECT_EQ(live.router().store().PendingCount(), 2);
}

TEST(Approvals, AWaitThatTimesOutLeavesTheApprovalDecidableButNotWaitable) {
  LiveServer live;
  const std::string id = create(live);
  EXPECT_EQ(call(live, "GET", "/api/pending/" + id + "/wait?timeout=1"),
            std::make_pair(200, std::string(R"({"status":"timeout"})")));
  EXPECT_EQ(call(live, "GET", "/api/pending/" + id + "/status").first, 200);
  EXPECT_THAT(call(live, "GET", "/api/json/pending").second, HasSubstr(id));  // still listed
  EXPECT_EQ(call(live, "GET", "/api/pending/" + id + "/wait?timeout=1"),
            std::make_pair(404, std::string(R"({"status":"notfound"})")));
  auto [status, body] = call(live, "POST", "/api/decide/" + id + "?decision=allow");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body,
            "<div class=\"card\" style=\"border-left: 4px solid #22c55e; opacity: 0.7;\">"
            "<p>Approved: <code>Bash</code></p></div>");
  EXPECT_EQ(call(live, "GET", "/api/pending/" + id + "/status").first, 404);
}

// A store held by another process costs the creation no time: the hook
// posts with a deadline no longer than the store's busy time-out, and the
// history row follows once the store is free.
TEST(Approvals, ABusyStoreDoesNotHoldTheCreationsAnswer) {
  LiveServer live;
  auto other = db::Open(config::DBPath());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->SQLDB()->Exec("BEGIN EXCLUSIVE"));
  const auto start = std::chrono::steady_clock::now();
  const std::string id = create(live);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE((*other)->SQLDB()->Exec("COMMIT"));
  EXPECT_EQ(historyRow(id).size(), 9u);
}

TEST(Approvals, ADecisionReleasesTheWaitingPollAtOnce) {
  LiveServer live;
  struct Case {
    std::string query;
    std::string wire;
    std::string timeout = "30000";
  } cases[] = {{"?decision=block", "block"}, {"?decision=allow", "allow"},
               {"?decision=deny", "block"}, {"", "block"},
               // A wait too long for the clock still waits (it once ended at once).
               {"?decision=allow", "allow", "9223372036854775807"}};
  for (const auto& c : cases) {
    const std::string id = create(live);
    auto waiting = std::async(std::launch::async, [&] {
      return call(live, "GET", "/api/pending/" + id + "/wait?timeout=" + c.timeout, "", 35s);
    });
    ASSERT_TRUE(pollsWaiting(live, id, 1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(live, "POST", "/api/decide/" + id + c.query).first, 200);
    auto [status, body] = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, R"({"decision":")" + c.wire + R"(","status":"decided"})") << c.query;
  }
}

TEST(Approvals, ADecisionBeforeAnyPollLeavesNothingToWaitOn) {
  LiveServer live;
  const std::string id = create(live);
  EXPECT_EQ(call(live, "POST", "/api/decide/" + id + "?decision=allow&by=%20ops%01user%20").first, 200);
  EXPECT_EQ(call(live, "GET", "/api/pending/" + id + "/wait?timeout=1000"),
            std::make_pair(404, std::string(R"({"status":"notfound"})")));
  EXPECT_EQ(call(live, "POST", "/api/decide/" + id),
            std::make_pair(404, std::string(R"({"error":"Not found"})")));
  const auto row = historyRow(id);
  ASSERT_EQ(row.size(), 9u);
  EXPECT_EQ(std::get<std::string>(row[5]), "allow");
  EXPECT_EQ(std::get<std::string>(row[6]), "opsuser");
  EXPECT_GE(std::get<int64_t>(row[8]), std::get<int64_t>(row[7]));

  // An empty name keeps what the row held.
  const std::string other = create(live);
  EXPECT_EQ(call(live, "POST", "/api/decide/" + other + "?by=%01%02").first, 200);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(historyRow(other)[6]));
}

TEST(Approvals, AClientThatLeavesKeepsTheChannelForTheNextPoll) {
  LiveServer live;
  const std::string id = create(live);
  {
    testutil::RawConn gone(live.port(), testutil::GetRequest("/api/pending/" + id + "/wait?timeout=60000"));
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(pollsWaiting(live, id, 1));
  }
  ASSERT_TRUE(pollsWaiting(live, id, 0));
  auto waiting = std::async(std::launch::async, [&] {
    return call(live, "GET", "/api/pending/" + id + "/wait?timeout=30000", "", 35s);
  });
  ASSERT_TRUE(pollsWaiting(live, id, 1));
  EXPECT_EQ(call(live, "POST", "/api/decide/" + id + "?decision=allow").first, 200);
  EXPECT_EQ(waiting.get().second, R"({"decision":"allow","status":"decided"})");
}

TEST(Approvals, EvictionKeepsTheNewestHundredAndDropsTheOld) {
  LiveServer live;
  Store& store = live.router().store();
  // One older than ten minutes, with a poll waiting on it.
  auto old = std::make_shared<PendingApproval>();
  old->ID = "old";
  old->CreatedAt = base::UnixMillis(base::Now()) - 600001;
  store.AddPending(old);
  (void)store.CreateDecisionChannel("old");
  auto waiting = std::async(std::launch::async, [&] {
    return call(live, "GET", "/api/pending/old/wait?timeout=30000", "", 35s);
  });
  ASSERT_TRUE(pollsWaiting(live, "old", 1));
  const std::string first = create(live);
  EXPECT_EQ(waiting.get().second, R"({"status":"timeout"})");  // evicted before the sweeper
  EXPECT_EQ(store.GetPending("old"), nullptr);

  std::this_thread::sleep_for(2ms);  // the first is the oldest by a margin
  for (int i = 1; i < 100; ++i) (void)create(live);
  EXPECT_EQ(store.PendingCount(), 100);
  (void)create(live);
  EXPECT_EQ(store.PendingCount(), 101);  // a hundred kept, plus the new one
  EXPECT_NE(store.GetPending(first), nullptr);
  (void)create(live);
  EXPECT_EQ(store.PendingCount(), 101);
  EXPECT_EQ(store.GetPending(first), nullptr);  // the oldest went
}

TEST(Approvals, TheListShowsTheTenOldestMasked) {
  LiveServer live;
  std::vector<std::string> ids;
  ids.push_back(create(live,
                       R"({"toolCall":{"tool":"Bash","input":{"command":"curl -H 'Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz0123456789'"}},)"
                       R"("ruleId":"ask-curl","ruleMessage":"network","prompt":"Allow?"})"));
  for (int i = 1; i < 12; ++i) {
    std::this_thread::sleep_for(2ms);
    ids.push_back(create(live));
  }
  auto [status, body] = call(live, "GET", "/api/json/pending");
  ASSERT_EQ(status, 200);
  auto doc = base::json::Parse(body);
  ASSERT_TRUE(doc && doc->is_array()) << body;
  ASSERT_EQ(doc->size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ((*doc)[i]["id"], ids[i]);
  const auto& first = (*doc)[0];
  EXPECT_EQ(first["ruleId"], "ask-curl");
  EXPECT_EQ(first["ruleMessage"], "network");
  EXPECT_EQ(first["prompt"], "Allow?");
  EXPECT_EQ(first["toolCall"]["tool"], "Bash");
  const std::string shown = first["toolCall"]["input"]["command"].get<std::string>();
  EXPECT_THAT(shown, HasSubstr("[REDACTED_SECRET]"));
  EXPECT_THAT(shown, ::testing::Not(HasSubstr("sk-abcdefghijklmnop")));
  EXPECT_TRUE((*doc)[1]["prompt"].is_null());
  EXPECT_EQ((*doc)[1]["ruleId"], "");
}

TEST(Approvals, ALongToolCallIsCappedInItsHistoryRow) {
  LiveServer live;
  const std::string command(5000, 'a');
  const std::string id =
      create(live, R"({"toolCall":{"tool":"Bash","input":{"command":")" + command + R"("},"pid":42}})");
  const auto row = historyRow(id);
  ASSERT_EQ(row.size(), 9u);
  const std::string text = std::get<std::string>(row[1]);
  const std::string whole = R"({"tool":"Bash","input":{"command":")" + command + R"("},"pid":42})";
  EXPECT_EQ(text, whole.substr(0, 4096) + "…[truncated]");
}

TEST(ApprovalsAutopilot, AlwaysAllowAndAlwaysDenyDecideAndSaveARule) {
  LiveServer live;
  testing::TempDir rules;
  live.router().store().SetRulesDir(rules.path());
  const std::string file = rules.Sub("autopilot.rules");
  const std::string npm = R"({"toolCall":{"tool":"Bash","input":{"command":"npm test"}}})";

  for (int round = 0; round < 2; ++round) {
    const std::string id = create(live, npm);
    auto waiting = std::async(std::launch::async, [&] {
      return call(live, "GET", "/api/pending/" + id + "/wait?timeout=30000", "", 35s);
    });
    ASSERT_TRUE(pollsWaiting(live, id, 1));
    EXPECT_EQ(call(live, "POST", "/api/autopilot/always-allow/" + id),
              std::make_pair(200, std::string("<div class=\"card\" style=\"border-left: 4px solid #22c55e; "
                                              "opacity: 0.7;\"><p>Always Allowed: <code>Bash</code> — rule "
                                              "saved to autopilot.rules</p></div>")));
    EXPECT_EQ(waiting.get().second, R"({"decision":"allow","status":"decided"})");
    EXPECT_EQ(live.router().store().GetPending(id), nullptr);
  }
  const std::string text = base::ReadFile(file).value_or("");
  const std::string head = "rule autopilot-allow-65e03cf6 {";
  ASSERT_NE(text.find(head), std::string::npos) << text;
  EXPECT_EQ(text.find(head, text.find(head) + 1), std::string::npos) << "one block only";

  const std::string id = create(live, npm);
  auto [status, body] = call(live, "POST", "/api/autopilot/always-deny/" + id);
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, HasSubstr("#ef4444"));
  EXPECT_THAT(body, HasSubstr("<p>Always Denied: <code>Bash</code> — rule saved to autopilot.rules</p>"));
  EXPECT_THAT(base::ReadFile(file).value_or(""), HasSubstr("  DENY execution\n  IF command CONTAINS \"npm test\"\n"));
  EXPECT_EQ(historyRow(id)[5], db::Value(std::string("block")));
  EXPECT_EQ(historyRow(id)[6], db::Value(std::string("dashboard")));

  EXPECT_EQ(call(live, "POST", "/api/autopilot/always-allow/unknown"),
            std::make_pair(404, std::string(R"({"error":"Not found"})")));
}

TEST(ApprovalsAutopilot, ARuleThatCannotBeWrittenIsNotReportedSaved) {
  LiveServer live;
  testing::TempDir dir;
  live.router().store().SetRulesDir(dir.Write("not-a-folder", "x"));
  const std::string id = create(live);
  auto [status, body] = call(live, "POST", "/api/autopilot/always-allow/" + id);
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, HasSubstr("<p>Always Allowed: <code>Bash</code> — rule not saved: "
                              "autopilot.rules could not be written</p>"));
  EXPECT_EQ(live.router().store().GetPending(id), nullptr);  // the decision still applies
}

TEST(ApprovalsAutopilot, AllowThroughPriorities) {
  LiveServer live;
  testing::TempDir rules;
  live.router().store().SetRulesDir(rules.path());
  auto sink = std::make_shared<testutil::CaptureSink>();
  auto stream = testutil::OpenStream(live.router().hub(), sink);
  const std::string read = R"({"tool":" Read ","input":"{\"file_path\":\"/x\"}")";
  EXPECT_EQ(call(live, "POST", "/api/autopilot/allow-through", read + "}"),
            std::make_pair(200, std::string(R"({"ok":true,"priority":81,"ruleName":"autopilot-allow-5e980e6e","written":true})")));
  EXPECT_THAT(sink->text(), HasSubstr("event: rules-changed\n\n"));
  // The same again, at the same priority, changes nothing.
  EXPECT_EQ(call(live, "POST", "/api/autopilot/allow-through", read + "}").second,
            R"({"ok":true,"priority":81,"ruleName":"autopilot-allow-5e980e6e","written":false})");

  for (auto [id, priority] : {std::pair<const char*, int64_t>{"low", 50}, {"high", 120}, {"mid", 90}}) {
    db::Rule r;
    r.ID = id;
    r.Priority = priority;
    r.Decision = "ask";
    r.Target = "any";
    r.Groups = "[]";
    r.Message = "m";
    r.Enabled = 1;
    ASSERT_TRUE(live.router().db()->UpsertRule(r));
  }
  struct Case {
    std::string extra;
    int64_t priority;
  } cases[] = {{"", 121}, {R"(,"rule_id":"low")", 81}, {R"(,"rule_id":"mid")", 91}, {R"(,"rule_id":"gone")", 121}};
  for (const auto& c : cases) {
    auto [status, body] = call(live, "POST", "/api/autopilot/allow-through",
                               R"({"tool":"Grep","input":{"pattern":"TODO"})" + c.extra + "}");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(base::json::Parse(body).value()["priority"], c.priority) << c.extra;
  }
  // The upsert replaced the Grep block at each higher priority: one block, the last one.
  const std::string text = base::ReadFile(rules.Sub("autopilot.rules")).value_or("");
  EXPECT_EQ(text.find("priority 91"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("priority 121"));

  EXPECT_EQ(call(live, "POST", "/api/autopilot/allow-through", "nope"),
            std::make_pair(400, std::string(R"({"error":"Invalid JSON body"})")));
  EXPECT_EQ(call(live, "POST", "/api/autopilot/allow-through", R"({"tool":3})"),
            std::make_pair(400, std::string(R"({"error":"Invalid JSON body"})")));
  EXPECT_EQ(call(live, "POST", "/api/autopilot/allow-through", R"({"tool":"  "})"),
            std::make_pair(400, std::string(R"({"error":"Missing tool"})")));
}

TEST(ApprovalsHelpers, DecidedByAndEscaping) {
  EXPECT_EQ(approvalsSanitizeDecidedBy(""), "");
  EXPECT_EQ(approvalsSanitizeDecidedBy("  discord:ann\t\x7f "), "discord:ann");
  EXPECT_EQ(approvalsSanitizeDecidedBy(std::string(70, 'x')), std::string(64, 'x'));
  // A character that starts below byte 64 is kept whole; one that starts at 64 is not.
  EXPECT_EQ(approvalsSanitizeDecidedBy(std::string(63, 'x') + "é" + "y"), std::string(63, 'x') + "é");
  EXPECT_EQ(approvalsSanitizeDecidedBy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(approvalsConfirmFragment("Denied", "a&b<c>d'e\"f", "#ef4444", ""),
            "<div class=\"card\" style=\"border-left: 4px solid #ef4444; opacity: 0.7;\">"
            "<p>Denied: <code>a&amp;b&lt;c&gt;d&#39;e&quot;f</code></p></div>");
  EXPECT_EQ(approvalsCapToolCall(std::string(4096, 'e')), std::string(4096, 'e'));
}

TEST(ApprovalsSweeper, SweepsOnItsTimerUntilStopped) {
  LiveServer live;
  Store& store = live.router().store();
  auto old = std::make_shared<PendingApproval>();
  old->ID = "old";
  old->CreatedAt = base::UnixMillis(base::Now()) - 600001;
  store.AddPending(old);
  PendingSweeper sweeper(store, live.router().timers(), 20ms);
  sweeper.Start();
  EXPECT_TRUE(testing::WaitFor([&] { return store.PendingCount() == 0; }, 5s));
  sweeper.Stop();
  sweeper.Stop();
  store.AddPending(old);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(store.PendingCount(), 1);
}

}  // namespace
}  // namespace orv::server
