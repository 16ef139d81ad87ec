// One real `orv serve` for every test of a suite (a start costs about a
// second), in a home of its own, and a store connection of each test's own.
// A suite derives from SharedServeTest; one that needs files in place or
// settings of its own before the start defines SetUpTestSuite and calls
// StartSharedServe itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "db/db.h"
#include "testing/serve.h"

namespace orv::testing {

class SharedServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSharedServe(); }
  static void TearDownTestSuite() {
    delete serve_;
    serve_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  static void StartSharedServe(const std::function<void(TestHome&)>& prepare = {},
                               ServeOptions opts = {}) {
    home_ = new TestHome();
    if (prepare) prepare(*home_);
    serve_ = StartServe(*home_, std::move(opts)).release();
  }

  // Asserts the service is up and opens the test's own connection to its store.
  void SetUp() override {
    ASSERT_TRUE(serve_->ready()) << serve_->Err();
    auto opened = db::Open(serve_->dataHome() + "/rules.db");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  inline static TestHome* home_ = nullptr;
  inline static ServeProcess* serve_ = nullptr;
  std::unique_ptr<db::DB> store_;
};

}  // namespace orv::testing
