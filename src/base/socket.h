// Stream sockets, Unix-domain and TCP: dialing with a bounded wait. The descriptor
// returned belongs to the caller, who closes it. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

namespace orv::base {

// The longest path a Unix socket can use: sun_path holds 108 bytes,
// the terminating NUL included.
inline constexpr size_t kMaxUnixSocketPath = 107;

// Connects a blocking, close-on-exec stream socket to path, waiting at most
// timeout for the listener to accept. A path longer than kMaxUnixSocketPath
// fails with kInvalid before any system call.
[[nodiscard]] Result<int> DialUnix(const std::string& path, std::chrono::milliseconds timeout);

// Connects a close-on-exec TCP stream socket to the numeric IPv4 or IPv6
// address host on port, waiting at most timeout (kTimeout when it passes).
// A host that is not a numeric address fails with kInvalid.
[[nodiscard]] Result<int> DialTCP(const std::string& host, int port,
                                  std::chrono::milliseconds timeout);

// The credentials of the process at the other end of a connected Unix
// socket, as the kernel recorded them when the connection was made.
struct PeerCredentials {
  int pid = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};
[[nodiscard]] Result<PeerCredentials> PeerCred(int fd);

}  // namespace orv::base
