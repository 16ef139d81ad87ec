// Small readers shared by the routes that count audit rows: the values of
// a query row, and durations in nanoseconds shown as milliseconds. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/conn.h"

namespace orv::server {

// v rounded half away from zero to that many decimals.
double rulesRoundHalfAway(double v, int decimals);
// Nanoseconds as milliseconds with 2 decimals; 0 for none or 0.
double rulesNsToMs(std::optional<double> ns);

// A column value as integer, number or text; nullopt for NULL or another kind.
std::optional<int64_t> rulesValueInt(const db::Value& v);
std::optional<double> rulesValueDouble(const db::Value& v);
std::optional<std::string> rulesValueText(const db::Value& v);

}  // namespace orv::server
