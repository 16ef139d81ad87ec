// The in-process transport. Kept in a file of its own, so that a program
// that defines the transport itself never links these: the linker takes a
// library member only for a symbol still undefined.
#include "base/internal/http_transport.h"

namespace orv::base::http::detail {

Result<Response> TransportDo(const Request& req) { return CurlDo(req); }
Result<URLParts> TransportParseURL(std::string_view url) { return CurlParseURL(url); }

}  // namespace orv::base::http::detail
