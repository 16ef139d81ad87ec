// Where an HTTP exchange and a URL parse are carried out. A program that
// can load shared libraries runs libcurl in process (CurlDo, CurlParseURL,
// the default). A statically linked program cannot load libcurl safely, so
// it defines TransportDo and TransportParseURL itself and hands both to a
// helper process that runs the in-process forms. Internal to base and the
// programs.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"

namespace orv::base::http::detail {

[[nodiscard]] Result<Response> CurlDo(const Request& req);
[[nodiscard]] Result<URLParts> CurlParseURL(std::string_view url);

// What http::Do and http::ParseURL call; Do has already refused a request
// without a time-out or one cancelled before it began.
[[nodiscard]] Result<Response> TransportDo(const Request& req);
[[nodiscard]] Result<URLParts> TransportParseURL(std::string_view url);

// `Get "<url>"`: how error texts name a request.
std::string RequestWhat(const Request& req);

}  // namespace orv::base::http::detail
