/*
 * Writes each line plus a line feed to standard error, resuming after partial writes and EINTR,
 * and gives up silently on any other failure.
 */
#include "daemon/internal/log.h"

#include <unistd.h>

#include <string>

namespace orv::daemon::detail {

void logLine(std::string_view line) {
  std::string buf(line);
  buf.push_back('\n');
  size_t off = 0;
  while (off < buf.size()) {
    const ssize_t n = ::write(STDERR_FILENO, buf.data() + off, buf.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    off += size_t(n);
  }
}

}  // namespace orv::daemon::detail
