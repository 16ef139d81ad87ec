// Fire-and-forget children: input delivered, time limit enforced on the
// whole group, and a child that never reads its input cannot hurt us.
#include "base/proc_background.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(StartBackground, FeedsInputAndReturnsAtOnce) {
  testing::TempDir dir;
  const std::string out = dir.Sub("out");
  const auto start = std::chrono::steady_clock::now();
  // The shell writes to a .tmp file and then renames it, so out only appears once it holds all of
  // the input.
  auto pid = StartBackground(
      {.argv = {"/bin/sh", "-c", "cat > '" + out + "'.tmp && mv '" + out + "'.tmp '" + out + "'"},
       .stdin_data = "payload\n",
       .kill_after = 10s});
  ASSERT_TRUE(pid) << pid.error().message();
  // StartBackground returns the pid without waiting for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(testing::WaitFor([&] { return PathExists(out); }, 5s));
  EXPECT_EQ(ReadFile(out).value_or(""), "payload\n");
}

TEST(StartBackground, KillsTheGroupAtTheLimit) {
  testing::TempDir dir;
  const std::string grandchild = dir.Sub("gc.pid");
  // The shell leaves a 30-second sleep running as a grandchild and records its pid; the limit is
  // 300 ms.
  auto pid = StartBackground({.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > '" + grandchild +
                                                           "'; wait"},
                              .kill_after = 300ms});
  ASSERT_TRUE(pid);
  ASSERT_TRUE(testing::WaitFor([&] { return !ReadFile(grandchild).value_or("").empty(); }, 5s));
  const int gc = std::stoi(*ReadFile(grandchild));
  // kill with signal 0 only probes for the process, so failing for both pids shows that the limit
  // ended the grandchild as well as the direct child.
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(*pid, 0) != 0 && ::kill(gc, 0) != 0; }, 5s))
      << "child and grandchild must be gone after the limit";
}

TEST(StartBackground, ChildThatIgnoresItsInput) {
  // 4 MiB of input goes to a program that exits without reading any of it.
  auto pid = StartBackground(
      {.argv = {"/bin/true"}, .stdin_data = std::string(4 << 20, 'x'), .kill_after = 5s});
  ASSERT_TRUE(pid);
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(*pid, 0) != 0; }, 5s));
  std::this_thread::sleep_for(100ms);  // the feeder hits EPIPE; we are still here
  // A bare program name such as "sh" is refused, unlike the absolute /bin/sh used above, and so is
  // a path that does not exist.
  EXPECT_FALSE(StartBackground({.argv = {"sh", "-c", "true"}, .kill_after = 1s}));
  EXPECT_FALSE(StartBackground({.argv = {"/nonexistent/prog"}, .kill_after = 1s}));
}

}  // namespace
}  // namespace orv::base
