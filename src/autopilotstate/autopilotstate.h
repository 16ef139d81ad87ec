// The autopilot's small persistent data: the action ledger
// (autopilot-ledger.jsonl in the data home, one JSON record per line, with
// one rotated predecessor), the pause state (autopilot-state.json) and the
// settings of the `[autopilot]` section of a config.toml, read by a line
// scanner with the ORV_AUTOPILOT and ORV_AUTOPILOT_TRUST overrides on top.
// Unreadable files read as empty, not paused and the defaults; writes
// report their failure. No lock: an append is one write of the whole line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::autopilotstate {

inline constexpr std::string_view kLedgerFile = "autopilot-ledger.jsonl";
inline constexpr std::string_view kRotatedLedgerFile = "autopilot-ledger.jsonl.1";
inline constexpr std::string_view kStateFile = "autopilot-state.json";
inline constexpr int64_t kLedgerRotateBytes = 1000000;
inline constexpr int kDefaultLedgerLimit = 100;
inline constexpr int64_t kDefaultIntervalMs = 86400000;
inline constexpr int64_t kMinIntervalMs = 60000;

// One ledger record. Type: "pause", "resume", "rollback" are written here;
// "hub-update-apply" (a rule set updated from one version to another) is
// read by rollback.
struct Action {
  int64_t Ts = 0;  // Unix milliseconds
  std::string Type;
  std::string RulesetID;
  std::optional<int64_t> FromVersion;
  std::optional<int64_t> ToVersion;
  std::string TrustTier;
  std::string Reason;
  std::string Details;  // a JSON object's compact text; empty when absent

  // The record as written: fields in order, empty ones left out.
  base::json::OrderedJson ToJSON() const;
};

struct State {
  bool Paused = false;
  std::optional<int64_t> PausedAt;  // Unix milliseconds
  std::string PausedReason;

  base::json::OrderedJson ToJSON() const;
};

struct Config {
  bool Enabled = true;
  std::string TrustTier = "certified-signed";  // off, certified, official-only, certified-signed
  int64_t HubUpdateIntervalMs = kDefaultIntervalMs;
  bool InsightsEnabled = true;
  int64_t InsightsIntervalMs = kDefaultIntervalMs;

  base::json::OrderedJson ToJSON() const;
};

bool IsTrustTier(std::string_view s);

// Appends one record (the caller fills Ts), rotating a ledger over
// 1,000,000 bytes to its one predecessor first.
[[nodiscard]] base::Status LogAction(const Action& a);
// The newest records first, at most limit (below 1: 100); from the current
// ledger only; lines that do not read as a record are skipped.
std::vector<Action> ReadLedger(int limit);

State ReadState();
// Replaces the state file (through a temporary file).
[[nodiscard]] base::Status WriteState(const State& s);

// <data home>/config.toml when ORV_DESKTOP is set, else the project's
// .brindlecot/config.toml.
std::string DefaultConfigPath();
// The defaults, the file's [autopilot] section, then the environment.
Config ReadAutopilotConfig(const std::string& path);

}  // namespace orv::autopilotstate
