/*
 * Converts between TimePoint and RFC 3339 text, and supplies the shared clock and a local-midnight
 * helper. FormatRFC3339 breaks seconds into calendar fields with the C library. ParseRFC3339
 * checks fixed-width fields, turns the date into days with DaysFromCivil, and clamps out-of-range
 * seconds through FromUnixSeconds.
 */
#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace orv::base {

namespace {

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // March counts as the first month, so the leap day ends the year. For 1970-03-01: yoe=370,
  // doy=0, doe=135139, and 4*146097+135139-719468 gives 59, which is January's 31 days plus
  // February's 28.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(TimePoint t, bool nano, bool utc) {
  const int64_t ns_total = t.time_since_epoch().count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  // Division truncates toward zero, so one nanosecond before 1970 gives secs -1 and frac
  // 999999999, and the earlier second is printed.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  long offset = 0;
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano && frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // A local zone at UTC also prints Z, matching the utc form.
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

bool ParseRFC3339(std::string_view s, TimePoint* out) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return false;
  }
  // Second 60 passes and rolls into the next minute in the arithmetic below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows February 29; the leap check below rejects it in other years.
  if (d > kDays[mo - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but add nothing once scale reaches zero; ".5" gives
      // 500000000 ns.
      if (scale > 0) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    // Subtracting this converts to UTC: 10:00+01:30 is 5400 s ahead, so it becomes 08:30.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  // A date beyond either end of what the clock holds, such as the
  // "9999-12-31" written to mean never, is the latest or earliest time.
  const TimePoint whole = FromUnixSeconds(secs);
  *out = whole == TimePoint::max() || whole == TimePoint::min()
             ? whole
             : whole + std::chrono::nanoseconds(frac_ns);
  return true;
}

namespace {
class RealClock final : public TimeSource {
 public:
  TimePoint Now() const override { return base::Now(); }
};
}  // namespace

const TimeSource& SystemClock() {
  static const RealClock clock;
  return clock;
}

int64_t LocalMidnightUnix(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  ::localtime_r(&t, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // mktime picks daylight saving for midnight itself, which may differ from the input time's.
  local.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&local));
}

}  // namespace orv::base
