// The posture routes inside a real `orv serve`, checked against what the
// command line and the hook then see: the mode `orv mode` reports, the
// config.toml written, the store rows the daemon enforces and a real
// `orv hook eval` refused by the Rirav az Odude bundle.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/fs.h"
#include "db/conn.h"
#include "db/db.h"
#include "testing/serve.h"
#include "testing/serve_json.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using Reply = testing::JSONReply;

// Passes this fixture's serve process to each call so the tests only name the method, the path and
// the body; the body defaults to empty.
Reply call(const testing::ServeProcess& s, const std::string& method, const std::string& path,
           const std::string& body = "") {
  return testing::CallJSON(s, method, path, body);
}

class PostureServe : public ::testing::Test {
 protected:
  // The project's rules folder is made before the server starts, and the readiness assert prints
  // the server's stderr when it fails.
  void SetUp() override {
    project_ = home_.dir().Sub("project");
    ASSERT_TRUE(base::MkdirAll(project_ + "/.brindlecot/rules"));
    serve_ = testing::StartServe(home_);
    ASSERT_TRUE(serve_->ready()) << serve_->Err();
  }
  std::string dataHome() const { return serve_->dataHome(); }
  // Runs the command line with the project folder as working directory, this serve's workspace in
  // ORV_WORKSPACE_NS, optional stdin and a 30-second limit.
  testing::OrvRun orv(const std::vector<std::string>& args, std::optional<std::string> in = std::nullopt) {
    return testing::RunOrv(args, {"ORV_WORKSPACE_NS=" + serve_->workspace()}, std::move(in), 30s, project_);
  }

  testing::TestHome home_;
  std::string project_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

TEST_F(PostureServe, ModeAndAskModeReachTheCommandLine) {
  Reply off = call(*serve_, "POST", "/api/json/mode", R"({"mode":"off","forMs":9999999999})");
  ASSERT_EQ(off.status, 200) << off.raw;
  // A forMs of 9999999999 is cut, so rearmAt minus setAt comes out as 2592000000 ms, which is 30
  // days.
  EXPECT_EQ(off.body["rearmAt"].get<int64_t>() - off.body["setAt"].get<int64_t>(), 2592000000);
  EXPECT_EQ(off.body["setBy"], "dashboard");
  testing::OrvRun shown = orv({"mode", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // parse with exceptions off turns bad output into a discarded value, so a garbled reply fails
  // the comparison instead of throwing.
  EXPECT_EQ(json::parse(shown.out, nullptr, false), off.body) << shown.out;

  // Mode names are case-sensitive: "ON" is refused with the exact error text below.
  Reply bad = call(*serve_, "POST", "/api/json/mode", R"({"mode":"ON"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.raw, R"({"error":"mode must be \"on\", \"soft\", \"audit\", or \"off\""})");

  // The ask mode reply echoes the value, and the route writes it under [hook] in the project's
  // config.toml.
  EXPECT_EQ(call(*serve_, "POST", "/api/json/ask-mode", R"({"mode":"tty"})").raw, R"({"mode":"tty"})");
  EXPECT_EQ(base::ReadFile(project_ + "/.brindlecot/config.toml").value_or("<none>"),
            "[hook]\nask_mode = \"tty\"\n");
}

TEST_F(PostureServe, SelfProtectionDryRunAndRiravAzOdude) {
  // Enabling self-protection must reach the daemon's store as three enabled rows whose groups hold
  // conditions, not just the rules file.
  Reply on = call(*serve_, "POST", "/api/json/self-protection", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.body["present"], true);
  EXPECT_EQ(on.body["ruleCount"], 3);
  EXPECT_EQ(testing::StoreCell(dataHome(), "SELECT COUNT(*) FROM rules WHERE id LIKE 'orv_self_preservation_%' "
                             "AND enabled = 1 AND groups LIKE '[{\"conditions\":%'"),
            "3");
  // A string "true" is not taken as a boolean.
  EXPECT_EQ(call(*serve_, "POST", "/api/json/self-protection", R"({"enabled":"true"})").raw,
            R"({"error":"enabled must be a boolean"})");

  // Switched off, the three rows stay in the store, disabled: the dry run
  // still counts them.
  ASSERT_EQ(call(*serve_, "POST", "/api/json/self-protection", R"({"enabled":false})").status, 200);
  Reply dry = call(*serve_, "POST", "/api/json/eval-dry-run", R"({"tool":"Bash","input":{"command":"ls"}})");
  // rules_evaluated is 3 even though all three rows are disabled.
  EXPECT_EQ(dry.raw, R"({"decision":"allow","reason":null,"rule_id":null,"rules_evaluated":3})");
  // A pid given as a string is refused during validation.
  EXPECT_EQ(call(*serve_, "POST", "/api/json/eval-dry-run",
                 R"({"tool":"Bash","input":{"command":"ls"},"pid":"12"})")
                .raw,
            R"({"error":"toolCall.pid: expected number"})");
  // The ESCAPE clause makes the two underscores literal instead of LIKE wildcards, so only tools
  // whose names start with "__" are left out; zero rows means the dry runs left no audit trace.
  EXPECT_EQ(testing::StoreCell(dataHome(), "SELECT COUNT(*) FROM audit_log WHERE tool NOT LIKE '\\_\\_%' ESCAPE '\\'"), "0");
  // A fractional output_tokens value is still answered with ok.
  EXPECT_EQ(call(*serve_, "POST", "/api/notify-tool-complete",
                 R"({"tool_use_id":"t1","output_tokens":2.5,"ts_ms":1})")
                .raw,
            R"({"ok":true})");

  // Arming for one hour: rearmAt minus activatedAt is 3600000, ten bundle rules are reported, and
  // the fail-closed marker appears in the data home.
  Reply armed = call(*serve_, "POST", "/api/json/sleep-mode", R"({"enabled":true,"forMs":3600000})");
  ASSERT_EQ(armed.status, 200) << armed.raw;
  EXPECT_EQ(armed.body["active"], true);
  EXPECT_EQ(armed.body["bundleRuleCount"], 10);
  EXPECT_EQ(armed.body["rearmAt"].get<int64_t>() - armed.body["activatedAt"].get<int64_t>(), 3600000);
  EXPECT_TRUE(base::PathExists(dataHome() + "/fail-closed"));

  // The daemon answers from the rules in force until its watch has swapped
  // the reloaded set in (a fraction of a second): the hook is asked again,
  // each time about another folder, until the armed bundle answers.
  testing::OrvRun refused;
  int attempt = 0;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        const std::string hookCall = R"({"tool_name":"Bash","tool_input":{"command":")" + std::string("r") +
                                     "m -rf /tmp/x" + std::to_string(++attempt) + R"("}})";
        refused = orv({"hook", "eval", "--json"}, hookCall);
        // Exit code 2 is the hook's refusal; WaitFor keeps calling until that is seen or 10
        // seconds pass.
        return refused.exit_code == 2;
      },
      10s))
      << refused.out << refused.err;
  // The refusal text names the bundle, so the block came from it and not from some other rule.
  EXPECT_NE(refused.out.find("Rirav az Odude blocked this call"), std::string::npos) << refused.out;
  std::string ruleID;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        ruleID = testing::StoreCell(dataHome(), "SELECT rule_id FROM audit_log WHERE tool = 'Bash' AND decision = 'block' ORDER BY timestamp DESC");
        return ruleID != "<none>";
      },
      5s));
  EXPECT_EQ(ruleID, "orv_sleep_destructive_fs");

  // Disarming deletes the bundle file from the project's rules folder. All ten sleep rows stay in
  // the store, but every one of them is disabled.
  Reply off = call(*serve_, "POST", "/api/json/sleep-mode", R"({"enabled":false})");
  EXPECT_EQ(off.body["active"], false);
  EXPECT_FALSE(base::PathExists(project_ + "/.brindlecot/rules/rirav-az-odude.rules"));
  EXPECT_EQ(testing::StoreCell(dataHome(), "SELECT COUNT(*) FROM rules WHERE id LIKE 'orv_sleep_%' AND enabled = 1"), "0");
  EXPECT_EQ(testing::StoreCell(dataHome(), "SELECT COUNT(*) FROM rules WHERE id LIKE 'orv_sleep_%'"), "10");
}

}  // namespace
}  // namespace orv::server
