// The client side of one daemon exchange: connect, write one line, read the
// answer line, close. Used by `orv daemon --status` and by tests and
// benchmarks that talk to a daemon. Thread-safe; nothing is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::daemon {

struct Reply {
  std::string line;  // the bytes up to and including the first line feed, or what came
  bool complete = false;     // a line feed arrived
  bool tooLong = false;      // more than the cap arrived before a line feed
  base::Error readError;     // why reading stopped early (empty message when it did not)
};

// No cap on the answer line.
inline constexpr size_t kNoLineCap = 0;

// Writes request (a line feed is added when missing) on the connected
// socket fd and reads one line, both within io_timeout. With a cap, reading
// stops once more than max_line_bytes (line feed included) came without
// the line ending: tooLong, and line holds no more than the cap. Fails only
// when the write fails ("write: ..."). fd stays open.
[[nodiscard]] base::Result<Reply> ExchangeOn(int fd, std::string_view request,
                                             std::chrono::milliseconds io_timeout,
                                             size_t max_line_bytes = kNoLineCap);

// Connects within connect_timeout (failing with the dial error), then writes request (a line feed is
// added when missing) and reads one line, both within io_timeout. Fails only
// when the connection or the write fails ("dial: ..." / "write: ...").
[[nodiscard]] base::Result<Reply> ExchangeLine(const std::string& socket_path,
                                               std::string_view request,
                                               std::chrono::milliseconds connect_timeout,
                                               std::chrono::milliseconds io_timeout,
                                               size_t max_line_bytes = kNoLineCap);

}  // namespace orv::daemon
