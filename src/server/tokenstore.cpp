/*
 * Reads the token-usage database another program writes and shapes it into JSON for the dashboard.
 * Get checks that the file and its events table exist, then opens a read-only connection with a
 * busy timeout. It fills totals, rate windows and per-model rows from separate queries before
 * closing the connection. A failed statement yields zeros or an empty list for its own part while
 * the source still names the file. The token columns and cost keep one layout in every query, so
 * putTokenColumns can read them from any starting column.
 */
#include "server/tokenstore.h"

#include <sqlite3.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// The owner may be in the middle of a commit or a checkpoint; a short wait
// for its lock beats answering "unavailable".
constexpr int kTokenBusyTimeoutMs = 1000;

// Per-row total. COALESCE makes a NULL column count as 0 instead of turning the whole sum NULL.
constexpr std::string_view kTokenSum =
    "COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0) + COALESCE(cache_read_tokens, 0) + "
    "COALESCE(cache_write_5m_tokens, 0) + COALESCE(cache_write_1h_tokens, 0)";

// Owns one prepared statement. A failed prepare leaves it null, so ok() turns false and the
// destructor's finalize of null does nothing.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      s = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s != nullptr; }
  int64_t i(int col) const { return sqlite3_column_int64(s, col); }
  double d(int col) const { return sqlite3_column_double(s, col); }
};

// Rounds to 1/scale: roundTo(246.8004, 1e3) gives 246.8.
double roundTo(double v, double scale) { return std::round(v * scale) / scale; }

// The five token sums and the cost of one row, from column first on.
void putTokenColumns(OrderedJson& j, const Stmt& st, int first) {
  const int64_t in = st.i(first), out = st.i(first + 1), read = st.i(first + 2),
                w5 = st.i(first + 3), w1h = st.i(first + 4);
  j["inputTokens"] = in;
  j["outputTokens"] = out;
  j["cacheReadTokens"] = read;
  j["cacheWrite5mTokens"] = w5;
  j["cacheWrite1hTokens"] = w1h;
  // The total is added here from the five values rather than read from a column.
  j["totalTokens"] = in + out + read + w5 + w1h;
  j["costUsd"] = st.d(first + 5);
}

// Same keys in the same order as putTokenColumns, so the answer has one shape with or without
// data.
OrderedJson zeroTotals() {
  OrderedJson j = OrderedJson::object();
  for (const char* k : {"inputTokens", "outputTokens", "cacheReadTokens", "cacheWrite5mTokens",
                        "cacheWrite1hTokens", "totalTokens"}) {
    j[k] = 0;
  }
  j["costUsd"] = 0.0;
  return j;
}

// Six aggregate columns in putTokenColumns' order. COALESCE turns the NULL that SUM gives over no
// rows into 0.
constexpr std::string_view kSumColumns =
    "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(cache_write_5m_tokens), 0), "
    "COALESCE(SUM(cache_write_1h_tokens), 0), COALESCE(SUM(cost), 0)";

}  // namespace

std::string TokenStore::dbPath() const {
  if (!opts_.dbPath.empty()) return opts_.dbPath;
  const std::string home = base::UserHomeDir();
  if (home.empty()) return "";
  return base::JoinPath(home, ".brindlecot", "tokens.sqlite");
}

int64_t TokenStore::nowMs() const {
  return opts_.nowMs ? opts_.nowMs() : base::UnixMillis(base::Now());
}

OrderedJson TokenStore::unavailable() {
  OrderedJson j = OrderedJson::object();
  j["source"] = "unavailable";
  j["totals"] = zeroTotals();
  j["rate"] = OrderedJson::array();
  j["byModel"] = OrderedJson::array();
  return j;
}

OrderedJson TokenStore::Get() const {
  const std::string path = dbPath();
  if (path.empty() || !base::IsRegularFile(path)) return unavailable();
  // Read-only, but not immutable: the owner writes the file meanwhile, and
  // an immutable open would skip its write-ahead log (missing the newest
  // rows) and could read a page the owner is rewriting.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // A failed open can still hand back a handle, and that handle must be closed.
    sqlite3_close(db);
    return unavailable();
  }
  sqlite3_busy_timeout(db, kTokenBusyTimeoutMs);
  bool hasEvents = false;
  {
    // Without an events table every later query would fail, so the whole answer is unavailable.
    Stmt st(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'events'");
    hasEvents = st.ok() && sqlite3_step(st.s) == SQLITE_ROW && st.i(0) > 0;
  }
  if (!hasEvents) {
    sqlite3_close(db);
    return unavailable();
  }
  const int64_t now = nowMs();
  OrderedJson j = OrderedJson::object();
  j["source"] = "tokens.sqlite";
  j["totals"] = queryTotals(db);
  j["rate"] = queryRate(db, now);
  j["byModel"] = queryByModel(db);
  sqlite3_close(db);
  return j;
}

OrderedJson TokenStore::queryTotals(sqlite3* db) {
  Stmt st(db, "SELECT " + std::string(kSumColumns) + " FROM events");
  if (!st.ok() || sqlite3_step(st.s) != SQLITE_ROW) return zeroTotals();
  OrderedJson j = OrderedJson::object();
  putTokenColumns(j, st, 0);
  return j;
}

OrderedJson TokenStore::queryRate(sqlite3* db, int64_t nowMs) {
  OrderedJson list = OrderedJson::array();
  // One entry per window, each starting windowSec before now: at now 1,000,000 ms the 60 s window
  // starts at 940,000.
  for (const int64_t w : kTokenRateWindowsSec) list.push_back(queryRateWindow(db, w, nowMs - w * 1000));
  return list;
}

OrderedJson TokenStore::queryRateWindow(sqlite3* db, int64_t windowSec, int64_t startMs) {
  int64_t messages = 0, tokens = 0, sessions = 0;
  double cost = 0;
  Stmt st(db, "SELECT COUNT(*), COALESCE(SUM(" + std::string(kTokenSum) +
                  "), 0), COALESCE(SUM(cost), 0), COUNT(DISTINCT session_id) FROM events "
                  "WHERE ts >= ?");
  // A failed prepare, bind or step leaves every figure at zero.
  if (st.ok() && sqlite3_bind_int64(st.s, 1, startMs) == SQLITE_OK &&
      sqlite3_step(st.s) == SQLITE_ROW) {
    messages = st.i(0);
    tokens = st.i(1);
    cost = st.d(2);
    sessions = st.i(3);
  }
  const double w = static_cast<double>(windowSec);
  OrderedJson j = OrderedJson::object();
  j["windowSec"] = windowSec;
  j["messages"] = messages;
  j["tokens"] = tokens;
  j["cost"] = cost;
  // Rates scale the window's figures to a minute and to an hour: 1,234 tokens over 300 s give
  // 246.8 per minute, and a cost of 0.5 over 900 s gives 2.0 per hour.
  j["tokensPerMinute"] = roundTo(static_cast<double>(tokens) / (w / 60), 1e3);
  j["costPerHour"] = roundTo((3600 / w) * cost, 1e6);
  j["activeSessions"] = sessions;
  return j;
}

OrderedJson TokenStore::queryByModel(sqlite3* db) {
  OrderedJson list = OrderedJson::array();
  // The alias c names the last summed column, the cost, so models come most expensive first.
  Stmt st(db, "SELECT model, " + std::string(kSumColumns) +
                  " AS c FROM events GROUP BY model ORDER BY c DESC");
  if (!st.ok()) return list;
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    // A model that is not text (the NULL group above all) has no row.
    if (sqlite3_column_type(st.s, 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
    OrderedJson j = OrderedJson::object();
    // Taking the length from column_bytes keeps the whole value. A null text pointer becomes an
    // empty name.
    j["model"] = std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st.s, 0)));
    putTokenColumns(j, st, 1);
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace orv::server
