// The daemon line protocol: the request record one line decodes into, the
// framing limits and the fixed error answers. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/wire.h"

namespace orv::daemon::detail {

// A request line longer than this, its line feed counted, is refused; at
// most one byte more is ever read from a connection. It is the hook's body
// limit plus the envelope, so no body a hook accepts is refused for size.
inline constexpr size_t kMaxLineBytes = wire::kMaxRequestLineBytes;
inline constexpr size_t kReadLimitBytes = kMaxLineBytes + 1;
inline constexpr size_t kReadChunkBytes = 4096;
// One deadline covers reading the request and writing the answer.
inline constexpr std::chrono::seconds kConnDeadline{10};

inline constexpr std::string_view kReasonTooLarge = "Input exceeds 1MB limit";
inline constexpr std::string_view kReasonMalformed = "malformed request";
inline constexpr std::string_view kReasonMissingTool = "missing tool";

// One request. Keys not listed are ignored; keys match exactly first, then
// without regard to letter case; a later duplicate key wins.
struct reqIn {
  std::string Cmd;              // "__cmd"
  std::string Nonce;            // "nonce"
  std::string Tool;             // "tool"
  std::optional<std::string> Input;  // "input", raw JSON; nullopt when absent
  int64_t PID = 0;              // "pid"
  std::string Client;           // "client"
  std::string ProtocolVersion;  // "protocol_version"
  std::string SessionID;        // "session_id"
  std::string SessionIDCamel;   // "sessionId"
  std::string AskMode;          // "ask_mode"
  std::string URI;              // "uri"
  std::string Since;            // "since"
  std::string Lens;             // "lens"
  std::optional<int64_t> Limit; // "limit"

  // "session_id" when set, else "sessionId".
  const std::string& sessionID() const { return SessionID.empty() ? SessionIDCamel : SessionID; }
};

// Decodes one line (line ends already stripped). Fails on anything that is
// not one JSON object (or null), on trailing data and on a value of the
// wrong type for its field.
[[nodiscard]] base::Result<reqIn> DecodeRequest(std::string_view line);

// One line of the pending-audit file, the keys a daemon reads of it. A
// hook's line has the first four; a row the daemon's audit writer set aside
// has the verdict's keys too.
struct pendingAuditLine {
  std::string ID;  // "id": set by the daemon's writer; a hook's line has none
  std::string Tool;
  std::optional<std::string> Input;  // raw JSON
  std::string Source;
  std::string Client;
  std::string Decision;   // empty: "allow"
  std::string RuleID;     // "rule_id"
  int64_t DurationNs = 0; // "duration_ns"
  std::string SessionID;  // "session_id"
  std::string UserID;     // "user_id"
  int64_t Timestamp = 0;  // Unix seconds; 0: unknown
};
[[nodiscard]] base::Result<pendingAuditLine> DecodePendingAuditLine(std::string_view line);

// "1.1.8" -> "1.1"; empty when the version has fewer than two dot parts.
std::string majorMinor(std::string_view version);

// {"decision":"block","reason":<reason>,"degraded":false}
std::string errorAnswer(std::string_view reason);

// The line without its trailing line feeds and carriage returns.
std::string_view stripLineEnd(std::string_view line);

// A JSON-decodable integer token for an int field: an optional minus and
// digits, within 64 bits.
bool parseIntToken(std::string_view raw, int64_t* out);

}  // namespace orv::daemon::detail
