// The guard's persistent switches ("state.json" in the domain folder) and
// its health summary.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/time.h"
#include "configguard/watcher.h"

namespace orv::configguard {

namespace {

// Anything other than exactly kModePrevent, including an empty or misspelt value, becomes
// kModeDetect, so a stored or requested mode is always one of the two.
Mode normalizeMode(std::string_view m) {
  return std::string(m == kModePrevent ? kModePrevent : kModeDetect);
}

}  // namespace

// With a blob root set, the file sits in that root's parent folder; otherwise it sits in
// domainDir(). Loading and persisting both go through here, so they name the same file.
std::string Watcher::statePath() const {
  if (!blobRoot_.empty()) return base::JoinPath(base::DirName(blobRoot_), "state.json");
  return base::JoinPath(domainDir(), "state.json");
}

// The defaults are set before reading. A missing file, bad JSON or a non-object therefore leaves
// the guard on, in detect mode, and enabled_ is overwritten only once both keys read without
// error.
void Watcher::loadEnabledState() {
  enabled_ = true;
  {
    std::lock_guard lock(modeMu_);
    mode_ = std::string(kModeDetect);
  }
  auto text = base::ReadFile(statePath());
  if (!text) return;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  bool enabled = false;
  std::string mode;
  if (!base::json::ReadOptionalBool(*doc, "enabled", &enabled) ||
      !base::json::ReadOptionalString(*doc, "mode", &mode)) {
    return;  // an unreadable file leaves the guard on, in detect
  }
  enabled_ = enabled;
  std::lock_guard lock(modeMu_);
  mode_ = normalizeMode(mode);
}

// Failures are silent. If the folder cannot be made or the write fails, the earlier file stays on
// disk while enabled_ and mode_ keep their new values.
void Watcher::persistState() const {
  const std::string path = statePath();
  if (!base::MkdirAll(base::DirName(path), 0700)) return;
  // The mode is copied under modeMu_, so the file is written without holding the lock.
  Mode m;
  {
    std::lock_guard lock(modeMu_);
    m = mode_.empty() ? std::string(kModeDetect) : mode_;
  }
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o["enabled"] = enabled_.load();
  o["mode"] = m;
  (void)atomicWrite(path, base::json::Write(o), 0600);
}

// Returns the requested value whether or not persisting succeeded.
bool Watcher::SetEnabled(bool on) {
  enabled_ = on;
  persistState();
  return on;
}

Mode Watcher::GetMode() const {
  std::lock_guard lock(modeMu_);
  return mode_.empty() ? std::string(kModeDetect) : mode_;
}

// The hook is copied under modeMu_ and runs only after the lock is released and the state is
// written, so the hook may itself call GetMode or SetModeChangeHook.
Mode Watcher::SetMode(std::string_view mode) {
  const Mode m = normalizeMode(mode);
  ModeChangeFn cb;
  {
    std::lock_guard lock(modeMu_);
    mode_ = m;
    cb = onModeChange_;
  }
  persistState();
  if (cb) cb(domain_, m);
  return m;
}

void Watcher::SetModeChangeHook(ModeChangeFn fn) {
  std::lock_guard lock(modeMu_);
  onModeChange_ = std::move(fn);
}

Health AbsentHealth() { return Health{}; }

Health Watcher::GetHealth() const {
  Health h;
  {
    std::lock_guard lock(mu_);
    h.ProtectedFileCount = static_cast<int64_t>(baselines_.size());
  }
  // Ready needs a completed baseline holding at least one file; Enabled further needs the watcher
  // started and the switch on.
  const bool ready = baselined_.load() && h.ProtectedFileCount > 0;
  const bool on = enabled_.load();
  h.Enabled = started_.load() && ready && on;
  h.LastScanAt = lastScanMs_.load();
  // The store call takes the connection, never mu_.
  healthCounts c = store_.HealthCounts();
  h.DriftOpenCount = c.driftOpen;
  h.DriftCriticalOpen = c.driftCriticalOpen;
  h.DriftLast24h = c.driftLast24h;
  h.LastEventAt = c.lastEventMs;
  const int64_t now = base::UnixMillis(base::Now());
  // Precedence example: switched on and ready with 2 critical open drifts gives "tamper" even if
  // the watcher has not started. Open drifts count only once ready. With nothing open, a last scan
  // older than kStaleAfterMS, or no scan at all, gives "stale".
  if (!on) {
    h.Status = "disabled";
  } else if (ready && h.DriftCriticalOpen > 0) {
    h.Status = "tamper";
  } else if (ready && h.DriftOpenCount > 0) {
    h.Status = "attention";
  } else if (!h.Enabled) {
    h.Status = "disabled";
  } else if (h.LastScanAt == 0 || now - h.LastScanAt > kStaleAfterMS) {
    h.Status = "stale";
  } else {
    h.Status = "protected";
  }
  return h;
}

base::json::OrderedJson HealthJSON(const Health& h) {
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o["enabled"] = h.Enabled;
  o["protectedFileCount"] = h.ProtectedFileCount;
  o["lastScanAt"] = h.LastScanAt;
  o["status"] = h.Status;
  o["driftOpenCount"] = h.DriftOpenCount;
  o["driftCriticalOpen"] = h.DriftCriticalOpen;
  o["driftLast24h"] = h.DriftLast24h;
  o["lastEventAt"] = h.LastEventAt;
  return o;
}

base::json::OrderedJson HealthMapOf(const Watcher* w) {
  // A null watcher yields the default Health, still marked supported.
  const Health h = w ? w->GetHealth() : AbsentHealth();
  // Keys in ascending order, as a map prints.
  base::json::OrderedJson threats = base::json::OrderedJson::object();
  threats["critical"] = h.DriftCriticalOpen;
  threats["last24h"] = h.DriftLast24h;
  threats["open"] = h.DriftOpenCount;
  base::json::OrderedJson m = base::json::OrderedJson::object();
  m["driftCriticalOpen"] = h.DriftCriticalOpen;
  m["driftOpenCount"] = h.DriftOpenCount;
  m["lastEventAt"] = h.LastEventAt;
  m["lastScanAt"] = h.LastScanAt;
  m["protectedFileCount"] = h.ProtectedFileCount;
  m["protectionEnabled"] = h.Enabled;
  m["status"] = h.Status;
  m["supported"] = true;
  m["threatsDetected"] = std::move(threats);
  return m;
}

base::json::OrderedJson Watcher::HealthMap() const { return HealthMapOf(this); }

}  // namespace orv::configguard
