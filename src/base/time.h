// Wall-clock helpers: RFC 3339 text in the forms the system writes (seconds,
// or nanoseconds with trailing zeros trimmed), Unix epoch conversions, and a
// small Clock interface so time-dependent code can be tested.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::base {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

inline TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

// "2006-01-02T15:04:05Z" (utc) or with the local offset "+01:00".
// nano adds the fraction with trailing zeros trimmed: "…05.5Z".
std::string FormatRFC3339(TimePoint t, bool nano = false, bool utc = true);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)", 't'/'z' in lower case too.
bool ParseRFC3339(std::string_view s, TimePoint* out);

inline int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }
// The latest local midnight at or before a Unix time, in Unix seconds (the
// process's time zone).
int64_t LocalMidnightUnix(int64_t unixSeconds);
// Times outside what nanoseconds since 1970 hold (the years 1677 to 2262),
// as stored numbers or a date written to mean never may be, are the latest
// or earliest time instead of overflowing into another one. A second within
// the range leaves room for any fraction of a second added to it.
inline TimePoint FromUnixSeconds(int64_t s) {
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000 - 1;
  if (s > kMax) return TimePoint::max();
  if (s < -kMax) return TimePoint::min();
  return TimePoint(std::chrono::seconds(s));
}
inline TimePoint FromUnixMillis(int64_t ms) {
  constexpr int64_t kMax = INT64_MAX / 1'000'000;
  if (ms > kMax) return TimePoint::max();
  if (ms < -kMax) return TimePoint::min();
  return TimePoint(std::chrono::milliseconds(ms));
}
inline TimePoint FromUnixNanos(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

// Time source handed to code that must be testable; SystemClock() is the real one.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint Now() const = 0;
};
const TimeSource& SystemClock();

}  // namespace orv::base
