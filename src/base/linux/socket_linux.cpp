/*
 * Opens client stream sockets, either to a Unix socket path or to a numeric IPv4 or IPv6 address
 * and port, and reads the pid, uid and gid of a Unix socket's peer. Both dialers limit the connect
 * by timeout and return a blocking, close-on-exec descriptor that the caller owns. On failure the
 * socket is closed, and the error carries a kind (kInvalid, kTimeout) or the errno.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orv::base {

Result<int> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  // sun_path holds kMaxUnixSocketPath bytes plus the ending NUL; addr is zeroed, so copying at
  // most that many bytes always leaves the path terminated.
  static_assert(sizeof(addr.sun_path) == kMaxUnixSocketPath + 1);
  if (path.empty()) return Fail(Error("dial unix: empty socket path", &kInvalid));
  if (path.size() > kMaxUnixSocketPath) {
    return Fail(KindErrorf(kInvalid, "dial unix {}: path is {} bytes, longer than the {} a Unix socket allows",
                           path, path.size(), kMaxUnixSocketPath));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Nothing at the path fails the connect below just the same; a look costs
  // a fraction of making and closing a socket, and a hook whose daemon is
  // down dials three paths.
  if (struct stat st {}; ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // Only ENOENT stops here; any other stat failure falls through to the connect.
    return Fail(ErrnoError("dial unix " + path, ENOENT));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("dial unix " + path + ": socket"));
  // A Unix-socket connect blocks only while the listener's backlog is full;
  // the send time-out bounds that wait.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  // A timeout of zero or less leaves the connect without a time limit.
  if (us > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    // On this path an expired send time-out shows up as EAGAIN or EINPROGRESS, so both are
    // reported as kTimeout.
    if (err == EAGAIN || err == EINPROGRESS) {
      return Fail(Error("dial unix " + path + ": timed out", &kTimeout, err));
    }
    return Fail(ErrnoError("dial unix " + path, err));
  }
  // Leave the caller a plain blocking socket without our dialing time-out.
  timeval zero{};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  return fd;
}

Result<int> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string what = fmt::format("dial tcp {}:{}", host, port);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (port <= 0 || port > 65535) return Fail(Error(what + ": invalid port", &kInvalid));
  // Only literal addresses are accepted and no name lookup is done, so "localhost" fails with
  // kInvalid.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Fail(Error(what + ": not a numeric address", &kInvalid));
  }
  // Non-blocking, so connect returns EINPROGRESS and the wait can be limited by poll below.
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ErrnoError(what + ": socket"));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  if (rc != 0 && errno == EINPROGRESS) {
    // Wait for the handshake, then ask how it ended.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd, POLLOUT, 0};
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is clamped at 0, so an expired or zero timeout polls once without waiting;
      // each EINTR retries with the time that remains.
      const int n = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::close(fd);
        return Fail(Error(what + ": timed out", &kTimeout, ETIMEDOUT));
      }
      break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // SO_ERROR gives the handshake's outcome; it is moved into errno so the shared failure path
    // below reports it.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) {
      errno = soerr;
      rc = -1;
    } else {
      rc = 0;
    }
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError(what, err));
  }
  // The caller gets a plain blocking socket.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Fails for a descriptor that is not a connected Unix socket.
Result<PeerCredentials> PeerCred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(ErrnoError("peer credentials"));
  }
  return PeerCredentials{static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                         static_cast<unsigned>(cred.gid)};
}

}  // namespace orv::base
