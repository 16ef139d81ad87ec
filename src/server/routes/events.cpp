// The event stream and its counters, served by the router's hub.
#include "server/router.h"

namespace orv::server {

void Router::registerEvents() {
  handle("GET /api/events", [this](Response& w, const Request& r) { hub_->handleSSE(w, r); });
  handle("GET /api/events/stats",
         [this](Response& w, const Request& r) { hub_->handleSSEStats(w, r); });
}

}  // namespace orv::server
