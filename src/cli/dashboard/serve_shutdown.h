// What the command line asks of a running dashboard service: to shut down
// (the package-removal clean-up), identified by an operation id. The token
// goes only to a service whose own PID record names that port and a live
// process, so a stranger listening on the port never receives it.
// Thread-safe; each call makes its own requests.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::cli {

struct serveShutdownResult {
  bool stopped = false;
  std::string message;
};

serveShutdownResult requestServeShutdown(int port, const std::string& operationID);
// A random version-4 UUID in lower-case 8-4-4-4-12 form.
[[nodiscard]] base::Result<std::string> serveRandomUUID();

}  // namespace orv::cli
