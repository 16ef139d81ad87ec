// The JSON helpers every route answers and reads through.
#include "server/respond.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace orv::server {
namespace {

// Builds a request that has only a body set.
Request withBody(std::string body) {
  Request r;
  r.body = std::move(body);
  return r;
}

TEST(ReadJSONBody, ReadsTheFirstValueOfAtMostFourMiB) {
  // One JSON string that fills the limit exactly, and one a byte longer.
  const std::string exact = "\"" + std::string(kMaxJSONBodyBytes - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(kMaxJSONBodyBytes - 1, 'a') + "\"";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // An empty value means only success or failure is checked, as in the 4 MiB cases.
    std::string value;  // compact form of what was read
  } cases[] = {
      {"object", R"({"a":1})", true, R"({"a":1})"},
      {"text after the value is ignored", "{} trailing text", true, "{}"},
      {"second value ignored", "[1] [2]", true, "[1]"},
      {"exactly 4 MiB", exact, true, ""},
      {"cut off by the limit", over, false, ""},
      {"malformed", "{\"a\":", false, ""},
      {"string with brackets and escapes", R"("a}\"]" {)", true, R"("a}\"]")"},
      {"number then text", "12 apples", true, "12"},
      {"literal", "true,", true, "true"},
      {"nested", R"({"a":[{"b":"}"}]} x)", true, R"({"a":[{"b":"}"}]})"},
  };
  for (const auto& c : cases) {
    auto v = readJSONBody(withBody(c.body));
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.name;
    if (v && !c.value.empty()) {
      EXPECT_EQ(base::json::Write(*v), c.value) << c.name;
    }
  }
  // A whitespace-only body fails with the distinct kEmptyBody error, not as malformed JSON.
  auto empty = readJSONBody(withBody(" \n"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), kEmptyBody));
}

TEST(WriteJSON, CompactSortedEscapedWithType) {
  auto w = std::make_shared<Response>();
  base::json::Json j = base::json::Json::object();
  j["z"] = "<b>&";
  j["a"] = 1;
  writeJSON(*w, 201, j);
  EXPECT_EQ(w->status(), 201);
  EXPECT_EQ(w->Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w->body(), R"({"a":1,"z":"\u003cb\u003e\u0026"})");

  auto e = std::make_shared<Response>();
  writeError(*e, 404, "no such rule");
  EXPECT_EQ(e->status(), 404);
  EXPECT_EQ(e->body(), R"({"error":"no such rule"})");
}

TEST(HttpError, PlainTextWithLineFeed) {
  auto w = std::make_shared<Response>();
  // The stale Content-Length must go, because the error replaces the body.
  w->Header().Set("Content-Length", "99");
  httpError(*w, "loopback only", 403);
  EXPECT_EQ(w->status(), 403);
  EXPECT_EQ(w->body(), "loopback only\n");
  EXPECT_EQ(w->Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w->Header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w->Header().Has("Content-Length"));
}

TEST(Request, QueryAndLoopback) {
  Request r;
  // For a repeated key the first value wins. "+" and "%21" are decoded, and a bare "flag" is
  // present with no value. The malformed escape "%zz" makes "bad" absent.
  r.SetTarget("/p?limit=-1&q=a+b%21&flag&bad=%zz&limit=2");
  EXPECT_EQ(r.path, "/p");
  EXPECT_EQ(r.Query("limit"), "-1");  // the first value
  EXPECT_EQ(r.Query("q"), "a b!");
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_FALSE(r.HasQuery("bad"));
  EXPECT_FALSE(r.HasQuery("none"));

  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {{"127.0.0.1:5000", true}, {"127.9.8.7:1", true},     {"[::1]:80", true},
               {"::1", true},            {"[::ffff:127.0.0.1]:9", true}, {"10.0.0.5:1234", false},
               {"localhost:80", false},  {"", false},               {"[fe80::1]:80", false}};
  for (const auto& c : cases) EXPECT_EQ(isLoopbackRemote(c.addr), c.loopback) << c.addr;
}

}  // namespace
}  // namespace orv::server
