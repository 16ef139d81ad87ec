/*
 * Public entry point that forwards unchanged to the internal lease code.
 */
#include "daemon/ownership.h"

#include "daemon/internal/lease.h"

namespace orv::daemon {

base::Result<bool> ClearStaleOwnership(const std::string& socket_path) {
  return detail::ClearStaleOwnership(socket_path);
}

}  // namespace orv::daemon
