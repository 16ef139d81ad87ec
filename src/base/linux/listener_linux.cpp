#include <unistd.h>

#include "base/fs.h"
#include "base/http_peer.h"

namespace orv::base::http {

ListenerOwner LocalListenerOwner(int port) {
  std::string table;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A kernel without IPv6 has no tcp6 table; the other still counts.
    if (auto text = ReadFile(path)) {
      table += *text;
      table += '\n';
    }
  }
  return ClassifyLocalListeners(table, port, static_cast<uint32_t>(::geteuid()));
}

}  // namespace orv::base::http
