// Spend budgets: the caps of "budget.json" (over all AI clients together
// and per client, each for a session, an hour, a day, a week and a month),
// the rules that turn any stored or posted JSON into a valid budget, the
// time windows, and the snapshot that sets each scope's caps beside the
// spend recorded in "cost_ledger". The service stores and reports only; any
// comparison of spend and caps is the caller's.
// Free functions, no state; budgetWriteConfig serialises its writers with a
// process-wide lock, the queries run on the caller's connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::db {
class Conn;
}

namespace orv::server {

inline constexpr double kBudgetDefaultWarnAtPct = 0.8;
inline constexpr double kBudgetMaxCap = 1'000'000'000;
inline constexpr size_t kBudgetMaxClientIDBytes = 64;
inline constexpr std::string_view kBudgetUnknownClient = "(unknown)";

// Each cap is absent (no cap) or positive: USD caps up to kBudgetMaxCap,
// call caps whole numbers from 1 to kBudgetMaxCap.
struct budgetCaps {
  std::optional<double> SessionUsd, HourlyUsd, DailyUsd, WeeklyUsd, MonthlyUsd;
  std::optional<int64_t> SessionCalls, HourlyCalls, DailyCalls, WeeklyCalls, MonthlyCalls;
};

struct budgetConfig {
  std::string Mode = "off";  // "off", "warn", "enforce" or "monitor"
  double WarnAtPct = kBudgetDefaultWarnAtPct;
  budgetCaps Global;
  std::map<std::string, budgetCaps> PerClient;  // keys in byte order
  int64_t UpdatedAt = 0;  // Unix ms
};

// Spend of one scope; the session figures are always 0.
struct budgetSpend {
  double SessionUsd = 0, HourlyUsd = 0, DailyUsd = 0, WeeklyUsd = 0, MonthlyUsd = 0;
  int64_t SessionCalls = 0, HourlyCalls = 0, DailyCalls = 0, WeeklyCalls = 0, MonthlyCalls = 0;
};

budgetConfig budgetDefaults();
std::string budgetConfigPath();

// ---- sanitising ----
// A number of any JSON kind, a string that parses whole as a float, or a
// boolean (1 or 0); none for anything else. NaN and infinities pass here
// and are refused by the callers.
std::optional<double> budgetToNumber(const base::json::OrderedJson* v);
std::optional<double> budgetCoerceCap(const base::json::OrderedJson* v);
std::optional<int64_t> budgetCoerceCount(const base::json::OrderedJson* v);
budgetCaps budgetCoerceCaps(const base::json::OrderedJson* v);
bool budgetCapsAreEmpty(const budgetCaps& c);
bool budgetIsMode(std::string_view mode);
bool budgetClientIDValid(std::string_view id);
// Any decoded value to a valid budget; a non-object is read as {}.
budgetConfig budgetSanitizeConfig(const base::json::OrderedJson& v);

// ---- JSON forms ----
// All ten caps in file order, null for no cap.
base::json::OrderedJson budgetCapsJSON(const budgetCaps& c);
// Only the caps that are present.
base::json::OrderedJson budgetCapsToMap(const budgetCaps& c);
// The file form: mode, warnAtPct, global, perClient, updatedAt.
base::json::OrderedJson budgetConfigJSON(const budgetConfig& c);
base::json::OrderedJson budgetSpendJSON(const budgetSpend& s);

// ---- the file ----
// The stored budget; the defaults when the file is missing, unreadable or
// not JSON. Never writes.
budgetConfig budgetReadConfig();
// Replaces the file through "<path>.tmp-<pid>" and a rename; a failed
// rename is the error and leaves the file as it was.
[[nodiscard]] base::Status budgetWriteConfig(const budgetConfig& c);
// Serialises read, merge and write of the budget within this process.
class budgetWriteLock {
 public:
  budgetWriteLock();
  ~budgetWriteLock();
  budgetWriteLock(const budgetWriteLock&) = delete;
  budgetWriteLock& operator=(const budgetWriteLock&) = delete;
};

// ---- windows (Unix seconds; day and month in local time) ----
int64_t budgetStartOfDaySec(int64_t nowMs);
int64_t budgetStartOfMonthSec(int64_t nowMs);
// "hourly", "daily", "weekly", "monthly"; 0 for any other name.
int64_t budgetWindowStartSec(std::string_view window, int64_t nowMs);

// ---- spend over cost_ledger (0 or empty on any failure) ----
// client empty: every client.
double budgetUsdSince(db::Conn* conn, int64_t sinceSec, std::string_view client);
int64_t budgetCountSince(db::Conn* conn, int64_t sinceSec, std::string_view client);
// Distinct clients with rows since then, NULL as "(unknown)", byte order.
std::vector<std::string> budgetClientsSince(db::Conn* conn, int64_t sinceSec);
budgetSpend budgetComputeScopeSpend(db::Conn* conn, std::string_view client, int64_t nowMs);
// {"mode", "warnAtPct", "generatedAt", "global", "clients"}: the configured
// clients in byte order, then those of ledgerClients with spend and no caps.
base::json::OrderedJson budgetComputeSnapshot(db::Conn* conn, int64_t nowMs,
                                              const std::vector<std::string>& ledgerClients,
                                              const budgetConfig& c);

}  // namespace orv::server
