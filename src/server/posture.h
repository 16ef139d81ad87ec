// The dashboard's posture switches that are not single rules, as the route
// families eval_mode, session_banner, self_protection and sleep_mode use
// them: the governance mode record, the ask mode and session banner keys of
// the dashboard's config.toml, the self-preservation rule file and the
// state of Rirav az Odude. Every writer of one of these files holds that
// file's lock for its whole read-edit-write, so two requests never lose
// each other's change and the fixed temporary names never collide.
// Functions read the environment and the files at each call.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mode/state.h"

namespace orv::db {
class DB;
}

namespace orv::server {

// ---- governance mode and ask mode ----

inline constexpr int64_t kMaxRearmDelayMs = 2'592'000'000;  // 30 days

// The record of mode-state.json as the full reader gives it.
mode::State evalModeReadState();
// Writes the record through evalModeAtomicWrite (data home created 0755).
[[nodiscard]] base::Status evalModeWriteState(const mode::State& s);
// The config.toml every dashboard setting edits: the data home's when
// ORV_DESKTOP is set, else <working folder>/.brindlecot/config.toml.
std::string evalModeDashboardConfigPath();
// "native" when the file cannot be opened or holds no non-empty ask_mode
// in its [hook] section.
std::string evalModeReadAskMode(const std::string& path);
[[nodiscard]] base::Status evalModeWriteAskMode(const std::string& path, std::string_view mode);
// Writes text to a temporary file of its own in path's folder (0644) and
// renames it over path, so a second service writing the same file at once
// cannot mix into it. Serialised with every other write through it.
[[nodiscard]] base::Status evalModeAtomicWrite(const std::string& path, std::string_view text);

// The lock of every read-edit-write of the dashboard's config.toml.
std::mutex& dashboardConfigMu();

// ---- dry run and feeds ----

// "" when the decoded dry-run request is valid, else the first message.
std::string evalModeValidateToolCall(const base::json::OrderedJson& body);
// The eval-burst-complete payload of a decoded tool completion; null when
// the completion is not valid.
base::json::OrderedJson evalModeBuildCompletePayload(const base::json::OrderedJson& body);

// ---- session banner ----

bool sessionBannerReadEnabled(const std::string& path);
[[nodiscard]] base::Status sessionBannerWrite(const std::string& path, bool enabled);

// ---- self-protection ----

inline constexpr std::string_view kSelfProtFile = "self-preservation.rules";
// Constant arrays, not vectors of strings: nothing to build when an orv
// process starts (every hook call is one).
inline constexpr std::array<std::string_view, 3> kSelfProtIDs = {
    "orv_self_preservation_cli", "orv_self_preservation_state", "orv_self_preservation_desktop"};

struct selfProtRuleEntry {
  std::string Name;
  bool Enabled = true;
};
struct selfProtState {
  bool present = false;
  bool enabled = false;
  int ruleCount = 0;
};

// The file the dashboard writes when protection is switched on and the file
// is missing; the header line of its comment block alone when titleOnly.
const std::string& selfProtDefaultFile();
const std::string& selfProtTitleOnlyFile();

std::vector<selfProtRuleEntry> selfProtParseRules(const std::string& path);
selfProtState selfProtReadState(const std::string& rulesDir);
std::string selfProtSetEnabled(std::string_view text, std::string_view id, bool enabled);
std::string selfProtReplaceEnabled(std::string_view line, std::string_view value);
[[nodiscard]] base::Result<selfProtState> selfProtWrite(const std::string& rulesDir, bool enabled);
// Stores every rule of the rules folder's self-preservation.rules as a whole
// row and enables it; nothing without a store or when the file does not parse.
// Fails with the store's error when a row could not be written.
[[nodiscard]] base::Status sleepModeSyncSelfPreservation(db::DB* store, const std::string& rulesDir);
// Parses a rule file and stores each rule as a whole row (groups included);
// nothing when the file cannot be read or does not parse. With enable every
// row is stored enabled, else as its block says. Fails with the store's
// error when a row could not be written (the rows before it stay).
[[nodiscard]] base::Status storeRuleFile(db::DB* store, const std::string& path, bool enable);
// The lock of every read-edit-write of self-preservation.rules.
std::mutex& selfProtFileMu();

// ---- Rirav az Odude ----

inline constexpr std::string_view kSleepBundleFile = "rirav-az-odude.rules";
inline constexpr std::string_view kFailClosedMarkerText =
    "Rirav az Odude: daemon-unreachable tool calls block instead of passing.\n";
inline constexpr std::string_view kFailOpenMarkerText =
    "Rirav az Odude: daemon-unreachable tool calls pass (disarmed).\n";
inline constexpr std::array<std::string_view, 10> kSleepBundleIDs = {
    "orv_sleep_destructive_fs",      "orv_sleep_reverse_shell",   "orv_sleep_privilege_escalation",
    "orv_sleep_credential_access",   "orv_sleep_network_egress",  "orv_sleep_supply_chain",
    "orv_sleep_process_persistence", "orv_sleep_vcs_integrity",   "orv_sleep_source_integrity",
    "orv_sleep_data_handling"};
inline constexpr std::array<std::string_view, 10> kSleepCoveredCategories = {
    "destructive-ops", "privilege-escalation", "code-execution", "credential-access",
    "network-egress",  "supply-chain",         "process-control", "version-control",
    "source-integrity", "data-handling"};

struct sleepModeLayers {
  bool rules = false;
  bool selfProtection = false;
  bool failClosed = false;
  bool hooks = false;
  int64_t instructionFiles = 0;
  bool memory = false;
  bool watch = false;
};
struct sleepModeState {
  bool active = false;
  int64_t activatedAt = 0;
  int64_t rearmAt = 0;
  int64_t generatedRulesCount = 0;
  sleepModeLayers layers;
};

const std::string& sleepModeBundle();
sleepModeState sleepModeReadState();
[[nodiscard]] base::Status sleepModeWriteState(const sleepModeState& s);
sleepModeState sleepModeEffectiveState(int64_t nowMs);
bool sleepModeSelfProtectionEnabled(const std::string& rulesDir);
base::json::OrderedJson sleepModeLayersJSON(const sleepModeLayers& l);

}  // namespace orv::server
