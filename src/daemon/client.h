// The client side of one daemon exchange: connect, write one line, read the
// answer line, close. Used by `orv daemon --status` and by tests and
// benchmarks that talk to a daemon. Thread-safe; nothing is kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::daemon {

struct Reply {
  std::string line;  // the bytes up to and including the first line feed, or what came
  bool complete = false;     // a line feed arrived
  base::Error readError;     // why reading stopped early (empty message when it did not)
};

// Writes request (a line feed is added when missing) on the connected
// socket fd and reads one line, both within io_timeout. Fails only when the
// write fails ("write: ..."). fd stays open.
[[nodiscard]] base::Result<Reply> ExchangeOn(int fd, std::string_view request,
                                             std::chrono::milliseconds io_timeout);

// Connects within connect_timeout (failing with the dial error), then writes request (a line feed is
// added when missing) and reads one line, both within io_timeout. Fails only
// when the connection or the write fails ("dial: ..." / "write: ...").
[[nodiscard]] base::Result<Reply> ExchangeLine(const std::string& socket_path,
                                               std::string_view request,
                                               std::chrono::milliseconds connect_timeout,
                                               std::chrono::milliseconds io_timeout);

}  // namespace orv::daemon
