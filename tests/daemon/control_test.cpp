// The debug listings, answered by a daemon that is not listening.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon_testutil.h"

namespace orv::daemon {
namespace {

using testutil::DaemonEnv;

// A fixture that builds an in-process daemon without an evaluator and never runs it, so each
// request goes straight through answerFor. The test checks that the error for a debug request
// without a uri and the debug_uris listing name the same thirteen URIs in the same order.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<detail::Daemon>(testutil::TestDeps(nullptr));
  }
  // The line feed is added because answerFor takes a whole request line, as it would arrive on the
  // socket.
  std::string Cmd(const std::string& line) { return d_->answerFor(line + "\n"); }

  // Keeps the temporary home and its environment variables set for the whole test, so the daemon
  // built in SetUp sees them.
  DaemonEnv env_;
  std::unique_ptr<detail::Daemon> d_;
};

TEST_F(ControlTest, DebugListings) {
  const std::string hint =
      "orv://daemon/state, orv://daemon/metrics, orv://audit/recent, orv://audit/<id>, "
      "orv://frames/recent, orv://frames/<trace_id>, orv://frames/<trace_id>/<frame_id>, "
      "orv://rules/list, orv://rules/<id>, orv://rca/current, orv://rca/<trace_id>, "
      "orv://native/stats, orv://desktop/screenshot?window=ade";
  const std::string missing = Cmd(R"({"__cmd":"debug"})");
  // Checking the raw text also checks the key order, with "ok":false first, which the parsed
  // comparison below would not show.
  EXPECT_TRUE(missing.starts_with(R"({"ok":false,"error":"debug: missing uri)")) << missing;
  auto doc = base::json::Parse(missing);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["error"],
            "debug: missing uri — expected {\"__cmd\":\"debug\",\"uri\":\"orv://...\"}. Known URIs: " +
                hint);

  auto uris = base::json::Parse(Cmd(R"({"__cmd":"debug_uris"})"));
  ASSERT_TRUE(uris);
  EXPECT_EQ((*uris)["ok"], true);
  ASSERT_EQ((*uris)["uris"].size(), 13u);
  EXPECT_EQ((*uris)["uris"][0].dump(), R"({"uri":"orv://daemon/state","description":"Live daemon state"})");
  std::string listed;
  for (const auto& row : (*uris)["uris"]) {
    // Joining with ", " rebuilds the hint's form, so the listing must keep exactly the order of
    // the error's list.
    listed += (listed.empty() ? "" : ", ") + row["uri"].get<std::string>();
  }
  EXPECT_EQ(listed, hint);
}

}  // namespace
}  // namespace orv::daemon
