// Ask records: every ask verdict leaves a settled 'ask' row in the approvals
// history, the history keeps the newest 2,000 of them, and the dashboard's
// own rows are never touched.
#include "daemon/internal/ask_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "daemon_testutil.h"

namespace orv::daemon {
namespace {

using detail::encodeAskInput;
using testutil::FakeEngine;
using testutil::MakeRule;
using testutil::TestDeps;

// encodeAskInput writes {"tool":..,"input":..} with the input compacted, '<' escaped and an empty
// input as {}; the result is held to 4096 characters, a longer one cut there and marked with an
// ellipsis and '[truncated]'.
TEST(EncodeAskInput, Table) {
  // {"tool":"T","input":"<n x's>"} has n + 23 characters.
  const std::string exact = "\"" + std::string(4096 - 23, 'x') + "\"";
  const std::string over = "\"" + std::string(5000, 'x') + "\"";
  // Two two-byte characters at the front: a cut at 4096 bytes would keep only 4094 characters, so
  // the count below shows the cut goes by characters.
  const std::string wide = "\"" + std::string(4096, 'x').replace(0, 2, "\u00e9\u00e9") + "\"";
  struct {
    const char* name;
    std::string tool, input, want;
  } cases[] = {
      {"object", "Bash", R"({ "command": "a<b" })", R"({"tool":"Bash","input":{"command":"a\u003cb"}})"},
      {"empty input is an empty object", "Read", "", R"({"tool":"Read","input":{}})"},
      {"exactly the limit stays whole", "T", exact, R"({"tool":"T","input":)" + exact + "}"},
      {"longer is cut", "T", over,
       (R"({"tool":"T","input":)" + over).substr(0, 4096) + "\u2026[truncated]"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeAskInput(c.tool, c.input), c.want) << c.name;
  EXPECT_EQ(base::RuneCount(encodeAskInput("T", exact)), 4096u);
  // The limit counts characters, not bytes.
  const std::string cut = encodeAskInput("T", wide);
  EXPECT_EQ(base::RuneCount(cut), 4096u + base::RuneCount("\u2026[truncated]"));
}

// Open builds the daemon from the given deps and loads its store; Decision sends one request line
// and returns its 'decision', or '?' when the answer is not JSON.
class AskTest : public ::testing::Test {
 protected:
  void Open(Deps deps) {
    d_ = std::make_unique<detail::Daemon>(std::move(deps));
    ASSERT_TRUE(d_->openStoreAndLoad());
  }
  std::string Decision(const std::string& line) {
    auto v = base::json::Parse(d_->answerFor(line + "\n"));
    return v ? (*v)["decision"].get<std::string>() : "?";
  }
  // id, tool, input, rule_id, rule_message, prompt, decision, created = resolved, source.
  std::vector<std::vector<std::string>> Rows(const std::string& where = "1") {
    // FlushAudit runs first so rows the daemon has queued reach the store before the query.
    testutil::FlushAudit(*d_);
    std::vector<std::vector<std::string>> out;
    // NULL columns read as '<NULL>' so they differ from empty text, and created_at = resolved_at
    // reads '1' for a row settled when it was made.
    auto st = env_.store().SQLDB()->QueryEach(
        "SELECT id, tool, input, rule_id, rule_message, COALESCE(prompt, '<NULL>'), "
        "COALESCE(decision, '<NULL>'), created_at = resolved_at, COALESCE(source, '<NULL>') "
        "FROM pending_approvals WHERE " + where + " ORDER BY rowid",
        {}, [&](const db::Row& r) -> base::Status {
          auto& row = out.emplace_back();
          for (int i = 0; i < r.ColumnCount(); ++i) row.push_back(r.Text(i));
          return base::Ok();
        });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  testutil::DaemonEnv env_;
  testutil::FakeClock clock_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::unique_ptr<detail::Daemon> d_;
};

TEST_F(AskTest, AskVerdictsLeaveSettledRows) {
  env_.Upsert(MakeRule("ask-1", "Bash", "ask", 10, "needs a yes"));
  env_.Upsert(MakeRule("block-1", "Write", "block"));
  Open(TestDeps(engine_, &clock_));
  EXPECT_EQ(Decision(R"({"tool":"Bash","input":{"command":"deploy"}})"), "ask");
  EXPECT_EQ(Decision(R"({"tool":"Bash","client":"cursor"})"), "ask");
  EXPECT_EQ(Decision(R"({"tool":"Write"})"), "block");  // not an ask: no row
  // A block turned into an ask by the mode is recorded like any ask.
  env_.SetMode("soft");
  EXPECT_EQ(Decision(R"({"tool":"Write"})"), "ask");

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0][0].starts_with("ask_")) << rows[0][0];
  EXPECT_EQ(rows[0][0].size(), 4u + 36u);
  // The first request names no client, so its source is 'native'; the rule's message is kept and
  // no prompt is stored.
  EXPECT_EQ(rows[0], (std::vector<std::string>{rows[0][0], "Bash",
                                               R"({"tool":"Bash","input":{"command":"deploy"}})",
                                               "ask-1", "needs a yes", "<NULL>", "ask", "1", "native"}));
  // Without input the row stores {}, and the request's client 'cursor' becomes the source.
  EXPECT_EQ(rows[1][2], R"({"tool":"Bash","input":{}})");
  EXPECT_EQ(rows[1][8], "cursor");
  // The mode-changed ask keeps the id of the block rule that matched.
  EXPECT_EQ(rows[2][3], "block-1");
}

TEST_F(AskTest, HistoryKeepsTheNewest2000AndLeavesDashboardRows) {
  env_.Upsert(MakeRule("ask-1", "Bash", "ask"));
  Open(TestDeps(engine_, &clock_));
  auto* sql = env_.store().SQLDB();
  // Two dashboard rows, one pending and one decided, must survive the pruning of ask rows.
  ASSERT_TRUE(sql->Exec("INSERT INTO pending_approvals (id, tool, input, rule_id, rule_message, "
                        "created_at, source) VALUES ('dash-pending', 'Bash', '{}', 'r', 'm', 1, "
                        "'dashboard')"));
  ASSERT_TRUE(sql->Exec("INSERT INTO pending_approvals (id, tool, input, rule_id, rule_message, "
                        "decision, created_at, resolved_at, source) VALUES ('dash-done', 'Bash', "
                        "'{}', 'r', 'm', 'allow', 1, 2, 'dashboard')"));
  // 2,001 asks, each a second apart on the fake clock, exceed the cap by one, so the first, with n
  // 0, is pruned and the row with n 1 is the oldest kept.
  for (int i = 0; i < 2001; ++i) {
    ASSERT_EQ(Decision(R"({"tool":"Bash","input":{"n":)" + std::to_string(i) + "}}"), "ask");
    clock_.Advance(std::chrono::seconds(1));
  }
  const auto asks = Rows("decision = 'ask'");
  ASSERT_EQ(asks.size(), 2000u);
  EXPECT_EQ(asks.front()[2], R"({"tool":"Bash","input":{"n":1}})");  // the oldest went
  EXPECT_EQ(Rows("source = 'dashboard'").size(), 2u);
}

}  // namespace
}  // namespace orv::daemon
