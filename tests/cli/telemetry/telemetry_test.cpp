// `orv telemetry` through the built binary: status in a fresh home, enable
// writes the state file, disable keeps the install id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;

TEST(TelemetryCommand, StatusEnableDisable) {
  testing::TestHome home;
  const std::string state = home.path() + "/.brindlecot/telemetry.json";
  // The extra environment entry points the binary at the temporary home.
  std::vector<std::string> env = {"BRINDLECOT_TEST_DIR=" + home.path()};

  testing::OrvRun r = testing::RunOrv({"telemetry"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Not yet configured"));
  // A fresh home reports that telemetry is not yet configured and names the state file path.
  EXPECT_THAT(r.out, HasSubstr(state));

  r = testing::RunOrv({"telemetry", "--enable"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Telemetry enabled. Thank you for helping improve orv.\n");
  auto text = base::ReadFile(state);
  ASSERT_TRUE(text);
  // The state file must end with a newline.
  EXPECT_EQ(text->back(), '\n');
  auto doc = nlohmann::json::parse(*text);
  const std::string id = doc["install_id"];
  // The install id has the 36-character UUID form with version digit 4 at index 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  r = testing::RunOrv({"telemetry", "--disable"}, env);
  EXPECT_EQ(r.exit_code, 0);
  auto after = nlohmann::json::parse(*base::ReadFile(state));
  // Disabling rewrites opted_in to false but keeps the same install id.
  EXPECT_EQ(after["install_id"], id);
  EXPECT_EQ(after["opted_in"], false);

  r = testing::RunOrv({"telemetry", "extra"}, env);
  // An unknown extra argument fails with exit code 1.
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace orv::cli
