// The config-file integrity guard's shared vocabulary: its text types and
// their values, a catalog entry, and the two sinks through which a guard
// domain reports (events for the dashboard's open pages, rows for the audit
// log). Plain values and abstract interfaces only; implementations of the
// sinks must be thread-safe, since scan passes and requests call them at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orv::configguard {

// Each a plain text; the constants below are the only values the guard makes.
using Domain = std::string;        // "config" or "memory"; empty means "config"
using Harness = std::string;       // the AI client a file belongs to
using Kind = std::string;          // what a protected file is
using DriftKind = std::string;     // what a change did
using Severity = std::string;      // "warning" or "critical" ("info" on user actions)
using Mode = std::string;          // "detect" or "prevent"
using PolicyLevel = std::string;   // "strict", "normal", "relaxed", "ignore"
using HealthStatus = std::string;  // "disabled", "tamper", "attention", "stale", "protected"

inline constexpr std::string_view kDomainConfig = "config";
inline constexpr std::string_view kDomainMemory = "memory";

inline constexpr std::string_view kKindSettings = "settings";
inline constexpr std::string_view kKindSettingsRuntime = "settings-runtime";
inline constexpr std::string_view kKindKeybindings = "keybindings";
inline constexpr std::string_view kKindMCP = "mcp";
inline constexpr std::string_view kKindHooks = "hooks";
inline constexpr std::string_view kKindMemory = "memory";

inline constexpr std::string_view kDriftCreated = "created";
inline constexpr std::string_view kDriftModified = "modified";
inline constexpr std::string_view kDriftDeleted = "deleted";
inline constexpr std::string_view kDriftPermission = "permission";

inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityInfo = "info";

inline constexpr std::string_view kModeDetect = "detect";
inline constexpr std::string_view kModePrevent = "prevent";

inline constexpr std::string_view kLevelStrict = "strict";
inline constexpr std::string_view kLevelNormal = "normal";
inline constexpr std::string_view kLevelRelaxed = "relaxed";
inline constexpr std::string_view kLevelIgnore = "ignore";

inline constexpr std::string_view kStatePresent = "present";
inline constexpr std::string_view kStateAbsent = "absent";
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusDrift = "drift";

// Hashes, blobs, mirror copies and classification cover at most this much
// of a file.
inline constexpr size_t kContentCap = 4 * 1024 * 1024;

// One catalog entry; AbsPath is its identity.
struct ProtectedPath {
  std::string AbsPath;
  std::string Harness;
  std::string Kind;

  bool operator==(const ProtectedPath&) const = default;
};

// Where integrity events go (the dashboard's event hub). Never blocks.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual void Broadcast(std::string_view event, const base::json::OrderedJson& payload) = 0;
};

// The guard's writer of audit rows.
class auditSink {
 public:
  virtual ~auditSink() = default;
  virtual void logAction(std::string_view action, const std::string& path,
                         std::string_view oldHash, std::string_view newHash) = 0;
  virtual void logConfigGuard(const std::string& path, std::string_view oldHash,
                              std::string_view newHash, std::string_view driftKind,
                              std::string_view severity) = 0;
};

// The domain as every operation reads it: "config" when empty.
inline std::string domainOrConfig(std::string_view d) {
  return d.empty() ? std::string(kDomainConfig) : std::string(d);
}

}  // namespace orv::configguard
