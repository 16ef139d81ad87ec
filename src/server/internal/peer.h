// Who is at the other end of a loopback TCP connection: the user owning the
// peer's socket, read from the kernel's socket tables (/proc/net/tcp and
// tcp6), where the peer's socket is the row whose local end is the
// connection's remote address and whose remote end is our own address.
// Thread-safe; reads the tables on each call.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace orv::server::detail {

// The owner of the peer socket of the connection between remoteAddr and
// localAddr (both "host:port" or "[v6]:port"); none when either address does
// not parse or no such socket is found in this network namespace.
std::optional<uid_t> loopbackPeerUID(std::string_view remoteAddr, std::string_view localAddr);

}  // namespace orv::server::detail
