// The hook's client of the evaluation daemon: one JSON line to the
// workspace socket and one line back, each exchange bounded by 2 s to
// connect and 2 s for the write and read together. A peer that does not run
// as the current user is treated as unreachable. When the daemon is missing
// the hook starts one (one starter at a time, through the ".starting"
// marker), retries for up to 500 ms, then evaluates in process.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "hook/hook.h"
#include "wire/wire.h"

namespace orv::hook {

inline constexpr std::chrono::milliseconds kDaemonDialTimeout{2000};
inline constexpr std::chrono::milliseconds kDaemonExchangeTimeout{2000};
inline constexpr std::chrono::milliseconds kRetryWindow{500};
inline constexpr std::chrono::milliseconds kRetryInterval{15};
inline constexpr std::chrono::seconds kStartMarkerStale{5};
// The longest answer line read from the daemon.
inline constexpr size_t kMaxDaemonAnswerBytes = 16 << 20;

// Whether the request's line (line feed counted) stays within the daemon's
// limit, so the daemon judges it rather than refusing it for size.
bool fitsDaemonLine(const wire::Request& req);

// One exchange with the daemon at path; nullopt when it cannot answer.
std::optional<wire::EvalResult> evalViaDaemonAt(const std::string& path, const wire::Request& req,
                                                const EvalOptions& opts);
// The same against ResolveDaemonSocket.
std::optional<wire::EvalResult> EvalViaDaemon(const wire::Request& req, const EvalOptions& opts);

// Reads the daemon's answer line into res exactly as EvalResult::UnmarshalJSON
// does (same fields, same errors). The usual answer, plain keys and values,
// is read without building a JSON document.
[[nodiscard]] base::Status decodeAnswer(std::string_view line, wire::EvalResult* res);

// The daemon's degraded reason when its store holds no enabled rule.
inline constexpr std::string_view kDegradedZeroRules = "zero_rules";

struct FallbackVerdict {
  std::optional<wire::EvalResult> result;
  bool ok = false;
  bool from_fallback = false;
};
// The Grok terminal switch, the daemon, auto-start with retry, then the
// in-process fallback; a permissive answer of a daemon without one enabled
// rule is judged again in process.
FallbackVerdict EvalWithFallback(const wire::Request& req, const EvalOptions& opts);

// Retries the daemon every 15 ms until 500 ms have passed.
std::optional<wire::EvalResult> evalWithRetry(const wire::Request& req, const EvalOptions& opts);

// Starts `orv daemon --ns=<hash>` detached unless another hook process is
// already doing so. False only when this call tried and failed.
bool autostartDaemon(const EvalOptions& opts);

// The start marker: DaemonSocketPath followed by ".starting".
std::string startMarkerPath();

}  // namespace orv::hook
