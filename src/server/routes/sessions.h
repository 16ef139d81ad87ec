// What the sessions routes and the session graph share: the session key
// and its row filter, the reader of one session's audit rows, the lifecycle
// test and the text cuts of audit inputs. The filter is a fixed SQL text
// over the audit alias `a`; every value from the key goes in as a bound
// parameter. Functions are safe from any thread; the readers run on the
// store's connection like every other query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "db/conn.h"

namespace orv::base {
class Cancellation;
}

namespace orv::server {

// The tool of the rows that mark a session's start, end or close.
inline constexpr std::string_view kSessionLifecycleTool = "__session";
// Longest audit input the sessions routes return, in characters.
inline constexpr size_t kSessionAuditInputRunes = 65'536;
// A session is active while its last row is younger than this.
inline constexpr int64_t kSessionActiveSeconds = 300;

// "<client>:<agent id>", "solo" standing in for an empty agent id.
std::string statsMakeSessionKey(std::string_view client, std::string_view agentID);

// The first n characters of s followed by "…" when s is longer; s itself
// otherwise. An invalid byte counts as one character.
std::string statsTruncRunes(std::string_view s, size_t n);

// A stored input as a route may show it: secrets masked over the whole
// text first, so that none survives half-cut, then cut to n characters.
std::string sessionsMaskThenCut(std::string_view input, size_t n);

// A session filter: the condition and its bound values. Text values are
// owned here, so args() stays valid as long as the filter does.
class SessionFilter {
 public:
  // The rows of the session the key names, or nullopt when the store holds
  // no session id the key can stand for (then nothing matches). "solo":
  // the client's rows without a session id; otherwise the rows of the
  // client whose session id, without hyphens, begins with the agent id in
  // its first 8 characters. The session ids that qualify are found first
  // on the session-id index, so the filter itself reads only their rows.
  static std::optional<SessionFilter> Build(db::Conn& conn, const base::Cancellation* cancel,
                                            std::string_view client, std::string_view agentID);

  const std::string& sql() const { return sql_; }
  // The bound values of sql(), then any extra ones (in order).
  std::vector<db::Arg> args(std::initializer_list<db::Arg> extra = {}) const;

 private:
  std::string sql_;
  std::vector<std::string> text_;
  bool solo_ = false;
};

// The newest `limit` audit rows of the session (lifecycle rows left out),
// oldest first, each as the sessions routes show it: ids, time in ms,
// decision, tool, rule, the masked and cut input, duration, the rule's
// message, client, rule file and rules evaluated. Empty without a store
// or when the query fails; an unreadable row is skipped.
base::json::OrderedJson statsSessionAuditRows(db::Conn* conn, const base::Cancellation* cancel,
                                              const SessionFilter& filter, int64_t limit);

}  // namespace orv::server
