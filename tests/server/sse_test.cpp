// The event hub: the frame bytes, numbering, the bounded queue of a stream
// that stops reading, the close on shutdown, the stats route; and on a real
// server, that a stuck client delays neither Broadcast nor other streams,
// and that open streams and long polls hold no thread.
#include "server/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <algorithm>
#include <atomic>
#include <map>

#include "base/json.h"
#include "server_testutil.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::CaptureSink;
using testutil::OpenStream;

TEST(SSE, FrameBytes) {
  EXPECT_EQ(writeSSEFrame(7, "pending-changed", std::nullopt), "id: 7\nevent: pending-changed\n\n");
  EXPECT_EQ(writeSSEFrame(8, "mode-changed", "{}"), "id: 8\nevent: mode-changed\ndata: {}\n\n");

  auto hub = std::make_shared<SSEHub>(nullptr);
  hub->Broadcast("before-any-stream");  // takes number 1
  auto sink = std::make_shared<CaptureSink>();
  auto w = OpenStream(*hub, sink);
  EXPECT_EQ(w->Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w->Header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w->Header().Get("X-Accel-Buffering"), "no");
  base::json::OrderedJson payload = base::json::OrderedJson::object();
  payload["mode"] = "soft";
  payload["line"] = "a\nb";
  hub->Broadcast("pending-changed");
  hub->Broadcast("mode-changed", payload);
  hub->Broadcast("empty", base::json::OrderedJson::object());
  EXPECT_EQ(sink->text(),
            ": connected\n\n"
            "id: 2\nevent: pending-changed\n\n"
            "id: 3\nevent: mode-changed\ndata: {\"mode\":\"soft\",\"line\":\"a\\nb\"}\n\n"
            "id: 4\nevent: empty\ndata: {}\n\n");
}

TEST(SSE, AStuckStreamLosesEventsAndTheOthersGetThemAll) {
  auto hub = std::make_shared<SSEHub>(nullptr);
  auto stuck = std::make_shared<CaptureSink>(/*ack=*/false);
  auto fine = std::make_shared<CaptureSink>();
  auto ws = OpenStream(*hub, stuck);
  auto wf = OpenStream(*hub, fine);
  stuck->Release();  // the greeting went out; from here on the client reads nothing
  for (int i = 0; i < 300; ++i) hub->Broadcast("tick");

  std::map<uint64_t, uint64_t> droppedBySent;
  for (const auto& s : hub->ClientStats()) droppedBySent[s.eventsSent] = s.droppedTotal;
  EXPECT_EQ(droppedBySent, (std::map<uint64_t, uint64_t>{{256, 44}, {300, 0}}));
  EXPECT_THAT(fine->text(), HasSubstr("id: 300\nevent: tick\n\n"));

  // Reading again, the stuck stream gets what it kept, in order.
  stuck->Drain();
  const std::string got = stuck->text();
  EXPECT_THAT(got, StartsWith(": connected\n\nid: 1\nevent: tick\n\nid: 2\n"));
  EXPECT_THAT(got, HasSubstr("id: 256\nevent: tick\n\n"));
  EXPECT_EQ(got.find("id: 257\n"), std::string::npos);
}

TEST(SSE, CloseAllEndsEveryStreamAfterItsQueue) {
  auto hub = std::make_shared<SSEHub>(nullptr);
  auto slow = std::make_shared<CaptureSink>(false);
  auto w = OpenStream(*hub, slow);
  hub->Broadcast("last");
  hub->CloseAll();
  EXPECT_EQ(hub->ClientCount(), 0u);
  hub->Broadcast("after-close");
  EXPECT_FALSE(slow->ended());  // its queue is still being written
  slow->Drain();
  EXPECT_TRUE(slow->ended());
  EXPECT_EQ(slow->text(), ": connected\n\nid: 1\nevent: last\n\n");

  auto stats = std::make_shared<Response>();
  hub->handleSSEStats(*stats, Request());
  EXPECT_EQ(stats->body(), R"({"clientCount":0,"clients":[],"totalEventsSent":0})");
}

// A request read just before the service began to stop reaches the hub
// after the close: its stream must end on its own, cleanly, or the drain
// waits its whole grace and then cuts it off mid-answer.
TEST(SSE, AStreamOpenedAfterCloseAllEndsAfterItsGreeting) {
  auto hub = std::make_shared<SSEHub>(nullptr);
  hub->CloseAll();
  auto late = std::make_shared<CaptureSink>(false);
  auto w = OpenStream(*hub, late);
  EXPECT_EQ(hub->ClientCount(), 0u);
  hub->Broadcast("after-close");
  late->Drain();
  EXPECT_TRUE(late->ended());
  EXPECT_EQ(late->text(), ": connected\n\n");
}

TEST(SSE, StatsAndAGoneClient) {
  auto hub = std::make_shared<SSEHub>(nullptr);
  auto sink = std::make_shared<CaptureSink>();
  auto w = OpenStream(*hub, sink);
  hub->Broadcast("a");
  hub->Broadcast("b");
  auto stats = std::make_shared<Response>();
  hub->handleSSEStats(*stats, Request());
  auto doc = base::json::Parse(stats->body());
  ASSERT_TRUE(doc) << stats->body();
  EXPECT_EQ((*doc)["clientCount"], 1);
  EXPECT_EQ((*doc)["totalEventsSent"], 2);
  EXPECT_EQ((*doc)["clients"][0]["events_sent"], 2);
  EXPECT_EQ((*doc)["clients"][0]["dropped_total"], 0);
  EXPECT_GT((*doc)["clients"][0]["connected_at"].get<int64_t>(), 0);

  w->markClientGone();
  EXPECT_EQ(hub->ClientCount(), 0u);
  EXPECT_TRUE(sink->ended());
}

// ---- on a real server ----

// Counts the event frames a raw stream delivers, reading on a thread of its own.
class FrameCounter {
 public:
  explicit FrameCounter(testutil::RawConn& conn) : conn_(conn) {
    thread_ = std::thread([this] {
      std::string carry;
      while (!stop_.load()) {
        std::string chunk = conn_.ReadSome(100ms);
        if (chunk.empty()) continue;
        std::string text = carry + chunk;
        int found = 0;
        for (size_t at = text.find("\nevent: "); at != std::string::npos;
             at = text.find("\nevent: ", at + 1)) {
          ++found;
        }
        carry = text.substr(text.size() > 8 ? text.size() - 8 : 0);
        {
          std::lock_guard lock(mu_);
          frames_ += found;
        }
        cv_.notify_all();
      }
    });
  }
  ~FrameCounter() {
    stop_.store(true);
    thread_.join();
  }
  bool WaitFrames(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return frames_ >= n; });
  }

 private:
  testutil::RawConn& conn_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
  std::thread thread_;
};

TEST(SSELive, AClientThatNeverReadsDelaysNeitherBroadcastNorOtherStreams) {
  testutil::LiveServer live;
  testutil::RawConn reader(live.port(), testutil::GetRequest("/api/events"));
  ASSERT_TRUE(reader.ok());
  const std::string head = reader.ReadUntil(": connected\n\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(head, HasSubstr(": connected\n\n"));
  testutil::RawConn stuck(live.port(), testutil::GetRequest("/api/events"));  // never read
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(testing::WaitFor([&] { return live.router().hub().ClientCount() == 2; }, 5s));

  // Far more than the socket buffers hold, each event read by the reader
  // before the next: the stuck stream's queue fills and drops.
  FrameCounter counter(reader);
  base::json::OrderedJson payload = base::json::OrderedJson::object();
  payload["blob"] = std::string(32 * 1024, 'x');
  std::chrono::nanoseconds broadcasting{0};
  for (int i = 1; i <= 800; ++i) {
    const auto start = std::chrono::steady_clock::now();
    live.router().broadcast("bulk", payload);
    broadcasting += std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(counter.WaitFrames(i, 5s)) << "event " << i;
  }
  EXPECT_LT(broadcasting, 5s);  // Broadcast never waited for the stuck client

  std::vector<uint64_t> dropped;
  for (const auto& s : live.router().hub().ClientStats()) dropped.push_back(s.droppedTotal);
  std::sort(dropped.begin(), dropped.end());
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0], 0u);  // the reader lost nothing
  EXPECT_GT(dropped[1], 0u);  // the stuck stream's losses are counted
  auto res = live.Do("GET", "/api/events/stats");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("\"clientCount\":2"));
}

TEST(SSELive, TwoHundredOpenStreamsAndWaitsHoldNoThread) {
  testutil::LiveServer live;
  auto created = live.Do("POST", "/api/pending", R"({"toolCall":{"tool":"Bash","input":{}}})");
  ASSERT_TRUE(created);
  const std::string id = base::json::Parse(created->body).value()["id"].get<std::string>();
  std::vector<std::unique_ptr<testutil::RawConn>> open;
  for (int i = 0; i < 100; ++i) {
    open.push_back(std::make_unique<testutil::RawConn>(live.port(), testutil::GetRequest("/api/events")));
    open.push_back(std::make_unique<testutil::RawConn>(
        live.port(), testutil::GetRequest("/api/pending/" + id + "/wait?timeout=60000")));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return live.router().hub().ClientCount() == 100; }, 10s));
  for (int i = 0; i < 5; ++i) {
    auto res = live.Do("GET", "/healthz", "", 2s);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  // One decision releases every waiter: the first gets it, the rest the close.
  auto decided = live.Do("POST", "/api/decide/" + id + "?decision=allow");
  ASSERT_TRUE(decided);
  int decidedCount = 0;
  int timeoutCount = 0;
  for (size_t i = 1; i < open.size(); i += 2) {
    const std::string& got = open[i]->ReadUntil("}", 5s);
    decidedCount += got.find(R"({"decision":"allow","status":"decided"})") != std::string::npos;
    timeoutCount += got.find(R"({"status":"timeout"})") != std::string::npos;
  }
  EXPECT_EQ(decidedCount, 1);
  EXPECT_EQ(timeoutCount, 99);
}

}  // namespace
}  // namespace orv::server
