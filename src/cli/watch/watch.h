// `orv watch`: a live monitor of the workspace's evaluation daemon. At a
// fixed period (at least 500 ms) it asks the daemon for its metrics and
// reads the audit rows written since the last tick, then redraws a
// full-screen view, prints one JSON object for scripts (--json) or prints
// only alerts (--alert: daemon down, blocked and forced calls). Texts from
// the audit log and the daemon are made terminal-safe before the screen
// and the alerts show them. Runs on one thread until SIGINT or SIGTERM,
// then exits 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.h"

namespace orv::cli {

inline constexpr std::chrono::milliseconds kWatchMinPeriod{500};
inline constexpr std::chrono::milliseconds kWatchDialTimeout{800};
inline constexpr std::chrono::milliseconds kWatchExchangeTimeout{800};
inline constexpr size_t kWatchMaxReplyBytes = 65'536;  // the line with its line feed
inline constexpr int kWatchRowsPerTick = 50;
inline constexpr size_t kWatchRecentRows = 20;

// The daemon's metrics reply as the monitor reads it; absent keys are 0.
struct watchMetrics {
  int64_t uptime_ms = 0;
  int64_t started_at = 0;
  int64_t last_eval_at = 0;  // Unix milliseconds
  int64_t last_rule_reload_at = 0;
  int64_t evals_total = 0;
  struct {
    int64_t allow = 0, block = 0, log = 0, ask = 0, force = 0, shadow = 0;
  } decisions;
  struct {
    int64_t native_evals = 0, ts_evals = 0, native_pct = 0;
  } engine;
  struct {
    int64_t samples = 0, p50_ns = 0, p95_ns = 0, p99_ns = 0, max_ns = 0;
  } latency;
  double memory_rss_mb = 0;
  double cpu_pct = 0;
  int64_t pid = 0;
  std::string orv_version;
  std::string raw;  // the reply line trimmed of white space, passed on by --json
};

// One audit row; "timestamp" is Unix milliseconds.
struct watchAuditRow {
  int64_t id = 0;  // the row id
  std::string tool;
  std::optional<std::string> input;
  std::string decision;
  std::optional<std::string> rule_id;
  int64_t timestamp = 0;
  int64_t duration_ns = 0;
};

// The reply line decoded into the record; none when it is not a JSON
// object of the record's types.
std::optional<watchMetrics> watchDecodeMetrics(std::string_view line);
// Connect within 800 ms, exchange within 800 ms more; none when the daemon
// does not answer, the answer is over 64 KiB or does not decode.
std::optional<watchMetrics> watchQueryDaemonMetrics();

// The highest audit rowid, 0 when the store or the query fails.
int64_t watchGetMaxAuditID();
// Rows with a rowid above sinceID, newest first, at most limit; rows with
// a null tool or decision are skipped; a failing store gives none.
std::vector<watchAuditRow> watchGetRecentAuditRows(int64_t sinceID, int limit);

// What the monitor keeps between ticks.
struct watchState {
  std::optional<watchMetrics> metrics;
  bool up = false;  // the daemon answered at the last tick (or at the start)
  int64_t maxID = 0;
  std::vector<watchAuditRow> recent;  // newest first, at most kWatchRecentRows
  int64_t restarts = 0;
};

// One tick's outputs.
std::string watchEmitJSON(const std::optional<watchMetrics>& m, const std::vector<watchAuditRow>& rows,
                          int64_t nowMs);
void watchEmitAlerts(const std::optional<watchMetrics>& m, const std::vector<watchAuditRow>& rows,
                     bool wasUp, int64_t nowMs, std::ostream& out, std::ostream& err);
// The screen (after the cursor-home and clear codes); now is Unix ms.
std::string watchRenderTUI(const watchState& s, int64_t nowMs);

std::string watchFmtNs(int64_t ns);
std::string watchFmtUptime(int64_t ms);
std::string watchISOTime(int64_t unixMs);
std::string watchDecisionIcon(std::string_view decision);

struct watchOptions {
  bool json = false;
  bool alert = false;
  int intervalMs = 1000;
};
// Runs until SIGINT or SIGTERM; always succeeds.
[[nodiscard]] base::Status watchRun(const watchOptions& opts, std::ostream& out, std::ostream& err);

std::unique_ptr<cmdline::Command> newWatchCmd();

}  // namespace orv::cli
