// The daemon's socket side: the listener, the accept loop, the admission
// pool of kAdmissionSlots connections and the per-connection framing (one
// line in, one answer out, then closed, under one deadline). Accepting
// threads each block in accept(2), so the kernel wakes one of them per
// connection, and answer it in place: the line has nearly always arrived by
// then. A connection whose line or answer does not go through at once goes
// on asynchronously on a small pool of serve threads, so a slow client
// holds a slot but no thread; waiting connections queue as sockets, never
// as threads. Asio stays inside server.cpp.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace orv::daemon::detail {

class Daemon;

class Server {
 public:
  explicit Server(Daemon& d);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers SIGINT and SIGTERM; the first one delivered asks the daemon
  // to stop once Start has run.
  void WatchSignals();
  // Binds path (owner-only from the first instant) and listens. Closing the
  // listener leaves the socket file in place.
  [[nodiscard]] base::Status Listen(const std::string& path);
  // Starts `threads` accepting threads and the serve threads.
  void Start(int threads);
  // Shuts the listener down (new connections are refused) and wakes the
  // accepting threads, which end; the last one closes it. Not from a serve
  // thread.
  void CloseListener();
  bool Listening() const;
  // Closes the listener and ends every thread; call after every
  // connection has finished.
  void Stop();
  // Slots taken right now.
  int InFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::daemon::detail
