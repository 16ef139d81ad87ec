#include "base/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// A listener on an ephemeral loopback port; its port.
int listenLoopback(int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(*fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A Unix listener bound at path; its descriptor.
int listenUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// A dial reaches a listener, also through a link to it, and fails with the
// system's reason for every other thing at the path, nothing at all included.
TEST(DialUnix, ReachesAListenerAndFailsForAnythingElse) {
  orv::testing::TempDir dir;
  const std::string live = dir.Sub("live.sock");
  const int listener = listenUnix(live);
  ASSERT_EQ(::symlink(live.c_str(), dir.Sub("link.sock").c_str()), 0);
  ::close(listenUnix(dir.Sub("stale.sock")));  // its file stays, nobody listens
  std::ofstream(dir.Sub("plain")) << "x";

  for (const char* name : {"live.sock", "link.sock"}) {
    auto fd = DialUnix(dir.Sub(name), 1s);
    ASSERT_TRUE(fd) << name << ": " << fd.error().message();
    ::close(*fd);
  }
  const struct {
    const char* name;
    int err;
  } failures[] = {{"missing.sock", ENOENT}, {"stale.sock", ECONNREFUSED}, {"plain", ECONNREFUSED},
                  {"missing/dir.sock", ENOENT}};
  for (const auto& f : failures) {
    auto fd = DialUnix(dir.Sub(f.name), 1s);
    ASSERT_FALSE(fd) << f.name;
    EXPECT_EQ(fd.error().sys_errno(), f.err) << f.name << ": " << fd.error().message();
    EXPECT_NE(fd.error().message().find(dir.Sub(f.name)), std::string::npos) << fd.error().message();
  }
  ::close(listener);
}

TEST(DialTCP, ConnectsRefusesAndRejectsNames) {
  int listener = -1;
  const int port = listenLoopback(&listener);
  auto fd = DialTCP("127.0.0.1", port, 200ms);
  ASSERT_TRUE(fd) << fd.error().message();
  // A plain blocking socket is handed over.
  EXPECT_EQ(::write(*fd, "x", 1), 1);
  ::close(*fd);
  ::close(listener);

  // Nothing listens any more: refused at once, not a time-out.
  const auto start = std::chrono::steady_clock::now();
  fd = DialTCP("127.0.0.1", port, 2s);
  ASSERT_FALSE(fd);
  EXPECT_FALSE(Is(fd.error(), kTimeout)) << fd.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  for (const char* host : {"localhost", "", "127.0.0.1:80"}) {
    fd = DialTCP(host, port, 200ms);
    ASSERT_FALSE(fd) << host;
    EXPECT_TRUE(Is(fd.error(), kInvalid)) << host;
  }
  EXPECT_TRUE(Is(DialTCP("127.0.0.1", 0, 200ms).error(), kInvalid));
}

}  // namespace
}  // namespace orv::base
