// Where a Response's answer goes: implemented by the HTTP connection for
// the exchange it serves. Every method may be called from any thread; the
// connection moves the work onto its own strand.
#pragma once

#include <functional>
#include <string>

#include "server/http.h"

namespace orv::server::detail {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The whole answer, at once.
  virtual void Complete(int status, Headers headers, std::string body) = 0;
  // The status and headers of a stream; its data follows through Chunk.
  virtual void BeginStream(int status, Headers headers) = 0;
  // False when the chunk was dropped because too much already waits.
  // written (may be empty) runs once the chunk went to the socket.
  virtual bool Chunk(std::string data, std::function<void()> written) = 0;
  virtual void EndStream() = 0;
  // Starts noticing the client leaving before the answer is complete.
  virtual void Watch() {}
};

}  // namespace orv::server::detail
