// A test home for the configuration tests: BRINDLECOT_TEST_DIR and HOME on
// a temporary folder, a project folder (with .git) as ORV_PROJECT_CWD, and
// every variable these functions read cleared, so the developer's own
// environment (an AI client's markers included) cannot leak in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::config {

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    for (const char* name : kCleared) cleared_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    project_ = home_.dir().Sub("proj");
    (void)base::MkdirAll(project_ + "/.git");
    Set("ORV_PROJECT_CWD", project_);
  }

  ~ConfigTest() override {
    // Restore in reverse, so a variable set twice gets its first value back.
    while (!cleared_.empty()) cleared_.pop_back();
  }

  // Sets a variable for the rest of the test.
  void Set(const char* name, const std::string& value) {
    cleared_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }
  void Unset(const char* name) {
    cleared_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
  }

  const std::string& home() const { return home_.path(); }
  std::string data_home() const { return home_.dir().Sub(".brindlecot"); }
  const std::string& project() const { return project_; }
  // Writes a file under the temporary home and returns its path.
  std::string Write(const std::string& rel, const std::string& content) const {
    return home_.dir().Write(rel, content);
  }
  std::string WriteConfig(const std::string& content) const {
    return Write("proj/.brindlecot/config.toml", content);
  }

 private:
  static constexpr const char* kCleared[] = {
      "USERPROFILE", "ORV_PROJECT_CWD", "ORV_WORKSPACE_NS", "ORV_DB_PATH", "ORV_DAEMON_SOCKET",
      "ORV_DAEMON_PID", "ORV_DAEMON_LOG", "ORV_SERVE_PID_PATH", "ORV_DEV", "ORV_SOURCE_ENTRY",
      "ORV_BIN", "ORV_DESKTOP", "ORV_CLIENT", "ORV_FAIL_OPEN", "ORV_FAIL_CLOSED",
      "ORV_ASK_FALLBACK", "ORV_GUARDRAILS_LEVEL", "ORV_RULE_WRITE_ENFORCEMENT",
      "ORV_DASHBOARD_TOKEN", "BUN_TEST", "NODE_ENV", "GROK_SESSION_ID", "GROK_HOOK_EVENT",
      "GROK_HOME", "CLAUDECODE", "CLAUDE_CODE_VERSION", "CLAUDE_CODE_API_KEY",
      "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_PROJECT_DIR", "CLAUDE_AGENT_SDK", "CLAUDE_COWORK_VERSION",
      "ANTIGRAVITY_EDITOR_APP_ROOT", "ANTIGRAVITY_AGENT", "CHROME_DESKTOP", "CURSOR_SESSION_ID",
      "WINDSURF_SESSION_ID", "AIDER_SESSION_ID", "GITHUB_COPILOT_TOKEN", "NEMOCLAW_AGENT",
      "NEMOCLAW_SANDBOX_NAME", "REPL_ID", "REPLIT_DB_URL"};

  testing::TestHome home_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared_;
  std::string project_;
};

}  // namespace orv::config
