// The outbound client's answer headers, its cancellation (a hanging peer
// must not hold a request whose asker went away) and the check of the
// addresses it connects to.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/cancel.h"
#include "base/http.h"
#include "testing/http_server.h"

namespace orv::base::http {
namespace {

using namespace std::chrono_literals;

// The server answers every request with a 301 and a Location. The response is that 301 itself, and
// its headers are looked up without regard to case. Content-Type is present though the handler set
// none, and a missing header reads as empty.
TEST(HttpExtras, KeepsTheFinalAnswersHeaders) {
  testing::LocalHttpServer srv([](const testing::HttpExchange&) {
    return testing::HttpReply{.status = 301, .headers = {{"Location", "https://elsewhere.example/x"}}};
  });
  auto resp = Do({.method = "POST", .url = srv.url() + "/a", .timeout = 2s});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 301);
  EXPECT_EQ(resp->HeaderValue("location"), "https://elsewhere.example/x");
  EXPECT_TRUE(resp->HasHeader("Content-Type"));
  EXPECT_FALSE(resp->HasHeader("X-None"));
  EXPECT_EQ(resp->HeaderValue("X-None"), "");
}

TEST(HttpExtras, CancellationEndsAHangingExchangeAtOnce) {
  // The peer never answers, so only the cancellation from the other thread, after 200 ms, can end
  // the exchange before its 20-second timeout.
  testing::SilentListener peer;
  Cancellation cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto resp = Do({.method = "POST",
                  .url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/",
                  .body = "x",
                  .timeout = 20s,
                  .cancel = &cancel});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kCanceled)) << resp.error().message();
  // Well under the timeout, showing the cancel cut the wait short.
  EXPECT_LT(took, 5s);

  // Already cancelled: nothing is sent.
  auto again = Do({.url = "http://127.0.0.1:1/", .timeout = 1s, .cancel = &cancel});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kCanceled));
}

TEST(HttpExtras, AddressCheckSeesTheResolvedAddress) {
  testing::LocalHttpServer srv([](const testing::HttpExchange&) { return testing::HttpReply{}; });
  std::vector<std::string> seen;
  auto refused = Do({.url = "http://localhost:" + std::to_string(srv.port()) + "/",
                     .timeout = 2s,
                     .check_address = [&](const std::string& a) {
                       seen.push_back(a);
                       return std::string("no: ") + a;
                     }});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kAddressRefused));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(refused.error().message(), "no: " + seen.front());
  // The refusal comes before connecting, so the server saw no request.
  EXPECT_TRUE(srv.requests().empty());

  auto allowed = Do({.url = srv.url() + "/", .timeout = 2s, .check_address = [](const std::string&) {
                       return std::string();
                     }});
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(allowed->status, 200);
}

}  // namespace
}  // namespace orv::base::http
