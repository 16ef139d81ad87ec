#include "cli/init/hooks_common.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/fs.h"
#include "base/proc.h"
#include "cli/init/copilot.h"
#include "cli/init/cursor.h"
#include "cli/init/grok_bot.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using base::json::Node;
using ::testing::HasSubstr;

TEST(ClientJSONFiles, ReadAsOneObjectOrRefused) {
  testing::TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    const char* wantError;  // nullptr: reads as an object
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {" \n\t", nullptr},
      {"null", nullptr},
      {"{\"a\":1.0}", nullptr},
      {"{", "is not valid JSON — refusing to overwrite it"},
      {"{} {}", "is not valid JSON — refusing to overwrite it"},
      {"[1]", "does not hold a JSON object — refusing to overwrite it"},
      {"\"x\"", "does not hold a JSON object — refusing to overwrite it"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir.Sub("f" + std::to_string(i++) + ".json");
    if (c.content != nullptr) {
      ASSERT_TRUE(base::WriteFile(path, c.content));
    }
    auto root = initReadJSONObjectFile(path);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(root) << (c.content ? c.content : "(none)") << ": " << root.error().message();
      EXPECT_TRUE(root->IsObject());
    } else {
      ASSERT_FALSE(root) << c.content;
      EXPECT_THAT(root.error().message(), HasSubstr(path));
      EXPECT_THAT(root.error().message(), HasSubstr(c.wantError));
    }
  }
  // A directory in the file's place cannot be read.
  ASSERT_TRUE(base::MkdirAll(dir.Sub("d.json")));
  auto unreadable = initReadJSONObjectFile(dir.Sub("d.json"));
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), HasSubstr("cannot read " + dir.Sub("d.json")));
}

// The hook command each installer writes, run the way the client runs it
// (through a POSIX shell), reaches the program at a path full of shell
// metacharacters with exactly the hook arguments.
TEST(ClientHookCommands, QuotedProgramPathSurvivesTheShell) {
  testing::TestHome home;
  const std::string program =
      home.dir().Write("odd $HOME \"q\" `x` \\b/orv", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  testing::ScopedEnv bin("ORV_BIN", program);
  const std::string project = home.dir().Sub("proj");
  ASSERT_TRUE(base::MkdirAll(project));

  auto firstCommand = [](const std::string& path, const char* event, const char* key) {
    auto root = base::json::ParseTree(*base::ReadFile(path));
    return root->Find("hooks")->Find(event)->Items().back().Find(key)->Text();
  };
  struct Case {
    const char* adapter;
    std::function<base::Status(std::ostream&)> install;
    std::function<std::string()> command;
    const char* want;
  } cases[] = {
      {"cursor", [&](std::ostream& e) { return initInstallCursorWithToggles(project, true, {}, e); },
       [&] { return firstCommand(project + "/.cursor/hooks.json", "preToolUse", "command"); },
       "hook|cursor|"},
      {"grok-bot",
       [&](std::ostream& e) { return initInstallGrokBotWithToggles(project, true, {}, e); },
       [&] { return firstCommand(project + "/.cursor/hooks.json", "beforeReadFile", "command"); },
       "hook|grok-bot|"},
      {"copilot",
       [&](std::ostream& e) { return initInstallCopilotWithToggles(project, true, {}, e); },
       [&] {
         return firstCommand(home.dir().Sub(".copilot/hooks/orv-governance.json"), "preToolUse",
                             "bash");
       },
       "hook|copilot|"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    ASSERT_TRUE(c.install(err)) << c.adapter << ": " << err.str();
    const std::string command = c.command();
    EXPECT_THAT(command, HasSubstr("\\$HOME \\\"q\\\" \\`x\\` \\\\b/orv\" hook ")) << c.adapter;
    auto run = base::RunProcess(
        {.argv = {"/bin/sh", "-c", command}, .timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(run) << c.adapter;
    EXPECT_EQ(run->exit_code, 0) << c.adapter << ": " << run->err;
    EXPECT_EQ(run->out, c.want) << c.adapter << ": " << command;
  }

  testing::ScopedEnv bare("ORV_BIN", "orv");
  EXPECT_EQ(initOrvHookCommand("cursor"), "orv hook cursor");
}

}  // namespace
}  // namespace orv::cli
