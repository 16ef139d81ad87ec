// The daemon log the service hands to the daemon it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/fs.h"
#include "cli/serve/assure.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;

// A regular file is the log; a FIFO in its place is no log, and is not
// waited on (the service's start would hang in open()).
TEST(ServeOpenDaemonLog, OnlyARegularFileAndNeverAWait) {
  testing::TestHome home;
  const std::string log = home.dir().Sub("evald.log");
  testing::ScopedEnv env("ORV_DAEMON_LOG", log);
  EXPECT_EQ(serveOpenDaemonLog(), log);
  ASSERT_TRUE(base::RemoveFile(log));
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto opened = std::async(std::launch::async, [] { return serveOpenDaemonLog(); });
  if (opened.wait_for(5s) != std::future_status::ready) {
    // Held in open(): a reader at the other end lets it go, and the test fails.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
    opened.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "the log's open waited on the FIFO";
  }
  EXPECT_EQ(opened.get(), "");
}

}  // namespace
}  // namespace orv::cli
