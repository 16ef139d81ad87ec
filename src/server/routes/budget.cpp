// The spend-budget routes and the budget file. Every request reads
// "budget.json" again, so an edit by hand counts at the next request; a
// POST merges the keys it carries over the stored budget and writes the
// sanitised result. Replies set the caps beside the ledger's spend.
#include "server/routes/budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/conn.h"
#include "db/db.h"
#include "server/respond.h"
#include "server/router.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// Hourly and weekly windows are rolling spans of this many seconds ending now. Daily and monthly
// windows start at local calendar boundaries instead.
constexpr int64_t kHourSec = 3'600;
constexpr int64_t kWeekSec = 604'800;
constexpr std::string_view kLedgerUnavailable = "cost ledger database unavailable";

// One writer of the budget file at a time: the temporary file's name is
// the same for every writer of this process.
std::mutex& budgetFileMu() {
  // A function-local static is built on first use, and that first construction is thread-safe. So
  // the lock exists before any writer takes it, whatever order the statics are initialised in.
  static std::mutex mu;
  return mu;
}

// Returns null both for a non-object and for a missing key. Callers then treat a wrong shape and
// an absent key alike, as "not given".
const OrderedJson* member(const OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The caps in file order, as (key, USD or call cap) pairs.
template <typename Caps, typename Fn>
void eachCap(Caps& c, Fn&& fn) {
  // This order fixes the key order of every caps object written to the file or a reply. The
  // template takes const and mutable caps alike, so one list serves both reading and filling.
  fn("sessionUsd", c.SessionUsd);
  fn("hourlyUsd", c.HourlyUsd);
  fn("dailyUsd", c.DailyUsd);
  fn("weeklyUsd", c.WeeklyUsd);
  fn("monthlyUsd", c.MonthlyUsd);
  fn("sessionCalls", c.SessionCalls);
  fn("hourlyCalls", c.HourlyCalls);
  fn("dailyCalls", c.DailyCalls);
  fn("weeklyCalls", c.WeeklyCalls);
  fn("monthlyCalls", c.MonthlyCalls);
}

// A double that is a whole number in int64's range, as an int64.
int64_t truncToInt64(double v) {
  // Both bounds are 2^63. Values at or past them saturate instead of overflowing the cast. Callers
  // pass only finite numbers already truncated toward zero.
  if (v >= 9.2233720368547758e18) return INT64_MAX;
  if (v <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Appends a second placeholder only for a named client. A caller must bind the client as the
// second parameter exactly when it is non-empty, as budgetUsdSince and budgetCountSince do.
std::string clientFilterSQL(std::string_view base, std::string_view client) {
  std::string sql(base);
  sql += client.empty() ? "" : " AND client = ?";
  return sql;
}

base::Status writeTemp(const std::string& tmp, std::string_view data) {
  // O_TRUNC lets a temporary left by a failed earlier write be reused.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("open {}: {}", tmp, std::strerror(errno));
  base::Status st = base::WriteAll(fd, data, tmp);
  // The data is synced before close and the later rename, so the renamed file holds the full
  // contents. A close error is reported only when the write and sync succeeded, so the first
  // failure is the one returned.
  if (st && ::fsync(fd) != 0) st = base::Failf("sync {}: {}", tmp, std::strerror(errno));
  if (::close(fd) != 0 && st) st = base::Failf("close {}: {}", tmp, std::strerror(errno));
  return st;
}

}  // namespace

// A value-initialised config: whatever budgetConfig's member defaults are. Every unreadable or
// refused field falls back to these.
budgetConfig budgetDefaults() { return budgetConfig{}; }

std::string budgetConfigPath() { return config::Path("budget.json"); }

// ---- sanitising ----

std::optional<double> budgetToNumber(const OrderedJson* v) {
  if (v == nullptr) return std::nullopt;
  // is_number_integer is also true for unsigned values, hence the exclusion. Unsigned values take
  // the next branch so values above INT64_MAX keep their magnitude.
  if (v->is_number_integer() && !v->is_number_unsigned()) return static_cast<double>(v->get<int64_t>());
  if (v->is_number_unsigned()) return static_cast<double>(v->get<uint64_t>());
  if (v->is_number_float()) return v->get<double>();
  // Booleans count as 1 or 0. So true becomes a cap of 1, and false is refused later as not
  // positive.
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // The whole text must be the number: no blanks around it.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) != 0) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The parse must consume the whole string. "5usd" and "5 " are refused, while "12.5" gives
    // 12.5. Texts such as "inf" parse here and are refused by the isfinite checks of the callers.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<double> budgetCoerceCap(const OrderedJson* v) {
  auto n = budgetToNumber(v);
  // Zero, negative and non-finite values mean "no cap". Positive ones are clamped to
  // kBudgetMaxCap, e.g. "12.5" gives 12.5 and -3 gives nullopt.
  if (!n || !std::isfinite(*n) || *n <= 0) return std::nullopt;
  return std::min(*n, kBudgetMaxCap);
}

std::optional<int64_t> budgetCoerceCount(const OrderedJson* v) {
  auto n = budgetToNumber(v);
  if (!n || !std::isfinite(*n) || *n <= 0) return std::nullopt;
  // Fractions round down before the floor-of-one test. For example, 2.7 gives 2 and 0.5 gives
  // nullopt.
  const double whole = std::min(std::floor(*n), kBudgetMaxCap);
  if (whole < 1) return std::nullopt;
  return static_cast<int64_t>(whole);
}

budgetCaps budgetCoerceCaps(const OrderedJson* v) {
  budgetCaps c;
  if (v == nullptr || !v->is_object()) return c;
  // Each cap is chosen by its optional's value type. Double caps go through budgetCoerceCap, and
  // the call caps through budgetCoerceCount. A key that is missing or refused leaves that cap
  // unset.
  eachCap(c, [&](std::string_view key, auto& cap) {
    using T = typename std::decay_t<decltype(cap)>::value_type;
    if constexpr (std::is_same_v<T, double>) {
      cap = budgetCoerceCap(member(*v, key));
    } else {
      cap = budgetCoerceCount(member(*v, key));
    }
  });
  return c;
}

bool budgetCapsAreEmpty(const budgetCaps& c) {
  bool empty = true;
  // Empty only when none of the ten caps holds a value.
  eachCap(c, [&](std::string_view, const auto& cap) { empty = empty && !cap.has_value(); });
  return empty;
}

bool budgetIsMode(std::string_view mode) {
  return mode == "off" || mode == "warn" || mode == "enforce" || mode == "monitor";
}

bool budgetClientIDValid(std::string_view id) {
  // An allowed ID is 1 to kBudgetMaxClientIDBytes bytes of ASCII letters, digits and ". _ : -".
  // Any other byte, non-ASCII included, refuses the whole ID.
  if (id.empty() || id.size() > kBudgetMaxClientIDBytes) return false;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

budgetConfig budgetSanitizeConfig(const OrderedJson& v) {
  budgetConfig c;
  if (const OrderedJson* mode = member(v, "mode"); mode && mode->is_string()) {
    const std::string& m = mode->get_ref<const std::string&>();
    // An unknown or non-string mode keeps the default rather than failing the config.
    if (budgetIsMode(m)) c.Mode = m;
  }
  if (auto pct = budgetToNumber(member(v, "warnAtPct"));
      pct && std::isfinite(*pct) && *pct > 0 && *pct <= 1) {
    c.WarnAtPct = *pct;
  }
  c.Global = budgetCoerceCaps(member(v, "global"));
  if (const OrderedJson* per = member(v, "perClient"); per && per->is_object()) {
    for (auto it = per->begin(); it != per->end(); ++it) {
      // A per-client entry is dropped when its key fails the ID check. It is also dropped when all
      // of its caps are refused, so the stored map never holds an entry without a cap.
      if (!budgetClientIDValid(it.key())) continue;
      budgetCaps caps = budgetCoerceCaps(&it.value());
      if (!budgetCapsAreEmpty(caps)) c.PerClient[it.key()] = caps;
    }
  }
  if (auto at = budgetToNumber(member(v, "updatedAt")); at && std::isfinite(*at)) {
    // Truncates toward zero, e.g. 1700.9 gives 1700.
    c.UpdatedAt = truncToInt64(std::trunc(*at));
  }
  return c;
}

// ---- JSON forms ----

OrderedJson budgetCapsJSON(const budgetCaps& c) {
  OrderedJson j = OrderedJson::object();
  eachCap(c, [&](std::string_view key, const auto& cap) {
    // Every one of the ten keys is present, with null for an unset cap.
    j[std::string(key)] = cap ? OrderedJson(*cap) : OrderedJson(nullptr);
  });
  return j;
}

OrderedJson budgetCapsToMap(const budgetCaps& c) {
  OrderedJson j = OrderedJson::object();
  eachCap(c, [&](std::string_view key, const auto& cap) {
    // Only set caps appear. This is the shape fed back into budgetSanitizeConfig when a POST
    // merges over the stored budget.
    if (cap) j[std::string(key)] = *cap;
  });
  return j;
}

OrderedJson budgetConfigJSON(const budgetConfig& c) {
  OrderedJson per = OrderedJson::object();
  for (const auto& [client, caps] : c.PerClient) per[client] = budgetCapsJSON(caps);
  OrderedJson j = OrderedJson::object();
  j["mode"] = c.Mode;
  j["warnAtPct"] = c.WarnAtPct;
  j["global"] = budgetCapsJSON(c.Global);
  j["perClient"] = std::move(per);
  j["updatedAt"] = c.UpdatedAt;
  return j;
}

OrderedJson budgetSpendJSON(const budgetSpend& s) {
  OrderedJson j = OrderedJson::object();
  j["sessionUsd"] = s.SessionUsd;
  j["hourlyUsd"] = s.HourlyUsd;
  j["dailyUsd"] = s.DailyUsd;
  j["weeklyUsd"] = s.WeeklyUsd;
  j["monthlyUsd"] = s.MonthlyUsd;
  j["sessionCalls"] = s.SessionCalls;
  j["hourlyCalls"] = s.HourlyCalls;
  j["dailyCalls"] = s.DailyCalls;
  j["weeklyCalls"] = s.WeeklyCalls;
  j["monthlyCalls"] = s.MonthlyCalls;
  return j;
}

// ---- the file ----

budgetConfig budgetReadConfig() {
  // A missing, unreadable or unparsable file gives the defaults. Refused fields inside a parsed
  // file are dropped one by one.
  auto text = base::ReadFile(budgetConfigPath());
  if (!text) return budgetDefaults();
  auto doc = base::json::Parse(*text);
  if (!doc) return budgetDefaults();
  return budgetSanitizeConfig(*doc);
}

budgetWriteLock::budgetWriteLock() { budgetFileMu().lock(); }
budgetWriteLock::~budgetWriteLock() { budgetFileMu().unlock(); }

base::Status budgetWriteConfig(const budgetConfig& c) {
  if (auto st = base::MkdirAll(config::Dir(), 0755); !st) return st;
  const std::string path = budgetConfigPath();
  const std::string data = base::json::WriteIndent(budgetConfigJSON(c)) + "\n";
  // The temporary name differs per process only. Writers within this process are serialised by
  // budgetWriteLock, which budgetWriteConfig does not take itself.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  if (auto st = writeTemp(tmp, data); !st) return st;
  // Writing the file in place when the rename fails could leave it half
  // written for the next reader; the rename's failure is the answer instead.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)base::RemoveFile(tmp);
    return base::Failf("rename {} {}: {}", tmp, path, std::strerror(err));
  }
  return base::Ok();
}

// ---- windows ----

int64_t budgetStartOfDaySec(int64_t nowMs) { return base::LocalMidnightUnix(nowMs / 1000); }

int64_t budgetStartOfMonthSec(int64_t nowMs) {
  const std::time_t now = static_cast<std::time_t>(nowMs / 1000);
  std::tm tm{};
  // If the local time cannot be computed, the month window falls back to the start of the day.
  if (::localtime_r(&now, &tm) == nullptr) return budgetStartOfDaySec(nowMs);
  tm.tm_mday = 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // tm_isdst of -1 lets mktime decide whether daylight saving applies on the 1st. For example, a
  // time on the 15th at 14:30 local gives the 1st at 00:00 local.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

int64_t budgetWindowStartSec(std::string_view window, int64_t nowMs) {
  const int64_t nowSec = nowMs / 1000;
  if (window == "hourly") return nowSec - kHourSec;
  if (window == "daily") return budgetStartOfDaySec(nowMs);
  if (window == "weekly") return nowSec - kWeekSec;
  if (window == "monthly") return budgetStartOfMonthSec(nowMs);
  // Any other window name starts at 0, which counts every ledger row.
  return 0;
}

// ---- spend ----

double budgetUsdSince(db::Conn* conn, int64_t sinceSec, std::string_view client) {
  if (conn == nullptr) return 0;
  const std::string sql =
      clientFilterSQL("SELECT COALESCE(SUM(usd), 0) FROM cost_ledger WHERE ts >= ?", client);
  // With an empty client there is no filter, so the sum covers all clients.
  auto rows = client.empty() ? conn->Query(sql, {sinceSec}) : conn->Query(sql, {sinceSec, client});
  // A query failure or a missing store reads as no spend rather than an error.
  if (!rows || rows->rows.size() != 1 || rows->rows[0].empty()) return 0;
  const db::Value& v = rows->rows[0][0];
  // SUM can come back as a real or an integer depending on the stored values, so both forms are
  // accepted.
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return 0;
}

int64_t budgetCountSince(db::Conn* conn, int64_t sinceSec, std::string_view client) {
  if (conn == nullptr) return 0;
  const std::string sql = clientFilterSQL("SELECT COUNT(*) FROM cost_ledger WHERE ts >= ?", client);
  auto rows = client.empty() ? conn->Query(sql, {sinceSec}) : conn->Query(sql, {sinceSec, client});
  if (!rows || rows->rows.size() != 1 || rows->rows[0].empty()) return 0;
  const int64_t* n = std::get_if<int64_t>(&rows->rows[0][0]);
  return n ? *n : 0;
}

std::vector<std::string> budgetClientsSince(db::Conn* conn, int64_t sinceSec) {
  std::vector<std::string> out;
  if (conn == nullptr) return out;
  std::vector<std::string> read;
  auto st = conn->QueryEach(
      "SELECT DISTINCT COALESCE(client, '(unknown)') AS c FROM cost_ledger WHERE ts >= ? ORDER BY c",
      {sinceSec}, [&](const db::Row& row) -> base::Status {
        std::string c = row.Text(0);
        if (!row.ok()) return base::Failf("unreadable client");
        read.push_back(std::move(c));
        return base::Ok();
      });
  // A row that cannot be read ends the list with what came before it; a
  // query that fails outright gives nothing.
  if (!st && read.empty()) return out;
  return read;
}

budgetSpend budgetComputeScopeSpend(db::Conn* conn, std::string_view client, int64_t nowMs) {
  budgetSpend s;
  // Each scope runs eight queries: a sum and a count for each of the four windows. The session
  // fields keep their defaults here.
  const int64_t hour = budgetWindowStartSec("hourly", nowMs);
  const int64_t day = budgetWindowStartSec("daily", nowMs);
  const int64_t week = budgetWindowStartSec("weekly", nowMs);
  const int64_t month = budgetWindowStartSec("monthly", nowMs);
  s.HourlyUsd = budgetUsdSince(conn, hour, client);
  s.DailyUsd = budgetUsdSince(conn, day, client);
  s.WeeklyUsd = budgetUsdSince(conn, week, client);
  s.MonthlyUsd = budgetUsdSince(conn, month, client);
  s.HourlyCalls = budgetCountSince(conn, hour, client);
  s.DailyCalls = budgetCountSince(conn, day, client);
  s.WeeklyCalls = budgetCountSince(conn, week, client);
  s.MonthlyCalls = budgetCountSince(conn, month, client);
  return s;
}

OrderedJson budgetComputeSnapshot(db::Conn* conn, int64_t nowMs,
                                  const std::vector<std::string>& ledgerClients,
                                  const budgetConfig& c) {
  auto scope = [&](const std::string* client, const budgetCaps& caps) {
    OrderedJson j = OrderedJson::object();
    j["scope"] = client ? "client" : "global";
    j["client"] = client ? OrderedJson(*client) : OrderedJson(nullptr);
    j["caps"] = budgetCapsJSON(caps);
    j["spend"] = budgetSpendJSON(budgetComputeScopeSpend(conn, client ? *client : "", nowMs));
    return j;
  };

  std::vector<std::string> clients;
  // Configured clients come first in the map's iteration order. Then come ledger clients not yet
  // listed, which get empty caps. Empty names and kBudgetUnknownClient are skipped.
  for (const auto& [name, caps] : c.PerClient) clients.push_back(name);
  for (const std::string& name : ledgerClients) {
    if (name.empty() || name == kBudgetUnknownClient) continue;
    if (std::find(clients.begin(), clients.end(), name) != clients.end()) continue;
    clients.push_back(name);
  }

  OrderedJson list = OrderedJson::array();
  for (const std::string& name : clients) {
    auto it = c.PerClient.find(name);
    list.push_back(scope(&name, it == c.PerClient.end() ? budgetCaps{} : it->second));
  }
  OrderedJson j = OrderedJson::object();
  j["mode"] = c.Mode;
  j["warnAtPct"] = c.WarnAtPct;
  j["generatedAt"] = nowMs;
  j["global"] = scope(nullptr, c.Global);
  j["clients"] = std::move(list);
  return j;
}

// ---- routes ----

namespace {

// The snapshot for a reply; none without an open store.
std::optional<OrderedJson> snapshotForResponse(Router& router, int64_t nowMs, const budgetConfig& c) {
  db::Conn* conn = router.storeConn();
  // Both a connection and the database object are needed, since the cost ledger table is ensured
  // through the latter.
  if (conn == nullptr || router.db() == nullptr) return std::nullopt;
  // A table that cannot be made leaves the queries failing, which read as 0.
  (void)router.db()->EnsureCostLedger();
  // Ledger clients are gathered only from this calendar month. An unconfigured client whose calls
  // all fall before the 1st is left out of the listing.
  const auto clients = budgetClientsSince(conn, budgetStartOfMonthSec(nowMs));
  return budgetComputeSnapshot(conn, nowMs, clients, c);
}

}  // namespace

void Router::registerBudget() {
  handle("GET /api/json/budget", &Router::handleGetBudget);
  handle("POST /api/json/budget", &Router::handlePostBudget);
}

void Router::handleGetBudget(Response& w, const Request&) {
  const budgetConfig c = budgetReadConfig();
  const int64_t now = base::UnixMillis(base::Now());
  auto snap = snapshotForResponse(*this, now, c);
  OrderedJson out = OrderedJson::object();
  out["config"] = budgetConfigJSON(c);
  // A missing store still answers 200, with the config, a null snapshot and the error text.
  if (!snap) out["error"] = kLedgerUnavailable;
  out["snapshot"] = snap ? std::move(*snap) : OrderedJson(nullptr);
  writeJSON(w, 200, out);
}

void Router::handlePostBudget(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  if (!body) return writeError(w, 400, "Invalid JSON");
  if (!body->is_object()) return writeError(w, 400, "Body must be an object");

  budgetConfig next;
  {
    // The lock spans the read, merge and write. Two POSTs in this process therefore cannot both
    // merge over the same stored copy and lose one update. An early return releases it through the
    // destructor.
    budgetWriteLock lock;
    const budgetConfig stored = budgetReadConfig();
    OrderedJson per = OrderedJson::object();
    for (const auto& [client, caps] : stored.PerClient) per[client] = budgetCapsToMap(caps);
    OrderedJson merged = OrderedJson::object();
    auto take = [&](const char* key, OrderedJson storedValue) {
      const OrderedJson* v = member(*body, key);
      // A key in the body replaces the stored value whole, with no deeper merge. Posting
      // {"global":{"dailyUsd":5}} leaves only that one global cap, dropping any stored hourlyUsd.
      // Refused values in the body are then dropped by sanitising, not reported.
      merged[key] = v ? *v : std::move(storedValue);
    };
    take("mode", stored.Mode);
    take("warnAtPct", stored.WarnAtPct);
    take("global", budgetCapsToMap(stored.Global));
    take("perClient", std::move(per));
    // updatedAt always takes the server's time; a value in the body is overwritten.
    merged["updatedAt"] = base::UnixMillis(base::Now());
    next = budgetSanitizeConfig(merged);
    if (auto st = budgetWriteConfig(next); !st) {
      return writeError(w, 500, "Failed to persist budget policy: " + st.error().message());
    }
  }
  // The broadcast comes after the lock is released and only after a successful write.
  broadcast("budget-changed");

  // The reply reflects the config just written, not a fresh read of the file. Unlike GET, it gives
  // no error text when the store is unavailable.
  auto snap = snapshotForResponse(*this, base::UnixMillis(base::Now()), next);
  OrderedJson out = OrderedJson::object();
  out["config"] = budgetConfigJSON(next);
  out["snapshot"] = snap ? std::move(*snap) : OrderedJson(nullptr);
  writeJSON(w, 200, out);
}

}  // namespace orv::server
