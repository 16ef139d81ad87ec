// The slot through which the dashboard service announces changes to its
// open pages (server-sent events). The router holds one EventHub, or none
// until the event stream is built; Router::broadcast is a no-op then.
// Implementations are thread-safe and never block the caller.
#pragma once

#include <string_view>

#include "base/json.h"

namespace orv::server {

class EventHub {
 public:
  virtual ~EventHub() = default;
  // Offers the event to every connected client; no payload when the name
  // alone tells what changed.
  virtual void Broadcast(std::string_view name) = 0;
  virtual void Broadcast(std::string_view name, const base::json::OrderedJson& payload) = 0;
  // Ends every open stream (the service is stopping).
  virtual void CloseAll() = 0;
};

}  // namespace orv::server
