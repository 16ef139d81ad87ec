/*
 * Keeps the autopilot's persistent data in three places: an append-only JSON-lines ledger of
 * actions, a small JSON pause-state file, and the [autopilot] section of a TOML config file.
 * LogAction writes one compact line per Action, first renaming an oversized ledger to its single
 * rotated name. ReadLedger parses each line through decodeAction and returns the newest records
 * first. ReadState and WriteState round-trip State, and ReadState falls back to the defaults on
 * any bad field. ReadAutopilotConfig starts from Config's defaults, applies the section's keys,
 * then the ORV_AUTOPILOT and ORV_AUTOPILOT_TRUST environment overrides.
 */
#include "autopilotstate/autopilotstate.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::autopilotstate {

namespace {

using base::json::OrderedJson;

// The exact, case-sensitive set IsTrustTier accepts; any other tier in the config or environment
// is ignored and the earlier value stays.
constexpr std::string_view kTiers[] = {"off", "certified", "official-only", "certified-signed"};
// Only regular files are read, so a FIFO or device in place of one never
// holds the command in read(). The ledger rotates at about 1 MB; the cap
// only stops a file that something else grew without end.
constexpr size_t kMaxReadBytes = 64 << 20;

std::string ledgerPath() { return config::Path(std::string(kLedgerFile)); }

// Checks for the folder first, so an existing folder needs no MkdirAll call; missing folders are
// made with mode 0755.
base::Status ensureParent(const std::string& path) {
  const std::string dir = base::DirName(path);
  if (base::IsDir(dir)) return base::Ok();
  return base::MkdirAll(dir, 0755);
}

// Record members the way a strict reader takes them: absent or null leaves
// the field as it is, another kind makes the record unreadable.
bool readText(const OrderedJson& obj, std::string_view key, std::string* out) {
  const OrderedJson* v = base::json::Field(obj, key);
  if (v == nullptr || v->is_null()) return true;
  // A number or boolean here is not converted: it refuses the whole record.
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// A float such as 1.5 fails is_number_integer, and an unsigned value above INT64_MAX, such as
// 9223372036854775808, is refused rather than wrapped to a negative number.
bool readInt(const OrderedJson& obj, std::string_view key, std::optional<int64_t>* out) {
  const OrderedJson* v = base::json::Field(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = v->get<int64_t>();
  return true;
}

// A record needs an object with a numeric "ts" and a string "type"; every other field is optional,
// but one of the wrong kind drops the whole record.
std::optional<Action> decodeAction(const OrderedJson& doc) {
  if (!doc.is_object()) return std::nullopt;
  const OrderedJson* ts = base::json::Field(doc, "ts");
  const OrderedJson* type = base::json::Field(doc, "type");
  if (ts == nullptr || !ts->is_number() || type == nullptr || !type->is_string()) return std::nullopt;
  Action a;
  std::optional<int64_t> t;
  // A fractional ts passes the is_number check above but fails here, so it also drops the record.
  if (!readInt(doc, "ts", &t) || !t) return std::nullopt;
  a.Ts = *t;
  a.Type = type->get<std::string>();
  if (!readText(doc, "rulesetId", &a.RulesetID) || !readInt(doc, "fromVersion", &a.FromVersion) ||
      !readInt(doc, "toVersion", &a.ToVersion) || !readText(doc, "trustTier", &a.TrustTier) ||
      !readText(doc, "reason", &a.Reason)) {
    return std::nullopt;
  }
  // Details must be an object; an empty object counts as absent, and a non-empty one is kept as
  // compact text that ToJSON parses again.
  if (const OrderedJson* d = base::json::Field(doc, "details"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return std::nullopt;
    if (!d->empty()) a.Details = base::json::Write(*d);
  }
  return a;
}

// Both quote characters go through Trim, so the tier can be written quoted or bare in the config
// or environment.
std::string stripQuotes(std::string_view s) { return std::string(base::Trim(s, "\"'")); }

// A positive interval, raised to the one-minute floor; nullopt otherwise.
std::optional<int64_t> interval(std::string_view value) {
  int64_t v = 0;
  if (!base::ParseInt(value, &v) || v <= 0) return std::nullopt;
  // For example, 1000 becomes 60000 and 90000 stays as it is; 0, -5 or text returns nullopt, so
  // the caller keeps its earlier value.
  return v < kMinIntervalMs ? kMinIntervalMs : v;
}

}  // namespace

bool IsTrustTier(std::string_view s) {
  for (std::string_view t : kTiers) {
    if (s == t) return true;
  }
  return false;
}

// Empty strings and absent versions are left out, and decodeAction reads an absent field back as
// empty. A Details text that does not parse as a non-empty object is dropped.
OrderedJson Action::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["ts"] = Ts;
  j["type"] = Type;
  if (!RulesetID.empty()) j["rulesetId"] = RulesetID;
  if (FromVersion) j["fromVersion"] = *FromVersion;
  if (ToVersion) j["toVersion"] = *ToVersion;
  if (!TrustTier.empty()) j["trustTier"] = TrustTier;
  if (!Reason.empty()) j["reason"] = Reason;
  if (!Details.empty()) {
    if (auto d = base::json::Parse(Details); d && d->is_object() && !d->empty()) j["details"] = *d;
  }
  return j;
}

// Paused is always written because ReadState refuses a file without a boolean "paused".
OrderedJson State::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["paused"] = Paused;
  if (PausedAt) j["pausedAt"] = *PausedAt;
  if (!PausedReason.empty()) j["pausedReason"] = PausedReason;
  return j;
}

OrderedJson Config::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = Enabled;
  j["trustTier"] = TrustTier;
  j["hubUpdateIntervalMs"] = HubUpdateIntervalMs;
  j["insightsEnabled"] = InsightsEnabled;
  j["insightsIntervalMs"] = InsightsIntervalMs;
  return j;
}

// Size is checked before the append, so the ledger can pass kLedgerRotateBytes by one line. The
// rename replaces any earlier rotated file, so at most one predecessor exists.
base::Status LogAction(const Action& a) {
  const std::string path = ledgerPath();
  ORV_RETURN_IF_ERROR(ensureParent(path));
  if (base::StatPath(path).size > kLedgerRotateBytes) {
    const std::string rotated = config::Path(std::string(kRotatedLedgerFile));
    if (::rename(path.c_str(), rotated.c_str()) != 0) {
      return base::Fail(base::ErrnoError("rotate " + path));
    }
  }
  // One write of the whole line, so concurrent appends never interleave.
  return base::AppendFile(path, base::json::Write(a.ToJSON()) + "\n", 0644);
}

std::vector<Action> ReadLedger(int limit) {
  if (limit < 1) limit = kDefaultLedgerLimit;
  std::vector<Action> out;
  auto text = base::ReadRegularFileCapped(ledgerPath(), kMaxReadBytes);
  // A missing, non-regular or over-cap file gives an empty list.
  if (!text) return out;
  for (const std::string& raw : base::Split(*text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    // Each line is parsed on its own, so one torn or foreign line is skipped without losing the
    // others.
    if (line.empty()) continue;
    auto doc = base::json::Parse(line);
    if (!doc) continue;
    if (auto a = decodeAction(*doc)) out.push_back(std::move(*a));
  }
  std::reverse(out.begin(), out.end());
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Any failure returns a default State (not paused) rather than a partly filled one.
State ReadState() {
  auto text = base::ReadRegularFileCapped(config::Path(std::string(kStateFile)), kMaxReadBytes);
  if (!text) return {};
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return {};
  const OrderedJson* paused = base::json::Field(*doc, "paused");
  // A string "true" or a number is refused; only a JSON boolean counts.
  if (paused == nullptr || !paused->is_boolean()) return {};
  State s;
  s.Paused = paused->get<bool>();
  if (!readInt(*doc, "pausedAt", &s.PausedAt) || !readText(*doc, "pausedReason", &s.PausedReason)) {
    return {};
  }
  return s;
}

// The file is indented with a trailing newline and replaced through WriteFileAtomic, so a reader
// sees either the old state or the new one.
base::Status WriteState(const State& s) {
  const std::string path = config::Path(std::string(kStateFile));
  ORV_RETURN_IF_ERROR(ensureParent(path));
  return base::WriteFileAtomic(path, base::json::WriteIndent(s.ToJSON()) + "\n", 0644);
}

// Any non-empty ORV_DESKTOP value selects the data-home path.
std::string DefaultConfigPath() {
  if (!base::Getenv("ORV_DESKTOP").empty()) return config::Path("config.toml");
  return base::JoinPath(base::JoinPath(config::projectRoot(), ".brindlecot"), "config.toml");
}

// A missing or unreadable file reads as empty text, so the defaults and then the environment still
// apply.
Config ReadAutopilotConfig(const std::string& path) {
  Config c;
  const std::string text = base::ReadRegularFileCapped(path, kMaxReadBytes).value_or("");
  bool inSection = false;
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("[")) {
      // Any header switches sections, and only the exact text "[autopilot]" enters this one, so "[
      // autopilot ]" or "[autopilot.x]" leaves keys outside it.
      inSection = line == "[autopilot]";
      continue;
    }
    if (!inSection) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // A '#' anywhere in the value ends it, so "enabled = true # note" reads as "true".
    if (const size_t hash = value.find('#'); hash != std::string_view::npos) {
      value = base::TrimSpace(value.substr(0, hash));
    }
    if (key == "enabled") {
      // Only the exact text true enables; false, True, yes or a quoted "true" all set false. A
      // repeated key takes its last value.
      c.Enabled = value == "true";
    } else if (key == "insights") {
      c.InsightsEnabled = value == "true";
    } else if (key == "trust_tier") {
      if (std::string tier = stripQuotes(value); IsTrustTier(tier)) c.TrustTier = std::move(tier);
    } else if (key == "hub_update_interval_ms") {
      if (auto v = interval(value)) c.HubUpdateIntervalMs = *v;
    } else if (key == "insights_interval_ms") {
      if (auto v = interval(value)) c.InsightsIntervalMs = *v;
    }
  }
  // Only "0" and "1" change Enabled; any other value, or none, leaves the file's setting.
  const std::string on = base::Getenv("ORV_AUTOPILOT");
  if (on == "0") c.Enabled = false;
  if (on == "1") c.Enabled = true;
  // A set but invalid tier is ignored, leaving the file's or the default tier.
  if (auto tier = base::LookupEnv("ORV_AUTOPILOT_TRUST")) {
    if (std::string t = stripQuotes(*tier); IsTrustTier(t)) c.TrustTier = std::move(t);
  }
  return c;
}

}  // namespace orv::autopilotstate
