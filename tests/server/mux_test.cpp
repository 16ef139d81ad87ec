// The route table: which pattern serves a request, what the table answers
// itself (301, 405, 404), and which pattern pairs it refuses.
#include "server/mux.h"

#include <gtest/gtest.h>

#include <memory>

namespace orv::server {
namespace {

// The parts of an answer the Mux tests compare; rows that expect no redirect or Allow header
// compare those fields against empty strings.
struct Served {
  int status = 0;
  std::string body;
  std::string location;
  std::string allow;
  std::string values;  // "name=value;" of the matched route
};

// A table whose handlers answer with their own pattern and path values.
class MuxFixture {
 public:
  // Each handler writes its own pattern as the body, so the body shows which route matched. A
  // pattern the table refuses fails the test right away.
  explicit MuxFixture(std::initializer_list<std::string> patterns) {
    for (const std::string& p : patterns) {
      auto st = mux.Handle(p, [p](Response& w, const Request& r) {
        std::string values;
        // The values are joined in the order pathValues iterates them, and the expected strings
        // depend on that order.
        for (const auto& [k, v] : r.pathValues) values += k + "=" + v + ";";
        w.Header().Set("X-Values", values);
        w.Write(p);
      });
      EXPECT_TRUE(st) << p << ": " << st.error().message();
    }
  }
  // Calls Mux::Serve directly with no connection; these handlers answer before returning, so the
  // body is complete when Serve returns.
  Served serve(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.SetTarget(std::move(target));
    auto w = std::make_shared<Response>();
    mux.Serve(*w, r);
    return {w->status(), w->body(), w->Header().Get("Location"), w->Header().Get("Allow"),
            w->Header().Get("X-Values")};
  }
  Mux mux;
};

// The list is not in specificity order, so the winner must come from specificity alone. A literal
// beats a wildcard, a longer prefix beats '/', and HEAD uses the GET route unless a HEAD route
// exists.
TEST(Mux, MostSpecificPatternWinsWhateverTheOrder) {
  MuxFixture m({"GET /assets/", "GET /", "GET /api/health", "POST /api/rules/{id}", "GET /api/rules/{id}",
                "GET /api/rules/special", "GET /plugins/{id}/{path...}", "GET /x/{$}",
                "HEAD /head-only", "GET /head-only"});
  struct Case {
    std::string method, target, want, values;
  } cases[] = {
      {"GET", "/api/health", "GET /api/health", ""},
      {"GET", "/api/health?x=1", "GET /api/health", ""},
      {"HEAD", "/api/health", "GET /api/health", ""},
      {"GET", "/api/rules/special", "GET /api/rules/special", ""},
      {"GET", "/api/rules/r1", "GET /api/rules/{id}", "id=r1;"},
      {"GET", "/api/rules/a%2Fb", "GET /api/rules/{id}", "id=a/b;"},
      {"POST", "/api/rules/r1", "POST /api/rules/{id}", "id=r1;"},
      {"GET", "/assets/app.js", "GET /assets/", ""},
      {"GET", "/assets/", "GET /assets/", ""},
      {"GET", "/plugins/p/a/b.css", "GET /plugins/{id}/{path...}", "id=p;path=a/b.css;"},
      {"GET", "/plugins/p/", "GET /plugins/{id}/{path...}", "id=p;path=;"},
      {"GET", "/elsewhere", "GET /", ""},
      {"GET", "/x/", "GET /x/{$}", ""},
      {"HEAD", "/head-only", "HEAD /head-only", ""},
      {"GET", "/head-only", "GET /head-only", ""},
  };
  for (const auto& c : cases) {
    Served s = m.serve(c.method, c.target);
    EXPECT_EQ(s.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(s.body, c.want) << c.method << " " << c.target;
    EXPECT_EQ(s.values, c.values) << c.method << " " << c.target;
  }
  // A pattern without a method takes every method its path matches.
  MuxFixture any({"/any", "POST /any"});
  // The method-less pattern takes DELETE, but the more specific POST route still wins for POST.
  EXPECT_EQ(any.serve("DELETE", "/any").body, "/any");
  EXPECT_EQ(any.serve("POST", "/any").body, "POST /any");
}

// The table answers some requests itself. It gives 405 with a sorted Allow list (GET implies HEAD)
// when only the method is wrong, 301 to the cleaned path with its query kept before any method
// check, and 404 otherwise.
TEST(Mux, AnswersRedirectsMethodNotAllowedAndNotFound) {
  MuxFixture m({"GET /healthz", "POST /api/items", "DELETE /api/items", "GET /assets/", "GET /api/rules/{id}"});
  struct Case {
    std::string method, target;
    int status;
    std::string location, allow, body;
  } cases[] = {
      {"POST", "/healthz", 405, "", "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/api/items", 405, "", "DELETE, POST", "Method Not Allowed\n"},
      {"GET", "/x/../healthz", 301, "/healthz", "", "<a href=\"/healthz\">Moved Permanently</a>.\n\n"},
      {"GET", "//healthz", 301, "/healthz", "", ""},
      {"GET", "/./healthz?a=1", 301, "/healthz?a=1", "", ""},
      {"POST", "/x/../healthz", 301, "/healthz", "", ""},
      {"GET", "/assets", 301, "/assets/", "", ""},
      {"GET", "/nowhere", 404, "", "", "404 page not found\n"},
      {"GET", "/api/rules/", 404, "", "", "404 page not found\n"},  // a wildcard never matches ""
      {"GET", "/healthz/", 404, "", "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Served s = m.serve(c.method, c.target);
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(s.location, c.location) << c.method << " " << c.target;
    EXPECT_EQ(s.allow, c.allow) << c.method << " " << c.target;
    // Redirect bodies are compared only when a row gives one, and 404 rows always compare their
    // fixed body.
    if (!c.body.empty() || c.status == 404) {
      EXPECT_EQ(s.body, c.body) << c.method << " " << c.target;
    }
  }
}

// A pair is refused when both patterns can match the same request and neither is more specific.
// Malformed single patterns are refused too, and an empty second means only the first is
// registered.
TEST(Mux, RefusesAmbiguousAndMalformedPatterns) {
  struct Case {
    std::string first, second;
    bool ok;
  } cases[] = {
      {"GET /a/{x}", "GET /a/{y}", false},          // the same requests
      {"GET /a/{x}/c", "GET /{y}/b/c", false},      // overlap, neither more specific
      {"GET /a/{x}", "/a/b", false},                // method vs literal: overlap
      {"GET /", "/any", false},                     // the same: "GET /" claims every path
      {"GET /healthz", "GET /healthz", false},
      {"GET /a/{x}", "GET /a/b", true},
      {"GET /a/", "GET /a/{x...}", false},          // both match the whole subtree
      {"GET /a/{x...}", "GET /a/{x}", true},
      {"GET /a", "POST /a", true},
      {"GET /a/{x}/{x}", "", false},                // duplicate name
      {"GET /a/{x...}/b", "", false},               // ... not last
      {"GET /a/{$}/b", "", false},
      {"GET a", "", false},                         // no leading slash
      {"GET /a{x}", "", false},
  };
  for (const auto& c : cases) {
    Mux mux;
    auto noop = [](Response&, const Request&) {};
    base::Status first = mux.Handle(c.first, noop);
    // The second is registered only if the first succeeded, so a malformed first pattern decides
    // the row alone.
    base::Status both = first && !c.second.empty() ? mux.Handle(c.second, noop) : first;
    EXPECT_EQ(static_cast<bool>(both), c.ok) << c.first << " / " << c.second;
  }
}

// CleanURLPath always returns a rooted path: empty becomes '/', '..' can't climb above the root
// and a trailing slash is kept, but a trailing '.' or '..' segment leaves no trailing slash.
TEST(Mux, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},         {"", "/"},          {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"},
      {"//a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},
      {"/a/..", "/"},     {"/a/../", "/"},    {"a/b", "/a/b"},   {"/a/.", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanURLPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orv::server
