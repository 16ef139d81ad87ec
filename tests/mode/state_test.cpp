// The full reader of the governance mode record in the data home.
#include "mode/state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/time.h"
#include "config/paths.h"
#include "mode/mode.h"
#include "testing/testing.h"

namespace orv::mode {
namespace {

// Flattens the whole record into one pipe-separated line, so each case compares every field with a
// single string. Times print as integers, so a setAt of 1.7e12 shows as 1700000000000.
std::string describe(const State& s) {
  return s.mode + "|" + std::to_string(s.setAt) + "|" + std::to_string(s.rearmAt) + "|" +
         s.setBy + "|" + s.reason;
}

TEST(ReadState, RecordsAndFallbacks) {
  testing::TestHome home;
  // This re-arm lies an hour ahead, so the record using it is kept whole. The audit row with
  // rearmAt 10 has long passed and reads back as "on|5|0||", keeping setAt but dropping the setter
  // and the reason.
  const std::string future = std::to_string(base::UnixMillis(base::Now()) + 3600000);
  struct {
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {std::nullopt, "on|0|0||"},
      {R"({"mode":"soft","setAt":1.7e12,"setBy":"cli","reason":"try"})", "soft|1700000000000|0|cli|try"},
      {R"({"mode":"off","setAt":5,"rearmAt":)" + future + R"(,"setBy":"dashboard"})",
       "off|5|" + future + "|dashboard|"},
      {R"({"mode":"audit","setAt":5,"rearmAt":10,"setBy":"cli","reason":"r"})", "on|5|0||"},
      {R"({"mode":"audit","setAt":5,"rearmAt":-3,"setBy":"robot"})", "audit|5|0||"},
      {R"({"mode":"OFF","setAt":5})", "on|0|0||"},
      {R"({"mode":"off","setAt":"5"})", "on|0|0||"},
      {R"({"Mode":"off"})", "off|0|0||"},
      {R"(["off"])", "on|0|0||"},
      {"not json", "on|0|0||"},
  };
  for (const auto& c : cases) {
    (void)base::RemoveFile(config::Path("mode-state.json"));
    if (c.file) home.dir().Write(".brindlecot/mode-state.json", *c.file);
    EXPECT_EQ(describe(ReadState()), c.want) << c.file.value_or("<none>");
  }
}

// Runs check in a child process that an alarm ends after five seconds, so
// a reader stuck on a device fails the test instead of hanging it.
bool passesInChild(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait counts as failure. If the alarm's SIGALRM kills the child, WIFEXITED is
  // false, so a hung read becomes a failed check.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ReadState, WhatIsNoRegularFileOrTooLargeReadsAsOn) {
  testing::TestHome home;
  const std::string path = home.dir().Write(".brindlecot/mode-state.json", "");
  // The reason alone is kMaxStateFileBytes long, so the JSON around it pushes the file past the
  // cap even though the record itself is well formed.
  const std::string off_with_long_reason =
      R"({"mode":"off","setAt":1,"reason":")" + std::string(kMaxStateFileBytes, 'r') + R"("})";
  struct {
    const char* name;
    std::function<void()> place;
  } cases[] = {
      // A terminal device blocks its reader until something is typed.
      {"device", [&] { ASSERT_EQ(::symlink("/dev/ptmx", path.c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"over the cap", [&] { ASSERT_TRUE(base::WriteFile(path, off_with_long_reason)); }},
  };
  for (const auto& c : cases) {
    // Each case first removes whatever the previous case placed at the path, so symlink and mkfifo
    // find it free.
    ASSERT_TRUE(base::RemoveFile(path));
    c.place();
    // All three readers must fall back together: Effective gives "on", ReadState gives mode "on",
    // and ReadStateText gives no text.
    EXPECT_TRUE(passesInChild([] {
      return Effective() == "on" && ReadState().mode == "on" && !ReadStateText();
    })) << c.name;
  }
}

}  // namespace
}  // namespace orv::mode
