/*
 * Table-driven checks of the text helpers: Quote escaping and which multibyte sequences it keeps,
 * float formatting in shortest and fixed forms, duration formatting and parsing, RFC 3339 round
 * trips clamped at the TimePoint range, rune-aware padding and truncation, and TerminalSafe
 * replacement of control characters. Each table loop streams its input into the failure message so
 * the failing case is named.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
  struct Case {
    // The input is a std::string so the two-byte case keeps its embedded NUL, which a plain char
    // pointer would cut off.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"tcsh", R"("tcsh")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xFF", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteASCII("caf\xC3\xA9"), R"("caf\u00e9")");
}

// With no format given, 1e6 switches to an exponent while 123456 stays plain, 0.0001 stays plain
// while 0.00001 does not, and 0.1 + 0.2 keeps all seventeen digits needed to round-trip.
TEST(Text, FormatFloatShortestG) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},          {2.5, "2.5"},         {1e6, "1e+06"},
      {123456, "123456"}, {1234567, "1.234567e+06"},               {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-3.25, "-3.25"},  {1e21, "1e+21"},      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
  // An explicit format and precision round 2.345 to 2.35, and precision -1 gives the shortest
  // form, so 1.0 prints as 1.
  EXPECT_EQ(FormatFloat(2.345, 'f', 2), "2.35");
  EXPECT_EQ(FormatFloat(1.0, 'f', -1), "1");
  EXPECT_EQ(FormatFloat(1234.5, 'e', 2), "1.23e+03");
  EXPECT_EQ(FormatFloat(3.14159, 'g', 3), "3.14");
}

// Units are chained from hours down, with a fraction only on the last, and sub-second values take
// a smaller unit as in 500ms and 1.1ms; 3723.5 seconds traces to 1h, 2m and 3.5s.
TEST(Text, Durations) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {120s, "2m0s"},
      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(1100000), "1.1ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
  // ParseDuration accepts chained units and fractions and rejects an unknown unit and the empty
  // string.
  std::chrono::nanoseconds d;
  ASSERT_TRUE(ParseDuration("1h30m", &d));
  EXPECT_EQ(d, 90min);
  ASSERT_TRUE(ParseDuration("1.5s", &d));
  EXPECT_EQ(d, 1500ms);
  EXPECT_FALSE(ParseDuration("5x", &d));
  EXPECT_FALSE(ParseDuration("", &d));
}

TEST(Text, RFC3339) {
  TimePoint t = FromUnixNanos(1136214245000000000LL);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339(t + 500ms, true), "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(FormatRFC3339(t, true), "2006-01-02T15:04:05Z");
  TimePoint p;
  // The +01:00 offset is subtracted, so 16:04:05.123 there is the reference instant plus 123ms.
  ASSERT_TRUE(ParseRFC3339("2006-01-02T16:04:05.123+01:00", &p));
  EXPECT_EQ(p, t + 123ms);
  // An impossible calendar day and a space in place of T are both rejected.
  EXPECT_FALSE(ParseRFC3339("2006-02-30T00:00:00Z", &p));
  EXPECT_FALSE(ParseRFC3339("2006-01-02 15:04:05Z", &p));
  // Past what nanoseconds since 1970 can hold: the latest and the earliest
  // time, never a date that wrapped around.
  ASSERT_TRUE(ParseRFC3339("9999-12-31T23:59:59.999Z", &p));
  EXPECT_EQ(p, TimePoint::max());
  // The clamp starts near the int64 nanosecond limit: this day already saturates while one two
  // days earlier still fits.
  ASSERT_TRUE(ParseRFC3339("2262-04-12T00:00:00Z", &p));
  EXPECT_EQ(p, TimePoint::max());
  ASSERT_TRUE(ParseRFC3339("2262-04-10T00:00:00Z", &p));
  EXPECT_GT(p, t);
  EXPECT_LT(p, TimePoint::max());
  ASSERT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z", &p));
  EXPECT_EQ(p, TimePoint::min());
  // The FromUnix helpers saturate the same way at the int64 extremes when scaling up to
  // nanoseconds.
  EXPECT_EQ(FromUnixSeconds(INT64_MAX), TimePoint::max());
  EXPECT_EQ(FromUnixMillis(INT64_MIN), TimePoint::min());
  EXPECT_EQ(FromUnixMillis(1136214245000), t);
}

// Widths count runes, not bytes: a two-byte rune pads to width 3 with two blanks, and text longer
// than the width comes back whole.
TEST(Text, RunePaddingAndUtf8) {
  EXPECT_EQ(PadRight("\xC3\xA9", 3), "\xC3\xA9  ");
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(RuneCount("a\xE2\x9C\x93" "b"), 3u);
  // The limit here is in bytes, so the three-byte rune after a is dropped whole rather than split.
  EXPECT_EQ(TruncateUTF8("a\xE2\x9C\x93", 2), "a");
  EXPECT_EQ(FirstRunes("a\xE2\x9C\x93" "b", 2), "a\xE2\x9C\x93");
  // An invalid byte counts as one rune for FirstRunes.
  EXPECT_EQ(FirstRunes("\xFF" "bc", 2), "\xFF" "b");
  EXPECT_EQ(FirstRunes("ab", 5), "ab");
  // The run of two invalid bytes becomes a single replacement sequence.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b"), "a\xEF\xBF\xBD" "b");
  // TrimSpace also removes the leading two-byte sequence, so it treats more than ASCII as space.
  EXPECT_EQ(TrimSpace("\xC2\xA0 x \n"), "x");
  // Split keeps the empty field between adjacent separators, while Fields drops runs of blanks.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a  b "), (std::vector<std::string>{"a", "b"}));
}

// Newline, tab, carriage return, DEL and the two-byte control sequence each become one
// replacement, while printable text and a valid three-byte rune survive.
TEST(Text, TerminalSafeReplacesEveryControlCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Bash", "Bash"},
      {"\x1b]0;owned\x07" "Bash", r + "]0;owned" + r + "Bash"},  // OSC title, BEL
      {"a\nb\tc\rd", "a" + r + "b" + r + "c" + r + "d"},
      {"x\x7f\xC2\x9b" "31m", "x" + r + r + "31m"},        // DEL, the C1 CSI
      {"\xFF\xE2\x9C\x93 ok", r + "\xE2\x9C\x93 ok"},      // an invalid byte; a check mark stays
  };
  // Failures print the input through Quote so raw control bytes do not act on the test's own
  // terminal.
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace orv::base
