#include "base/http_peer.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace orv::base::http {

namespace {

constexpr std::string_view kListenState = "0A";

bool parseHex(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The v4 address bytes a connection to this machine reaches: 127.0.0.0/8 or
// the unspecified address.
bool v4Local(const uint8_t* b) {
  return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
}

// The table prints each 32-bit word of the address as the number it is in
// memory, so copying the parsed words back to memory restores the address
// bytes in network order whatever the byte order of the machine.
bool addressIsLocal(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i * 8 < hex.size(); ++i) {
    uint32_t word = 0;
    if (!parseHex(hex.substr(i * 8, 8), &word)) return false;
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  if (hex.size() == 8) return v4Local(bytes.data());
  static constexpr uint8_t kZero[16] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kZero, 15) == 0) return bytes[15] == 0 || bytes[15] == 1;
  return std::memcmp(bytes.data(), kMapped, 12) == 0 && v4Local(bytes.data() + 12);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

ListenerOwner ClassifyLocalListeners(std::string_view table, int port, uint32_t uid) {
  ListenerOwner owner = ListenerOwner::kNone;
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);

    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid …
    const auto f = fields(line);
    if (f.size() < 8 || f[3] != kListenState) continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    uint32_t p = 0;
    if (!parseHex(f[1].substr(colon + 1), &p) || static_cast<int64_t>(p) != port) continue;
    if (!addressIsLocal(f[1].substr(0, colon))) continue;
    uint32_t owner_uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), owner_uid);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) continue;
    if (owner_uid != uid) return ListenerOwner::kForeign;
    owner = ListenerOwner::kOwn;
  }
  return owner;
}

bool IsThisMachineHost(std::string_view host) {
  if (IsLoopbackHost(host)) return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return v4.s_addr == 0;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_any, sizeof v6) == 0;
  }
  return false;
}

void RequireOwnLocalListener(Request& req) {
  auto parts = ParseURL(req.url);
  if (!parts || !IsThisMachineHost(parts->host)) return;
  const int port = parts->port != 0 ? parts->port : (parts->scheme == "https" ? 443 : 80);
  req.check_address = [port, previous = std::move(req.check_address)](
                          const std::string& address) -> std::string {
    if (previous) {
      if (std::string why = previous(address); !why.empty()) return why;
    }
    // The name was this machine's; a connection anywhere else is not what
    // the caller meant to trust.
    if (!IsThisMachineHost(address)) {
      return "refusing " + address + ": not an address of this machine";
    }
    switch (LocalListenerOwner(port)) {
      case ListenerOwner::kOwn:
        return "";
      case ListenerOwner::kForeign:
        return "refusing port " + std::to_string(port) + ": it is held by another user";
      case ListenerOwner::kNone:
        break;
    }
    return "refusing port " + std::to_string(port) + ": no listener of ours found on it";
  };
}

}  // namespace orv::base::http
