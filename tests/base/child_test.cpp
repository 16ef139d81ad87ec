/*
 * Tests Child, which starts a program joined by pipes and offers Read, Write, Wait and Kill calls
 * that take an absolute deadline. The tests echo through cat, cap and flag the stderr kept, fail
 * the start of a missing program, time out a read from a silent child, and fail rather than die
 * when writing to a child that has exited.
 */
#include "base/child.h"

#include <gtest/gtest.h>

#include <thread>

namespace orv::base {
namespace {

// Deadlines are points on the steady clock; this turns a duration into one counted from now.
Child::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(Child, TalksOverPipesAndReportsExit) {
  auto c = Child::Start({{"cat"}, std::nullopt, "", 8192});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write("hello\n", in(std::chrono::seconds(5))));
  std::string got;
  char buf[64];
  // A read may return fewer bytes than were written, so reading goes on until all six arrive.
  while (got.size() < 6) {
    auto n = (*c)->Read(buf, sizeof buf, in(std::chrono::seconds(5)));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello\n");
  ASSERT_TRUE((*c)->CloseStdin());
  // With stdin closed cat ends, and a read returning 0 marks the end of its output.
  auto end = (*c)->Read(buf, sizeof buf, in(std::chrono::seconds(5)));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ((*c)->Wait(in(std::chrono::seconds(5))), 0);

  // The last Start argument caps the stderr kept: 20005 bytes are written, the first 100 are kept
  // and the overflow is flagged.
  auto e = Child::Start({{"sh", "-c", "echo oops >&2; head -c 20000 /dev/zero >&2; exit 3"}, std::nullopt, "", 100});
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->Wait(in(std::chrono::seconds(5))), 3);
  EXPECT_EQ((*e)->Stderr().substr(0, 5), "oops\n");
  EXPECT_EQ((*e)->Stderr().size(), 100u);
  EXPECT_TRUE((*e)->StderrOverflow());

  EXPECT_FALSE(Child::Start({{"/nonexistent/prog"}, std::nullopt, "", 10}));
}

TEST(Child, DeadlinesAndDeadReaders) {
  auto c = Child::Start({{"sleep", "30"}, std::nullopt, "", 10});
  ASSERT_TRUE(c);
  char buf[8];
  auto t0 = std::chrono::steady_clock::now();
  auto n = (*c)->Read(buf, sizeof buf, in(std::chrono::milliseconds(100)));
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kTimeout));
  (*c)->Kill();
  // A killed child's Wait reports -1, and the whole sequence takes far less than the 30-second
  // sleep.
  EXPECT_EQ((*c)->Wait(in(std::chrono::seconds(5))), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // Writing to a child that has exited fails instead of raising SIGPIPE.
  auto t = Child::Start({{"true"}, std::nullopt, "", 10});
  ASSERT_TRUE(t);
  // The pause lets true exit, so the write meets a pipe with no reader; a mebibyte is more than a
  // pipe usually buffers, so the write cannot complete in the buffer alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string big(1 << 20, 'x');
  EXPECT_FALSE((*t)->Write(big, in(std::chrono::seconds(5))));
  EXPECT_EQ((*t)->Wait(in(std::chrono::seconds(5))), 0);
}

}  // namespace
}  // namespace orv::base
