// The HTTP layer under the routes: answers given later or streamed hold
// no handler thread, a client that leaves is noticed, and a drain waits
// for the answers in flight.
#include "server/internal/httpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/http.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::server::detail {
namespace {

using namespace std::chrono_literals;

// One handler thread only: an answer that kept its thread while waiting
// would stall every other request.
class AsyncServer {
 public:
  // Before the server: a handler may wait on it until the server is gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  AsyncServer() : http_([this](Response& w, Request& r) { route(w, r); }, options()) {
    auto port = http_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port) << port.error().message();
    port_ = port.value_or(0);
    http_.StartAccepting();
  }
  ~AsyncServer() { http_.Stop(); }

  static HttpServerOptions options() {
    HttpServerOptions o;
    o.handlerThreads = 1;
    return o;
  }

  base::Result<base::http::Response> get(const std::string& path) {
    base::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.timeout = 5s;
    return base::http::Do(req);
  }

  HttpServer http_;
  int port_ = 0;
  std::chrono::milliseconds holdFor{300};
  std::atomic<int> holdsTaken{0};
  std::atomic<bool> holdAnswered{false};
  std::promise<void> gone;
  std::atomic<bool> goneSet{false};
  std::shared_ptr<Response> kept;
  std::weak_ptr<Response> seen;

 private:
  void route(Response& w, Request& r) {
    if (r.path == "/quick") {
      w.Write("quick");
    } else if (r.path == "/hold") {
      auto held = w.Hold();
      ++holdsTaken;
      http_.After(holdFor, [this, held] {
        held->Write("late");
        holdAnswered = true;
        held->Finish();
      });
    } else if (r.path == "/stream") {
      ASSERT_TRUE(w.StartStream());
      std::thread([s = w.Hold()] {
        for (const char* part : {"a", "b", "c"}) {
          EXPECT_TRUE(s->Send(part));
          std::this_thread::sleep_for(20ms);
        }
        s->Finish();
      }).detach();
    } else if (r.path == "/gone") {
      kept = w.Hold();
      kept->OnClientGone([this] {
        if (!goneSet.exchange(true)) gone.set_value();
      });
    } else if (r.path == "/open") {
      ASSERT_TRUE(w.StartStream());
      kept = w.Hold();
      ++holdsTaken;
    } else if (r.path == "/block") {
      seen = w.weak_from_this();
      ++holdsTaken;
      (void)released.wait_for(5s);
      w.Write("late");
    } else {
      w.WriteHeader(404);
    }
  }
};

TEST(HttpServer, HeldAnswerKeepsNoThread) {
  AsyncServer s;
  auto held = std::async(std::launch::async, [&] { return s.get("/hold"); });
  std::this_thread::sleep_for(50ms);  // the held request is in
  const auto start = std::chrono::steady_clock::now();
  auto quick = s.get("/quick");
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->body, "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "the held answer blocked the only handler thread";
  auto late = held.get();
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, "late");
}

TEST(HttpServer, StreamsChunksSentFromAnotherThread) {
  AsyncServer s;
  auto res = s.get("/stream");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "abc");
  // The connection serves again after the stream.
  auto again = s.get("/quick");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "quick");
}

TEST(HttpServer, NoticesAClientThatLeaves) {
  AsyncServer s;
  (void)testing::RawHttp(s.port_, "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n", 200ms);
  EXPECT_EQ(s.gone.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(s.kept->ClientGone());
  EXPECT_FALSE(s.kept->Send("late"));
  s.kept->Finish();  // an answer for nobody is dropped
}

TEST(HttpServer, DrainWaitsForAnswersInFlight) {
  AsyncServer s;
  auto held = std::async(std::launch::async, [&] { return s.get("/hold"); });
  ASSERT_TRUE(testing::WaitFor([&] { return s.holdsTaken > 0; }, 5s));
  EXPECT_TRUE(s.http_.Drain(5s));
  EXPECT_TRUE(s.holdAnswered);  // the drain returned only once the held answer was given
  auto late = held.get();
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->body, "late");
  EXPECT_FALSE(s.get("/quick"));  // no new connection is taken

  AsyncServer slow;
  slow.holdFor = 5s;
  auto stuck = std::async(std::launch::async, [&] { return slow.get("/hold"); });
  ASSERT_TRUE(testing::WaitFor([&] { return slow.holdsTaken > 0; }, 5s));
  auto drained = slow.http_.Drain(200ms);
  ASSERT_FALSE(drained);
  EXPECT_TRUE(base::Is(drained.error(), base::kTimeout));
  EXPECT_FALSE(stuck.get());  // closed at the deadline
}

// A stream kept by another thread past the server's end, with a timer
// handle of the server's: the stream refuses data, and dropping both frees
// the connection behind it without touching the server's freed state.
TEST(HttpServer, AnAnswerKeptPastTheServerIsHarmless) {
  std::shared_ptr<Response> kept;
  std::shared_ptr<TimerHandle> timer;
  std::future<std::string> client;
  {
    AsyncServer s;
    client = std::async(std::launch::async,
                        [port = s.port_] { return testing::RawHttp(port, "GET /open HTTP/1.1\r\nHost: x\r\n\r\n"); });
    ASSERT_TRUE(testing::WaitFor([&] { return s.holdsTaken > 0; }, 5s));
    kept = std::move(s.kept);
    timer = s.http_.After(1h, [] { ADD_FAILURE() << "a timer ran after the server stopped"; });
  }
  EXPECT_TRUE(kept->ClientGone());
  EXPECT_FALSE(kept->Send("late")) << "data for a closed connection was taken";
  kept->Finish();
  timer->Cancel();
  const std::weak_ptr<Response> watch = kept;
  timer.reset();
  kept.reset();
  EXPECT_TRUE(watch.expired()) << "the connection kept its answer alive";
  (void)client.get();
}

// A handler still running when the server stops: once it returns, nothing
// keeps its answer, its exchange or its connection alive.
TEST(HttpServer, AnExchangeInFlightAtStopIsLetGo) {
  std::weak_ptr<Response> watch;
  std::future<std::string> client;
  {
    AsyncServer s;
    client = std::async(std::launch::async,
                        [port = s.port_] { return testing::RawHttp(port, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n"); });
    ASSERT_TRUE(testing::WaitFor([&] { return s.holdsTaken > 0; }, 5s));
    watch = s.seen;
    s.http_.Stop();
    s.release.set_value();
  }  // waits for the handler to return
  EXPECT_TRUE(watch.expired()) << "the exchange and its connection keep each other";
  (void)client.get();
}

}  // namespace
}  // namespace orv::server::detail

namespace orv::server {
namespace {

// A held handler's client-gone callback usually holds the response itself
// (its answer writes into it): once answered, the response must not keep
// itself alive through that callback, or every long poll leaks its answer
// and connection.
TEST(HeldResponse, AnAnsweredResponseLetsGoOfItsClientGoneCallbacks) {
  std::weak_ptr<Response> watch;
  {
    auto w = std::make_shared<Response>();
    watch = w;
    auto held = w->Hold();
    held->OnClientGone([held] { held->Finish(); });
    held->Finish();
    // Registered after the answer: dropped at once, never run.
    bool ran = false;
    held->OnClientGone([held, &ran] { ran = true; });
    EXPECT_FALSE(ran);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orv::server
