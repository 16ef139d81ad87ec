// The outbound HTTP client against a local server: methods, headers and
// bodies arrive as sent, statuses are answers not errors, and every request
// is bounded in time.
#include "base/http.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/http_server.h"

namespace orv::base::http {
namespace {

using namespace std::chrono_literals;

TEST(Http, SendsMethodHeadersAndBody) {
  testing::LocalHttpServer srv([](const testing::HttpExchange& ex) {
    return testing::HttpReply{.status = ex.method == "POST" ? 201 : 404, .body = "ok"};
  });
  // The request carries a query string, a custom header and a JSON body, and the checks below
  // compare each one with what the server recorded.
  auto resp = Do({.method = "POST",
                  .url = srv.url() + "/x?y=1",
                  .headers = {{"X-Test", "v"}, {"Content-Type", "application/json"}},
                  .body = R"({"a":1})",
                  .timeout = 2s});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "ok");
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/x?y=1");
  // The header was sent as "X-Test" but is looked up as "x-test", so the recorded headers must be
  // keyed by lower-case names.
  EXPECT_EQ(seen[0].headers["x-test"], "v");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // Sending a body must not add an Expect header.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);

  // With no method given the handler answers 404, and that comes back as a successful response
  // carrying the status, not as an error.
  auto get = Do({.url = srv.url() + "/missing", .timeout = 2s});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
}

TEST(Http, AnswerHeadersAreReadableByAnyCase) {
  testing::LocalHttpServer srv([](const testing::HttpExchange&) {
    return testing::HttpReply{.status = 429, .body = "", .headers = {{"Retry-After", "300"}}};
  });
  auto resp = Do({.url = srv.url() + "/", .timeout = 2s});
  ASSERT_TRUE(resp) << resp.error().message();
  // Looking up "retry-after" finds the header the handler set as "Retry-After".
  EXPECT_EQ(resp->HeaderValue("retry-after"), "300");
  // Content-Type is expected to read application/json even though the handler sets only
  // Retry-After.
  EXPECT_EQ(resp->HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(resp->HeaderValue("X-Missing"), "");
}

TEST(Http, TimeOutsAndRefusals) {
  // The server waits 1500 ms before answering, well past the 300 ms client limit.
  testing::LocalHttpServer slow([](const testing::HttpExchange&) {
    return testing::HttpReply{.body = "late", .delay = 1500ms};
  });
  const auto start = std::chrono::steady_clock::now();
  auto resp = Do({.url = slow.url() + "/", .timeout = 300ms});
  // The bound of 1200 ms is below the server's 1500 ms delay, so passing proves the client gave up
  // on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kTimeout)) << resp.error().message();
  EXPECT_EQ(resp.error().message().rfind("Get \"" + slow.url() + "/\": ", 0), 0u)
      << resp.error().message();

  // A request with no timeout is refused, and the reason names the missing time-out.
  auto no_timeout = Do({.url = slow.url() + "/"});
  ASSERT_FALSE(no_timeout);
  EXPECT_NE(no_timeout.error().message().find("without a time-out"), std::string::npos);

  // Schemes other than http are refused, whether they name a local file or an FTP host.
  EXPECT_FALSE(Do({.url = "file:///etc/passwd", .timeout = 1s}));
  EXPECT_FALSE(Do({.url = "ftp://127.0.0.1/", .timeout = 1s}));
}

TEST(Http, NoRedirectsFollowed) {
  testing::LocalHttpServer srv([](const testing::HttpExchange& ex) {
    if (ex.target == "/a") return testing::HttpReply{.status = 302, .body = ""};
    return testing::HttpReply{.body = "b"};
  });
  // The 302 is returned as it is, and the server recorded one request, so no second request went
  // out.
  auto resp = Do({.url = srv.url() + "/a", .timeout = 2s});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(Http, URLPartsAndLoopback) {
  // The scheme comes back in lower case, and the port is read from the authority.
  auto p = ParseURL("HTTPS://Example.com:8443/p?q");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->port, 8443);
  // The brackets around an IPv6 literal are removed from the host.
  auto v6 = ParseURL("http://[::1]:5599/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_FALSE(ParseURL("javascript:alert(1)"));
  EXPECT_FALSE(ParseURL("not a url"));

  struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},   {"LOCALHOST", true},      {"127.0.0.1", true},
      {"127.9.8.7", true},   {"::1", true},            {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},  {"example.com", false},   {"localhost.evil.com", false},
      {"10.0.0.1", false},   {"0.0.0.0", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Http, QueryEscapeIsFormEncoding) {
  // Form encoding turns a space into '+', percent-escapes & = and /, and leaves ~ - . _ as they
  // are.
  EXPECT_EQ(QueryEscape("a b&c=d/e~f-g.h_i"), "a+b%26c%3Dd%2Fe~f-g.h_i");
  // Each UTF-8 byte is escaped with upper-case hex, and a literal '+' or '%' is escaped (%2B, %25)
  // so decoding gives it back unchanged.
  EXPECT_EQ(QueryEscape("\xc3\xa9+%"), "%C3%A9%2B%25");
  EXPECT_EQ(QueryEscape(""), "");
}

TEST(Http, ParseQueryDecodesFormPairs) {
  // The input holds repeated keys, an empty pair from "&&", a key with no '=' and one with an
  // empty value.
  auto q = ParseQuery("limit=5&lens=a+b&x=%C3%A9%26&limit=7&&flag&empty=");
  ASSERT_TRUE(q) << q.error().message();
  // A repeated key keeps every value in input order, and QueryValue returns the first.
  EXPECT_EQ((*q)["limit"], (std::vector<std::string>{"5", "7"}));
  EXPECT_EQ(QueryValue(*q, "limit"), "5");
  EXPECT_EQ(QueryValue(*q, "lens"), "a b");
  EXPECT_EQ(QueryValue(*q, "x"), "\xc3\xa9&");
  EXPECT_EQ(q->count("flag"), 1u);
  EXPECT_EQ(QueryValue(*q, "flag"), "");
  EXPECT_EQ(QueryValue(*q, "missing"), "");
  // The five keys are limit, lens, x, flag and empty; the empty pair between "&&" adds none.
  EXPECT_EQ(q->size(), 5u);
  EXPECT_EQ(QueryEscape(*QueryUnescape(QueryEscape("a b/%+"))), QueryEscape("a b/%+"));
  // Path unescaping keeps '+' as a literal plus, unlike query unescaping, and still decodes %2F to
  // '/'.
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");
  // An escape cut off after one hex digit is an error.
  EXPECT_FALSE(PathUnescape("a%2"));

  // Bad or cut-off escapes fail the whole parse, and ';' is not taken as a separator.
  for (const char* bad : {"a=%zz", "a=%4", "a=%", "a=1;b=2"}) EXPECT_FALSE(ParseQuery(bad)) << bad;
  EXPECT_TRUE(ParseQuery("") && ParseQuery("")->empty());
}

}  // namespace
}  // namespace orv::base::http
