// The allow-list routes on a real `orv serve` (free loopback port): batches
// written to the data home's allowlist.rules and, with the same conditions,
// to the store; the listing; settling an ask from a batch; and the agent's
// WebFetch permissions in the test home's .claude/settings.json, edited
// without disturbing the rest of the file. Concurrent requests lose nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

#include "base/fs.h"
#include "config/paths.h"
#include "db/db.h"
#include "rules/rules.h"
#include "server/routes/allowlist.h"
#include "server/server_testutil.h"
#include "testing/serve.h"
#include "testing/serve_json.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using Json = nlohmann::json;

// Builds the entry text by plain concatenation, without escaping the value, so callers pass plain
// hostnames.
std::string Domain(const std::string& value, bool wildcard = false) {
  return R"({"kind":"domain","value":")" + value + R"(","wildcard":)" + (wildcard ? "true" : "false") + "}";
}
// Joins the entries into the "entries" array, and adds resolve_pending_id only when a pending id
// is given.
std::string Batch(const std::vector<std::string>& entries, const std::string& pending = "") {
  std::string out = R"({"entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? "," : "") + entries[i];
  return out + "]" + (pending.empty() ? "" : R"(,"resolve_pending_id":")" + pending + "\"") + "}";
}

class AllowlistServe : public ::testing::Test {
 protected:
  // Each test gets a fresh home and its own server process. The assertion ends the test if the
  // server did not become ready.
  void SetUp() override {
    serve_ = testing::StartServe(home_);
    ASSERT_TRUE(serve_->ready()) << serve_->Err();
  }
  testing::JSONReply Post(const std::string& path, const std::string& body) const {
    return testing::CallJSON(*serve_, "POST", path, body);
  }
  std::string allowlistPath() const { return config::Path("rules", "allowlist.rules"); }
  std::string settingsPath() const { return home_.path() + "/.claude/settings.json"; }
  // Opens the store from the test process and scans every rule for the id. Returns nullopt when
  // the store cannot be opened or no rule matches.
  std::optional<db::Rule> Row(const std::string& id) const {
    auto store = db::Open(config::DBPath());
    if (!store) return std::nullopt;
    for (db::Rule& r : (*store)->ListRules().value_or(std::vector<db::Rule>{})) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }

  testing::TestHome home_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

TEST_F(AllowlistServe, BatchWritesTheFileThenACompleteStoreRow) {
  // One bad entry does not fail the batch. The reply is still 200, and the error result echoes the
  // entry with its defaults filled in: manager "", wildcard false, override false.
  auto first = Post("/api/allowlist/batch", Batch({Domain("example.com"), R"({"kind":"url","value":"x"})",
                                                   R"({"kind":"package","value":"left-pad","manager":"npm"})"}));
  ASSERT_EQ(first.status, 200) << first.raw;
  const Json& results = first.body["results"];
  ASSERT_THAT(results, SizeIs(3));
  EXPECT_EQ(results[0]["status"], "created");
  // The rule id is "allow-domain-" followed by the value with its dots turned into dashes.
  EXPECT_EQ(results[0]["ruleId"], "allow-domain-example-com");
  EXPECT_EQ(results[0]["synced"], true);
  EXPECT_FALSE(results[0].contains("warning"));
  EXPECT_EQ(results[1]["status"], "error");
  EXPECT_EQ(results[1]["error"], "unknown entry kind \"url\" — must be 'domain' or 'package'");
  EXPECT_EQ(results[1]["synced"], false);
  EXPECT_EQ(results[1]["entry"], Json::parse(R"({"kind":"url","value":"x","manager":"","wildcard":false,"override":false})"));
  EXPECT_EQ(results[2]["status"], "created");
  EXPECT_EQ(first.body["resolved"], false);

  // Adding the same domain again reports "updated" with the same id. The file then holds the block
  // only once, because the first and last matches are at the same place.
  auto again = Post("/api/allowlist/batch", Batch({Domain("example.com")}));
  EXPECT_EQ(again.body["results"][0]["status"], "updated");
  EXPECT_EQ(again.body["results"][0]["ruleId"], "allow-domain-example-com");

  const std::string text = base::ReadFile(allowlistPath()).value_or("");
  ASSERT_THAT(text, HasSubstr("rule allow-domain-example-com {"));
  EXPECT_EQ(text.find("rule allow-domain-example-com {"), text.rfind("rule allow-domain-example-com {"));
  auto parsed = rules::ParseRulesText(text, allowlistPath());
  ASSERT_TRUE(parsed);
  const rules::ParsedRule* block = nullptr;
  for (const auto& r : *parsed) {
    if (r.ID == "allow-domain-example-com") block = &r;
  }
  ASSERT_NE(block, nullptr);
  auto row = Row("allow-domain-example-com");
  ASSERT_TRUE(row);
  // The store row carries fixed fields, the file path, and groups equal to the JSON of the parsed
  // file block.
  EXPECT_EQ(row->Priority, 70);
  EXPECT_EQ(row->Decision, "allow");
  EXPECT_EQ(row->Target, "any");
  EXPECT_EQ(row->Severity, "info");
  EXPECT_EQ(row->Groups, block->GroupsJSON().value_or("?"));
  EXPECT_NE(row->Groups, "[]");
  EXPECT_EQ(row->SourceFile, allowlistPath());
  EXPECT_EQ(row->Message, "Allowed example.com - added from the dashboard.");

  auto listed = testing::CallJSON(*serve_, "GET", "/api/json/allowlist");
  std::vector<std::string> shown;
  for (const auto& e : listed.body["entries"]) shown.push_back(e["display"]);
  // The listing is decoded from rule ids, where dots became dashes, so package "left-pad" comes
  // back as "npm:left.pad".
  EXPECT_THAT(shown, ::testing::UnorderedElementsAre("example.com", "npm:left.pad"));
}

// The batch is refused when it has 101 entries, empty or missing entries, a body that is not JSON,
// or a field of the wrong type. The last two share "Invalid JSON body.". No refusal creates the
// file, and exactly 100 entries are accepted.
TEST_F(AllowlistServe, RefusedBatches) {
  std::vector<std::string> many(101, Domain("example.com"));
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {Batch(many), "entries exceeds the maximum of 100 per batch."},
      {R"({"entries":[]})", "entries must be a non-empty array."},
      {"{}", "entries must be a non-empty array."},
      {"not json", "Invalid JSON body."},
      {R"({"entries":[{"kind":"domain","wildcard":"yes"}]})", "Invalid JSON body."},
  };
  for (const Case& c : cases) {
    auto got = Post("/api/allowlist/batch", c.body);
    EXPECT_EQ(got.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(got.body["error"], c.error) << c.body.substr(0, 40);
  }
  EXPECT_FALSE(base::PathExists(allowlistPath()));
  EXPECT_EQ(Post("/api/allowlist/batch", Batch(std::vector<std::string>(100, Domain("example.com")))).status, 200);
}

TEST_F(AllowlistServe, BatchSettlesTheAskThatPromptedIt) {
  // Creates the pending WebFetch ask that the batches below try to settle.
  auto pending = Post("/api/pending", R"({"toolCall":{"tool":"WebFetch","input":{"url":"https://docs.example.org/a"}}})");
  ASSERT_EQ(pending.status, 200) << pending.raw;
  const std::string id = pending.body["id"];

  // Nothing committed: the ask stays.
  auto failed = Post("/api/allowlist/batch", Batch({R"({"kind":"url","value":"x"})"}, id));
  EXPECT_EQ(failed.body["resolved"], false);
  EXPECT_EQ(testing::CallJSON(*serve_, "GET", "/api/pending/" + id + "/status").status, 200);
  EXPECT_EQ(Post("/api/allowlist/batch", Batch({Domain("example.org")}, "no-such-id")).body["resolved"], false);

  // A wildcard domain commits and settles the ask. The ask's status route then answers 404, and
  // the store records its decision as "allow".
  auto settled = Post("/api/allowlist/batch", Batch({Domain("example.org", true)}, id));
  EXPECT_EQ(settled.body["resolved"], true) << settled.raw;
  EXPECT_EQ(settled.body["results"][0]["ruleId"], "allow-domain-wild-example-org");
  EXPECT_EQ(testing::CallJSON(*serve_, "GET", "/api/pending/" + id + "/status").status, 404);
  EXPECT_EQ(testing::StoreCell(serve_->dataHome(), "SELECT decision FROM pending_approvals WHERE id = ?", {id}),
            "allow");
}

TEST_F(AllowlistServe, EveryBatchAnnouncesRulesChangedEvenWhenNothingCommitted) {
  // Opens a raw event stream with the token header, and waits for the connected comment before
  // posting, so the event that follows cannot arrive unread.
  testutil::RawConn stream(serve_->port(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brindlecot-Token: " +
                                               serve_->token() + "\r\n\r\n");
  ASSERT_THAT(stream.ReadUntil(": connected\n\n"), HasSubstr(": connected\n\n"));
  auto failed = Post("/api/allowlist/batch", Batch({R"({"kind":"url","value":"x"})"}));
  ASSERT_EQ(failed.body["results"][0]["status"], "error");
  // Even a batch in which every entry failed emits rules-changed with an empty data line.
  EXPECT_THAT(stream.ReadUntil("event: rules-changed\n"), HasSubstr("event: rules-changed\ndata:\n\n"));
}

TEST_F(AllowlistServe, ListingReadsTheRuleFilesOnlyWhileTheStoreHasNoAllowRow) {
  // The hand-written file holds one non-allow rule and one allow-domain-wild rule. While the store
  // has no allow row, the listing is built from the files and shows only the allow rule. Its value
  // is decoded from the id, and its message comes from MESSAGE.
  home_.dir().Write(".brindlecot/rules/hand.rules",
                    "rule other {\n  LOG any\n  IF command CONTAINS \"x\"\n}\n"
                    "rule allow-domain-wild-a-b {\n  ALLOW network\n  IF command CONTAINS \"a.b\"\n  MESSAGE \"m\"\n}\n");
  auto fromFiles = testing::CallJSON(*serve_, "GET", "/api/json/allowlist");
  EXPECT_EQ(fromFiles.raw,
            R"({"entries":[{"ruleId":"allow-domain-wild-a-b","kind":"domain","value":"a.b","wildcard":true,)"
            R"("override":false,"display":"*.a.b","message":"m","enabled":true}]})");
  // Once a batch writes a store row, the listing comes from the store only, and the hand-written
  // rule no longer appears.
  ASSERT_EQ(Post("/api/allowlist/batch", Batch({Domain("example.com")})).status, 200);
  auto fromStore = testing::CallJSON(*serve_, "GET", "/api/json/allowlist");
  ASSERT_THAT(fromStore.body["entries"], SizeIs(1));
  EXPECT_EQ(fromStore.body["entries"][0]["ruleId"], "allow-domain-example-com");
}

// Eight threads each post a different domain. The file must parse to eight rules, and each id must
// have a store row, so no write replaced another.
TEST_F(AllowlistServe, ConcurrentBatchesLoseNoEntry) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::vector<int> status(kWriters, 0);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      status[i] = Post("/api/allowlist/batch", Batch({Domain("host" + std::to_string(i) + ".example.com")})).status;
    });
  }
  for (auto& t : writers) t.join();
  const std::string text = base::ReadFile(allowlistPath()).value_or("");
  auto parsed = rules::ParseRulesText(text, allowlistPath());
  ASSERT_TRUE(parsed);
  EXPECT_THAT(*parsed, SizeIs(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(status[i], 200);
    EXPECT_TRUE(Row("allow-domain-host" + std::to_string(i) + "-example-com")) << i;
  }
}

TEST_F(AllowlistServe, WebFetchKeepsTheRestOfTheSettingsFile) {
  // The file uses the text "1.10", a 20-digit integer, a non-string allow entry 7, and keys out of
  // sorted order. The edit must keep each of these as it was, along with the 0600 mode.
  const std::string original =
      "{\n  \"zeta\": 1.10,\n  \"permissions\": {\n    \"deny\": [\"Bash(rm:*)\"],\n    \"allow\": [\"Bash(ls)\", 7]\n  },\n"
      "  \"alpha\": 12345678901234567890\n}\n";
  home_.dir().Write(".claude/settings.json", original);
  ASSERT_EQ(::chmod(settingsPath().c_str(), 0600), 0);
  // The base is trimmed and lowercased, and wildcard adds both the bare domain and its "*." form.
  const std::string body = R"({"base":" Example.COM ","wildcard":true})";

  auto added = Post("/api/allowed-domains/webfetch", body);
  ASSERT_EQ(added.status, 200) << added.raw;
  EXPECT_EQ(added.body["ok"], true) << added.raw;
  EXPECT_EQ(added.body["changed"], true);
  EXPECT_EQ(added.body["file"], settingsPath());
  EXPECT_EQ(added.body["entries"], Json::parse(R"j(["WebFetch(domain:example.com)","WebFetch(domain:*.example.com)"])j"));
  const std::string text = base::ReadFile(settingsPath()).value_or("");
  auto doc = Json::parse(text);
  EXPECT_EQ(doc["permissions"]["allow"],
            Json::parse(R"j(["Bash(ls)",7,"WebFetch(domain:example.com)","WebFetch(domain:*.example.com)"])j"));
  EXPECT_EQ(doc["permissions"]["deny"], Json::parse(R"j(["Bash(rm:*)"])j"));
  // Keys stay in the file's order and numbers keep their text.
  EXPECT_LT(text.find("\"zeta\""), text.find("\"permissions\""));
  EXPECT_LT(text.find("\"deny\""), text.find("\"allow\""));
  EXPECT_LT(text.find("\"permissions\""), text.find("\"alpha\""));
  EXPECT_THAT(text, HasSubstr("1.10"));
  EXPECT_THAT(text, HasSubstr("12345678901234567890"));
  struct stat st;
  ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A repeated add reports changed false and leaves the file byte for byte the same.
  auto same = Post("/api/allowed-domains/webfetch", body);
  EXPECT_EQ(same.body["changed"], false);
  EXPECT_EQ(base::ReadFile(settingsPath()).value_or(""), text);

  // A remove takes the first copy only; with the wildcard both entries go.
  auto removed = Post("/api/allowed-domains/webfetch", R"({"base":"example.com","wildcard":true,"op":"remove"})");
  EXPECT_EQ(removed.body["changed"], true);
  EXPECT_EQ(Json::parse(base::ReadFile(settingsPath()).value_or("{}"))["permissions"]["allow"],
            Json::parse(R"j(["Bash(ls)",7])j"));
}

TEST_F(AllowlistServe, WebFetchRefusalsAndFilesItLeavesAlone) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The op is checked before the base, so "Add" (matching is case-sensitive) is reported even
  // beside a bad host. A trailing dot, a leading "*.", a single label and a leading hyphen are
  // invalid hosts. A non-string base counts as invalid JSON.
  const Case refused[] = {
      {R"({"base":"example.com","op":"Add"})", "op must be 'add' or 'remove'."},
      {R"({"base":"bad host","op":"Add"})", "op must be 'add' or 'remove'."},  // the op first
      {R"({"base":"example.com."})", "Invalid base host."},
      {R"({"base":"*.example.com"})", "Invalid base host."},
      {R"({"base":"localhost"})", "Invalid base host."},
      {R"({"base":"-a.example.com"})", "Invalid base host."},
      {R"({"base":7})", "Invalid JSON body."},
  };
  for (const Case& c : refused) {
    auto got = Post("/api/allowed-domains/webfetch", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(got.body["error"], c.error) << c.body;
    EXPECT_EQ(got.body["ok"], false) << c.body;
  }
  EXPECT_FALSE(base::PathExists(settingsPath()));

  // Removing from a missing file changes nothing; adding creates file and folder.
  EXPECT_EQ(Post("/api/allowed-domains/webfetch", R"({"base":"a.io","op":"remove"})").body["changed"], false);
  EXPECT_FALSE(base::PathExists(settingsPath()));
  EXPECT_EQ(Post("/api/allowed-domains/webfetch", R"({"base":"a.io"})").body["changed"], true);
  EXPECT_EQ(Json::parse(base::ReadFile(settingsPath()).value_or("{}")),
            Json::parse(R"j({"permissions":{"allow":["WebFetch(domain:a.io)"]}})j"));

  // Comments, a trailing comma, a null root, a non-object permissions and a non-array allow are
  // all left alone. The route answers 200 with ok false, and the file stays byte for byte the
  // same.
  const std::string unparsable[] = {
      "{\n  // the user's note\n  \"permissions\": {}\n}\n",
      "{\"permissions\": {\"allow\": []},}\n",
      "null\n",
      "{\"permissions\": \"all\"}\n",                 // not ours to replace
      "{\"permissions\": {\"allow\": \"WebFetch\"}}\n",  // nor this
  };
  for (const std::string& text : unparsable) {
    home_.dir().Write(".claude/settings.json", text);
    auto got = Post("/api/allowed-domains/webfetch", R"({"base":"a.io"})");
    EXPECT_EQ(got.status, 200) << text;
    EXPECT_EQ(got.body["ok"], false) << text;
    EXPECT_EQ(base::ReadFile(settingsPath()).value_or(""), text);
  }
  // For "{,}" the reply's error field gives the parse failure message.
  home_.dir().Write(".claude/settings.json", "{,}");
  EXPECT_EQ(Post("/api/allowed-domains/webfetch", R"({"base":"a.io"})").body["error"], "could not parse settings.json");
}

TEST_F(AllowlistServe, ConcurrentWebFetchAddsLoseNoEntry) {
  // Eight concurrent adds must all land while the unrelated "theme" key survives.
  home_.dir().Write(".claude/settings.json", "{\"theme\": \"dark\"}\n");
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      Post("/api/allowed-domains/webfetch", R"({"base":"h)" + std::to_string(i) + R"(.example.com"})");
    });
  }
  for (auto& t : writers) t.join();
  auto doc = Json::parse(base::ReadFile(settingsPath()).value_or("{}"));
  EXPECT_THAT(doc["permissions"]["allow"], SizeIs(kWriters));
  EXPECT_EQ(doc["theme"], "dark");
}

// ---- the pure parts ----

TEST(AllowlistWire, EntriesFromIds) {
  struct Case {
    std::string id;
    int64_t priority;
    std::string kind, value, manager, display;
    bool wildcard, override_;
  };
  // An id containing "wild" marks a wildcard. Override follows the priority passed in: 110 gives
  // true and 70 gives false. Package ids are split into manager and name, with dashes turned into
  // dots. "allow-pkg-single" yields an empty manager and value, and the display ":".
  const Case cases[] = {
      {"allow-domain-wild-a-b", 110, "domain", "a.b", "", "*.a.b", true, true},
      {"allow-domain-example-com", 70, "domain", "example.com", "", "example.com", false, false},
      {"allow-pkg-npm-left-pad", 70, "package", "left.pad", "npm", "npm:left.pad", false, false},
      {"allow-pkg-single", 70, "package", "", "", ":", false, false},
  };
  for (const Case& c : cases) {
    auto e = allowlistEntryFromID(c.id, c.priority, "m", true);
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->kind, c.kind) << c.id;
    EXPECT_EQ(e->value, c.value) << c.id;
    EXPECT_EQ(e->manager, c.manager) << c.id;
    EXPECT_EQ(e->display, c.display) << c.id;
    EXPECT_EQ(e->wildcard, c.wildcard) << c.id;
    EXPECT_EQ(e->override_, c.override_) << c.id;
  }
  // An id without the allow-domain or allow-pkg prefix, such as this one, yields no entry.
  EXPECT_FALSE(allowlistEntryFromID("autopilot-allow-1", 70, "", true));
}

}  // namespace
}  // namespace orv::server
