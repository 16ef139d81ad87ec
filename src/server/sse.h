// The server-sent event hub behind Router::broadcast: Broadcast numbers an
// event, encodes it once and offers it to every open stream without waiting
// for any of them; "GET /api/events" is the stream and "GET
// /api/events/stats" its counters. Each stream holds at most kSSEQueue
// events not yet written (the one being written included); a stream that
// falls behind loses events (counted in its dropped total) instead of
// growing or slowing anyone. No thread waits for a stream: its next frame
// is sent when the previous one has gone to the socket.
//
// Wire form (lines end in a line feed): ": connected" and an empty line
// once; per event "id: N", "event: NAME", "data: JSON" when there is a
// payload, an empty line; ": ping" and an empty line every 15 s.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/events.h"
#include "server/http.h"
#include "server/timers.h"

namespace orv::server {

inline constexpr size_t kSSEQueue = 256;
inline constexpr std::chrono::seconds kSSEKeepAlive{15};

// One event frame; payload is the compact JSON text, or none (the frame
// then has no data line).
std::string writeSSEFrame(uint64_t seq, std::string_view event,
                          const std::optional<std::string>& payload);

class SSEHub : public EventHub, public std::enable_shared_from_this<SSEHub> {
 public:
  // timers schedule the keep-alives; none are sent without them. Made
  // through std::make_shared (streams refer back to their hub weakly).
  explicit SSEHub(Timers* timers);
  ~SSEHub() override;

  void Broadcast(std::string_view name) override;
  void Broadcast(std::string_view name, const base::json::OrderedJson& payload) override;
  // Ends every stream after the events already queued for it. A stream
  // that starts afterwards (its request was read before the service began
  // to stop) ends right after its greeting, so none is left for the drain
  // to cut off mid-answer.
  void CloseAll() override;

  void handleSSE(Response& w, const Request& r);
  void handleSSEStats(Response& w, const Request& r);

  struct ClientStat {
    uint64_t eventsSent = 0;
    uint64_t droppedTotal = 0;
    int64_t connectedAtMs = 0;
  };
  std::vector<ClientStat> ClientStats() const;
  size_t ClientCount() const;

  struct Client;

 private:
  void publish(std::string_view name, std::optional<std::string> payload);
  void unregister(const Client* c);
  std::vector<std::shared_ptr<Client>> snapshot() const;

  Timers* timers_;
  std::atomic<uint64_t> seq_{0};
  // Guards clients_ and closed_: Broadcast offers to a copy of the set, so
  // a stream that ends while it is offered to can unregister at once.
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Client>> clients_;
  bool closed_ = false;
};

}  // namespace orv::server
