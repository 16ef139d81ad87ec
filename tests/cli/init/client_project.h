// The fixture of the client installer tests: a fresh test home with a
// project folder of its own inside it (so the project's and the user's
// client files are two files) and the bare program name in hook commands.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "base/jsontree.h"
#include "testing/testing.h"

namespace orv::cli {

class ClientProject : public ::testing::Test {
 protected:
  ClientProject() : project_(home_.dir().Sub("proj")) { EXPECT_TRUE(base::MkdirAll(project_)); }

  std::string P(const std::string& rel) const { return project_ + "/" + rel; }
  std::string H(const std::string& rel) const { return home_.dir().Sub(rel); }

  // The JSON document of a file, null (and a failed expectation) when the
  // file is missing or does not parse.
  static base::json::Node ReadJSON(const std::string& path) {
    auto root = base::json::ParseTree(base::ReadFile(path).value_or(""));
    EXPECT_TRUE(root) << path;
    return root ? *root : base::json::Node();
  }

  // Runs one install step that must succeed; what it printed.
  template <typename Step>
  static std::string Expect(Step&& step) {
    std::ostringstream err;
    base::Status st = step(err);
    EXPECT_TRUE(st) << (st ? "" : st.error().message()) << "\n" << err.str();
    return err.str();
  }

  testing::TestHome home_;
  testing::ScopedEnv bin_{"ORV_BIN", "orv"};
  std::string project_;
};

}  // namespace orv::cli
