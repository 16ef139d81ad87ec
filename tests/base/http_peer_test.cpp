// Who listens on a local port: the socket-table reading and the refusal of a
// request whose local listener is not our own user's, against real
// listeners (one of them owned by another user in the kernel's table).
#include "base/http_peer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "testing/http_server.h"

namespace orv::base::http {
namespace {

using namespace std::chrono_literals;

// Every request to a test server gets a 200 with an empty JSON object.
testing::HttpReply ok(const testing::HttpExchange&) { return {.body = "{}"}; }

// The column line at the top of the kernel's IPv4 table, which the classifier must pass over.
constexpr std::string_view kV4Header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One socket-table line: local address:port (hex as the kernel prints it), state, uid.
std::string row(std::string_view local, std::string_view state, int uid) {
  // Only the local address, the state and the uid vary; the other columns are fixed filler, and
  // the uid is padded to five places as the kernel prints it.
  return fmt::format(
      "   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000 {:5}        0 40496725 1 "
      "00000000dd995dbf 100 0 0 10 0\n",
      local, state, uid);
}

// Classified for user 1000 and port 5599, with state 0A as the kernel's listening state. A foreign
// listener on a loopback or wildcard address wins over our own, as the mixed case shows. Rows for
// another state, another port, a LAN or link-local address, and short or malformed lines count as
// nothing.
TEST(LocalListeners, ClassifiesTheTable) {
  // Port 5599 is 15DF; addresses are printed word by word as little-endian
  // numbers on this machine.
  const std::string v4_lo = "0100007F:15DF", v4_lo2 = "0200007F:15DF", v4_any = "00000000:15DF",
                    v4_lan = "0501A8C0:15DF", v4_lo_other_port = "0100007F:15E0",
                    v6_lo = "00000000000000000000000001000000:15DF",
                    v6_any = "00000000000000000000000000000000:15DF",
                    v6_mapped_lo = "0000000000000000FFFF00000100007F:15DF",
                    v6_link = "000080FE000000000000000001000000:15DF";
  struct {
    const char* name;
    std::string table;
    ListenerOwner want;
  } cases[] = {
      {"own v4 loopback", std::string(kV4Header) + row(v4_lo, "0A", 1000), ListenerOwner::kOwn},
      {"own v4 wildcard", row(v4_any, "0A", 1000), ListenerOwner::kOwn},
      {"own v6 loopback", row(v6_lo, "0A", 1000), ListenerOwner::kOwn},
      {"foreign v4 loopback", row(v4_lo, "0A", 65534), ListenerOwner::kForeign},
      {"foreign v4 127.0.0.2", row(v4_lo2, "0A", 0), ListenerOwner::kForeign},
      {"foreign v4 wildcard", row(v4_any, "0A", 0), ListenerOwner::kForeign},
      {"foreign v6 loopback", row(v6_lo, "0A", 0), ListenerOwner::kForeign},
      {"foreign v6 wildcard", row(v6_any, "0A", 0), ListenerOwner::kForeign},
      {"foreign v4-mapped loopback", row(v6_mapped_lo, "0A", 0), ListenerOwner::kForeign},
      {"ours and a foreign one", row(v4_lo, "0A", 1000) + row(v6_any, "0A", 0),
       ListenerOwner::kForeign},
      {"foreign, not listening", row(v4_lo, "01", 0), ListenerOwner::kNone},
      {"foreign, other port", row(v4_lo_other_port, "0A", 0), ListenerOwner::kNone},
      {"foreign, LAN address", row(v4_lan, "0A", 0), ListenerOwner::kNone},
      {"foreign, link-local v6", row(v6_link, "0A", 0), ListenerOwner::kNone},
      {"header only", std::string(kV4Header), ListenerOwner::kNone},
      {"cut-short line", "   0: 0100007F:15DF 00000000:0000 0A 0:0 00:0\n", ListenerOwner::kNone},
      {"bad address", row("0100007:15DF", "0A", 0), ListenerOwner::kNone},
      {"empty", "", ListenerOwner::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyLocalListeners(c.table, 5599, 1000), c.want) << c.name;
  }
}

TEST(LocalListeners, ThisMachineHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "0.0.0.0", "::",
                        "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsThisMachineHost(h)) << h;
  }
  for (const char* h : {"10.0.0.1", "example.com", "::2", "fe80::1", "0.0.0.1"}) {
    EXPECT_FALSE(IsThisMachineHost(h)) << h;
  }
}

TEST(LocalListeners, RealListeners) {
  testing::LocalHttpServer own(ok);
  // A listener of our own reads as kOwn from the live table, and a closed port reads as kNone.
  EXPECT_EQ(LocalListenerOwner(own.port()), ListenerOwner::kOwn);
  EXPECT_EQ(LocalListenerOwner(testing::ClosedPort()), ListenerOwner::kNone);
  auto foreign = testing::LocalHttpServerOfAnotherUser(ok);
  // Owning a socket as another user needs root, so without it the foreign check is skipped.
  if (!foreign) GTEST_SKIP() << "needs root to own a socket as another user";
  EXPECT_EQ(LocalListenerOwner(foreign->port()), ListenerOwner::kForeign);
}

TEST(LocalListeners, RequestsReachOnlyOurOwnListener) {
  testing::LocalHttpServer own(ok);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Request req{.url = "http://" + host + ":" + std::to_string(own.port()) + "/api/health",
                .timeout = 2s};
    // For a host on this machine the call sets check_address on the request, and Do then lets
    // through only our own listener, whether the host is given as an address or as localhost.
    RequireOwnLocalListener(req);
    auto resp = Do(req);
    ASSERT_TRUE(resp) << host << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }

  // Nothing listening: refused before any connection, with the reason.
  const int closed = testing::ClosedPort();
  Request none{.url = "http://127.0.0.1:" + std::to_string(closed), .timeout = 2s};
  RequireOwnLocalListener(none);
  auto gone = Do(none);
  ASSERT_FALSE(gone);
  // The kind is an address refusal, not a connection error.
  EXPECT_TRUE(Is(gone.error(), kAddressRefused)) << gone.error().message();

  // A host elsewhere is the user's own choice: nothing is added.
  Request remote{.url = "https://dashboard.example.com:5599/api/health", .timeout = 2s};
  RequireOwnLocalListener(remote);
  // check_address stays empty, so Do checks nothing for this host.
  EXPECT_FALSE(remote.check_address);

  auto foreign = testing::LocalHttpServerOfAnotherUser(ok);
  if (!foreign) GTEST_SKIP() << "needs root to own a socket as another user";
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    // The request carries a secret header and a body, which must never reach the other user's
    // listener.
    Request req{.method = "POST",
                .url = "http://" + host + ":" + std::to_string(foreign->port()) + "/api/pending",
                .headers = {{"X-Secret", "s"}},
                .body = "{}",
                .timeout = 2s};
    RequireOwnLocalListener(req);
    auto resp = Do(req);
    ASSERT_FALSE(resp) << host;
    EXPECT_TRUE(Is(resp.error(), kAddressRefused)) << resp.error().message();
    // The message gives the reason: the port is held by another user.
    EXPECT_NE(resp.error().message().find("held by another user"), std::string::npos)
        << resp.error().message();
  }
  EXPECT_TRUE(foreign->requests().empty()) << "nothing may reach another user's listener";
}

}  // namespace
}  // namespace orv::base::http
