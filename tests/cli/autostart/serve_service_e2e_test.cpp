// `orv serve-service` on Linux: every action reports the unsupported
// status record with the stored consent, changes nothing and exits 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/jsontree.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;

// For no stored preference, a JSON object and unparsable text, each action with --json exits 0 and
// prints the same unsupported record.
TEST(ServeService, EveryActionReportsUnsupportedAndChangesNothing) {
  testing::TestHome home;
  const std::string pref = home.dir().Sub(".brindlecot/serve-service-pref.json");
  for (const char* stored : {"", "{\"enabled\": true, \"updated_at\": 5}", "not json"}) {
    SCOPED_TRACE(stored);
    (void)base::RemoveAll(home.dir().Sub(".brindlecot"));
    if (*stored != '\0') home.dir().Write(".brindlecot/serve-service-pref.json", stored);
    // Of the three stored values, only the JSON object counts as consent; unparsable text reads as
    // none.
    const bool consented = std::string_view(stored).starts_with("{");
    for (const char* action : {"enable", "disable", "repair", "status", "quiesce", "resume"}) {
      testing::OrvRun r = testing::RunOrv({"serve-service", action, "--json"});
      ASSERT_EQ(r.exit_code, 0) << action << r.err;
      auto doc = base::json::ParseTree(r.out);
      ASSERT_TRUE(doc) << r.out;
      std::vector<std::string> keys;
      for (const auto& [k, v] : doc->Members()) keys.push_back(k);
      // ElementsAre compares in order, so the record's key order is fixed as well as its key set.
      EXPECT_THAT(keys, ElementsAre("enabled", "running", "taskEnabled", "taskName", "message",
                                    "platform", "mechanism", "referencedBinary", "consented",
                                    "drift", "health"));
      EXPECT_FALSE(doc->Find("enabled")->AsBool());
      EXPECT_FALSE(doc->Find("running")->AsBool());
      EXPECT_TRUE(doc->Find("taskEnabled")->AsBool());
      EXPECT_EQ(doc->Find("taskName")->Text(), "BrindlecotOrvServe");
      EXPECT_EQ(doc->Find("platform")->Text(), "linux");
      EXPECT_EQ(doc->Find("mechanism")->Text(), "unsupported");
      EXPECT_EQ(doc->Find("health")->Text(), "disabled");
      EXPECT_EQ(doc->Find("consented")->AsBool(), consented) << action;
    }
    // Consent is neither written nor cleared.
    EXPECT_EQ(base::ReadFile(pref).value_or(""), stored);
  }
  // With no action, status is assumed, and the human line goes to stderr.
  testing::OrvRun r = testing::RunOrv({"serve-service"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "[orv] ○ serve-service status: Not supported on Linux. For the eval-only daemon "
                   "run: orv autostart enable\n");
}

// An unknown action exits 2, prints only the usage line to stderr and leaves stdout empty.
TEST(ServeService, UnknownActionPrintsTheUsageAndExitsTwo) {
  testing::TestHome home;
  testing::OrvRun r = testing::RunOrv({"serve-service", "foo"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage: orv serve-service <enable|disable|repair|status|quiesce|resume>\n");
}

}  // namespace
}  // namespace orv::cli
