// The setup checklist, the protection verdict, the wizard state and the
// maintenance notices inside a real `orv serve`: what a fresh project shows,
// which client files count as wired, what a stopped daemon and a full audit
// log give, and how the wizard records the terms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "db/conn.h"
#include "db/db.h"
#include "testing/serve.h"
#include "testing/serve_json.h"
#include "server/router.h"
#include "server/routes/setup.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Reply = testing::JSONReply;

class SetupServe : public ::testing::Test {
 protected:
  // The daemon's watchdog is off so a test can stop the daemon for good.
  void Start() {
    serve_ = testing::StartServe(home_, {.env = {"ORV_SERVE_DAEMON_WATCHDOG=0"}});
    ASSERT_TRUE(serve_->ready()) << serve_->Err();
  }
  Reply get(const std::string& path) { return testing::CallJSON(*serve_, "GET", path); }
  Reply post(const std::string& path, const std::string& body) {
    return testing::CallJSON(*serve_, "POST", path, body);
  }
  std::string project() const { return home_.dir().Sub("project"); }
  std::string dataHome() const { return serve_->dataHome(); }
  static const json& check(const Reply& r, const std::string& name) {
    for (const auto& c : r.body["checks"]) {
      if (c["name"] == name) return c;
    }
    static const json none;
    ADD_FAILURE() << "no check " << name << " in " << r.raw;
    return none;
  }
  // The parsed body sorts its keys; records are checked in the text.
  static bool holds(const Reply& r, const std::string& text) { return r.raw.find(text) != std::string::npos; }
  static const json& adapter(const Reply& r, const std::string& id) {
    for (const auto& a : r.body["adapters"]) {
      if (a["id"] == id) return a;
    }
    static const json none;
    ADD_FAILURE() << "no adapter " << id;
    return none;
  }
  // Waits (bounded) until the daemon answers the service, or until it no
  // longer does.
  bool daemonAnswers(bool up) {
    return testing::WaitFor(
        [&] {
          const json status = get("/api/json/protection-state").body["signals"]["daemon_status"];
          return (status == "running" || status == "degraded") == up;
        },
        15s);
  }
  // Inserts n audit rows stamped now through a connection of the test's own.
  void insertAudit(int n, const std::string& ruleID, const std::string& prefix) {
    auto store = db::Open(dataHome() + "/rules.db");
    ASSERT_TRUE(store) << store.error().message();
    auto r = (*store)->SQLDB()->Exec(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
        "INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp, source) "
        "SELECT ? || x, 'Bash', '{}', NULLIF(?, ''), 'allow', unixepoch(), 'hook' FROM c",
        {int64_t{n}, prefix, ruleID});
    ASSERT_TRUE(r) << r.error().message();
  }

  testing::TestHome home_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

TEST_F(SetupServe, EmptyProjectFailsInitFilesAndListsNineChecks) {
  Start();
  const Reply r = get("/api/json/setup-status");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["checks"].size(), 9u) << r.raw;
  EXPECT_TRUE(holds(r, R"("checks":[{"name":"Init files","status":"fail","detail":"0/6 project files present","fix":"Run: orv init"},)"))
      << r.raw;
  std::vector<std::string> names;
  for (const auto& c : r.body["checks"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Init files", "Governance hook", "Daemon (evald)", "Dashboard",
                                             "Voice relay", "Rules (local)", "Rules (global)", "SQLite DB",
                                             "MCP server"}));
  EXPECT_EQ(r.body["summary"]["overall"], "fail");
  EXPECT_EQ(r.body["summary"]["fail"], 1);
  EXPECT_EQ(r.body["native"].dump(), R"({"available":false})");
  EXPECT_TRUE(holds(r, R"j({"name":"Voice relay","status":"skip","detail":"Status unknown (probe unavailable)"})j"));
  EXPECT_EQ(check(r, "MCP server")["detail"], "No MCP traffic recorded");
  EXPECT_EQ(r.body["daemon"]["socket_exists"], r.body["daemon"]["alive"]);
  EXPECT_EQ(r.body["hub"]["installs"], json::array());
  // The dashboard row links to the port this service listens on (the
  // service records its PID file just after it starts answering).
  json dash;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        dash = check(get("/api/json/setup-status"), "Dashboard");
        return dash["status"] == "ok";
      },
      10s))
      << dash;
  EXPECT_EQ(dash["detail"],
            "PID " + std::to_string(serve_->pid()) + " → http://localhost:" + std::to_string(serve_->port()));
  for (const auto& a : r.body["adapters"]) EXPECT_NE(a["id"], "generic");
  EXPECT_EQ(r.body["init_files"].size(), 6u);
  EXPECT_EQ(r.body["init_files"][0]["path"], project() + "/.brindlecot/config.toml");
  // Keys print in ascending order; the check rows keep their field order.
  EXPECT_LT(r.raw.find("\"active_adapter\""), r.raw.find("\"checks\""));
  EXPECT_LT(r.raw.find("\"summary\""), r.raw.find("\"version\""));

  // Four of the six files present: "ok", still with the fix.
  for (const char* f : {".brindlecot/config.toml", ".brindlecot/rules/security.rules"}) {
    home_.dir().Write(std::string("project/") + f, "x\n");
  }
  ASSERT_TRUE(base::MkdirAll(project() + "/.brindlecot/presets"));
  EXPECT_TRUE(holds(get("/api/json/setup-status"),
                    R"({"name":"Init files","status":"ok","detail":"4/6 project files present","fix":"Run: orv init"})"));
}

TEST_F(SetupServe, ClientFilesCountAsWiredOnlyWhenTheyCarryTheProgram) {
  Start();
  struct Case {
    std::string file, content, adapter;
    bool wired;
  };
  const std::string proj = "project/";
  const Case cases[] = {
      // Another client's settings file is not wired merely by existing.
      {proj + ".gemini/settings.json", R"({"theme":"dark"})", "gemini", false},
      {proj + ".gemini/settings.json", R"({"hooks":{"BeforeTool":[{"command":"orv hook gemini"}]}})", "antigravity",
       true},
      {proj + ".cursor/mcp.json", R"({"mcpServers":{"Orv-Governance":{}}})", "cursor", true},
      {proj + ".cursor/mcp.json", R"({"mcpServers":[],"mcp":{"orv":{}}})", "cursor", true},
      {proj + ".cursor/mcp.json", R"({"servers":{"orv":{}}})", "cursor", false},
      {proj + ".claude/settings.json",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"orv hook eval"}]}]}})", "claude-code",
       true},
      {proj + ".claude/settings.json",
       "// mine\n{\"hooks\":{\"PreToolUse\":[{\"hooks\":[{\"command\":\"orv hook eval\"}]}]}}", "claude-code", false},
      {".brindlecot/hooks/bin/bash", "#!/bin/sh\nexec ORV HOOK EVAL\n", "codex", false},
      {".codex/config.toml", "[mcp_servers.x]\ncommand = \"/opt/BrindleCot/bin/x\"\n", "codex", true},
  };
  for (const Case& c : cases) {
    const std::string path = home_.dir().Write(c.file, c.content);
    const Reply r = get("/api/json/setup-status");
    bool found = false;
    for (const auto& a : adapter(r, c.adapter)["artifacts"]) {
      if (a["path"] != path) continue;
      found = true;
      EXPECT_TRUE(a["exists"]);
      EXPECT_EQ(a["size"], c.content.size());
      EXPECT_EQ(a["orv_wired"], c.wired) << c.file << ": " << c.content;
    }
    EXPECT_TRUE(found) << c.adapter << " does not list " << path;
    if (c.wired) {
      EXPECT_EQ(adapter(r, c.adapter)["status"], "ok") << c.file;
    }
  }
  const Reply r = get("/api/json/setup-status");
  EXPECT_EQ(adapter(r, "copilot")["status"], "skip");
  EXPECT_EQ(adapter(r, "copilot")["artifacts"][0].dump(),
            json({{"exists", false}, {"orv_wired", false}, {"path", project() + "/.github/copilot/mcp.json"}}).dump());
}

TEST_F(SetupServe, StoppedDaemonStaleFullLogAndNoisyRule) {
  Start();
  // The service starts its daemon in the background: stop it once it is up,
  // and go on once it no longer answers.
  ASSERT_TRUE(daemonAnswers(true)) << get("/api/json/protection-state").raw;
  const std::string pidPath = serve_->daemonPIDPath();
  testing::StopDaemonAt(pidPath);
  ASSERT_TRUE(daemonAnswers(false));
  // A process that has ended: its id names nothing running any more.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  ASSERT_TRUE(base::WriteFile(pidPath, std::to_string(dead) + "\nleft over\n"));

  const Reply s = get("/api/json/setup-status");
  EXPECT_TRUE(holds(s, R"j({"name":"Daemon (evald)","status":"warn","detail":"PID file exists but process not running (stale)","fix":"Run: orv daemon start"})j"))
      << s.raw;
  EXPECT_EQ(s.body["daemon"]["pid"], dead);
  EXPECT_EQ(s.body["daemon"]["alive"], false);

  // Up to the limit: no audit notice; a rule that fired 1,234 times today
  // is named as it is, but goes into the link as a query value.
  insertAudit(48'766, "", "plain-");
  insertAudit(1'234, "a&b #c", "noisy-");
  Reply m = get("/api/json/maintenance");
  ASSERT_EQ(m.status, 200) << m.raw;
  ASSERT_EQ(m.body["notifications"].size(), 2u) << m.raw;
  EXPECT_EQ(m.body["notifications"][0]["id"], "daemon-disconnected");
  const json& noisy = m.body["notifications"][1];
  EXPECT_EQ(noisy["id"], "noisy-rule:a&b #c");
  EXPECT_EQ(noisy["detail"],
            "\"a&b #c\" fired 1,234 times in the last 24 hours. If that's expected you can ignore this — "
            "otherwise tighten its condition or switch it to log-only.");
  EXPECT_EQ(noisy["link"]["href"], "/rules?highlight=a%26b+%23c");

  insertAudit(1, "", "over-");
  m = get("/api/json/maintenance");
  ASSERT_EQ(m.body["notifications"].size(), 3u) << m.raw;
  EXPECT_EQ(m.body["notifications"][0]["id"], "daemon-disconnected");
  EXPECT_TRUE(holds(m, R"({"id":"audit-over-limit","severity":"warning","title":"Audit log over its size limit",)"
            R"("detail":"The audit log has 50,001 rows, above your limit of 50,000. Open Settings → Audit log to trim it.",)"
            R"("link":{"label":"Open settings","href":"/settings#audit"}})"))
      << m.raw;
  EXPECT_EQ(m.body["notifications"][1]["id"], "audit-over-limit");
  EXPECT_EQ(m.body["notifications"][2]["id"], "noisy-rule:a&b #c");

  const Reply p = get("/api/json/protection-state");
  ASSERT_EQ(p.status, 200) << p.raw;
  // The parsed form sorts its keys; the order is read from the text.
  size_t at = 0;
  for (const char* k : {"\"state\"", "\"label\"", "\"title\"", "\"detail\"", "\"next_action\"", "\"signals\"",
                        "\"reasons\"", "\"generated_at\""}) {
    const size_t found = p.raw.find(k, at);
    EXPECT_NE(found, std::string::npos) << k << " out of order in " << p.raw;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(p.body["signals"]["dashboard_alive"], true);
  EXPECT_EQ(p.body["signals"]["daemon_status"], "stopped");
  EXPECT_EQ(p.body["signals"]["maintenance_critical"], 1);
  EXPECT_EQ(p.body["signals"]["maintenance_warning"], 1);
  EXPECT_EQ(p.body["state"], "offline");
}

TEST_F(SetupServe, ProtectionSetupCheckFollowsHookRulesAndStore) {
  home_.dir().Write(".claude/settings.json",
                    R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"orv hook eval"}]}]}})");
  home_.dir().Write(".brindlecot/rules/mine.rules",
                    "rule o {\n  LOG execution\n  IF command CONTAINS \"zzz\"\n  MESSAGE \"seen\"\n}\n");
  Start();
  // Into the store, which the daemon then reloads (without rules it runs degraded).
  ASSERT_EQ(post("/api/rules/sync-to-db", "{}").body["synced"], 1);
  auto store = db::Open(dataHome() + "/rules.db");
  ASSERT_TRUE(store) << store.error().message();
  Reply p;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        p = get("/api/json/protection-state");
        return p.body["signals"]["daemon_status"] == "running";
      },
      15s))
      << p.raw;
  EXPECT_EQ(p.body["signals"]["setup_overall"], "ok") << p.raw;
  EXPECT_GE(p.body["signals"]["rules_total"], 1);
  EXPECT_EQ(p.body["signals"]["maintenance_critical"], 0);

  ASSERT_TRUE((*store)->SQLDB()->Exec("DELETE FROM rules"));
  EXPECT_EQ(get("/api/json/protection-state").body["signals"]["setup_overall"], "warn");
  testing::StopDaemonAt(serve_->daemonPIDPath());
  ASSERT_TRUE(daemonAnswers(false));
  p = get("/api/json/protection-state");
  EXPECT_EQ(p.body["signals"]["setup_overall"], "fail");
  EXPECT_EQ(p.body["signals"]["daemon_status"], "stopped");
}

TEST_F(SetupServe, WizardRecordsTermsOnlyWithTheCurrentVersion) {
  const std::string file = home_.dir().Sub(".brindlecot/wizard.json");
  const std::string seeded = "{\"installedBy\": \"init\", \"profile\": \"solo\"}";
  home_.dir().Write(".brindlecot/wizard.json", seeded);
  Start();

  EXPECT_EQ(get("/api/json/wizard-state").raw,
            R"({"authCompleted":null,"currentTermsVersion":"2026-06-13","dataHome":"","profile":"solo",)"
            R"("setupCompleted":false,"termsAccepted":false,"termsAcceptedAt":"","termsVersion":""})");

  struct Bad {
    std::string body, error;
  };
  const Bad bad[] = {
      {R"({"termsAccepted":true})", R"({"error":"termsVersion must be \"2026-06-13\" when accepting terms"})"},
      {R"({"termsAccepted":true,"termsVersion":"2025-01-01"})",
       R"({"error":"termsVersion must be \"2026-06-13\" when accepting terms"})"},
      {"null", R"({"error":"Body must be a JSON object"})"},
      {"[]", R"({"error":"Invalid JSON"})"},
      {"", R"({"error":"Invalid JSON"})"},
  };
  for (const Bad& b : bad) {
    const Reply r = post("/api/json/wizard-state", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.raw, b.error) << b.body;
    EXPECT_EQ(base::ReadFile(file).value_or(""), seeded) << b.body;
  }

  const Reply ok = post("/api/json/wizard-state", R"({"termsAccepted":true,"termsVersion":"2026-06-13","extra":1})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  const std::string at = ok.body["termsAcceptedAt"];
  EXPECT_TRUE(RE2::FullMatch(at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << at;
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            "{\n  \"installedBy\": \"init\",\n  \"profile\": \"solo\",\n  \"termsAccepted\": true,\n"
            "  \"termsAcceptedAt\": \"" + at + "\",\n  \"termsVersion\": \"2026-06-13\"\n}\n");

  // An earlier acceptance time is kept by later acceptances and refusals.
  home_.dir().Write(".brindlecot/wizard.json",
                    R"({"termsAccepted":false,"termsAcceptedAt":"2026-06-14T09:30:00Z"})");
  EXPECT_EQ(post("/api/json/wizard-state", R"({"termsAccepted":true,"termsVersion":"2026-06-13"})")
                .body["termsAcceptedAt"],
            "2026-06-14T09:30:00Z");
  EXPECT_EQ(post("/api/json/wizard-state", R"({"termsAccepted":false,"profile":null})").body["termsAcceptedAt"],
            "2026-06-14T09:30:00Z");

  // Concurrent writers each get their answer and the file stays whole.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string body = R"({"profile":"p)" + std::to_string(t) + "-" + std::to_string(i) + R"("})";
        if (testing::CallJSON(*serve_, "POST", "/api/json/wizard-state", body).status != 200) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const json final = json::parse(base::ReadFile(file).value_or(""), nullptr, false);
  ASSERT_TRUE(final.is_object());
  EXPECT_EQ(final["termsAcceptedAt"], "2026-06-14T09:30:00Z");
  EXPECT_TRUE(RE2::FullMatch(final["profile"].get<std::string>(), "p[0-7]-[0-4]")) << final;
  EXPECT_FALSE(base::PathExists(file + ".tmp"));
}

// Two services on one data home (or `orv init` beside a service) write
// the same state file at the same moments: each write goes through a file
// of its own, so every answer is 200 and the file is always one whole
// request, for the wizard's state and for the governance mode alike.
TEST(StateFiles, TwoServicesWritingAtOnceLeaveOneWholeRequest) {
  testing::TestHome home;
  std::unique_ptr<testing::ServeProcess> serves[2];
  for (auto& s : serves) {
    s = testing::StartServe(home, {.env = {"ORV_SERVE_DAEMON_WATCHDOG=0"}});
    ASSERT_TRUE(s->ready()) << s->Err();
  }
  struct Case {
    std::string route, file;
    std::function<std::string(const std::string&)> body;
    // A request sets two keys from one value: a file holding two values
    // mixes two requests.
    std::function<bool(const json&)> whole;
  };
  const Case cases[] = {
      {"/api/json/wizard-state", "wizard.json",
       [](const std::string& v) { return R"({"profile":")" + v + R"(","dataHome":")" + v + R"("})"; },
       [](const json& d) { return d.is_object() && d.contains("profile") && d["profile"] == d["dataHome"]; }},
      {"/api/json/mode", "mode-state.json",
       [](const std::string& v) { return R"({"mode":"on","reason":")" + v + R"("})"; },
       [](const json& d) { return d.is_object() && d.value("mode", "") == "on" && d.contains("reason"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string file = serves[0]->dataHome() + "/" + c.file;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, torn{0};
    std::thread reader([&] {
      while (!done) {
        auto text = base::ReadFile(file);
        if (text && !c.whole(json::parse(*text, nullptr, false))) ++torn;
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Values of different lengths, so one write over another shows.
          const std::string v = "w" + std::to_string(t) + "-" + std::to_string(i) + std::string(t * 40, 'x');
          if (testing::CallJSON(*serves[t % 2], "POST", c.route, c.body(v)).status != 200) ++failures;
        }
      });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(c.whole(json::parse(base::ReadFile(file).value_or(""), nullptr, false)));
    // No temporary file is left behind.
    for (const std::string& name : base::ListDir(serves[0]->dataHome()).value_or(std::vector<std::string>{})) {
      EXPECT_EQ(name.find(c.file + "."), std::string::npos) << name;
    }
  }
}

// A router without a store, as when the store could not be opened; on a
// desktop install the init files are looked for in the home folder.
TEST(SetupStatusWithoutStore, DesktopHomeAndMissingStore) {
  testing::TestHome home;
  testing::ScopedEnv desktop("ORV_DESKTOP", "1");
  testing::ScopedEnv ns("ORV_WORKSPACE_NS", "setupnostore1");
  home.dir().Write(".brindlecot/config.toml", "");
  testing::ScopedCwd cwd(home.dir().Sub(".brindlecot"));
  Router router("", "9.9.9", nullptr);
  const nlohmann::ordered_json s = statsSetupStatus(router, nullptr);
  EXPECT_EQ(s["init_files"][0]["path"], home.path() + "/.brindlecot/config.toml");
  EXPECT_EQ(s["init_files"][0]["exists"], true);
  EXPECT_EQ(s["checks"][0]["detail"], "1/6 project files present");
  EXPECT_EQ(s["checks"][7].dump(),
            R"({"name":"SQLite DB","status":"warn","detail":"Database not initialized","fix":"Run: orv init"})");
  EXPECT_EQ(s["checks"][8].dump(), R"({"name":"MCP server","status":"skip","detail":"No MCP traffic recorded"})");
  EXPECT_EQ(s["db"]["rules"], 0);
  EXPECT_EQ(s["version"], "9.9.9");
  EXPECT_EQ(s["checks"][2]["detail"], "Not running (direct eval works without daemon)");
  EXPECT_EQ(s["daemon"]["pid"], nullptr);
}

TEST(SetupVoiceRelay, StatusAndReasonDecideTheRow) {
  struct Case {
    int code;
    const char* status;  // JSON; "" for none
    const char* row;
  };
  const Case cases[] = {
      {503, "", R"j({"name":"Voice relay","status":"skip","detail":"Status unknown (probe unavailable)"})j"},
      {200, R"({"available":true,"enabled":true})", R"({"name":"Voice relay","status":"ok","detail":"Available"})"},
      {200, R"({"available":false,"enabled":false})", R"({"name":"Voice relay","status":"skip","detail":"Disabled"})"},
      {200, R"({"available":false,"enabled":true,"unavailableReason":"upstream_unreachable"})",
       R"j({"name":"Voice relay","status":"warn","detail":"Unavailable — upstream_unreachable (the relay could not be reached)","fix":"Check network connectivity to the voice relay endpoint"})j"},
      {200, R"({"available":false,"enabled":true,"unavailableReason":"probe_failed"})", nullptr},
      {200, R"({"available":false,"enabled":true,"unavailableReason":"strange"})",
       R"({"name":"Voice relay","status":"warn","detail":"Unavailable — strange"})"},
  };
  for (const Case& c : cases) {
    std::optional<nlohmann::ordered_json> status;
    if (*c.status) status = nlohmann::ordered_json::parse(c.status);
    const nlohmann::ordered_json row = statsVoiceRelayRow(status, c.code);
    if (c.row) {
      EXPECT_EQ(row.dump(), c.row) << c.status;
    } else {
      EXPECT_EQ(row["status"], "skip");
      EXPECT_EQ(row["detail"], "Unavailable — probe_failed (the relay returned an unexpected response)");
    }
  }
}

}  // namespace
}  // namespace orv::server
