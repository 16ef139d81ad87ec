/*
 * Performs one request and reply over a Unix socket. ExchangeLine dials the path and hands the
 * open descriptor to ExchangeOn, which never closes it. ExchangeOn polls before each non-blocking
 * send or recv, all under one deadline. Read failures, end of stream and an over-long line come
 * back inside the Reply, not as a failed result.
 */
#include "daemon/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/socket.h"

namespace orv::daemon {

namespace {

using steady = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 0.
int remainingMs(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for fd to be ready for events; false when the deadline passed.
bool waitReady(int fd, short events, steady::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // remainingMs turns a passed deadline into 0, so poll then checks readiness once without
    // blocking.
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the following call report it
  }
}

}  // namespace

base::Result<Reply> ExchangeLine(const std::string& socket_path, std::string_view request,
                                 std::chrono::milliseconds connect_timeout,
                                 std::chrono::milliseconds io_timeout, size_t max_line_bytes) {
  ORV_ASSIGN_OR_RETURN(int fd, base::DialUnix(socket_path, connect_timeout));
  // Closes the dialed descriptor on every return from this function, including the one after
  // ExchangeOn.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return ExchangeOn(fd, request, io_timeout, max_line_bytes);
}

base::Result<Reply> ExchangeOn(int fd, std::string_view request,
                               std::chrono::milliseconds io_timeout, size_t max_line_bytes) {
  // One deadline covers both directions: time spent writing shortens the time left for reading.
  const steady::time_point deadline = steady::now() + io_timeout;

  std::string out(request);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  size_t off = 0;
  while (off < out.size()) {
    if (!waitReady(fd, POLLOUT, deadline)) {
      return base::Fail(base::Error("write: i/o timeout", &base::kTimeout));
    }
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // EAGAIN on a full send buffer goes back to poll for POLLOUT instead of spinning on send.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::ErrnoError("write"));
    }
    off += size_t(n);
  }

  Reply reply;
  char buf[4096];
  while (true) {
    if (!waitReady(fd, POLLIN, deadline)) {
      reply.readError = base::Error("read: i/o timeout", &base::kTimeout);
      return reply;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      reply.readError = base::ErrnoError("read");
      return reply;
    }
    if (n == 0) {
      reply.readError = base::Error("read: EOF");
      return reply;
    }
    const std::string_view got(buf, size_t(n));
    const size_t lf = got.find('\n');
    const size_t take = lf != std::string_view::npos ? lf + 1 : got.size();
    // With a cap of 10, 6 bytes held and a chunk whose line feed is its 8th byte, take is 8 and 14
    // > 10, so only 4 more bytes are kept and tooLong is set.
    if (max_line_bytes != kNoLineCap && reply.line.size() + take > max_line_bytes) {
      reply.line.append(got.substr(0, max_line_bytes - reply.line.size()));
      reply.tooLong = true;
      reply.readError = base::Error("read: line too long");
      return reply;
    }
    // Bytes after the first line feed in the same chunk are dropped.
    reply.line.append(got.substr(0, take));
    if (lf != std::string_view::npos) {
      reply.complete = true;
      return reply;
    }
  }
}

}  // namespace orv::daemon
