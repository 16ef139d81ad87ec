// Construction, the start-up baseline pass, the poll loop with its pruning,
// the throttled on-demand scan and the settings of a Watcher.
#include "configguard/watcher.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/time.h"
#include "config/paths.h"
#include "configguard/audit.h"
#include "configguard/paths.h"

namespace orv::configguard {

namespace {
int64_t nowMs() { return base::UnixMillis(base::Now()); }
int64_t nowNs() { return base::UnixNanos(base::Now()); }
}  // namespace

Watcher::Watcher(Domain domain, db::DB* db, Broadcaster* hub, std::string version,
                 std::vector<ProtectedPath> catalog)
    : store_(db, domainOrConfig(domain)),
      hub_(hub),
      audit_(std::make_unique<dbAuditSink>(db)),
      version_(std::move(version)),
      domain_(domainOrConfig(domain)),
      catalog_(std::move(catalog)),
      roots_{config::projectRoot(), config::Home()},
      policy_(DefaultPolicy(domain_)) {}

Watcher::~Watcher() { Stop(); }

std::unique_ptr<Watcher> Watcher::NewDomain(Domain domain, db::DB* db, Broadcaster* hub,
                                            std::string version,
                                            std::vector<ProtectedPath> catalog) {
  std::unique_ptr<Watcher> w(
      new Watcher(std::move(domain), db, hub, std::move(version), std::move(catalog)));
  // A policy file that does not parse leaves the built-in default in force.
  base::Error err;
  Policy p = LoadPolicy(w->domain_, HomeForPolicy(), &err);
  if (err.message().empty()) w->policy_ = std::move(p);
  w->catalog_ = w->filterCatalog(std::move(w->catalog_));
  return w;
}

std::unique_ptr<Watcher> Watcher::NewLive(db::DB* db, Broadcaster* hub, std::string version) {
  return NewLiveDomain(std::string(kDomainConfig), db, hub, std::move(version), LiveConfigPaths());
}

std::unique_ptr<Watcher> Watcher::NewLiveDomain(Domain domain, db::DB* db, Broadcaster* hub,
                                                std::string version,
                                                std::vector<ProtectedPath> catalog) {
  auto w = NewDomain(std::move(domain), db, hub, std::move(version), std::move(catalog));
  w->autoDiscover_ = true;
  w->loadEnabledState();
  return w;
}

std::vector<ProtectedPath> Watcher::filterCatalog(std::vector<ProtectedPath> in) const {
  Policy p = GetPolicy();
  std::vector<ProtectedPath> out;
  for (auto& e : in) {
    if (LevelFor(p, e.AbsPath, e.Kind) != kLevelIgnore) out.push_back(std::move(e));
  }
  return out;
}

std::vector<ProtectedPath> Watcher::Catalog() const {
  std::lock_guard lock(catalogMu_);
  return catalog_;
}

baseline Watcher::freshBaseline(const ProtectedPath& e, const fileSnapshot& snap,
                                int64_t now) const {
  baseline b;
  b.Path = e.AbsPath;
  b.Kind = e.Kind;
  b.Harness = e.Harness;
  b.CreatedAt = b.LastCheckAt = now;
  b.Status = std::string(kStatusOK);
  if (snap.Exists) {
    b.State = b.LastState = std::string(kStatePresent);
    b.SHA256Baseline = b.SHA256Last = snap.Hash;
    b.takeStatus(snap);
    b.BaselineMode = snap.Mode;
  } else {
    b.State = b.LastState = std::string(kStateAbsent);
  }
  return b;
}

int Watcher::Baseline() {
  std::lock_guard pass(passMu_);
  loadedBaselines loaded = store_.LoadBaselines();  // a load error keeps what was read
  const int64_t now = nowMs();
  ensureGitRepo();
  const std::vector<ProtectedPath> cat = Catalog();
  std::vector<ProtectedPath> changed;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> mirror;
    for (const auto& e : cat) {
      const fileSnapshot snap = snapshotWithHash(e.AbsPath);
      baseline rec;
      bool inStep = false;  // the file holds the accepted content
      auto it = loaded.rows.find(e.AbsPath);
      if (it == loaded.rows.end()) {
        rec = freshBaseline(e, snap, now);
        inStep = snap.Exists;
      } else {
        rec = it->second;
        rec.Kind = e.Kind;
        rec.Harness = e.Harness;
        rec.LastCheckAt = now;
        std::string expected;
        if (rec.Status == kStatusDrift) {
          // While a drift is open the row's state is the presence last
          // observed; the accepted baseline's presence follows from its hash.
          rec.LastState = rec.State;
          rec.State = std::string(rec.SHA256Baseline.empty() ? kStateAbsent : kStatePresent);
          expected = rec.SHA256Last;
        } else {
          rec.LastState = rec.State;
          rec.SHA256Last = rec.SHA256Baseline;
          expected = rec.SHA256Baseline;
        }
        const bool wasPresent = rec.LastState == kStatePresent;
        // A drift row stores no mode of what it saw, so an open drift is
        // unchanged when its content is.
        const bool modeKnown = rec.Status != kStatusDrift;
        const bool same = wasPresent ? snap.Exists && !snap.Hash.empty() &&
                                           snap.Hash == expected &&
                                           (!modeKnown || snap.Mode == rec.Mode)
                                     : !snap.Exists;
        if (same) {
          rec.Mode = snap.Mode;
          rec.MTimeNS = snap.MTimeNS;
          rec.CTimeNS = snap.CTimeNS;
          if (snap.Exists) rec.Size = snap.Size;
          inStep = snap.Exists && rec.Status == kStatusOK;
        } else {
          // Changed while the service was stopped: the record stays as it
          // was stored (a zero modification time makes the detector hash the
          // file) and the change is disposed of after this pass.
          rec.MTimeNS = rec.CTimeNS = 0;
          changed.push_back(e);
        }
      }
      if (inStep && rec.State == kStatePresent && !rec.SHA256Baseline.empty() &&
          snap.Hash == rec.SHA256Baseline) {
        if (auto content = readCapped(e.AbsPath); content && hashBytes(*content) == rec.SHA256Baseline) {
          writeBaselineBlob(rec.SHA256Baseline, *content);
          mirror[e.AbsPath] = std::move(*content);
        }
      }
      if (it != loaded.rows.end() && rec.Status == kStatusDrift) {
        // Keeps the row's observed state, as the drift that set it wrote it.
        (void)store_.UpdateAfterCheck(rec.Path, rec.SHA256Last, rec.LastState, rec.Status, now);
      } else if (std::find(changed.begin(), changed.end(), e) == changed.end()) {
        (void)store_.UpsertBaseline(rec);
      }
      baselines_[e.AbsPath] = std::move(rec);
      ++n;
    }
    gitBaselineCommit(mirror);
    if (n > 0) baselined_ = true;
    lastScanMs_ = now;
  }
  if (enabled_.load()) {
    for (const auto& e : changed) checkEntry(e, now);
  }
  return n;
}

void Watcher::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  loopThread_ = std::thread([this] { loop(); });
}

void Watcher::Stop() {
  if (!started_.load()) return;
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lk(loopMu_);
      stopRequested_ = true;
    }
    loopCv_.notify_all();
    if (loopThread_.joinable()) loopThread_.join();
  });
}

void Watcher::loop() {
  const auto interval = pollInterval_;
  while (true) {
    {
      std::unique_lock lk(loopMu_);
      if (loopCv_.wait_for(lk, interval, [this] { return stopRequested_; })) return;
    }
    try {
      scanOnce();
      maybeRunPrune();
    } catch (const std::exception& e) {
      fmt::print(stderr, "configguard: recovered panic in poll: {}\n", e.what());
    } catch (...) {
      fmt::print(stderr, "configguard: recovered panic in poll: unknown failure\n");
    }
  }
}

void Watcher::maybeRunPrune() {
  const int64_t now = nowMs();
  if (lastPruneMs_ != 0 && now - lastPruneMs_ < kPruneSpacingMS) return;
  lastPruneMs_ = now;
  int64_t days = GetPolicy().RetentionDays;
  if (days <= 0) days = kDefaultRetentionDays;
  auto n = store_.PruneResolvedWarnings(now - days * kDayMS);
  if (!n) {
    fmt::print(stderr, "configguard: prune resolved warnings: {}\n", n.error().message());
  } else if (*n > 0) {
    fmt::print(stderr, "configguard: pruned {} resolved warning rows older than {} days\n", *n,
               days);
  }
}

int Watcher::Scan() {
  const int64_t now = nowNs();
  int64_t prev = scanCheckAt_.load();
  auto count = [this] {
    std::lock_guard lock(mu_);
    return static_cast<int>(baselines_.size());
  };
  // A clock that went backwards counts as too soon.
  if (prev != 0 && now - prev < kScanSpacingNS) return count();
  if (!scanCheckAt_.compare_exchange_strong(prev, now)) return count();
  return scanOnce();
}

void Watcher::SetPollInterval(std::chrono::milliseconds d) {
  pollInterval_ = std::max(d, kMinPollInterval);
}

void Watcher::SetPolicy(Policy p) {
  std::unique_lock lock(policyMu_);
  policy_ = std::move(p);
}

Policy Watcher::GetPolicy() const {
  std::shared_lock lock(policyMu_);
  return policy_;
}

void Watcher::SetSessionActive(SessionFn fn) { sessionActive_ = std::move(fn); }

bool Watcher::isSessionActive() const { return sessionActive_ ? sessionActive_() : false; }

// ---- places and blobs ----

std::string Watcher::domainDir() const {
  return config::Path(domain_ == kDomainMemory ? "memoryguard" : "configguard");
}

std::string Watcher::sseEvent() const {
  return domain_ == kDomainMemory ? "memory-integrity" : "config-integrity";
}

std::string Watcher::blobDir() const {
  return blobRoot_.empty() ? base::JoinPath(domainDir(), "blobs") : blobRoot_;
}

namespace {
bool isContentHash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

std::string Watcher::blobPathFor(std::string_view hash) const {
  // Only a content hash names a blob, so no text can lead outside the folder.
  if (!isContentHash(hash)) return "";
  return base::JoinPath(blobDir(), hash);
}

std::optional<std::string> Watcher::readBaselineBlob(std::string_view hash) const {
  const std::string p = blobPathFor(hash);
  if (p.empty()) return std::nullopt;
  bool truncated = false;
  auto data = base::ReadFileCapped(p, kContentCap, &truncated);
  // A blob is trusted only when its content has its name: a planted or
  // damaged blob is never served for a restore.
  if (!data || truncated || hashBytes(*data) != hash) return std::nullopt;
  return std::move(*data);
}

void Watcher::writeBaselineBlob(std::string_view hash, std::string_view content) const {
  const std::string p = blobPathFor(hash);
  if (p.empty()) return;
  // Write-once: a sound blob is never rewritten; one that fails its check
  // counts as missing and is replaced by the content that has its name.
  if (base::PathExists(p) && readBaselineBlob(hash)) return;
  if (!base::MkdirAll(blobDir(), 0700)) return;
  (void)atomicWrite(p, content, 0600);
}

}  // namespace orv::configguard
