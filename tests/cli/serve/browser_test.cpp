// serveOpenBrowser hands a URL that carries the dashboard token to the
// browser through an owner-only page, never on a command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "cli/serve/serve.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ServeOpenBrowser, TokenStaysOffTheCommandLine) {
  testing::TestHome home;
  const std::string args = home.dir().Sub("args");
  const std::string opener =
      home.dir().Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + args + "'\n");
  ::chmod(opener.c_str(), 0755);
  testing::ScopedEnv path("PATH", home.dir().Sub("bin") + ":/usr/bin:/bin");
  testing::ScopedEnv ssh("SSH_CONNECTION", std::nullopt);
  testing::ScopedEnv tty("SSH_TTY", std::nullopt);
  testing::ScopedEnv off("ORV_NO_BROWSER", std::nullopt);

  const std::string page = home.dir().Sub(".brindlecot/browser-open.html");
  auto [opened, reason] = serveOpenBrowser("http://127.0.0.1:5599/terminal?token=s3cr3t");
  ASSERT_TRUE(opened) << reason;
  // The opener's shell creates the file before it writes the line: wait for
  // the line, not the file.
  auto line = [&] { return base::ReadFile(args).value_or("").ends_with("\n"); };
  ASSERT_TRUE(testing::WaitFor(line, 10s));
  EXPECT_EQ(base::ReadFile(args).value_or(""), "file://" + page + "\n");
  EXPECT_THAT(base::ReadFile(page).value_or(""),
              HasSubstr("location.replace(\"http://127.0.0.1:5599/terminal?token=s3cr3t\")"));
  EXPECT_EQ(base::StatPath(page).mode & 0777, 0600u);

  // Without a token the URL itself is opened.
  (void)base::RemoveFile(args);
  ASSERT_TRUE(serveOpenBrowser("http://127.0.0.1:5599/terminal").first);
  ASSERT_TRUE(testing::WaitFor(line, 10s));
  EXPECT_EQ(base::ReadFile(args).value_or(""), "http://127.0.0.1:5599/terminal\n");

  testing::ScopedEnv remote("SSH_TTY", "/dev/pts/9");
  EXPECT_EQ(serveOpenBrowser("http://x").second, "remote session (SSH)");
}

}  // namespace
}  // namespace orv::cli
