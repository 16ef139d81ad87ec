#include "base/socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::base {

Result<int> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  static_assert(sizeof(addr.sun_path) == kMaxUnixSocketPath + 1);
  if (path.empty()) return Fail(Error("dial unix: empty socket path", &kInvalid));
  if (path.size() > kMaxUnixSocketPath) {
    return Fail(KindErrorf(kInvalid, "dial unix {}: path is {} bytes, longer than the {} a Unix socket allows",
                           path, path.size(), kMaxUnixSocketPath));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("dial unix " + path + ": socket"));
  // A Unix-socket connect blocks only while the listener's backlog is full;
  // the send time-out bounds that wait.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (us > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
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
