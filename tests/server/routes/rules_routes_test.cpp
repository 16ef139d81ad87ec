// The rule routes on a real `orv serve` (free loopback port) whose rules
// folder is the project's .brindlecot/rules: edits reach the file, then the
// store row, then evaluation; sync, reset, the folder switch, save-rule,
// the rule-test route, the write-enforcement switch and the listings.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"
#include "testing/serve.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A LOG decision with a MESSAGE: the hook lets the call through, returns the message as its
// reason, and the audit row records "log". That is how an enabled r1 is told from a disabled one
// below.
constexpr char kCurlRule[] =
    "rule r1 {\n"
    "  LOG execution\n"
    "  IF command CONTAINS \"curl\"\n"
    "  MESSAGE \"Blocks curl.\"\n"
    "}\n";

// A rule block that parses: one condition on its own id and a message.
std::string Rule(const std::string& id, const std::string& decision = "LOG any") {
  // The condition tests for the rule's own id, so each rule matches only commands that contain
  // that id.
  return "rule " + id + " {\n  " + decision + "\n  IF command CONTAINS \"" + id +
         "\"\n  MESSAGE \"About " + id + ".\"\n}\n";
}

// A reply reduced to its status and body; status stays 0 when the request itself fails.
struct Reply {
  int status = 0;
  std::string body;
  // A body that is not JSON gives a default value, so checks on such a body fail as comparisons.
  base::json::Json json() const {
    auto j = base::json::ParseSorted(body);
    return j ? *j : base::json::Json();
  }
};

// Runs `orv serve` over a test home whose rules folder is project/.brindlecot/rules. Edits are
// checked in the file, in the store through a connection of the test's own, and, where the hook is
// run, in evaluation.
class RulesServe : public ::testing::Test {
 protected:
  std::string rulesDir() const { return home_.dir().Sub("project/.brindlecot/rules"); }
  std::string rulePath(const std::string& rel) const { return rulesDir() + "/" + rel; }
  void WriteRule(const std::string& rel, const std::string& text) {
    home_.dir().Write("project/.brindlecot/rules/" + rel, text);
  }
  std::string ReadRule(const std::string& rel) const { return base::ReadFile(rulePath(rel)).value_or("<missing>"); }

  // The folder is made first, so it is in place when the server starts, even in tests that write
  // no rule.
  void Start() {
    ASSERT_TRUE(base::MkdirAll(rulesDir()));
    serve_ = testing::StartServe(home_);
    ASSERT_TRUE(serve_->ready()) << serve_->Err();
  }

  // The JSON content type is appended after any caller headers on every post, including bodies
  // that are empty or not JSON.
  Reply Post(const std::string& path, const std::string& body,
             std::vector<base::http::Header> headers = {}) const {
    base::http::Request req;
    req.method = "POST";
    req.url = path;
    req.body = body;
    req.headers = std::move(headers);
    req.headers.push_back({"Content-Type", "application/json"});
    auto res = serve_->Do(std::move(req));
    return res ? Reply{res->status, res->body} : Reply{};
  }
  Reply Get(const std::string& path) const {
    auto res = serve_->Get(path);
    return res ? Reply{res->status, res->body} : Reply{};
  }

  // The store's rows by id, read through a connection of our own.
  std::map<std::string, db::Rule> Rows() const {
    // A failed open or a failed listing yields an empty map, which the tests read as no rows.
    std::map<std::string, db::Rule> out;
    auto store = db::Open(config::DBPath());
    if (!store) return out;
    for (db::Rule& r : (*store)->ListRules().value_or(std::vector<db::Rule>{})) out[r.ID] = r;
    return out;
  }

  // Writes the rows one at a time; the first failure ends the helper through its ASSERT.
  void SeedAudit(const std::vector<db::AuditEntry>& rows) const {
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store) << store.error().message();
    for (const auto& e : rows) ASSERT_TRUE((*store)->LogAudit(e));
  }

  // What `orv hook eval --json` answers for a shell command, through the
  // daemon this service started, and the decision its audit row records:
  // "<decision>|<reason>|<audited decision>". Each call runs a command of
  // its own, so the hook's loop guards never see a repeat.
  std::string HookVerdict() {
    // The counter makes each command unique, so its audit row can be told from the rows of earlier
    // calls.
    const std::string command = "curl https://x.test/" + std::to_string(++calls_);
    base::json::Json call = {{"session_id", "s1"},
                             {"hook_event_name", "PreToolUse"},
                             {"tool_name", "Bash"},
                             {"tool_input", {{"command", command}}}};
    // ORV_WORKSPACE_NS points the hook at this server's workspace; the hook runs from the project
    // folder, with a 30 s limit and the call's JSON on its input.
    auto run = testing::RunOrv({"hook", "eval", "--json"},
                               {"ORV_WORKSPACE_NS=" + serve_->workspace(), "CLAUDECODE=1"},
                               base::json::Write(call), 30s, home_.dir().Sub("project"));
    auto out = base::json::ParseSorted(base::TrimSpace(run.out));
    // A reply without a decision is returned raw, so a failed check prints what the hook printed.
    if (!out || !out->contains("decision")) return run.out + run.err;
    std::string audited;
    // The audit row may land after the reply, so the recent rows are polled for up to 5 s for one
    // whose input holds this command; when none turns up, the third field stays empty.
    testing::WaitFor(
        [&] {
          auto store = db::Open(config::DBPath());
          if (!store) return false;
          auto rows = (*store)->QueryAuditRecent(20);
          for (const auto& row : rows.value_or(std::vector<db::AuditRow>{})) {
            if (row.Input.find(command) != std::string::npos) audited = row.Decision;
          }
          return !audited.empty();
        },
        5s);
    return (*out)["decision"].get<std::string>() + "|" + out->value("reason", "") + "|" + audited;
  }
  // Polls HookVerdict (a few calls, paced) until it gives want.
  bool HookGives(const std::string& want) {
    // At most ten tries 300 ms apart, so an edit not yet in force on the first call gets about
    // three seconds to take hold.
    for (int i = 0; i < 10; ++i) {
      if (HookVerdict() == want) return true;
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  testing::TestHome home_;
  std::unique_ptr<testing::ServeProcess> serve_;
  // Counts hook calls, feeding the unique commands.
  int calls_ = 0;
};

TEST_F(RulesServe, SwitchingARuleOffReachesTheFileTheStoreAndEvaluation) {
  WriteRule("x.rules", kCurlRule);
  Start();
  // The sync reads x.rules into the store: r1's decision is stored in lower case and its source as
  // the file's absolute path.
  Reply sync = Post("/api/rules/sync-to-db", "");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.json()["synced"], 1);
  auto rows = Rows();
  ASSERT_TRUE(rows.contains("r1"));
  EXPECT_EQ(rows["r1"].Decision, "log");
  EXPECT_THAT(rows["r1"].Groups, HasSubstr("curl"));
  EXPECT_EQ(rows["r1"].SourceFile, rulePath("x.rules"));
  // A LOG rule lets the call through, gives its message as the reason, and its audit row records
  // log.
  EXPECT_TRUE(HookGives("allow|Blocks curl.|log")) << HookVerdict();

  const std::string body = R"({"ruleId":"r1","enabled":false})";
  // Switching r1 off writes "enabled false" as the block's first line, sets the row's Enabled to
  // 0, and names the file relative to the folder; an identical second request reports changed
  // false.
  Reply off = Post("/api/rules/set-enabled", body);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body,
            R"({"changed":true,"file":"x.rules","ok":true,"rule":{"enabled":false,"id":"r1","source_file":"x.rules"}})");
  EXPECT_TRUE(ReadRule("x.rules").starts_with("rule r1 {\n  enabled false\n  LOG execution\n"));
  EXPECT_EQ(Rows()["r1"].Enabled, 0);
  EXPECT_EQ(Post("/api/rules/set-enabled", body).json()["changed"], false);
  // With r1 off no rule matches: the reason is empty and the audit row records allow.
  EXPECT_TRUE(HookGives("allow||allow")) << HookVerdict();

  // The toggle flips it back: an HTML row for a form post, JSON when asked.
  Reply html = Post("/api/rules/toggle", R"({"ruleId":"r1","file":"x.rules"})");
  // The first toggle turns r1 back on; the second, which asks for JSON, turns it off again, so r1
  // ends the test disabled.
  EXPECT_EQ(html.body,
            R"(<div class="rule-row" data-rule-id="r1" data-file="x.rules" data-enabled="true">r1 enabled</div>)");
  Reply json = Post("/api/rules/toggle", R"({"ruleId":"r1","file":"x.rules"})",
                    {{"Accept", "application/json"}});
  EXPECT_EQ(json.body, R"({"file":"x.rules","rule":{"enabled":false,"id":"r1","source_file":"x.rules"}})");

  struct Bad {
    std::string body;
    int status;
    std::string want;
  };
  // A body that is not an object, or an enabled that is not a boolean, is bad_json. An id that
  // cleans to nothing is bad_ruleId here, where the insight routes answer missing_ruleId. A named
  // file must stay inside the folder and must exist.
  const Bad bad[] = {
      {"[1]", 400, R"({"error":"bad_json"})"},
      {R"({"ruleId":"r1","enabled":"no"})", 400, R"({"error":"bad_json"})"},
      {R"({"enabled":true})", 400, R"({"error":"missing_ruleId"})"},
      {R"({"ruleId":"!!","enabled":true})", 400, R"({"error":"bad_ruleId"})"},
      {R"({"ruleId":"r1"})", 400, R"({"error":"missing_enabled"})"},
      {R"({"ruleId":"zz","enabled":true})", 404, R"({"error":"unknown_rule"})"},
      {R"({"ruleId":"r1","enabled":true,"file":"../x.rules"})", 400, R"({"error":"bad_file"})"},
      {R"({"ruleId":"r1","enabled":true,"file":"y.rules"})", 404, R"({"error":"file_not_found"})"},
  };
  for (const Bad& b : bad) {
    Reply got = Post("/api/rules/set-enabled", b.body);
    EXPECT_EQ(got.status, b.status) << b.body;
    EXPECT_EQ(got.body, b.want) << b.body;
  }
}

TEST_F(RulesServe, DecisionsAndDeletes) {
  WriteRule("x.rules", kCurlRule);
  WriteRule("two.rules", "# first\n" + Rule("a") + "\n" + Rule("b", "DENY read"));
  Start();
  ASSERT_EQ(Post("/api/rules/sync-to-db", "").status, 200);

  // "deny" is accepted in lower case only; the file gets DENY and the store row gets block.
  Reply deny = Post("/api/rules/update-decision", R"({"ruleId":"r1","file":"x.rules","decision":"deny"})");
  EXPECT_EQ(deny.body, R"({"decision":"block","file":"x.rules","ok":true,"ruleId":"r1"})");
  EXPECT_THAT(ReadRule("x.rules"), HasSubstr("\n  DENY execution\n"));
  EXPECT_EQ(Rows()["r1"].Decision, "block");
  Reply wrong = Post("/api/rules/update-decision", R"({"ruleId":"r1","file":"x.rules","decision":"Deny"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"error":"Unknown decision: Deny"})");
  // Switching a to ask also adds a PROMPT line after its MESSAGE; the prompt text is the message
  // followed by " Allow this action?".
  ASSERT_EQ(Post("/api/rules/update-decision", R"({"ruleId":"a","file":"two.rules","decision":"ask"})").status, 200);
  EXPECT_THAT(ReadRule("two.rules"), HasSubstr("  ASK any\n"));
  EXPECT_THAT(ReadRule("two.rules"), HasSubstr("  MESSAGE \"About a.\"\n  PROMPT \"About a. Allow this action?\"\n}"));
  // This route answers a bad path as plain text, not JSON.
  EXPECT_EQ(Post("/api/rules/update-decision", R"({"ruleId":"a","file":"../two.rules","decision":"ask"})").body,
            "Invalid file path\n");

  // One block goes with the comment above it; the file stays for the other.
  Reply del = Post("/api/rules/delete", R"({"file":"two.rules","ruleId":"a"})");
  EXPECT_EQ(del.body, R"(<div class="rules-deleted" data-ok="1"></div>)");
  // The "# first" line goes with a, while the blank line that stood between the blocks stays at
  // the top.
  EXPECT_EQ(ReadRule("two.rules"), "\n" + Rule("b", "DENY read"));
  EXPECT_FALSE(Rows().contains("a"));
  EXPECT_EQ(Post("/api/rules/delete", R"({"file":"two.rules","ruleId":"zz"})").body, "Rule not found in file\n");
  // Deleting the whole file takes its rules out of the store too, so they
  // are no longer enforced.
  ASSERT_TRUE(Rows().contains("b"));
  // With no ruleId the file itself is removed.
  EXPECT_EQ(Post("/api/rules/delete", R"({"file":"two.rules"})").status, 200);
  EXPECT_FALSE(base::PathExists(rulePath("two.rules")));
  EXPECT_FALSE(Rows().contains("b"));
  EXPECT_TRUE(Rows().contains("r1"));
}

TEST_F(RulesServe, BulkAndAllRoutes) {
  WriteRule("m.rules", Rule("a") + Rule("b") + Rule("c"));
  WriteRule("team/t.rules", Rule("d"));
  Start();
  // Four rules: a, b and c in m.rules, and d in team/t.rules.
  ASSERT_EQ(Post("/api/rules/sync-to-db", "").json()["synced"], 4);

  // The bare d target fails as unknown_rule while the one naming team/t.rules is applied, so
  // changed is 2 and the error lists d.
  Reply set = Post("/api/rules/bulk-set-enabled",
                   R"({"enabled":false,"targets":[{"ruleId":"a"},{"ruleId":"d"},{"ruleId":"d","file":"team/t.rules"}]})");
  EXPECT_EQ(set.body, R"({"changed":2,"errors":[{"error":"unknown_rule","ruleId":"d"}],"ok":true,"skipped":0})");
  EXPECT_EQ(Rows()["d"].Enabled, 0);
  // "deny" is stored and reported as block.
  Reply dec = Post("/api/rules/bulk-update-decision", R"({"decision":"deny","targets":[{"ruleId":"b"}]})");
  EXPECT_EQ(dec.body, R"({"changed":1,"decision":"block","errors":[],"ok":true,"skipped":0})");
  // An empty target list and a target without a ruleId are both answered missing_targets.
  for (const char* body : {R"({"enabled":true,"targets":[]})", R"({"enabled":true,"targets":[{"file":"m.rules"}]})"}) {
    EXPECT_EQ(Post("/api/rules/bulk-set-enabled", body).body, R"({"error":"missing_targets"})") << body;
  }
  EXPECT_EQ(Post("/api/rules/bulk-update-decision", R"({"decision":"maybe","targets":[{"ruleId":"b"}]})").body,
            R"({"error":"bad_decision"})");

  // Only a and d were off, so 2 of the 4 rules change.
  Reply on = Post("/api/rules/enable-all", "");
  EXPECT_EQ(on.body, R"({"changed":2,"ok":true,"total":4})");
  EXPECT_EQ(Rows()["a"].Enabled, 1);

  // Two blocks of one file in one write; one the named file does not hold is
  // skipped, and its row stays: it is another file's rule, still in force.
  Reply del = Post("/api/rules/bulk-delete",
                   R"({"targets":[{"ruleId":"a","file":"m.rules"},{"ruleId":"c"},{"ruleId":"d","file":"m.rules"}]})");
  // What remains of m.rules is b alone, carrying the DENY the bulk decision wrote.
  EXPECT_EQ(del.body, R"({"changed":2,"errors":[{"error":"rule_not_found","ruleId":"d"}],"ok":true,"skipped":1})");
  EXPECT_EQ(ReadRule("m.rules"), Rule("b", "DENY any"));
  auto rows = Rows();
  EXPECT_FALSE(rows.contains("a"));
  EXPECT_FALSE(rows.contains("c"));
  EXPECT_TRUE(rows.contains("b"));
  EXPECT_TRUE(rows.contains("d"));

  // Any confirm other than the exact phrase is refused, with the phrase given in the hint, and no
  // file is touched.
  Reply refused = Post("/api/rules/uninstall-all", R"({"confirm":"yes"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"error":"confirm_required","hint":"POST {\"confirm\":\"UNINSTALL_ALL_RULES\"} to proceed"})");
  EXPECT_TRUE(base::PathExists(rulePath("m.rules")));
  Reply all = Post("/api/rules/uninstall-all", R"({"confirm":"UNINSTALL_ALL_RULES"})");
  // Every file is removed, the subfolder's included, each listed relative to the folder, and the
  // store is left with no rules.
  EXPECT_EQ(all.body, R"({"errors":[],"ok":true,"removed":["m.rules","team/t.rules"],"removedCount":2})");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RulesServe, ConcurrentEditsOfOneFileAreAllKept) {
  std::string text;
  constexpr int kRules = 12;
  for (int i = 0; i < kRules; ++i) text += Rule("c" + std::to_string(i));
  WriteRule("c.rules", text);
  Start();
  std::vector<std::thread> threads;
  // Twelve threads each switch off a different rule of the same file at once; a lost
  // read-modify-write would leave some block without its "enabled false" line.
  for (int i = 0; i < kRules; ++i) {
    threads.emplace_back([this, i] {
      Post("/api/rules/set-enabled", R"({"ruleId":"c)" + std::to_string(i) + R"(","enabled":false})");
    });
  }
  for (auto& t : threads) t.join();
  const std::string after = ReadRule("c.rules");
  for (int i = 0; i < kRules; ++i) {
    EXPECT_THAT(after, HasSubstr("rule c" + std::to_string(i) + " {\n  enabled false\n"));
  }
}

// The daemon enforces the store's rows: an edit whose row the store refuses
// (here a trigger; a store locked past its busy time-out alike) is answered
// as failed and the file goes back, so the dashboard never shows a change
// that is not in force. The same edits pass once the store takes them.
TEST_F(RulesServe, AnEditTheStoreRefusesIsUndoneAndReported) {
  // The comment line and the blank line between the blocks are part of the text every refused edit
  // must leave byte for byte.
  const std::string text = "# mine\n" + Rule("a", "DENY execution") + "\n" + Rule("b");
  WriteRule("m.rules", text);
  Start();
  ASSERT_EQ(Post("/api/rules/sync-to-db", "").json()["synced"], 2);
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store) << store.error().message();
  // One trigger per statement kind makes every write to the rules table abort, so any edit that
  // touches the store fails there.
  for (const char* op : {"UPDATE", "DELETE", "INSERT"}) {
    ASSERT_TRUE((*store)->SQLDB()->Exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON rules "
                                                    "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                                                    op)));
  }
  // Single edits answer 500; the bulk routes answer 200 and carry the store failure in their
  // per-target errors. Each reply names store_update_failed, reports no change, and leaves the
  // file reading as before.
  const struct {
    const char* path;
    const char* body;
    int status;
  } edits[] = {
      {"/api/rules/set-enabled", R"({"ruleId":"a","enabled":false})", 500},
      {"/api/rules/toggle", R"({"ruleId":"a","file":"m.rules"})", 500},
      {"/api/rules/update-decision", R"({"ruleId":"a","file":"m.rules","decision":"log"})", 500},
      {"/api/rules/delete", R"({"file":"m.rules","ruleId":"a"})", 500},
      {"/api/rules/delete", R"({"file":"m.rules"})", 500},
      {"/api/rules/customize", R"({"ruleId":"a","enabled":false})", 500},
      {"/api/rules/customize", R"({"ruleId":"a","delete":true})", 500},
      {"/api/rules/bulk-set-enabled", R"({"enabled":false,"targets":[{"ruleId":"a"}]})", 200},
      {"/api/rules/bulk-update-decision", R"({"decision":"log","targets":[{"ruleId":"a"}]})", 200},
      {"/api/rules/bulk-delete", R"({"targets":[{"ruleId":"a"},{"ruleId":"b"}]})", 200},
      {"/api/rules/uninstall-all", R"({"confirm":"UNINSTALL_ALL_RULES"})", 500},
  };
  for (const auto& e : edits) {
    Reply got = Post(e.path, e.body);
    EXPECT_EQ(got.status, e.status) << e.path << " " << e.body;
    EXPECT_THAT(got.body, HasSubstr("store_update_failed: ")) << e.path << " " << e.body;
    EXPECT_THAT(got.body, Not(HasSubstr("\"changed\":1"))) << e.path;
    EXPECT_EQ(ReadRule("m.rules"), text) << e.path << " " << e.body;
  }
  // disable-all changes nothing and leaves the file alone; in the store a stays enabled with
  // decision block.
  EXPECT_EQ(Post("/api/rules/disable-all", "").body, R"({"changed":0,"ok":true,"total":2})");
  EXPECT_EQ(ReadRule("m.rules"), text);
  auto rows = Rows();
  EXPECT_EQ(rows["a"].Enabled, 1);
  EXPECT_EQ(rows["a"].Decision, "block");
  EXPECT_TRUE(rows.contains("b"));

  // With the triggers dropped, the same switch passes and reaches the store.
  for (const char* op : {"UPDATE", "DELETE", "INSERT"}) {
    ASSERT_TRUE((*store)->SQLDB()->Exec(fmt::format("DROP TRIGGER refuse_{}", op)));
  }
  EXPECT_EQ(Post("/api/rules/set-enabled", R"({"ruleId":"a","enabled":false})").status, 200);
  EXPECT_EQ(Rows()["a"].Enabled, 0);
}

// Rule files and the project's config.toml are replaced whole: on a full
// disk the edit fails and the file keeps all it held, where a rewrite in
// place would leave it cut off (a rule file inside a block). Needs a small
// tmpfs of its own (skipped where mounting is not allowed).
TEST_F(RulesServe, AFullDiskLeavesRuleFilesAndConfigWhole) {
  // .brindlecot itself is the mount point, so both the rule file and config.toml live on the 64
  // KiB disk.
  const std::string project = home_.dir().Sub("project/.brindlecot");
  ASSERT_TRUE(base::MkdirAll(project));
  if (::mount("tmpfs", project.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, failed ASSERTs included; MNT_DETACH unmounts even while
  // something still holds the mount.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{project};
  ASSERT_TRUE(base::MkdirAll(rulesDir()));
  // One page each, so a line more needs a page the disk no longer has.
  auto page = [](const std::string& head, const std::string& tail) {
    return head + std::string(4096 - head.size() - tail.size() - 1, '#') + "\n" + tail;
  };
  const std::string text = page("#", Rule("big", "DENY execution"));
  const std::string config = page("[hook]\n# ", "[other]\nx = 1\n");
  ASSERT_EQ(text.size(), 4096u);
  ASSERT_EQ(config.size(), 4096u);
  WriteRule("big.rules", text);
  ASSERT_TRUE(base::WriteFile(project + "/config.toml", config));
  {
    // Writes 4 KiB blocks until the disk refuses more, so no new page is left for the edits.
    const int fd = ::open((project + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  Start();
  // Each edit answers 500 and the file still reads exactly as before.
  Reply got = Post("/api/rules/set-enabled", R"({"ruleId":"big","enabled":false})");
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_EQ(ReadRule("big.rules"), text);
  got = Post("/api/rules/update-decision", R"({"ruleId":"big","file":"big.rules","decision":"ask"})");
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_EQ(ReadRule("big.rules"), text);
  // The write-enforcement switch rewrites config.toml; it fails the same way, and the file keeps
  // all its sections.
  got = Post("/api/json/rule-write-enforcement", R"({"enforced":true})");
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_EQ(base::ReadFile(project + "/config.toml").value_or(""), config);
}

TEST_F(RulesServe, LinksCannotCarryAnEditOutsideTheFolder) {
  // The outside file holds content that no edit may reach.
  const std::string outside = home_.dir().Write("elsewhere/o.rules", "rule o {\n  LOG any\n}\n");
  Start();
  // The links are made after start: o.rules points at the outside file, and sub at the outside
  // folder.
  ASSERT_EQ(::symlink(outside.c_str(), rulePath("o.rules").c_str()), 0);
  ASSERT_EQ(::symlink(home_.dir().Sub("elsewhere").c_str(), rulePath("sub").c_str()), 0);
  // Refused both when the request names the file and when the file is left to be found by id;
  // update-decision and delete answer the same refusal as plain text.
  EXPECT_EQ(Post("/api/rules/set-enabled", R"({"ruleId":"o","enabled":false,"file":"o.rules"})").body,
            R"({"error":"bad_file"})");
  EXPECT_EQ(Post("/api/rules/set-enabled", R"({"ruleId":"o","enabled":false})").body, R"({"error":"bad_file"})");
  EXPECT_EQ(Post("/api/rules/update-decision", R"({"ruleId":"o","file":"sub/o.rules","decision":"deny"})").body,
            "Invalid file path\n");
  EXPECT_EQ(Post("/api/rules/delete", R"({"file":"sub/o.rules"})").body, "Invalid file path\n");
  // disable-all passes over the linked file, so nothing changes and the outside file keeps its
  // text.
  EXPECT_EQ(Post("/api/rules/disable-all", "").json()["changed"], 0);
  EXPECT_EQ(base::ReadFile(outside).value(), "rule o {\n  LOG any\n}\n");
}

TEST_F(RulesServe, SyncPrunesResetRefillsAndTheFolderSwitches) {
  std::string six;
  for (int i = 1; i <= 6; ++i) six += Rule("p" + std::to_string(i));
  WriteRule("six.rules", six);
  // k carries priority 90 and an OR of two conditions, and both conditions must reach the stored
  // groups.
  WriteRule("keep.rules",
            "rule k {\n  priority 90\n  DENY execution\n  IF command CONTAINS \"a\"\n"
            "  OR command CONTAINS \"b\"\n  MESSAGE \"k\"\n}\n");
  Start();
  {
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store);
    // A row whose source lies outside the rules folder; the sync neither counts nor prunes it.
    db::Rule foreign;
    foreign.ID = "foreign";
    foreign.Priority = 10;
    foreign.Severity = "info";
    foreign.Decision = "log";
    foreign.Target = "any";
    foreign.Groups = "[]";
    foreign.SourceFile = home_.dir().Sub("other/f.rules");
    ASSERT_TRUE((*store)->UpsertRule(foreign));
  }
  // Seven: the six p rules plus k, with foreign not counted.
  ASSERT_EQ(Post("/api/rules/sync-to-db", "").json()["synced"], 7);
  auto k = Rows()["k"];
  EXPECT_EQ(k.Decision, "block");
  EXPECT_EQ(k.Priority, 90);
  EXPECT_THAT(k.Groups, HasSubstr(R"("value":"a")"));
  EXPECT_THAT(k.Groups, HasSubstr(R"("value":"b")"));

  ASSERT_TRUE(base::RemoveFile(rulePath("six.rules")));
  // With six.rules gone its six rows are orphans; the message names at most five of them and ends
  // with an ellipsis.
  Reply pruned = Post("/api/rules/sync-to-db", "");
  EXPECT_EQ(pruned.json()["pruned_count"], 6);
  EXPECT_EQ(pruned.json()["message"],
            "Synced 1 rules from files to SQLite. Pruned 6 orphan(s): p1, p2, p3, p4, p5…." );
  EXPECT_TRUE(Rows().contains("foreign"));

  // A file that stops parsing keeps its rules' rows until it parses again.
  WriteRule("keep.rules", "rule k {\n  DENY execution\n  IF command BOGUS\n  MESSAGE \"k\"\n}\n");
  // The broken file counts as skipped, and k keeps its last good row.
  Reply broken = Post("/api/rules/sync-to-db", "");
  EXPECT_EQ(broken.json()["skipped"], 1) << broken.body;
  EXPECT_TRUE(Rows().contains("k"));
  WriteRule("keep.rules", Rule("k", "DENY execution"));

  // A last block left without its closing line is enforced by the roads
  // that read the files: the sync names it as skipped and keeps its row,
  // also for a file that holds nothing else.
  ASSERT_EQ(Post("/api/rules/sync-to-db", "").json()["synced"], 1);
  // Dropping the final "}\n" leaves k's block open at the end of the file.
  std::string open = Rule("k", "DENY execution");
  ASSERT_TRUE(open.ends_with("}\n"));
  open.resize(open.size() - 2);
  WriteRule("keep.rules", open);
  WriteRule("lone.rules", "rule u {\n  DENY execution\n  IF command CONTAINS \"u\"\n  MESSAGE \"u\"\n");
  Reply unclosed = Post("/api/rules/sync-to-db", "");
  // Both open blocks are named as skipped, one per file, and k's row remains.
  EXPECT_EQ(unclosed.json()["skipped"], 2) << unclosed.body;
  EXPECT_THAT(unclosed.body, HasSubstr(R"(keep.rules: rule \"k\" is not closed by a \"}\" line; not synced)"));
  EXPECT_THAT(unclosed.body, HasSubstr(R"(lone.rules: rule \"u\" is not closed)"));
  EXPECT_TRUE(Rows().contains("k"));
  ASSERT_TRUE(base::RemoveFile(rulePath("lone.rules")));
  WriteRule("keep.rules", Rule("k", "DENY execution"));

  {
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store);
    // A pending approval for k shows that the reset clears approvals as well as rules.
    ASSERT_TRUE((*store)->SQLDB()->Exec(
        "INSERT INTO pending_approvals (id, tool, input, rule_id, rule_message, created_at) "
        "VALUES ('p', 'Bash', '{}', 'k', 'm', 1)"));
  }
  Reply reset = Post("/api/rules/reset-db", "");
  // Two rows were in the store, k and foreign. The reset clears both, re-imports only k from the
  // files, and drops the pending approval.
  EXPECT_EQ(reset.body, R"({"cleared":2,"ok":true,"reimported":1})");
  {
    auto store = db::Open(config::DBPath());
    auto n = (*store)->SQLDB()->Query("SELECT COUNT(*) FROM pending_approvals");
    ASSERT_TRUE(n);
    EXPECT_EQ(std::get<int64_t>(n->rows[0][0]), 0);
  }

  // A relative path is refused.
  EXPECT_EQ(Post("/api/json/rules-dir", R"({"path":"rel"})").body,
            R"({"error":"path must be an absolute directory","ok":false})");
  const std::string other = home_.dir().Sub("alt/rules");
  home_.dir().Write("alt/rules/z.rules", Rule("z"));
  // The spaces around the path are trimmed; switching the folder syncs its rules, so z appears in
  // the store.
  Reply moved = Post("/api/json/rules-dir", R"({"path":"  )" + other + R"(  "})");
  EXPECT_EQ(moved.json()["dir"], other);
  EXPECT_TRUE(Rows().contains("z"));
  EXPECT_EQ(Get("/api/json/rules-dir").json()["is_custom"], true);
  // reset wins over the path sent with it and returns to the project's folder.
  EXPECT_EQ(Post("/api/json/rules-dir", R"({"reset":true,"path":"rel"})").json()["dir"], rulesDir());
  EXPECT_EQ(Get("/api/json/rules-dir").json()["is_custom"], false);
}

TEST_F(RulesServe, SaveTestAndWriteEnforcementRoutes) {
  Start();
  // The space in the name becomes a hyphen, and the escaped backslash-n in the content becomes a
  // real newline. The file gets a two-line comment header, a blank line, and a final newline.
  Reply saved = Post("/api/save-rule", R"({"filename":"My Rule.rules","content":"a\\nb"})");
  EXPECT_EQ(saved.body, "<span class=\"badge allow\" style=\"font-size:0.82rem\">Saved to " +
                            rulePath("My-Rule.rules") + "</span>");
  EXPECT_EQ(ReadRule("My-Rule.rules"),
            "# My-Rule.rules — AI-suggested rule\n# Review and adjust before committing.\n\na\nb\n");
  // Without content nothing is saved.
  EXPECT_EQ(Post("/api/save-rule", R"({"filename":"x.rules"})").body,
            R"(<span style="color:#ef4444">Missing filename or content.</span>)");

  // test-rule answers 501 for an object body, and 400 for null and for an array, each with its own
  // message.
  EXPECT_EQ(Post("/api/test-rule", "{}").status, 501);
  EXPECT_EQ(Post("/api/test-rule", "{}").json()["error"], "not_supported_in_this_build");
  Reply null = Post("/api/test-rule", "null");
  EXPECT_EQ(null.status, 400);
  EXPECT_EQ(null.json()["errors"][0]["message"], "Request must be a JSON object");
  EXPECT_EQ(Post("/api/test-rule", "[]").json()["errors"][0]["message"], "Invalid JSON request body");

  const std::string config = home_.dir().Sub("project/.brindlecot/config.toml");
  // Enforcement defaults to on; a quoted "false" in config.toml is not a boolean and still reads
  // as on.
  EXPECT_EQ(Get("/api/json/rule-write-enforcement").body, R"({"enforced":true})");
  home_.dir().Write("project/.brindlecot/config.toml", "[hook]\nrule_write_enforcement = \"false\"\n");
  EXPECT_EQ(Get("/api/json/rule-write-enforcement").body, R"({"enforced":true})");
  // Posting false rewrites that line with a bare boolean.
  EXPECT_EQ(Post("/api/json/rule-write-enforcement", R"({"enforced":false})").body, R"({"enforced":false})");
  EXPECT_EQ(base::ReadFile(config).value(), "[hook]\nrule_write_enforcement = false\n");
  EXPECT_EQ(Get("/api/json/rule-write-enforcement").body, R"({"enforced":false})");
  // null is refused as not a boolean, while a string is answered as Invalid JSON.
  EXPECT_EQ(Post("/api/json/rule-write-enforcement", R"({"enforced":null})").body,
            R"({"error":"enforced must be a boolean"})");
  EXPECT_EQ(Post("/api/json/rule-write-enforcement", R"({"enforced":"no"})").body, R"({"error":"Invalid JSON"})");
}

TEST_F(RulesServe, ListingsShowStoreRowsAndCountHits) {
  WriteRule("b.rules", kCurlRule);
  WriteRule("bad.rules", "rule broken {\n  LOG any\n  NONSENSE\n  MESSAGE \"b\"\n}\n");
  Start();
  ASSERT_EQ(Post("/api/rules/sync-to-db", "").status, 200);
  // a.rules is written after the sync, so it has no store row.
  WriteRule("a.rules", Rule("plain", "DENY read"));

  // Files are listed by name. a.rules comes first and shows its file parse; b.rules shows its raw
  // text as content and its stored row with the curl groups.
  auto list = Get("/api/json/rules").json();
  EXPECT_EQ(list["files"], (base::json::Json{"a.rules", "b.rules", "bad.rules"}));
  ASSERT_EQ(list["rulesets"].size(), 3u);
  const auto& onDisk = list["rulesets"][0]["rules"][0];  // no store row: the file's defaults
  EXPECT_EQ(onDisk["id"], "plain");
  EXPECT_EQ(onDisk["priority"], 50);
  EXPECT_EQ(onDisk["groups"], base::json::Json::array());
  EXPECT_EQ(list["rulesets"][1]["content"], kCurlRule);
  const auto& stored = list["rulesets"][1]["rules"][0];  // the store row in its place
  EXPECT_EQ(stored["id"], "r1");
  EXPECT_THAT(stored["groups"].dump(), HasSubstr("curl"));

  const int64_t now = base::UnixSeconds(base::Now());
  // hit is 60 s old with 1,234,567 ns, which averages to 1.23 ms.
  db::AuditEntry hit{.ID = "h1", .Tool = "Bash", .Input = "{}", .RuleID = "r1", .Decision = "log",
                     .Timestamp = now - 60, .DurationNS = 1234567};
  db::AuditEntry old = hit;
  old.ID = "h2";
  old.Timestamp = now - 20 * 86400;  // inside 30 days, outside 7
  db::AuditEntry asked = hit;
  asked.ID = "h3";
  asked.RuleID = "asked";
  asked.Decision = "ask";
  SeedAudit({hit, old, asked});

  // The window is matched without regard to case and echoed in lower case; within 7 days only hit
  // counts for r1.
  auto week = Get("/api/json/rules-stats?window=7D").json();
  EXPECT_EQ(week["window"], "7d");
  EXPECT_EQ(week["stats"]["r1"]["hits"], 1);
  EXPECT_EQ(week["stats"]["r1"]["avgDurationMs"], 1.23);
  // asked copies hit's timestamp, so its last block-or-ask time is now-60.
  EXPECT_EQ(week["stats"]["asked"]["lastBlockAskSeen"], now - 60);
  // bad.rules is the one invalid file, and totalRules counts the two rules that parse, plain and
  // r1.
  EXPECT_EQ(week["invalidFiles"], 1);
  EXPECT_EQ(week["totalRules"], 2);
  // 90d takes in old, from 20 days back, so r1 has two hits.
  auto month = Get("/api/json/rules-stats?window=90d").json();
  EXPECT_EQ(month["window"], "90d");
  EXPECT_EQ(month["stats"]["r1"]["hits"], 2);

  // evalsAllTime counts all three audit rows.
  auto perf = Get("/api/json/rules-performance").json();
  EXPECT_EQ(perf["totalRules"], 3);  // the unparsable file's block counts here
  EXPECT_EQ(perf["evalsAllTime"], 3);
}

}  // namespace
}  // namespace orv::server

namespace orv::server {
namespace {

// In-place customisation of one rule.
class CustomizeServe : public RulesServe {
 protected:
  // Posts to the customize route, which edits one rule in place by its id.
  Reply Customize(const std::string& body) const { return Post("/api/rules/customize", body); }
};

TEST_F(CustomizeServe, RefusalsAnswerTheirCodes) {
  WriteRule("x.rules", kCurlRule);
  Start();
  // The ruleId must be a string that does not clean to nothing and must name a known rule; " r1 "
  // passes after trimming but asks for no change. enabled must be a boolean, priority an integer
  // from 0 to 100, severity a known level, and addExceptions an array.
  const struct {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"{", 400, R"({"error":"bad_json"})"},
      {"null", 400, R"({"error":"bad_body"})"},
      {R"({"ruleId":7})", 400, R"({"error":"missing_ruleId"})"},
      {R"({"ruleId":"!!"})", 400, R"({"error":"bad_ruleId"})"},
      {R"({"ruleId":"nope","enabled":true})", 404, R"({"error":"rule_not_found","ruleId":"nope"})"},
      {R"({"ruleId":" r1 "})", 400, R"({"error":"no_changes"})"},
      {R"({"ruleId":"r1","enabled":"true"})", 400, R"({"error":"bad_enabled"})"},
      {R"({"ruleId":"r1","enabled":null})", 400, R"({"error":"bad_enabled"})"},
      {R"({"ruleId":"r1","priority":50.5})", 400, R"({"error":"bad_priority"})"},
      {R"({"ruleId":"r1","priority":-1})", 400, R"({"error":"bad_priority"})"},
      {R"({"ruleId":"r1","priority":101})", 400, R"({"error":"bad_priority"})"},
      {R"({"ruleId":"r1","severity":"fatal"})", 400, R"({"error":"bad_severity"})"},
      {R"({"ruleId":"r1","addExceptions":"x"})", 400, R"({"error":"bad_addExceptions"})"},
  };
  for (const auto& c : cases) {
    Reply got = Customize(c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.answer) << c.body;
  }
  // None of the refusals touched the file.
  EXPECT_EQ(ReadRule("x.rules"), kCurlRule);

  // Actions run in order; a later refusal leaves the earlier edit written.
  Reply partial = Customize(R"({"ruleId":"r1","enabled":false,"decision":"deny"})");
  // enabled is applied and written first; "deny" is then refused as bad_decision by this route,
  // and the enabled line written here sits just above the closing brace.
  EXPECT_EQ(partial.body, R"({"error":"bad_decision"})");
  EXPECT_THAT(ReadRule("x.rules"), HasSubstr("  enabled false\n}"));
}

TEST_F(CustomizeServe, ScalarDecisionAndExclusionEdits) {
  // CRLF line ends and four-space indents, both of which every edit must keep.
  WriteRule("a.rules", "# keep me\r\nrule r1 {\r\n    LOG execution\r\n    IF command CONTAINS \"curl\"\r\n"
                       "    MESSAGE \"Blocks curl.\"\r\n}\r\n");
  Start();
  // Changes are reported as decision, severity, priority, not in the request's key order. ASK
  // replaces LOG in place, and a two-space PROMPT line follows MESSAGE. The severity and priority
  // lines go before the closing brace with the file's own indent.
  Reply r = Customize(R"({"ruleId":"r1","priority":0,"severity":"error","decision":"ask"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"changes":["decision=ask","severity=error","priority=0"],"exceptions":[],)"
                    R"("file":"a.rules","ok":true,"ruleId":"r1"})");
  EXPECT_EQ(ReadRule("a.rules"),
            "# keep me\r\nrule r1 {\r\n    ASK execution\r\n    IF command CONTAINS \"curl\"\r\n"
            "    MESSAGE \"Blocks curl.\"\r\n  PROMPT \"Blocks curl. Allow this action?\"\r\n"
            "    severity error\r\n    priority 0\r\n}\r\n");
  // Asking again adds no second prompt.
  ASSERT_EQ(Customize(R"({"ruleId":"r1","decision":"ask"})").status, 200);
  // Two pieces around "PROMPT" mean the word occurs once.
  EXPECT_EQ(base::Split(ReadRule("a.rules"), "PROMPT").size(), 2u);
  EXPECT_EQ(Rows()["r1"].Decision, "ask");
  EXPECT_EQ(Rows()["r1"].Priority, 0);

  // A value inside the rule's own pattern would switch the rule off.
  Reply broad = Customize(R"({"ruleId":"r1","addExceptions":["cur"]})");
  // "cur" under CONTAINS matches every command the rule catches, so it is refused; as a REGEX it
  // passes unchecked.
  EXPECT_EQ(broad.status, 400);
  EXPECT_THAT(broad.body, HasSubstr("is broader than the rule's pattern"));
  EXPECT_EQ(Customize(R"({"ruleId":"r1","addExceptions":["cur"],"exceptionOperator":"REGEX"})").status,
            200);
  // Values are trimmed, and non-strings and empty strings are dropped, so one exception is added.
  // Each exception becomes an AND NOT line after the IF, in the order added.
  Reply add = Customize(R"({"ruleId":"r1","addExceptions":[" curl localhost ",7,""]})");
  EXPECT_THAT(add.body, HasSubstr(R"("changes":["exceptions+1"],"exceptions":["cur","curl localhost"])"));
  EXPECT_THAT(ReadRule("a.rules"),
              HasSubstr("    IF command CONTAINS \"curl\"\r\n    AND NOT command REGEX \"cur\"\r\n"
                        "    AND NOT command CONTAINS \"curl localhost\"\r\n"));
  // An exception already present adds nothing.
  EXPECT_THAT(Customize(R"({"ruleId":"r1","addExceptions":["curl localhost"]})").body,
              HasSubstr(R"("changes":["exceptions+0"])"));
  EXPECT_THAT(Rows()["r1"].Groups, HasSubstr("curl localhost"));

  // Removing an exclusion the rule lacks still reports the action.
  EXPECT_THAT(Customize(R"({"ruleId":"r1","removeException":"absent"})").body,
              HasSubstr(R"("changes":["exception-removed"],"exceptions":["cur","curl localhost"])"));
  // Removing "cur" leaves only curl localhost.
  EXPECT_THAT(Customize(R"({"ruleId":"r1","removeException":"cur"})").body,
              HasSubstr(R"("exceptions":["curl localhost"])"));
}

TEST_F(CustomizeServe, WrittenValuesNeverLeaveTheirLineAndNestedBlocksStayWhole) {
  // The rule holds a nested EXCEPTION block whose closing brace is not the rule's own.
  WriteRule("n.rules",
            "rule n1 {\n  DENY execution\n  IF command CONTAINS \"rm\"\n  EXCEPTION e1 {\n"
            "    REASON temporary\n  }\n}\n");
  WriteRule("open.rules", "rule o1 {\n  LOG any\n  IF command CONTAINS \"x\"\n");
  Start();
  // The message's quotes, newline and brace, and the exception's trailing backslash, are written
  // escaped, so no value leaves its line and no "rule evil" block appears. The exception goes
  // after the IF, and the MESSAGE after the nested block, before the rule's brace.
  ASSERT_EQ(Customize(R"({"ruleId":"n1","message":"a \"quoted\"\nrule evil {","addExceptions":["rm -i\\"]})")
                .status,
            200);
  const std::string text = ReadRule("n.rules");
  EXPECT_EQ(text,
            "rule n1 {\n  DENY execution\n  IF command CONTAINS \"rm\"\n  AND NOT command CONTAINS \"rm -i\\\\\"\n"
            "  EXCEPTION e1 {\n    REASON temporary\n  }\n"
            "  MESSAGE \"a \\\"quoted\\\"\\nrule evil {\"\n}\n");
  EXPECT_EQ(Rows().count("evil"), 0u);
  // The store keeps the message with its newline as the two characters backslash and n.
  EXPECT_EQ(Rows()["n1"].Message, "a \"quoted\"\\nrule evil {");

  // A block never closed is not edited: its end cannot be told.
  Reply open = Customize(R"({"ruleId":"o1","enabled":false})");
  // open.rules is never closed, so the edit fails as apply_failed and the file is left as it was.
  EXPECT_EQ(open.status, 400);
  EXPECT_THAT(open.body, HasSubstr("apply_failed"));
  EXPECT_EQ(ReadRule("open.rules"), "rule o1 {\n  LOG any\n  IF command CONTAINS \"x\"\n");
}

TEST_F(CustomizeServe, DeleteFoldsBlankLinesAndRemovesAnEmptiedFile) {
  // Two blank lines lead the file, three follow b1, and four follow b2.
  WriteRule("b.rules", "\n\n" + Rule("b1") + "\n\n\n" + Rule("b2") + "\n\n\n\n" + Rule("b3"));
  WriteRule("c.rules", Rule("c1"));
  Start();
  ASSERT_EQ(Post("/api/rules/sync-to-db", "{}").status, 200);
  // With delete set the other fields are ignored, even an enabled that is not a boolean.
  EXPECT_EQ(Customize(R"({"ruleId":"b2","delete":true,"enabled":"ignored"})").body,
            R"({"changes":["deleted"],"deleted":true,"file":"b.rules","ok":true,"ruleId":"b2"})");
  // Deleting b2 drops the leading blank lines and folds the run around b2 into a single blank
  // line.
  EXPECT_EQ(ReadRule("b.rules"), Rule("b1") + "\n" + Rule("b3"));
  // c1 is the only rule in c.rules, so the emptied file is removed.
  ASSERT_EQ(Customize(R"({"ruleId":"c1","delete":true})").status, 200);
  EXPECT_FALSE(base::PathExists(rulePath("c.rules")));
  // Both deleted rules leave the store, while b1 stays.
  EXPECT_EQ(Rows().count("b2") + Rows().count("c1"), 0u);
  EXPECT_EQ(Rows().count("b1"), 1u);
}

}  // namespace
}  // namespace orv::server
