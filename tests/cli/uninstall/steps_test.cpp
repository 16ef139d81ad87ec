/*
 * Runs each uninstall step alone against fixtures built in temporary folders. The steps covered
 * are: finding agent settings files, stripping only orv's hooks and permissions from them,
 * removing an MCP entry and autostart entries, refusing unsafe deletion targets and manifest paths
 * reached through links, clearing scratch entries from the temporary folder by owner, and asking a
 * serve to shut down. Each test calls one step, then checks both its returned count or result and
 * the files left on disk. Parts that need a second user run only as root.
 */
#include "cli/uninstall/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/fs.h"
#include "cli/dashboard/serve_shutdown.h"
#include "cli/init/install_manifest.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(UninstallSteps, SettingsDiscovery) {
  testing::TestHome home;
  testing::ScopedCwd cwd(home.path());
  const auto& d = home.dir();
  d.Write(".claude/settings.json", "{}");
  d.Write("a/.claude/settings.json", "{}");
  d.Write("a1/a2/a3/a4/a5/a6/.claude/settings.json", "{}");
  d.Write("b1/b2/b3/b4/b5/b6/b7/.claude/settings.json", "{}");
  d.Write("node_modules/x/.claude/settings.json", "{}");
  d.Write("p/.git/.claude/settings.json", "{}");
  // The walk takes the home file and files down to the a6 depth, but not b7. It skips node_modules
  // and .git trees, and returns paths in this order.
  EXPECT_THAT(uninstallDiscoverSettingsFiles({}),
              ElementsAre(d.Sub(".claude/settings.json"), d.Sub("a/.claude/settings.json"),
                          d.Sub("a1/a2/a3/a4/a5/a6/.claude/settings.json")));
  // Extra roots replace the home walk; the home file is still taken.
  EXPECT_THAT(uninstallDiscoverSettingsFiles({d.Sub("a")}),
              ElementsAre(d.Sub(".claude/settings.json"), d.Sub("a/.claude/settings.json")));
  // With 210 candidates under one root, the whole result is capped at 200 paths.
  for (int i = 0; i < 210; ++i) d.Write("many/m" + std::to_string(i) + "/.claude/settings.json", "{}");
  EXPECT_EQ(uninstallDiscoverSettingsFiles({d.Sub("many")}).size(), 200u);
}

TEST(UninstallSteps, SettingsStripKeepsTheUsersEntries) {
  testing::TempDir dir;
  const std::string mixed = dir.Write("mixed.json", R"J({
  "z": 1,
  "hooks": {
    "PreToolUse": [{"matcher": "", "hooks": [
      {"type": "command", "command": "/usr/bin/orv hook eval"},
      {"type": "command", "command": "lint <x>"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "orv hook stop"}]}]
  },
  "permissions": {"allow": ["Read", "Mine"], "deny": ["Bash(dd *)"], "defaultMode": "acceptEdits"}
})J");
  // Each call returns the number of entries it removed: two orv hook commands, then Read and the
  // Bash deny. Mine stays.
  EXPECT_EQ(uninstallRemoveOrvHooksFromSettings(mixed), 2);
  EXPECT_EQ(uninstallUnmergeClaudeCodePermissions(mixed), 2);
  EXPECT_EQ(*base::ReadFile(mixed),
            "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"command\": \"lint \\u003cx\\u003e\",\n            \"type\": \"command\"\n"
            "          }\n        ],\n        \"matcher\": \"\"\n      }\n    ]\n  },\n"
            "  \"permissions\": {\n    \"allow\": [\n      \"Mine\"\n    ],\n"
            "    \"defaultMode\": \"acceptEdits\"\n  },\n  \"z\": 1\n}\n");
  const std::string mine = dir.Write("mine.json", "{\"hooks\":{\"Stop\":[]},  \"x\":1}");
  // When nothing is removed the file is not rewritten, so its spacing and key order survive byte
  // for byte.
  EXPECT_EQ(uninstallRemoveOrvHooksFromSettings(mine), 0);
  EXPECT_EQ(uninstallUnmergeClaudeCodePermissions(mine), 0);
  EXPECT_EQ(*base::ReadFile(mine), "{\"hooks\":{\"Stop\":[]},  \"x\":1}");
  const std::string broken = dir.Write("broken.json", "{not json");
  // An unparseable file is left alone and counts 0.
  EXPECT_EQ(uninstallRemoveOrvHooksFromSettings(broken), 0);
}

// A settings file kept in a dotfiles folder behind a link, owner-only
// because it holds a key: the strip changes the file the link names and
// keeps the link and the bits.
TEST(UninstallSteps, SettingsStripWritesThroughALinkAndKeepsTheMode) {
  testing::TempDir dir;
  const std::string target = dir.Write(
      "dotfiles/claude.json",
      R"({"env":{"API_KEY":"k"},"hooks":{"Stop":[{"hooks":[{"type":"command","command":"orv hook stop"}]}]}})");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(base::MkdirAll(dir.Sub(".claude")));
  const std::string link = dir.Sub(".claude/settings.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // One Stop hook is removed, and the hooks object it leaves empty is dropped as well.
  EXPECT_EQ(uninstallRemoveOrvHooksFromSettings(link), 1);
  EXPECT_TRUE(base::StatPath(link, /*follow_symlinks=*/false).is_symlink);
  EXPECT_EQ(*base::ReadFile(target), "{\n  \"env\": {\n    \"API_KEY\": \"k\"\n  }\n}\n");
  // The owner-only permission bits survive the rewrite of the link's target.
  EXPECT_EQ(base::StatPath(target).mode & 0777, 0600u);
}

TEST(UninstallSteps, GeminiEntry) {
  testing::TempDir dir;
  dir.Write(".gemini/settings.json", R"({"mcpServers":{"orv-governance":{"command":"orv"}},"theme":"x"})");
  // Only the orv-governance server goes, along with the mcpServers map it empties; a second call
  // finds nothing and returns false.
  EXPECT_TRUE(uninstallRemoveGeminiMcpEntry(dir.path()));
  EXPECT_EQ(*base::ReadFile(dir.Sub(".gemini/settings.json")), "{\n  \"theme\": \"x\"\n}\n");
  EXPECT_FALSE(uninstallRemoveGeminiMcpEntry(dir.path()));
}

TEST(UninstallSteps, AutostartEntriesOfTheDesktopAndOfTheDaemonGo) {
  testing::TempDir home;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);  // never the real config folder
  // With no autostart folder nothing is removed. Each call returns true only if it deleted the
  // daemon or desktop entry, and other .desktop files stay.
  EXPECT_FALSE(uninstallRemoveAutostartEntry(home.path()));
  const std::string daemon = home.Write(".config/autostart/brindlecot-daemon.desktop", "[Desktop Entry]\n");
  const std::string other = home.Write(".config/autostart/other.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(uninstallRemoveAutostartEntry(home.path()));
  EXPECT_FALSE(base::PathExists(daemon));
  EXPECT_TRUE(base::PathExists(other));
  home.Write(".config/autostart/brindlecot-desktop.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(uninstallRemoveAutostartEntry(home.path()));
  EXPECT_FALSE(uninstallRemoveAutostartEntry(home.path()));
}

TEST(UninstallSteps, DeletionGuards) {
  testing::TempDir dir;
  const std::string home = dir.Sub("home");
  (void)base::MkdirAll(home, 0755);
  // A data home is unsafe when it is /, the home itself, an ancestor of the home, or the home
  // reached through .. with a trailing slash; only a folder inside the home passes.
  EXPECT_TRUE(uninstallUnsafeDataHome("/", home));
  EXPECT_TRUE(uninstallUnsafeDataHome(home, home));
  EXPECT_TRUE(uninstallUnsafeDataHome(dir.path(), home));
  EXPECT_TRUE(uninstallUnsafeDataHome(home + "/../home/", home));
  EXPECT_FALSE(uninstallUnsafeDataHome(home + "/.brindlecot", home));

  // A recorded file reached through a link planted in place of a scaffold
  // folder is not taken.
  const std::string project = dir.Sub("project");
  dir.Write("outside/precious.rules", "keep");
  dir.Write("project/.brindlecot/config.toml", "x");
  // rules is replaced by a link to a folder outside the project, so the recorded precious.rules
  // resolves outside it.
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("project/.brindlecot/rules").c_str()), 0);
  const std::string precious = project + "/.brindlecot/rules/precious.rules";
  const std::string config = project + "/.brindlecot/config.toml";
  std::map<std::string, manifestSnapshot> before = {{config, {config, false, {}}},
                                                    {precious, {precious, false, {}}}};
  appendInstallManifest(project, "test", before,
                        {{config, "init", "created"}, {precious, "init", "created"}});
  const auto created = uninstallManifestCreatedProjectFiles(project);
  // Both files are recorded as created by init, yet only the config path, which has no link along
  // it, is returned.
  EXPECT_THAT(created, ElementsAre(project + "/.brindlecot/config.toml"));
}

// Scratch entries in the temporary folder go only when they are the user's
// own, and a link goes as itself: what it points at stays.
TEST(UninstallSteps, ScratchEntriesAreTheUsersOwnAndLinksGoAsThemselves) {
  testing::TempDir tmp;
  testing::TempDir outside;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  const std::string kept = outside.Write("data/precious", "keep");
  tmp.Write("orv-payload-1", "x");
  tmp.Write("orv-serve-a/log", "x");
  tmp.Write("unrelated", "x");
  ASSERT_EQ(::symlink(outside.Sub("data").c_str(), tmp.Sub("orv-publish-link").c_str()), 0);
  // Counted: orv-payload-1, the orv-serve-a folder and the orv-publish-link link; unrelated does
  // not match.
  int want = 3;
  const std::string theirs = tmp.Write("orv-deny-count-theirs", "x");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);  // another user's entry
  } else {
    ++want;  // no other user's file can be made here: this one is the user's own
  }
  // The count includes the deny-count entry only when it is left as the user's own.
  EXPECT_EQ(uninstallRemoveTmpFiles(), want);
  EXPECT_FALSE(base::PathExists(tmp.Sub("orv-payload-1")));
  EXPECT_FALSE(base::PathExists(tmp.Sub("orv-serve-a")));
  // The link is checked without following it: it must be gone, while the file its target holds is
  // intact.
  EXPECT_FALSE(base::StatPath(tmp.Sub("orv-publish-link"), false).exists);
  EXPECT_EQ(*base::ReadFile(kept), "keep");
  EXPECT_TRUE(base::PathExists(tmp.Sub("unrelated")));
  EXPECT_EQ(base::PathExists(theirs), ::geteuid() == 0);
}

TEST(UninstallSteps, ServeShutdownSendsTheTokenOnlyToTheRecordedServe) {
  testing::TestHome home;
  // The first shutdown request is accepted (the health poll keeps
  // answering), later ones refused so they return at once.
  auto accepted = std::make_shared<std::atomic<int>>(0);
  testing::LocalHttpServer server([accepted](const testing::HttpExchange& ex) {
    testing::HttpReply r;
    // Only the first shutdown request gets 202; every later request, on any path, gets 503.
    r.status = ex.target == "/api/internal/shutdown" && (*accepted)++ == 0 ? 202 : 503;
    return r;
  });
  home.dir().Write(".brindlecot/dashboard.token", "secret-token\n");
  auto run = [&] { return requestServeShutdown(server.port(), "op-1"); };
  serveShutdownResult r = run();
  EXPECT_FALSE(r.stopped);  // the health poll still answers
  ASSERT_FALSE(server.requests().empty());
  const auto first = server.requests()[0];
  EXPECT_EQ(first.body, R"({"operation_id":"op-1"})");
  EXPECT_EQ(first.headers.count("x-brindlecot-token"), 0u) << "no serve record names the port";
  EXPECT_EQ(r.message, "serve on port " + std::to_string(server.port()) +
                           " accepted the shutdown request but did not stop within 5s");
  // A record of a live serve on that port gets the token.
  testing::ScopedEnv pid("ORV_SERVE_PID_PATH", home.dir().Write("servd.pid",
                                                                std::to_string(::getpid()) + "\nport=" +
                                                                    std::to_string(server.port()) + "\n"));
  // The serve record names this live process and the server's port, so the next request carries
  // the token. The server now answers 503, and the message reports that status.
  const size_t before = server.requests().size();
  r = run();
  EXPECT_EQ(r.message, "shutdown endpoint on port " + std::to_string(server.port()) +
                           " returned HTTP 503");
  // Indexing from before picks the first request of this run.
  EXPECT_EQ(server.requests()[before].headers["x-brindlecot-token"], "secret-token");

  // Another user's listener on the port gets nothing, token or request.
  if (::geteuid() == 0) {
    auto theirs_srv = testing::LocalHttpServerOfAnotherUser(
        [](const testing::HttpExchange&) { return testing::HttpReply{.status = 202}; });
    ASSERT_TRUE(theirs_srv);
    testing::LocalHttpServer& theirs = *theirs_srv;
    testing::ScopedEnv theirs_pid("ORV_SERVE_PID_PATH",
                                  home.dir().Write("servd2.pid", std::to_string(::getpid()) +
                                                                     "\nport=" +
                                                                     std::to_string(theirs.port()) +
                                                                     "\n"));
    r = requestServeShutdown(theirs.port(), "op-3");
    EXPECT_FALSE(r.stopped);
    EXPECT_THAT(r.message, HasSubstr(" unreachable: "));
    EXPECT_THAT(r.message, HasSubstr("held by another user"));
    EXPECT_TRUE(theirs.requests().empty());
  }

  // A closed port gives an unreachable message and no stop.
  r = requestServeShutdown(testing::ClosedPort(), "op-2");
  EXPECT_FALSE(r.stopped);
  EXPECT_THAT(r.message, ::testing::StartsWith("shutdown endpoint on port "));
  EXPECT_THAT(r.message, HasSubstr(" unreachable: "));
  auto id = serveRandomUUID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  // The id is a random UUID: 36 characters, 4 at index 14, and a variant digit of 8, 9, a or b at
  // index 19.
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
}

}  // namespace
}  // namespace orv::cli
