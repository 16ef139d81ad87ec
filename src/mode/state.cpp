/*
 * Reads, validates and writes the mode-state.json record. ReadStateText caps and filters the raw
 * read; decode maps the JSON to a State, refusing the whole file when any member has the wrong
 * type; ReadState then normalises it: an unknown mode word yields the default, a negative rearmAt
 * becomes 0, an unknown setBy is cleared, and a passed re-arm time yields mode "on". StateJSON
 * emits the writers' format, leaving out fields at their defaults.
 */
#include "mode/state.h"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "config/paths.h"

namespace orv::mode {

namespace {

using base::json::OrderedJson;

// Numbers are read as floating point and truncated toward zero.
int64_t truncateMillis(double v) {
  // NaN reads as 0. Values past about 9.2e18 saturate because converting a double outside the
  // int64 range is undefined; otherwise 12.9 gives 12 and -12.9 gives -12.
  if (std::isnan(v)) return 0;
  constexpr double kMax = 9.2e18;
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

// false when the member is present with the wrong type (the whole file then
// counts as undecodable); an absent or null member leaves *out as it is.
using base::json::ReadOptionalString;

bool readNumber(const OrderedJson& doc, std::string_view key, int64_t* out) {
  const OrderedJson* v = base::json::Field(doc, key);
  // Absent or null leaves the default of 0 in place.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  *out = truncateMillis(v->get<double>());
  return true;
}

std::optional<State> decode(const std::string& text) {
  auto doc = base::json::Parse(text);
  if (!doc) return std::nullopt;
  // The mode starts empty rather than "on", so a record with no mode member fails IsMode in
  // ReadState and reads as the default.
  if (doc->is_null()) return State{.mode = ""};
  if (!doc->is_object()) return std::nullopt;
  State s{.mode = ""};
  if (!ReadOptionalString(*doc, "mode", &s.mode) || !readNumber(*doc, "setAt", &s.setAt) ||
      !readNumber(*doc, "rearmAt", &s.rearmAt) || !ReadOptionalString(*doc, "setBy", &s.setBy) ||
      !ReadOptionalString(*doc, "reason", &s.reason)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

bool IsMode(std::string_view word) {
  return word == "on" || word == "off" || word == "soft" || word == "audit";
}

std::optional<std::string> ReadStateText() {
  bool truncated = false;
  auto text =
      base::ReadRegularFileCapped(config::Path("mode-state.json"), kMaxStateFileBytes, &truncated);
  // A truncated read means the file exceeded the cap and reads as absent.
  if (!text || truncated) return std::nullopt;
  return std::move(*text);
}

State ReadState() {
  auto text = ReadStateText();
  if (!text) return {};
  std::optional<State> s = decode(*text);
  if (!s) return {};
  if (!IsMode(s->mode)) return {};
  // A negative re-arm time is treated as none set.
  if (s->rearmAt < 0) s->rearmAt = 0;
  if (s->setBy != "api" && s->setBy != "cli" && s->setBy != "dashboard" && s->setBy != "rearm") {
    s->setBy.clear();
  }
  // The re-armed state keeps only setAt; setBy and reason are dropped.
  if (s->rearmAt != 0 && base::UnixMillis(base::Now()) >= s->rearmAt) {
    return State{.mode = "on", .setAt = s->setAt};
  }
  return *s;
}

std::string StateJSON(const State& s) {
  OrderedJson rec;
  rec["mode"] = s.mode;
  // setAt is always written, even when 0.
  rec["setAt"] = s.setAt;
  if (s.rearmAt != 0) rec["rearmAt"] = s.rearmAt;
  if (!s.setBy.empty()) rec["setBy"] = s.setBy;
  if (!s.reason.empty()) rec["reason"] = s.reason;
  return base::json::WriteIndent(rec) + "\n";
}

}  // namespace orv::mode
