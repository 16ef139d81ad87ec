// What announces changes to the dashboard's open pages (server-sent
// events): the router's SSEHub (sse.h), and what parts that only publish
// (the integrity guards) are handed. Implementations are thread-safe and
// never block the caller.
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
