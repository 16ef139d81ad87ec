// One scan pass: every protected file against its record, the change
// detector, and the disposition of each change (an automatic advance of the
// baseline, announced or silent, or an open drift), with rediscovery of new
// catalog files.
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time.h"
#include "configguard/paths.h"
#include "configguard/signatures.h"
#include "configguard/watcher.h"

namespace orv::configguard {

namespace {

// Nanosecond clock used only to space rediscovery; scan passes stamp records and store rows in
// milliseconds instead.
int64_t nowNs() { return base::UnixNanos(base::Now()); }

// Unreadable content becomes empty text, and classifyContent returns "warning" for empty text, so
// a file that cannot be read is never classed critical.
std::string readForClassify(const std::string& path) { return readCapped(path).value_or(""); }

}  // namespace

// Compares a fresh stat against the stored record and returns one of three outcomes: nullopt when
// there is nothing to record; a touchOnly result that only refreshes the observed fields, with
// returnedToKnownGood set when the file is back to its baseline; or a full change carrying kind,
// severity, new state and hash for dispose. Two notions of presence matter: wasPresent is the last
// observed state, and baselinePresent is the accepted one.
std::optional<changeResult> detectChange(const std::string& path, const fileSnapshot& st,
                                         const baseline& rec) {
  // LastState overrides State only when it holds one of the two known values. Example: a baseline
  // saying present with LastState absent (deleted, drift open) gives wasPresent false and
  // baselinePresent true.
  bool wasPresent = rec.State == kStatePresent;
  if (rec.LastState == kStatePresent) wasPresent = true;
  if (rec.LastState == kStateAbsent) wasPresent = false;
  const bool baselinePresent = rec.State == kStatePresent;

  changeResult c;
  c.newSize = st.Size;
  c.newMode = st.Mode;
  c.newMTime = st.MTimeNS;
  c.newCTime = st.CTimeNS;
  // Both lambdas fill the same c by reference and return a copy, so the stat fields set above
  // travel with every result.
  auto change = [&](std::string_view kind, std::string severity, std::string_view state,
                    std::string hash) {
    c.kind = std::string(kind);
    c.severity = std::move(severity);
    c.newState = std::string(state);
    c.newHash = std::move(hash);
    return c;
  };
  // knownGood tells applyTouch to mark the record OK and resolve open drift rows in the store.
  auto touch = [&](std::string_view state, std::string hash, bool knownGood) {
    c.touchOnly = true;
    c.returnedToKnownGood = knownGood;
    c.newState = std::string(state);
    c.newHash = std::move(hash);
    return c;
  };

  // A file seen before is gone: this is drift if the baseline holds it present; if the accepted
  // state is already absent, it is a return to known good.
  if (wasPresent && !st.Exists) {
    if (baselinePresent) return change(kDriftDeleted, std::string(kSeverityWarning), kStateAbsent, "");
    return touch(kStateAbsent, "", true);
  }
  // Absent last time and still absent: nothing to record.
  if (!wasPresent && !st.Exists) return std::nullopt;
  // The file (re)appeared. Matching the baseline hash means it was restored; otherwise it is
  // "modified" against a present baseline and "created" otherwise. An empty hash from an
  // unreadable file never matches.
  if (!wasPresent) {
    std::string h = hashPath(path);
    if (baselinePresent && !h.empty() && h == rec.SHA256Baseline) {
      return touch(kStatePresent, std::move(h), true);
    }
    return change(baselinePresent ? kDriftModified : kDriftCreated,
                  classifyContent(readForClassify(path), rec.Kind), kStatePresent, std::move(h));
  }
  // Present before and now. Size, modification and status-change times and
  // mode all as recorded: nothing happened, the content is not read. The
  // status-change time catches an edit that put the other three back.
  if (st.Size == rec.Size && rec.MTimeNS != 0 && st.MTimeNS == rec.MTimeNS &&
      st.Mode == rec.Mode && st.CTimeNS == rec.CTimeNS) {
    return std::nullopt;
  }
  // Also reached when the record has no modification time (zero), so such a record is always
  // hashed.
  std::string h = hashPath(path);
  if (h.empty()) {
    // Unreadable: the content is unknown, but a new mode is a change of its own.
    if (st.Mode != rec.Mode) {
      // The last hash is carried over unchanged because the new content is unknown.
      return change(kDriftPermission, std::string(kSeverityWarning), kStatePresent, rec.SHA256Last);
    }
    // Same mode, unreadable content: only the stat fields refresh; the known hash stays.
    return touch(kStatePresent, rec.SHA256Last, false);
  }
  // Same content and mode as last seen means only times moved. Known-good stays false, so an open
  // drift stays open.
  if (h == rec.SHA256Last && st.Mode == rec.Mode) return touch(kStatePresent, std::move(h), false);
  if (h == rec.SHA256Last) {
    // Content unchanged but mode changed: a permission drift at warning.
    return change(kDriftPermission, std::string(kSeverityWarning), kStatePresent, std::move(h));
  }
  // Content equal to the baseline, though not to the last hash, counts as a return to known good.
  if (h == rec.SHA256Baseline) return touch(kStatePresent, std::move(h), true);
  // New content of any other kind: severity comes from the content signatures.
  return change(kDriftModified, classifyContent(readForClassify(path), rec.Kind), kStatePresent,
                std::move(h));
}

// Returns the number of catalog entries checked, or 0 while disabled. passMu_ runs whole passes
// one at a time, so two passes never compare against, and dispose, the same record at once.
int Watcher::scanOnce() {
  if (!enabled_.load()) return 0;
  std::lock_guard pass(passMu_);
  // One millisecond timestamp per pass is shared by every record update, debounce check and store
  // row.
  const int64_t now = base::UnixMillis(base::Now());
  // Rediscovery runs before the catalog is copied, so files found now are checked in this pass,
  // where checkEntry gives them a first baseline.
  if (autoDiscover_) rediscover();
  // The loop walks a copy, so entries appended to catalog_ later do not disturb it.
  const std::vector<ProtectedPath> cat = Catalog();
  int n = 0;
  for (const auto& e : cat) {
    checkEntry(e, now);
    ++n;
  }
  lastScanMs_ = now;
  return n;
}

// A path with no record gets a fresh baseline and no drift. Otherwise the detected change is
// routed either to a plain record refresh or through policy.
void Watcher::checkEntry(const ProtectedPath& e, int64_t now) {
  std::optional<baseline> rec = recordFor(e.AbsPath);
  if (!rec) {
    // First sight of the file (found by rediscovery): a clean baseline.
    baseline b = freshBaseline(e, snapshotWithHash(e.AbsPath), now);
    if (b.State == kStatePresent && !b.SHA256Baseline.empty()) {
      // The blob is kept only if the content read now hashes to the recorded baseline. If the file
      // changed between hashing and reading, no blob is stored under a hash it does not match.
      if (auto content = readCapped(e.AbsPath); content && hashBytes(*content) == b.SHA256Baseline) {
        writeBaselineBlob(b.SHA256Baseline, *content);
      }
    }
    {
      std::lock_guard lock(mu_);
      baselines_.emplace(e.AbsPath, b);
    }
    (void)store_.UpsertBaseline(b);
    return;
  }
  std::optional<changeResult> ch = detectChange(e.AbsPath, statPath(e.AbsPath), *rec);
  if (!ch) return;
  if (ch->touchOnly) {
    applyTouch(e.AbsPath, *ch, now);
  } else {
    dispose(e, *rec, *ch, now);
  }
}

// Refreshes only the in-memory record, and does nothing if the record is gone. An empty newHash
// keeps the last hash unless the file is now absent, which clears it. Only a known-good return
// touches the store, through ResolveDrift.
void Watcher::applyTouch(const std::string& path, const changeResult& ch, int64_t now) {
  {
    std::lock_guard lock(mu_);
    auto it = baselines_.find(path);
    if (it == baselines_.end()) return;
    baseline& b = it->second;
    b.MTimeNS = ch.newMTime;
    b.CTimeNS = ch.newCTime;
    b.Size = ch.newSize;
    b.LastState = ch.newState;
    if (!ch.newHash.empty()) b.SHA256Last = ch.newHash;
    if (ch.newState == kStateAbsent) b.SHA256Last.clear();
    if (ch.returnedToKnownGood) b.Status = std::string(kStatusOK);
  }
  if (ch.returnedToKnownGood) {
    // A failure is only logged; the in-memory status is already OK.
    if (auto st = store_.ResolveDrift(path, now); !st) {
      fmt::print(stderr, "configguard: resolve drift {}: {}\n", base::Quote(path),
                 st.error().message());
    }
  }
}

// The policy level for this path and kind, the severity, and whether a session is active together
// choose between opening a drift and advancing the baseline, silently or with an announcement.
void Watcher::dispose(const ProtectedPath& e, const baseline& rec, const changeResult& ch,
                      int64_t now) {
  const Policy p = GetPolicy();
  const PolicyLevel level = LevelFor(p, e.AbsPath, e.Kind);
  const Disposition d = DispositionFor(ch.severity, level, isSessionActive());
  if (d.Open) {
    recordDrift(e, rec, ch, now);
  } else {
    autoAdvance(e, rec, ch, d.Silent, now);
  }
}

// oldHash is the accepted baseline, not the last seen hash. The autoAdvance key appears only when
// true.
base::json::OrderedJson Watcher::eventPayload(const ProtectedPath& e, const baseline& rec,
                                              const changeResult& ch, int64_t now,
                                              bool autoAdvance) const {
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o["path"] = e.AbsPath;
  o["harness"] = e.Harness;
  o["kind"] = e.Kind;
  o["driftKind"] = ch.kind;
  o["severity"] = ch.severity;
  o["oldHash"] = shortHash(rec.SHA256Baseline);
  o["newHash"] = shortHash(ch.newHash);
  o["at"] = now;
  if (autoAdvance) o["autoAdvance"] = true;
  return o;
}

void Watcher::broadcast(const base::json::OrderedJson& payload) const {
  // With no hub attached, events are dropped.
  if (hub_) hub_->Broadcast(sseEvent(), payload);
}

// Moves the baseline to the new content and keeps a resolved history row. Debounce only mutes the
// announcement; the store, blob, git and record updates always run.
void Watcher::autoAdvance(const ProtectedPath& e, const baseline& rec, const changeResult& ch,
                          bool silentByPolicy, int64_t now) {
  const std::string& path = e.AbsPath;
  int64_t window = GetPolicy().DebounceMS;
  // A non-positive policy window falls back to the default.
  if (window < 1) window = kDefaultDebounceMS;
  bool debounced = false;
  {
    std::lock_guard lock(mu_);
    int64_t last = 0;
    if (auto it = lastDriftMs_.find(path); it != lastDriftMs_.end()) last = it->second;
    debounced = last > 0 && now - last < window;
    // The stamp moves only on an announced advance, so the window counts from the last
    // announcement. Example with a 1000 ms window: advances at t, t+600 and t+1200; the second is
    // silent and the third is announced.
    if (!debounced) lastDriftMs_[path] = now;
  }
  const bool silent = silentByPolicy || debounced;
  const base::Status advanced = store_.AutoAdvanceBaseline(
      newEventID(), path, ch.kind, ch.severity, rec.SHA256Baseline, ch.newHash, ch.newState, now);
  // On failure the in-memory record still moves, but the row upsert below is skipped.
  if (!advanced) {
    fmt::print(stderr, "configguard: auto-advance {}: {}\n", base::Quote(path),
               advanced.error().message());
  }
  if (ch.newState == kStatePresent && !ch.newHash.empty()) {
    if (auto content = readCapped(path)) {
      if (hashBytes(*content) == ch.newHash) writeBaselineBlob(ch.newHash, *content);
      if (gitEnabled()) {
        std::lock_guard lock(mu_);
        // Runs under mu_ whenever content was read, whether or not it matched the hash.
        gitDriftCommit(path, ch.kind, ch.severity, false, *content);
      }
    }
  }
  // The record moves before the announcement: a page that re-reads the
  // file list on the event must see the change it was told about.
  std::optional<baseline> moved;
  {
    std::lock_guard lock(mu_);
    if (auto it = baselines_.find(path); it != baselines_.end()) {
      baseline& b = it->second;
      // Baseline and last hash become equal, so a later return to the old content shows up as new
      // drift.
      b.SHA256Baseline = b.SHA256Last = ch.newHash;
      b.State = b.LastState = ch.newState;
      b.takeStatus(ch.newSize, ch.newMode, ch.newMTime, ch.newCTime);
      b.BaselineMode = ch.newMode;
      b.Status = std::string(kStatusOK);
      b.TamperCount++;
      b.CreatedAt = b.LastCheckAt = now;
      moved = b;
    }
  }
  // The advance moves the row's hashes only; its size and mode must follow,
  // or the next start-up compares the file with the mode before the change
  // and reports that change once more.
  if (advanced && moved) (void)store_.UpsertBaseline(*moved);
  if (!silent) {
    // Only announced advances reach the audit log, the event stream and stderr.
    audit_->logConfigGuard(path, rec.SHA256Baseline, ch.newHash, ch.kind, ch.severity);
    broadcast(eventPayload(e, rec, ch, now, true));
    fmt::print(stderr, "configguard: auto-advance {} ({}) on {} [versioned, baseline moved]\n",
               ch.kind, ch.severity, path);
  }
}

// Opens a drift and leaves the baseline hash alone, so a later return to it resolves the drift
// through detectChange. The order is store, blob, git mirror, in-memory record, then the
// announcement. A store failure is only logged, and the memory record still shows drift.
void Watcher::recordDrift(const ProtectedPath& e, const baseline& rec, const changeResult& ch,
                          int64_t now) {
  const std::string& path = e.AbsPath;
  if (auto st = store_.MarkDrift(newEventID(), path, ch.kind, ch.severity, rec.SHA256Baseline,
                                 ch.newHash, ch.newState, now);
      !st) {
    fmt::print(stderr, "configguard: persist drift {}: {}\n", base::Quote(path), st.error().message());
  }
  // A removal goes to git as a deletion with empty content.
  const bool removed = ch.newState == kStateAbsent;
  std::optional<std::string> content;
  if (!removed && !ch.newHash.empty()) {
    content = readCapped(path);
    if (content && hashBytes(*content) == ch.newHash) writeBaselineBlob(ch.newHash, *content);
  }
  // A present file whose content could not be read is not mirrored: an
  // empty copy would record a version the file never had.
  if (gitEnabled() && (removed || content)) {
    std::lock_guard lock(mu_);
    gitDriftCommit(path, ch.kind, ch.severity, removed, content.value_or(""));
  }
  // As for an advance: the record first, so the file list a page reads on
  // the event already shows the drift.
  {
    std::lock_guard lock(mu_);
    if (auto it = baselines_.find(path); it != baselines_.end()) {
      baseline& b = it->second;
      b.SHA256Last = ch.newHash;
      b.LastState = ch.newState;
      b.takeStatus(ch.newSize, ch.newMode, ch.newMTime, ch.newCTime);
      b.Status = std::string(kStatusDrift);
      b.TamperCount++;
      b.LastCheckAt = now;
    }
  }
  audit_->logConfigGuard(path, rec.SHA256Baseline, ch.newHash, ch.kind, ch.severity);
  broadcast(eventPayload(e, rec, ch, now, false));
  fmt::print(stderr, "configguard: drift {} ({}) on {} [tamper-evident]\n", ch.kind, ch.severity,
             path);
}

// Adds new catalog files at most once per spacing interval. The compare-exchange lets only one
// caller claim an interval; a caller that loses the race returns without scanning. Paths already
// present or rejected by policy are skipped, and nothing is ever removed.
void Watcher::rediscover() {
  const int64_t now = nowNs();
  int64_t prev = lastRediscNS_.load();
  if (prev != 0 && now - prev < kRediscoverySpacingNS) return;
  if (!lastRediscNS_.compare_exchange_strong(prev, now)) return;
  const std::vector<ProtectedPath> fresh =
      domain_ == kDomainMemory ? LiveMemoryPaths() : LiveConfigPaths();
  std::lock_guard lock(catalogMu_);
  std::unordered_set<std::string> have;
  for (const auto& e : catalog_) have.insert(e.AbsPath);
  for (const auto& e : fresh) {
    if (have.contains(e.AbsPath) || !shouldWatchPath(e.AbsPath, e.Kind)) continue;
    catalog_.push_back(e);
    // Marking the path here also drops duplicates within the fresh list itself.
    have.insert(e.AbsPath);
    fmt::print(stderr, "configguard: auto-discovered {} ({}/{})\n", e.AbsPath, e.Harness, e.Kind);
  }
}

bool Watcher::shouldWatchPath(const std::string& path, const std::string& kind) const {
  // Reads the current policy on every call, so a policy change affects the next rediscovery.
  return ShouldWatch(GetPolicy(), path, kind);
}

// Returns a copy so callers work on it outside mu_.
std::optional<baseline> Watcher::recordFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = baselines_.find(path);
  if (it == baselines_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orv::configguard
