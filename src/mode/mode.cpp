/*
 * Resolves the governance mode from the raw mode-state.json text and rewrites verdicts for it.
 * EffectiveAt parses the text itself, field by field, and falls back to "on" at the first wrong
 * type, unknown word or passed re-arm time; ApplyGovernanceMode does not touch the file.
 */
#include "mode/mode.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "mode/state.h"
#include "wire/wire.h"

namespace orv::mode {

std::string Effective() { return EffectiveAt(base::Now()); }

std::string EffectiveAt(base::TimePoint now) {
  auto text = ReadStateText();
  if (!text) return "on";
  auto doc = base::json::Parse(*text);
  if (!doc) return "on";
  // null decodes as an empty record; anything but an object does not decode.
  if (doc->is_null()) return "on";
  if (!doc->is_object()) return "on";
  std::string mode;
  if (const auto* m = base::json::Field(*doc, "mode"); m != nullptr && !m->is_null()) {
    // A mode of the wrong type makes the whole file unusable; an absent one leaves mode empty,
    // which the word check below rejects.
    if (!m->is_string()) return "on";
    mode = m->get<std::string>();
  }
  double rearm_at = 0;
  if (const auto* r = base::json::Field(*doc, "rearmAt"); r != nullptr && !r->is_null()) {
    if (!r->is_number()) return "on";
    // The time is truncated toward zero before comparing: 1000.7 counts as 1000 ms; 0 or a
    // negative value means no re-arm.
    rearm_at = r->get<double>();
  }
  if (mode != "on" && mode != "off" && mode != "soft" && mode != "audit") return "on";
  // A re-arm time beyond the 64-bit range lies in the far future.
  if (rearm_at > 0 && rearm_at < 9.2e18 &&
      static_cast<int64_t>(std::trunc(rearm_at)) <= base::UnixMillis(now)) {
    return "on";
  }
  return mode;
}

namespace {

void clearActions(wire::EvalResult& r) {
  r.Substitute.clear();
  r.Run.clear();
  r.Webhook.clear();
}

}  // namespace

void ApplyGovernanceMode(std::string_view mode, wire::EvalResult& r) {
  if (mode == "soft") {
    // The else-if chain moves each decision one step only, so block becomes ask, not log.
    if (r.Decision == "block") {
      r.Decision = "ask";
    } else if (r.Decision == "ask") {
      r.Decision = "log";
    } else if (r.Decision == "force") {
      r.Decision = "log";
      clearActions(r);
    }
  } else if (mode == "audit") {
    // Decisions other than these three, such as log, pass through unchanged.
    if (r.Decision == "block" || r.Decision == "ask" || r.Decision == "force") {
      r.Decision = "log";
      clearActions(r);
    }
  }
}

}  // namespace orv::mode
