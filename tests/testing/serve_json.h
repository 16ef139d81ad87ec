// JSON requests to a test's `orv serve` and single values of its store,
// for the route tests that drive a real service. Header-only: the test
// links nlohmann JSON and the db package itself.
//
//   auto r = testing::CallJSON(*serve, "POST", "/api/json/mode", R"({"mode":"on"})");
//   EXPECT_EQ(r.body["mode"], "on");
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <variant>

#include "db/conn.h"
#include "db/db.h"
#include "testing/serve.h"

namespace orv::testing {

struct JSONReply {
  int status = 0;
  nlohmann::json body;  // discarded when the answer is not JSON
  std::string raw;
};

// The request with a JSON body (when given); a transport failure is a test
// failure and an empty reply.
inline JSONReply CallJSON(const ServeProcess& s, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  base::http::Request req;
  req.method = method;
  req.url = path;
  req.body = body;
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  auto res = s.Do(req);
  JSONReply r;
  if (!res) {
    ADD_FAILURE() << path << ": " << res.error().message();
    return r;
  }
  r.status = res->status;
  r.raw = res->body;
  r.body = nlohmann::json::parse(res->body, nullptr, false);
  return r;
}

// The first column of the first row of a query on the data home's store,
// read with a connection of the test's own, as text: "<none>" without a
// row, "<null>" for NULL, "<no store>" when it cannot be opened.
inline std::string StoreCell(const std::string& dataHome, const std::string& sql,
                             std::initializer_list<db::Arg> args = {}) {
  auto store = db::Open(dataHome + "/rules.db");
  if (!store) return "<no store>";
  auto r = (*store)->SQLDB()->Query(sql, args);
  if (!r || r->rows.empty()) return "<none>";
  const db::Value& v = r->rows[0][0];
  if (auto* t = std::get_if<std::string>(&v)) return *t;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "<null>";
}

}  // namespace orv::testing
