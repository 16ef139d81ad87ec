#include "server/sse.h"

#include <deque>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "server/respond.h"

namespace orv::server {

namespace {

constexpr std::string_view kGreeting = ": connected\n\n";
constexpr std::string_view kPing = ": ping\n\n";

using Frame = std::shared_ptr<const std::string>;

}  // namespace

std::string writeSSEFrame(uint64_t seq, std::string_view event,
                          const std::optional<std::string>& payload) {
  std::string out = "id: " + std::to_string(seq) + "\nevent: ";
  out.append(event);
  out.push_back('\n');
  // An event without a payload has no data line at all; listeners read the
  // stream frame by frame (the web app with fetch, since a browser's
  // EventSource would drop such a frame).
  if (payload) out += "data: " + *payload + "\n";
  out.push_back('\n');
  return out;
}

// One open stream. Its frames go out one at a time: the next is sent when
// the socket took the previous one, so a client that stops reading fills
// only its own queue.
struct SSEHub::Client : std::enable_shared_from_this<SSEHub::Client> {
  Client(std::shared_ptr<Response> resp, std::weak_ptr<SSEHub> owner)
      : w(std::move(resp)), hub(std::move(owner)), connectedAtMs(base::UnixMillis(base::Now())) {}

  // Queues a frame, or drops it (counted) when the queue is full.
  void offer(const Frame& frame) {
    {
      std::lock_guard lock(mu);
      if (ended || closed) return;
      if (queue.size() + (writing ? 1 : 0) >= kSSEQueue) {
        droppedTotal.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      eventsSent.fetch_add(1, std::memory_order_relaxed);
      if (writing) {
        queue.push_back(frame);
        return;
      }
      writing = true;
    }
    write(frame);
  }

  // Sends one frame; the caller set `writing`. The frame on its way keeps
  // the stream alive (after a close the hub no longer holds it).
  void write(const Frame& frame) {
    const bool ok = w->Send(*frame, [self = shared_from_this()] { self->next(); });
    if (!ok) end();
  }

  // The previous frame went out: the next one, or the end after a close.
  void next() {
    Frame frame;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      if (queue.empty()) {
        writing = false;
        if (!closed) return;
      } else {
        frame = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (frame) return write(frame);
    end();
  }

  // The service is stopping: the queued frames go out, then the stream ends.
  void close() {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      closed = true;
      if (writing) return;
    }
    end();
  }

  // Every kSSEKeepAlive a ping, unless a frame is on its way anyway.
  void keepAlive(Timers* timers) {
    if (timers == nullptr) return;
    auto t = timers->After(kSSEKeepAlive, [weak = weak_from_this(), timers] {
      auto self = weak.lock();
      if (!self) return;
      bool send = false;
      {
        std::lock_guard lock(self->mu);
        if (self->ended) return;
        if (!self->writing) self->writing = send = true;
      }
      if (send) {
        static const Frame kPingFrame = std::make_shared<const std::string>(kPing);
        self->write(kPingFrame);
      }
      self->keepAlive(timers);
    });
    std::lock_guard lock(mu);
    if (ended) {
      t->Cancel();
      return;
    }
    ping = std::move(t);
  }

  void end() {
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      queue.clear();
      t = std::move(ping);
    }
    if (t) t->Cancel();
    if (auto h = hub.lock()) h->unregister(this);
    w->Finish();
  }

  const std::shared_ptr<Response> w;
  const std::weak_ptr<SSEHub> hub;
  const int64_t connectedAtMs;
  std::atomic<uint64_t> eventsSent{0};
  std::atomic<uint64_t> droppedTotal{0};

  std::mutex mu;  // guards the fields below
  std::deque<Frame> queue;
  bool writing = true;  // the greeting goes first
  bool closed = false;
  bool ended = false;
  std::shared_ptr<TimerHandle> ping;
};

SSEHub::SSEHub(Timers* timers) : timers_(timers) {}

SSEHub::~SSEHub() = default;

void SSEHub::Broadcast(std::string_view name) { publish(name, std::nullopt); }

void SSEHub::Broadcast(std::string_view name, const base::json::OrderedJson& payload) {
  std::string data;
  try {
    data = base::json::Write(payload);
  } catch (...) {
    data = "{}";
  }
  publish(name, std::move(data));
}

void SSEHub::publish(std::string_view name, std::optional<std::string> payload) {
  const uint64_t seq = seq_.fetch_add(1) + 1;
  const Frame frame = std::make_shared<const std::string>(writeSSEFrame(seq, name, payload));
  for (const auto& c : snapshot()) c->offer(frame);
}

std::vector<std::shared_ptr<SSEHub::Client>> SSEHub::snapshot() const {
  std::lock_guard lock(mu_);
  return {clients_.begin(), clients_.end()};
}

void SSEHub::unregister(const Client* c) {
  std::lock_guard lock(mu_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() == c) {
      clients_.erase(it);
      return;
    }
  }
}

void SSEHub::CloseAll() {
  std::set<std::shared_ptr<Client>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(clients_);
  }
  for (const auto& c : closing) c->close();
}

void SSEHub::handleSSE(Response& w, const Request&) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "strict-origin-when-cross-origin");
  w.WriteHeader(200);
  if (!w.StartStream()) return;  // the client already left
  auto c = std::make_shared<Client>(w.Hold(), weak_from_this());
  bool open = false;
  {
    std::lock_guard lock(mu_);
    open = !closed_;
    if (open) clients_.insert(c);
  }
  // Nothing else knows this stream yet: no lock needed.
  c->closed = !open;
  c->w->OnClientGone([weak = std::weak_ptr<Client>(c)] {
    if (auto self = weak.lock()) self->end();
  });
  static const Frame kGreetingFrame = std::make_shared<const std::string>(kGreeting);
  c->write(kGreetingFrame);
  if (open) c->keepAlive(timers_);
}

std::vector<SSEHub::ClientStat> SSEHub::ClientStats() const {
  std::vector<ClientStat> out;
  for (const auto& c : snapshot()) {
    out.push_back({c->eventsSent.load(), c->droppedTotal.load(), c->connectedAtMs});
  }
  return out;
}

size_t SSEHub::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void SSEHub::handleSSEStats(Response& w, const Request&) {
  base::json::Json clients = base::json::Json::array();
  uint64_t total = 0;
  for (const ClientStat& s : ClientStats()) {
    base::json::Json one = base::json::Json::object();
    one["connected_at"] = s.connectedAtMs;
    one["dropped_total"] = s.droppedTotal;
    one["events_sent"] = s.eventsSent;
    clients.push_back(std::move(one));
    total += s.eventsSent;
  }
  base::json::Json j = base::json::Json::object();
  j["clientCount"] = clients.size();
  j["clients"] = std::move(clients);
  j["totalEventsSent"] = total;
  writeJSON(w, 200, j);
}

}  // namespace orv::server
