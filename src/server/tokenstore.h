// Token usage read from "tokens.sqlite", the database another program keeps
// under the user's ".brindlecot" folder: totals, the rate over the trailing
// 1, 5, 15 and 60 minutes, and the totals by model. The file is never
// written: each Get opens its own read-only connection and closes it.
// TokenStore holds only its settings; Get is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"

struct sqlite3;

namespace orv::server {

inline constexpr std::array<int64_t, 4> kTokenRateWindowsSec = {60, 300, 900, 3600};

class TokenStore {
 public:
  struct Options {
    std::string dbPath;                 // empty: <home>/.brindlecot/tokens.sqlite
    std::function<int64_t()> nowMs;     // empty: the wall clock
  };
  TokenStore() = default;
  explicit TokenStore(Options opts) : opts_(std::move(opts)) {}

  // {"source", "totals", "rate", "byModel"}; source "unavailable" with zeros
  // and empty lists when the file is missing or holds no "events" table.
  base::json::OrderedJson Get() const;

  std::string dbPath() const;
  int64_t nowMs() const;
  static base::json::OrderedJson unavailable();

 private:
  static base::json::OrderedJson queryTotals(sqlite3* db);
  static base::json::OrderedJson queryRate(sqlite3* db, int64_t nowMs);
  static base::json::OrderedJson queryRateWindow(sqlite3* db, int64_t windowSec, int64_t startMs);
  static base::json::OrderedJson queryByModel(sqlite3* db);

  Options opts_;
};

}  // namespace orv::server
