#include "base/proc_attached.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::base {
namespace {

TEST(RunAttached, FeedsInputAndReturnsTheExitCode) {
  testing::TempDir dir;
  const std::string out = dir.Sub("got");
  auto code = RunAttached({.argv = {"sh", "-c", "printf '%s|' \"$EXTRA\" > \"$OUT\"; cat >> \"$OUT\"; exit 3"},
                           .extra_env = {"OUT=" + out, "EXTRA=yes"},
                           .stdin_data = "the text"});
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 3);
  auto got = ReadFile(out);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "yes|the text");
}

TEST(RunAttached, AProgramThatStopsReadingEndsTheFeedQuietly) {
  // 8 MiB is far more than a pipe holds: the write meets a closed pipe,
  // which must not kill us with SIGPIPE.
  auto code = RunAttached({.argv = {"true"}, .stdin_data = std::string(8 << 20, 'x')});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST(RunAttached, MissingProgram) {
  auto code = RunAttached({.argv = {"/nonexistent/pager"}});
  ASSERT_FALSE(code);
  EXPECT_TRUE(Is(code.error(), kNotExist));
}

}  // namespace
}  // namespace orv::base
