#include "base/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
