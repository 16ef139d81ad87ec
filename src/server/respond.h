// The JSON helpers every route of the dashboard service answers and reads
// through. writeJSON writes one compact JSON document (maps with sorted
// keys, records in field order, <, > and & escaped) with Content-Type
// "application/json"; writeError answers {"error": message}; readJSONBody
// decodes the first JSON value of a request body, reading at most 4 MiB.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "server/http.h"

namespace orv::base {
class Cancellation;
}

namespace orv::server {

inline constexpr size_t kMaxJSONBodyBytes = 4u << 20;
inline constexpr base::ErrorKind kEmptyBody{"json: no value before end of input"};

void writeJSON(Response& w, int status, const base::json::OrderedJson& value);
void writeJSON(Response& w, int status, const base::json::Json& value);
void writeError(Response& w, int status, std::string_view message);

// The first JSON value of the body's first 4 MiB; bytes after it are
// ignored, a value cut off by the limit fails as unexpected end of input,
// and an empty body fails with kEmptyBody. The caller picks the
// answer to a failure (400, or going on with an empty value).
[[nodiscard]] base::Result<base::json::OrderedJson> readJSONBody(const Request& r);

// A cancellation that fires when the client of w goes away before its
// answer (the connection is watched from now on): the request's queries
// and outbound calls run under it.
std::shared_ptr<base::Cancellation> requestCancellation(Response& w);

}  // namespace orv::server
