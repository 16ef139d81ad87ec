// Whom a client talks to on this machine. Any user of a shared machine may
// listen on a loopback port while our own service there is down, and would
// then collect the token we send and answer in its place. So before a
// request reaches a service on this machine, the socket listening on its
// port must belong to this process's user. A host elsewhere, named by the
// user on purpose, is not checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"

namespace orv::base::http {

enum class ListenerOwner {
  kNone,     // nothing listens on the port
  kOwn,      // every listener there belongs to the user asked about
  kForeign,  // at least one belongs to someone else
};

// The owner of the sockets in LISTEN state on port that a connection to this
// machine reaches (bound to a loopback or the unspecified address, IPv4 or
// IPv6), from socket-table text in the format of /proc/net/tcp and
// /proc/net/tcp6 (either or both, one after the other). Lines that do not
// parse are skipped.
ListenerOwner ClassifyLocalListeners(std::string_view table, int port, uint32_t uid);

// The same for this machine's sockets (one read of each table) and the
// effective user id of this process. kNone when the tables cannot be read.
ListenerOwner LocalListenerOwner(int port);

// A loopback name or address, or the unspecified address (0.0.0.0, ::),
// which a connection also takes to this machine.
bool IsThisMachineHost(std::string_view host);

// When req.url's host is on this machine, has every connection of req
// checked just before it is made: it is refused (Do fails with
// kAddressRefused) unless what listens on the URL's port is our own user's,
// so neither the request's headers nor its body reach anyone else. A URL
// elsewhere, or one that does not parse (Do refuses it), is left as it is.
void RequireOwnLocalListener(Request& req);

}  // namespace orv::base::http
