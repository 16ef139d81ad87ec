// The --for durations of the mode switches and the banner switch's reader.
#include "cli/posture/mode.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/posture/banner.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

// A bare number counts as seconds, so "90" gives 90000. The units s, m, h and d are accepted in
// either case, with blanks around and leading zeros: " 15 M " is 15 × 60000 = 900000, and "007m"
// is 7 × 60000 = 420000. Refused inputs are empty text, zero, fractions, any sign, other units,
// doubled units, trailing words and numbers too large.
TEST(ModeParseDuration, AcceptedAndRefused) {
  struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"90", 90'000},
      {"10", 10'000},
      {"30s", 30'000},
      {" 15 M ", 900'000},
      {"1h", 3'600'000},
      {"2D", 172'800'000},
      {"007m", 420'000},
      {"9223372036854775s", 9'223'372'036'854'775'000},
      {"", std::nullopt},
      {"0s", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {"+5m", std::nullopt},
      {"1w", std::nullopt},
      {"h", std::nullopt},
      {"1hh", std::nullopt},
      {"1 h x", std::nullopt},
      {"99999999999999999999", std::nullopt},  // over 64 bits before the unit
      {"9223372036854776s", std::nullopt},     // over 64 bits once in milliseconds
      {"106751991168d", std::nullopt},
  };
  // "9223372036854775s" times 1000 is 9223372036854775000, just under the int64 maximum of
  // 9223372036854775807. One more second goes over it, and so do 106751991168 days once converted
  // to milliseconds.
  for (const auto& c : cases) {
    EXPECT_EQ(modeParseDuration(c.text), c.ms) << "'" << c.text << "'";
  }
}

// Only a session_banner value of false turns the banner off, quoted or not, in any letter case and
// with CRLF line ends, and only inside a [hook] section. A trailing comment, 0, a missing value,
// another section name, or a line after a following header all leave it on. When the key appears
// twice, the last line wins.
TEST(BannerReadEnabled, FileValuesAndThePin) {
  testing::TestHome home;
  testing::ScopedEnv no_pin("ORV_SESSION_BANNER", std::nullopt);
  struct {
    const char* name;
    std::optional<std::string> file;
    bool on;
  } cases[] = {
      {"no file", std::nullopt, true},
      {"false", "[hook]\nsession_banner = false\n", false},
      {"quoted, any case", "[hook]\nsession_banner = 'False'\n", false},
      {"double quotes, CRLF", "[hook]\r\n  session_banner = \"false\"\r\n", false},
      {"a comment is not cut here", "[hook]\nsession_banner = false # off\n", true},
      {"0 is not false", "[hook]\nsession_banner = 0\n", true},
      {"no value", "[hook]\nsession_banner\n", true},
      {"the last line decides", "[hook]\nsession_banner = false\n[hook]\nsession_banner = true\n", true},
      {"another section", "[hooks]\nsession_banner = false\n", true},
      {"after the section", "[hook]\n[x]\nsession_banner = false\n", true},
  };
  const std::string path = home.dir().Sub("config.toml");
  for (const auto& c : cases) {
    (void)base::RemoveFile(path);
    if (c.file) home.dir().Write("config.toml", *c.file);
    EXPECT_EQ(bannerReadEnabled(path), c.on) << c.name;
  }
  // The environment pins it only with exactly 0 or 1.
  home.dir().Write("config.toml", "[hook]\nsession_banner = false\n");
  // The file says false here, so only a pin of exactly "1" turns the banner on; "yes" and " 1"
  // fall back to the file's false.
  for (auto [pin, on] : {std::pair{"1", true}, {"0", false}, {"yes", false}, {" 1", false}}) {
    testing::ScopedEnv env("ORV_SESSION_BANNER", pin);
    EXPECT_EQ(bannerReadEnabled(path), on) << pin;
  }
}

}  // namespace
}  // namespace orv::cli
