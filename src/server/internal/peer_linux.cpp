#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "server/internal/peer.h"

namespace orv::server::detail {

namespace {

// The socket tables of a busy machine run to a few MiB at most.
constexpr size_t kMaxTableBytes = 16u << 20;

struct Endpoint {
  unsigned char addr[16];
  bool v6 = false;
  int port = 0;
};

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int64_t p = 0;
  if (!base::ParseInt(port, &p) || p <= 0 || p > 65535) return std::nullopt;
  Endpoint ep;
  ep.port = static_cast<int>(p);
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), ep.addr) == 1) return ep;
  if (::inet_pton(AF_INET6, h.c_str(), ep.addr) == 1) {
    ep.v6 = true;
    return ep;
  }
  return std::nullopt;
}

bool isMapped4(const Endpoint& ep) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ep.v6 && std::memcmp(ep.addr, kPrefix, 12) == 0;
}

// The address as the kernel prints it in its tables: each 32-bit word in
// the machine's byte order as eight hexadecimal digits, then the port.
std::string tableForm(const unsigned char* addr, int words, int port) {
  std::string out;
  char buf[16];
  for (int i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, addr + 4 * i, 4);
    std::snprintf(buf, sizeof buf, "%08X", w);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return out + buf;
}

// The uid column of the row whose local and remote ends are as given.
std::optional<uid_t> findOwner(const std::string& table, const std::string& local,
                               const std::string& remote) {
  auto text = base::ReadFileCapped(table, kMaxTableBytes);
  if (!text) return std::nullopt;
  bool header = true;
  for (const std::string& line : base::Split(*text, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    const std::vector<std::string> f = base::Fields(line);
    if (f.size() < 8) continue;
    if (!base::EqualFold(f[1], local) || !base::EqualFold(f[2], remote)) continue;
    int64_t uid = 0;
    if (!base::ParseInt(f[7], &uid) || uid < 0) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackPeerUID(std::string_view remoteAddr, std::string_view localAddr) {
  const auto peer = parseEndpoint(remoteAddr);
  const auto self = parseEndpoint(localAddr);
  if (!peer || !self || peer->v6 != self->v6) return std::nullopt;
  if (!peer->v6) {
    return findOwner("/proc/net/tcp", tableForm(peer->addr, 1, peer->port),
                     tableForm(self->addr, 1, self->port));
  }
  if (auto uid = findOwner("/proc/net/tcp6", tableForm(peer->addr, 4, peer->port),
                           tableForm(self->addr, 4, self->port))) {
    return uid;
  }
  // A dual-stack listener sees an IPv4 client under its mapped address; the
  // client's own socket is then an IPv4 one.
  if (isMapped4(*peer) && isMapped4(*self)) {
    return findOwner("/proc/net/tcp", tableForm(peer->addr + 12, 1, peer->port),
                     tableForm(self->addr + 12, 1, self->port));
  }
  return std::nullopt;
}

}  // namespace orv::server::detail
