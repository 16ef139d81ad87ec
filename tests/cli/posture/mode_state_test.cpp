// The command side's readers of two small state files of the data home: the
// governance mode record and the dashboard token.
#include "cli/posture/mode_state.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/time.h"
#include "cli/dashboard/dashtoken.h"
#include "config/paths.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

// Joins every ModeState field with pipes so each case compares one string; an empty setBy and
// reason leave the record ending in "||", as in "on|0|0||".
std::string describe(const ModeState& s) {
  return s.mode + "|" + std::to_string(s.setAt) + "|" + std::to_string(s.rearmAt) + "|" +
         s.setBy + "|" + s.reason;
}

TEST(ModeReadFull, RecordsAndFallbacks) {
  testing::TestHome home;
  // One hour past the current time in milliseconds, so the off record that carries this rearmAt is
  // still in force and reads back unchanged.
  const std::string future = std::to_string(base::UnixMillis(base::Now()) + 3600000);
  struct {
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {std::nullopt, "on|0|0||"},
      {R"({"mode":"soft","setAt":1.7e12,"setBy":"cli","reason":"try"})", "soft|1700000000000|0|cli|try"},
      {R"({"mode":"off","setAt":5,"rearmAt":)" + future + R"(,"setBy":"dashboard"})",
       "off|5|" + future + "|dashboard|"},
      {R"({"mode":"audit","setAt":5,"rearmAt":10,"setBy":"cli","reason":"r"})", "on|5|0||"},
      {R"({"mode":"audit","setAt":5,"rearmAt":-3,"setBy":"robot"})", "audit|5|0||"},
      {R"({"mode":"OFF","setAt":5})", "on|0|0||"},
      {R"({"mode":"off","setAt":"5"})", "on|0|0||"},
      {R"({"Mode":"off"})", "off|0|0||"},
      {R"(["off"])", "on|0|0||"},
      {"not json", "on|0|0||"},
  };
  // Rows expect these results. A missing file, a non-object, text that is not JSON, "OFF" in
  // capitals or a quoted setAt all give the on default with zero times. A setAt written as 1.7e12
  // reads as 1700000000000. An audit record whose rearmAt of 10 has passed reads as on, keeps
  // setAt 5 and drops setBy and reason. A negative rearmAt reads as 0 and the record stays audit
  // without its setBy. A "Mode" key still gives off.
  for (const auto& c : cases) {
    (void)base::RemoveFile(config::Path("mode-state.json"));
    if (c.file) home.dir().Write(".brindlecot/mode-state.json", *c.file);
    EXPECT_EQ(describe(modeReadFull()), c.want) << c.file.value_or("<none>");
  }
}

TEST(DashReadTokenFile, RecordBareTokenAndNone) {
  testing::TestHome home;
  struct {
    std::optional<std::string> file;
    std::optional<std::string> token;
    int64_t created_at;
  } cases[] = {
      {std::nullopt, std::nullopt, 0},
      {"  \n", std::nullopt, 0},
      {R"({"token":"t1","created_at":1700000000000,"instance":"i"})", "t1", 1700000000000},
      {"bare-token\n", "bare-token", 0},
      {R"({"token":""})", R"({"token":""})", 0},
      {R"({"token":"t2","created_at":1.5})", R"({"token":"t2","created_at":1.5})", 0},
  };
  // Blank content gives no token, and a JSON record gives its token and created_at. A bare line is
  // returned without its newline. A record with an empty token, or with a created_at of 1.5, is
  // taken whole as a bare token with created_at 0.
  for (const auto& c : cases) {
    (void)base::RemoveFile(config::Path("dashboard.token"));
    if (c.file) home.dir().Write(".brindlecot/dashboard.token", *c.file);
    auto got = dashReadTokenFile();
    ASSERT_EQ(got.has_value(), c.token.has_value()) << c.file.value_or("<none>");
    if (got) {
      EXPECT_EQ(got->token, *c.token);
      EXPECT_EQ(got->created_at, c.created_at);
    }
  }
}

}  // namespace
}  // namespace orv::cli
