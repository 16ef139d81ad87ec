// `orv uninstall` and `orv uninstall --package-remove` through the built
// binary in a fresh test home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/jsontree.h"
#include "base/text.h"
#include "config/paths.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh TestHome with a project folder inside it. orv() runs the built binary
// there, and initClaudeProject() wires claude-code for that project only. CODEX_HOME and
// XDG_CONFIG_HOME are unset for the fixture's lifetime, so the outer environment's values do not
// reach the runs.
class Uninstall : public ::testing::Test {
 protected:
  // The folder must exist before any run, since orv() uses it as the working directory. A failure
  // to create it is ignored here and then shows up as failing runs.
  Uninstall() { (void)base::MkdirAll(project(), 0755); }
  std::string project() const { return home_.dir().Sub("project"); }
  std::string dataHome() const { return home_.dir().Sub(".brindlecot"); }
  testing::OrvRun orv(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The fixed entries go after any the caller passes. PATH starts with the test home's bin
    // folder, so a stub written there shadows a system program of the same name.
    env.insert(env.end(), {"ORV_CLIENT=none", "CI=1", "PATH=" + home_.dir().Sub("bin") + ":/usr/bin:/bin"});
    // Each run gets no standard input, a 30-second limit and the project folder as working
    // directory.
    return testing::RunOrv(args, env, std::string(), std::chrono::seconds(30), project());
  }
  void initClaudeProject() {
    // --yes and --accept-terms keep init from prompting. A failing ASSERT returns only from this
    // helper; the calling test goes on, and its own checks then fail.
    testing::OrvRun r = orv({"init", "--yes", "--accept-terms", "--client=claude-code", "--project-only"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  testing::TestHome home_;
  // Both variables are unset for the fixture's lifetime and restored afterwards.
  testing::ScopedEnv codex_home_{"CODEX_HOME", std::nullopt};
  testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", std::nullopt};
};

// A dry run reports without touching the settings file or the data home. The real run then removes
// and reports, and a third run finds nothing left to remove.
TEST_F(Uninstall, DryRunJsonThenJsonRemoval) {
  initClaudeProject();
  const std::string settings = project() + "/.claude/settings.json";
  const std::string before = *base::ReadFile(settings);
  testing::OrvRun r = orv({"uninstall", "--dry-run", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = base::json::ParseTree(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_TRUE(doc->Find("dryRun")->AsBool());
  // Counts are JSON numbers; Text() yields their written form, so "6" here is the number 6.
  EXPECT_EQ(doc->Find("projectFilesRemoved")->Text(), "6");
  EXPECT_EQ(doc->Find("hooksRemoved")->Text(), "0");
  EXPECT_EQ(*base::ReadFile(settings), before);
  EXPECT_TRUE(base::PathExists(dataHome()));

  r = orv({"uninstall", "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t end = 0;
  // ParseTreePrefix parses only the first JSON value and sets end just past it. Any non-space text
  // after that would mean standard output held more than the single report.
  auto one = base::json::ParseTreePrefix(r.out, &end);
  ASSERT_TRUE(one) << r.out;
  EXPECT_EQ(base::TrimSpace(r.out.substr(end)), "") << "one document";
  std::vector<std::string> keys;
  for (const auto& [k, v] : one->Members()) keys.push_back(k);
  // Members() keeps the report's key order, so this list fixes both the set of keys and their
  // order. Adding, dropping or moving a key in the report fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "daemonStopped", "systemdDisabled", "autostartRemoved", "desktopAutostartRemoved",
                      "settingsFiles", "hooksRemoved", "permissionsRemoved", "mcpRemoved",
                      "opencodeRemoved", "projectFilesRemoved", "dataRemoved", "tmpRemoved",
                      "pathRemoved", "shortcutsRemoved", "uninstallCmd"}));
  EXPECT_EQ(one->Find("hooksRemoved")->Text(), "8");
  // Compare the 30 in the test below, where the user already had some of these entries before
  // init.
  EXPECT_EQ(one->Find("permissionsRemoved")->Text(), "33");
  EXPECT_EQ(one->Find("projectFilesRemoved")->Text(), "6");
  EXPECT_TRUE(one->Find("dataRemoved")->AsBool());
  EXPECT_EQ(one->Find("uninstallCmd")->Text(), "npm uninstall -g @brindlecot/orv");
  EXPECT_FALSE(base::PathExists(dataHome()));
  EXPECT_FALSE(base::PathExists(project() + "/.brindlecot"));
  // The settings file is kept, emptied to an empty object rather than deleted.
  EXPECT_EQ(*base::ReadFile(settings), "{}\n");
  // Running it again finds nothing left.
  r = orv({"uninstall", "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The match relies on the report's own spacing of "key": value, so a change in the JSON writer's
  // layout would break the substring.
  EXPECT_THAT(r.out, HasSubstr("\"hooksRemoved\": 0"));
}

// Permission entries the user had before init, equal to built-in ones,
// come through init and uninstall: only what init added is taken out.
TEST_F(Uninstall, TheUsersOwnPermissionEntriesStay) {
  const std::string settings = project() + "/.claude/settings.json";
  (void)base::MkdirAll(base::DirName(settings), 0755);
  (void)base::WriteFile(settings, R"J({"permissions": {"allow": ["Read", "Mine"], "deny": ["Bash(dd *)"],
                                       "defaultMode": "default"}})J");
  initClaudeProject();
  // Init must have merged its own deny list; otherwise the removal count below would prove
  // nothing.
  ASSERT_THAT(*base::ReadFile(settings), HasSubstr("Bash(mkfs *)"));
  testing::OrvRun r = orv({"uninstall", "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = base::json::ParseTree(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->Find("permissionsRemoved")->Text(), "30");  // 13 allow, 17 deny
  // Only the user's entries remain, and allow keeps its order. Keys come back as allow,
  // defaultMode, deny rather than in the seeded order, with two-space indents and a final newline.
  EXPECT_EQ(*base::ReadFile(settings),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\",\n      \"Mine\"\n    ],\n"
            "    \"defaultMode\": \"default\",\n    \"deny\": [\n      \"Bash(dd *)\"\n    ]\n  }\n}\n");
}

// A running daemon is stopped by its authenticated shutdown, and under
// --json the acknowledgement stays off the record on standard output.
TEST_F(Uninstall, StopsARunningDaemonAndKeepsItsLineOffTheJSON) {
  initClaudeProject();
  const std::string socket = home_.dir().Sub("d.sock");
  const std::vector<std::string> env = {"ORV_DAEMON_SOCKET=" + socket};
  // The daemon runs from the project folder with its socket inside the test home. The same env is
  // passed to uninstall, so it finds this daemon.
  testing::BackgroundProgram daemon(testing::OrvBinary(), {"daemon"}, env, "", project());
  // Listening, and its PID record (the stop's credential) published.
  auto published = [&] {
    for (const std::string& ws : base::ListDir(dataHome() + "/run").value_or(std::vector<std::string>{})) {
      if (base::PathExists(dataHome() + "/run/" + ws + "/evald.pid")) return true;
    }
    return false;
  };
  // Waiting for both keeps uninstall from racing the daemon's startup, because a live socket alone
  // does not mean the PID record the stop needs exists.
  ASSERT_TRUE(testing::WaitFor([&] { return config::SocketIsLive(socket) && published(); },
                               std::chrono::seconds(10)));
  testing::OrvRun r = orv({"uninstall", "--yes", "--json"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = base::json::ParseTree(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_TRUE(doc->Find("daemonStopped")->AsBool());
  // The acknowledgement names the daemon's own PID and goes to standard error, leaving standard
  // output to parse as JSON above.
  EXPECT_THAT(r.err, HasSubstr("daemon pid " + std::to_string(daemon.pid()) +
                               " acknowledged authenticated shutdown\n"));
  // An exit status of 0 within ten seconds shows the daemon shut down on the request.
  EXPECT_EQ(daemon.Wait(std::chrono::seconds(10)), 0);
}

TEST_F(Uninstall, TakesTheSharedInterceptionFilesAndTheOpenCodePlugin) {
  // These inits are global, without --project-only, so their files land under the test home and
  // its data home.
  for (const char* client : {"aider", "antigravity", "opencode"}) {
    testing::OrvRun r = orv({"init", "--yes", "--accept-terms", std::string("--client=") + client});
    ASSERT_EQ(r.exit_code, 0) << client << ": " << r.err;
  }
  const std::string plugin = home_.dir().Sub(".config/opencode/plugins/orv-governance.js");
  ASSERT_TRUE(base::PathExists(plugin));
  // The data home stays, so the files there must go by the clients' own
  // removals.
  testing::OrvRun r = orv({"uninstall", "--yes", "--keep-data", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = base::json::ParseTree(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_TRUE(doc->Find("opencodeRemoved")->AsBool());
  // The folder itself stays under --keep-data; only orv's files inside it go.
  EXPECT_TRUE(base::IsDir(home_.dir().Sub(".brindlecot/hooks/shell")));
  // Both the plugins and the plugin folder spellings of the OpenCode plugin are checked.
  for (const char* gone :
       {".brindlecot/hooks/shell/bash", ".brindlecot/hooks/hooks/orv-node-hook.cjs",
        ".brindlecot/hooks/hooks/python/sitecustomize.py", ".brindlecot/hooks/hooks/liborv.so",
        ".brindlecot/hooks/bin/orv-seccomp", ".brindlecot/opencode-authored.json",
        ".config/opencode/plugins/orv-governance.js", ".config/opencode/plugin/orv-governance.js"}) {
    EXPECT_FALSE(base::PathExists(home_.dir().Sub(gone))) << gone;
  }
  EXPECT_TRUE(base::PathExists(project() + "/.aider.conf.yml"));  // the user's to keep
}

// Every path under the test home with the bytes of each file.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    out[p] = it->is_regular_file() ? base::ReadFile(p).value_or("?") : "";
  }
  return out;
}

// A preview changes nothing at all, the package-manager look-up included
// (npm writes logs under the home of its own accord).
TEST_F(Uninstall, DryRunLeavesTheHomeAsItWas) {
  initClaudeProject();
  const auto before = treeOf(home_.path());
  // Both the plain and the --json preview are run, and after each the tree is compared with the
  // one taken before either run.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"uninstall", "--dry-run"}, {"uninstall", "--dry-run", "--json"}}) {
    testing::OrvRun r = orv(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(treeOf(home_.path()), before) << base::Join(args, " ");
  }
}

TEST_F(Uninstall, ConsentIsNeverAssumed) {
  initClaudeProject();
  const std::string settings = project() + "/.claude/settings.json";
  const std::string before = *base::ReadFile(settings);
  // Standard error is a pipe here: the plan, then the refusal.
  testing::OrvRun r = orv({"uninstall"});
  // Refusing to prompt is not an error and exits 0, while --json without --yes below exits 1.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, StartsWith("[orv] Uninstall plan:\n  • Stop daemon (if running)\n"));
  // The settings path is printed on its own indented line under the bullet.
  EXPECT_THAT(r.err, HasSubstr("  • Strip ORV hooks + permissions from 1 settings file(s):\n      " + settings + "\n"));
  EXPECT_THAT(r.err, HasSubstr("  • Remove 6 ORV-created project file(s) recorded in .brindlecot/install-manifest.json:\n"));
  EXPECT_THAT(r.err, HasSubstr("[orv] Refusing to prompt for confirmation: stderr is not a TTY.\n"
                               "      Re-run with --yes to skip the prompt, or run interactively.\n"));
  // --json alone does not consent either, and says so with exit 1.
  r = orv({"uninstall", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("--json needs --yes"));
  // --yes does not override --dry-run: the preview still changes nothing.
  r = orv({"uninstall", "--dry-run", "--yes"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("[orv] (dry-run) Nothing was changed."));
  EXPECT_EQ(*base::ReadFile(settings), before);
  EXPECT_TRUE(base::PathExists(dataHome()));
  EXPECT_TRUE(base::PathExists(project() + "/.brindlecot/config.toml"));
  // --keep-data keeps the data home and the scaffold.
  r = orv({"uninstall", "--yes", "--keep-data"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv] --keep-data: " + dataHome() + " retained\n"));
  EXPECT_TRUE(base::PathExists(dataHome()));
  EXPECT_TRUE(base::PathExists(project() + "/.brindlecot/install-manifest.json"));
  EXPECT_EQ(*base::ReadFile(settings), "{}\n");
}

// A dry run writes no lifecycle marker. The real package removal strips hooks as a full uninstall
// does, but keeps the data home and the scaffold and records its state in lifecycle.json.
TEST_F(Uninstall, PackageRemoveKeepsDataAndRecordsTheMarker) {
  initClaudeProject();
  testing::OrvRun r = orv({"uninstall", "--package-remove", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(base::PathExists(dataHome() + "/lifecycle.json"));

  // Nothing in this test listens on that port, so the serve-stop attempt fails. The detail records
  // the failure, and the command still exits 0.
  r = orv({"uninstall", "--package-remove", "--port", "5780", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = base::json::ParseTree(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->Find("hooksRemoved")->Text(), "8");
  EXPECT_FALSE(doc->Find("dataRemoved")->AsBool());
  // Find returns null for an absent key: a real run's report has no dryRun member.
  EXPECT_EQ(doc->Find("dryRun"), nullptr);
  auto marker = base::json::ParseTree(*base::ReadFile(dataHome() + "/lifecycle.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Find("state")->Text(), "REMOVED");
  EXPECT_EQ(marker->Find("actor")->Text(), "cli-uninstall");
  // recovery_detail collects the outcome of each stop step as text, failed steps included.
  const std::string detail = marker->Find("recovery_detail")->Text();
  EXPECT_THAT(detail, HasSubstr("eval-daemon-stop: "));
  EXPECT_THAT(detail, HasSubstr("serve-stop-attempt: shutdown endpoint on port 5780 unreachable: "));
  EXPECT_TRUE(base::PathExists(project() + "/.brindlecot/config.toml"));
  EXPECT_TRUE(base::PathExists(dataHome() + "/wizard.json"));

  // The marker already reads REMOVED, and moving from there to QUIESCING is rejected, so a second
  // package removal exits 1.
  r = orv({"uninstall", "--package-remove"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("lifecycle: illegal state transition: REMOVED -> QUIESCING"));
}

// The package removal takes the fail-closed hooks of grok and the grok bot
// too: left behind, they would refuse every call once the program is gone.
TEST_F(Uninstall, PackageRemoveLeavesNoGrokHookBehind) {
  for (const char* client : {"grok-bot", "grok"}) {
    testing::OrvRun r = orv({"init", "--yes", "--accept-terms", std::string("--client=") + client});
    ASSERT_EQ(r.exit_code, 0) << client << ": " << r.err;
  }
  // The three hook files sit in the project and in the home, and each must carry the "hook grok"
  // command after both inits.
  const std::vector<std::string> hookFiles = {project() + "/.cursor/hooks.json",
                                              project() + "/.grok/hooks/orv-governance.json",
                                              home_.dir().Sub(".grok/hooks/orv-governance.json")};
  // value_or("") makes a missing file fail the check instead of throwing.
  for (const auto& f : hookFiles) ASSERT_THAT(base::ReadFile(f).value_or(""), HasSubstr("hook grok")) << f;
  testing::OrvRun r = orv({"uninstall", "--package-remove", "--port", "5781", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& f : hookFiles) {
    EXPECT_THAT(base::ReadFile(f).value_or(""), ::testing::Not(HasSubstr("hook grok"))) << f;
  }
}

// Each client this build installs is wired and then removed again: orv's
// entries go, the user's own keys and text stay.
TEST_F(Uninstall, EveryInstalledClientComesOutAgain) {
  const std::string bin = home_.dir().Sub("bin");
  (void)base::MkdirAll(bin, 0755);
  (void)base::WriteFile(bin + "/codex", "#!/bin/sh\necho '{\"installed\":[]}'\n", 0755);
  struct Case {
    std::vector<std::string> initArgs;
    std::string file;       // the client's file, relative to the test home
    std::string userText;   // seeded before the install
    std::string orvMarker;  // present after install, gone after uninstall
    std::string userKept;   // present after uninstall
  } cases[] = {
      {{"--client=claude-code"}, ".claude/settings.json", "{\"model\": \"opus\"}\n", "hook eval",
       "\"model\": \"opus\""},
      {{"--client=claude-code", "--project-only"}, "project/.claude/settings.json",
       "{\"env\": {\"A\": \"1\"}}\n", "hook eval", "\"A\": \"1\""},
      {{"--client=codex"}, ".codex/config.toml", "model = \"x\"\n", "BEGIN ORV CODEX GOVERNANCE",
       "model = \"x\"\n"},
      {{"--client=codex-desktop"}, ".codex/config.toml", "model = \"y\"\n", "--client=codex-desktop",
       "model = \"y\"\n"},
      {{"--client=cursor"}, "project/.cursor/mcp.json", "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}\n",
       "orv-governance", "\"mine\""},
      {{"--client=grok-bot"}, "project/AGENTS.md", "# My agents\n\nBe kind.\n", "ORV_GROK_BOT_BEGIN",
       "Be kind."},
      {{"--client=copilot"}, "project/.github/copilot-instructions.md", "Use tabs.\n", "orv",
       "Use tabs."},
      {{"--client=replit"}, "project/replit.md", "# My repl\n", "orv", "# My repl"},
      {{"--client=gemini"}, "project/GEMINI.md", "# Notes\n", "ORV_GOVERNANCE_START", "# Notes"},
      {{"--client=pi"}, ".pi/mcp.json", "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}\n",
       "orv-governance", "\"mine\""},
      {{"--client=grok"}, "project/.grok/config.toml", "model = \"grok-4\"\n", "orv-governance",
       "model = \"grok-4\""},
      {{"--client=opencode"}, ".config/opencode/opencode.jsonc", "{\"theme\": \"dark\"}\n",
       "orv-governance", "\"theme\": \"dark\""},
      {{"--client=antigravity"}, "project/.agents/hooks.json", "{\"mine\": 1}\n", "orv-governance",
       "\"mine\": 1"},
  };
  // The cases run one after another in the same home, and a file starting with project/ lands in
  // the fixture's project folder. The two codex cases share config.toml, but each seeds it afresh,
  // so each starts from its own text.
  for (const auto& c : cases) {
    const std::string path = home_.dir().Sub(c.file);
    (void)base::MkdirAll(base::DirName(path), 0755);
    (void)base::WriteFile(path, c.userText);
    std::vector<std::string> args = {"init", "--yes", "--accept-terms"};
    args.insert(args.end(), c.initArgs.begin(), c.initArgs.end());
    testing::OrvRun r = orv(args);
    ASSERT_EQ(r.exit_code, 0) << c.initArgs[0] << ": " << r.err;
    // Init must have written its marker into the seeded file itself.
    EXPECT_THAT(*base::ReadFile(path), HasSubstr(c.orvMarker)) << c.initArgs[0];
    r = orv({"uninstall", "--yes"});
    ASSERT_EQ(r.exit_code, 0) << c.initArgs[0] << ": " << r.err;
    const std::string after = *base::ReadFile(path);
    // Where the marker is just "orv", the file after uninstall must not contain those three
    // letters anywhere.
    EXPECT_THAT(after, ::testing::Not(HasSubstr(c.orvMarker))) << c.initArgs[0];
    // The user's own text must survive the rewrite.
    EXPECT_THAT(after, HasSubstr(c.userKept)) << c.initArgs[0] << ": " << after;
  }
}

}  // namespace
}  // namespace orv::cli
