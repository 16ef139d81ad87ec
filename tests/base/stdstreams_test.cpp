#include "base/stdstreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::base {
namespace {

// Output through the streams lands in C stdio's buffer in program order, and
// an error write first pushes pending standard output to its descriptor.
TEST(StdStreams, InterleaveWithStdioAndFlushOutputBeforeErrors) {
  testing::TempDir dir;
  const std::string file = dir.Sub("out.txt");
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::dup2(fd, STDOUT_FILENO), 0);
  ::close(fd);

  std::printf("a");
  Stdout() << "b";
  std::printf("c");
  const std::string before = ReadFile(file).value_or("?");
  Stderr() << "";  // the tie flushes standard output
  const std::string after = ReadFile(file).value_or("?");

  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "abc");
  EXPECT_EQ(&Stdout(), &Stdout());
}

}  // namespace
}  // namespace orv::base
