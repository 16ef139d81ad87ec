// One line to standard error per call, written with a single write so lines
// of concurrent tasks never interleave (the daemon's standard error is its
// log file). Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace orv::daemon::detail {

void logLine(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace orv::daemon::detail
