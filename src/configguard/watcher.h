// The Watcher: one domain of the config-file integrity guard ("config" over
// the AI clients' settings, MCP, key-binding and hook files; "memory" over
// the agents' instruction and memory files). It owns the catalog, one
// in-memory baseline per file, the domain's policy, its on/off switch and
// detect/prevent mode, write-once content blobs, a private git mirror and a
// poll loop that checks every file every 5 s. The dashboard service builds
// one per domain (Baseline, then Start) and Stops it at shutdown.
//
// Thread-safety: every public method may be called from any thread while the
// poll loop runs. mu_ guards the baselines (and serialises mirror commits);
// catalogMu_ the catalog; policyMu_ the policy; modeMu_ the mode and its
// callback (called after the lock is released). The database handle and the
// broadcaster are borrowed and must outlive the watcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "configguard/fileinfo.h"
#include "configguard/policy.h"
#include "configguard/store.h"
#include "configguard/types.h"

namespace orv::db {
class DB;
}

namespace orv::configguard {

inline constexpr std::chrono::milliseconds kDefaultPollInterval{5000};
inline constexpr std::chrono::milliseconds kMinPollInterval{50};
inline constexpr int64_t kScanSpacingNS = 200LL * 1000 * 1000;
inline constexpr int64_t kRediscoverySpacingNS = 20LL * 1000 * 1000 * 1000;
inline constexpr int64_t kPruneSpacingMS = 6LL * 3600 * 1000;
inline constexpr int64_t kStaleAfterMS = 30 * 1000;
inline constexpr int64_t kDayMS = 86400LL * 1000;

// The one summary of a domain the dashboard shows.
struct Health {
  bool Enabled = false;
  int64_t ProtectedFileCount = 0;
  int64_t LastScanAt = 0;
  HealthStatus Status = "disabled";
  int64_t DriftOpenCount = 0;
  int64_t DriftCriticalOpen = 0;
  int64_t DriftLast24h = 0;
  int64_t LastEventAt = 0;
};
base::json::OrderedJson HealthJSON(const Health& h);
// The health of a domain that was not built.
Health AbsentHealth();
// The same facts as the dashboard's status records show them (keys in
// ascending order); a null watcher gives zeros and "disabled".
class Watcher;
base::json::OrderedJson HealthMapOf(const Watcher* w);

struct RestoreResult {
  std::string Path;
  bool Restored = false;
  bool Deleted = false;
  std::string BaselineHash;
  std::string Detail;
};
base::json::OrderedJson RestoreResultJSON(const RestoreResult& r);

struct QuarantineResult {
  std::string Path;
  std::string QuarantinePath;
  bool Restored = false;
};
base::json::OrderedJson QuarantineResultJSON(const QuarantineResult& r);

struct FileStatus {
  std::string Path, Harness, Kind, State, Severity, DriftKind;
  int64_t LastCheckAt = 0;
  int64_t Size = 0;
  std::string BaselineHash, CurrentHash;
  int64_t LastModified = 0;
  int64_t VersionCount = 0;
  int64_t TamperCount = 0;
};
struct FilesResult {
  bool Enabled = false;
  std::vector<FileStatus> Files;
};
base::json::OrderedJson FilesResultJSON(const FilesResult& r);

struct VersionEntry {
  std::string Hash, ShortHash;
  int64_t At = 0;
  std::string Kind, Severity;
  int64_t Size = 0;
  bool IsBaseline = false, IsCurrent = false, CanRestore = false;
  std::string GitCommit, GitShortCommit, GitSubject;
  int64_t GitAt = 0;
};
struct gitCommitMeta {
  std::string FullHash, ShortHash;
  int64_t UnixTS = 0;
  std::string Subject;
};
struct HistoryResult {
  std::string Path, Harness, Kind, BaselineState, CurrentState;
  std::vector<VersionEntry> Versions;
  bool GitTracked = false;
  std::vector<gitCommitMeta> GitCommits;  // empty prints as null
};
base::json::OrderedJson HistoryResultJSON(const HistoryResult& r);

// Errors the routes compare by identity (base::Is).
inline constexpr base::ErrorKind ErrNoBaseline{"configguard: no baseline for path"};
inline constexpr base::ErrorKind ErrUnknownVersion{
    "configguard: hash is not a known version of this path"};
inline constexpr base::ErrorKind ErrVersionUnavailable{
    "configguard: version content blob unavailable"};
inline constexpr base::ErrorKind ErrGitUnavailable{"configguard: git change-tracking unavailable"};

// What the detector found for one file; nullopt from detectChange means
// nothing happened.
struct changeResult {
  DriftKind kind;  // empty for touch-only
  std::string newHash;
  std::string newState;
  int64_t newSize = 0, newMode = 0, newMTime = 0, newCTime = 0;
  Severity severity;
  bool touchOnly = false;
  bool returnedToKnownGood = false;
};
// The change detector: st is the file's status now, rec the file's record.
std::optional<changeResult> detectChange(const std::string& path, const fileSnapshot& st,
                                         const baseline& rec);

// The mirror's plain helpers.
std::optional<std::string> sanitizeRelPath(std::string_view absPath);
bool withinDir(const std::string& base, const std::string& target);
bool isSafeGitRef(std::string_view ref);
// The single place git is started: "git -C dir args...", exactly five
// environment variables, 15 s before the process group is killed.
[[nodiscard]] base::Result<std::string> runGitOutBytes(const std::string& dir,
                                                       const std::vector<std::string>& args);
inline constexpr std::chrono::seconds kGitTimeout{15};

// Moves source to target without replacing an existing target; across file
// systems it copies and removes.
[[nodiscard]] base::Status moveAside(const std::string& source, const std::string& target);

// A random version-4 UUID; "cg-<hex ns>" when the random source fails.
std::string newEventID();

class Watcher {
 public:
  using SessionFn = std::function<bool()>;
  using ModeChangeFn = std::function<void(const Domain&, const Mode&)>;

  // Builds a watcher with discovery off and the state file not read: the
  // default policy, then the policy file; the catalog filtered by it.
  static std::unique_ptr<Watcher> NewDomain(Domain domain, db::DB* db, Broadcaster* hub,
                                            std::string version,
                                            std::vector<ProtectedPath> catalog);
  // "config" over the live catalog, with discovery and the stored state.
  static std::unique_ptr<Watcher> NewLive(db::DB* db, Broadcaster* hub, std::string version);
  static std::unique_ptr<Watcher> NewLiveDomain(Domain domain, db::DB* db, Broadcaster* hub,
                                                std::string version,
                                                std::vector<ProtectedPath> catalog);
  ~Watcher();  // stops the loop
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // ---- life cycle ----
  // The start-up pass: every catalog file against its stored row. Changes
  // made while the service was stopped are disposed of like any change.
  // Returns the number of entries processed.
  int Baseline();
  void Start();
  void Stop();
  // An on-demand pass, at most one per 200 ms; a throttled call returns the
  // number of baselines. 0 while disabled.
  int Scan();

  // ---- settings ----
  Domain domain() const { return domain_; }
  void SetPollInterval(std::chrono::milliseconds d);
  void SetBlobRoot(std::string dir) { blobRoot_ = std::move(dir); }
  void SetGitFimRoot(std::string dir) { gitFimRoot_ = std::move(dir); }
  void SetPolicy(Policy p);
  Policy GetPolicy() const;
  void SetSessionActive(SessionFn fn);
  // The folders the protected files belong to (the project root and the
  // home folder; the live ones unless set): a restore or quarantine follows
  // a linked folder only while it leads inside the file's own root.
  void SetRoots(std::vector<std::string> roots);
  std::vector<ProtectedPath> Catalog() const;

  // ---- state, mode, health ----
  bool IsEnabled() const { return enabled_.load(); }
  bool SetEnabled(bool on);
  Mode GetMode() const;
  Mode SetMode(std::string_view mode);
  void SetModeChangeHook(ModeChangeFn fn);
  Health GetHealth() const;
  base::json::OrderedJson HealthMap() const;
  std::string statePath() const;

  // ---- corrective actions ----
  [[nodiscard]] base::Result<RestoreResult> Restore(const std::string& path);
  [[nodiscard]] base::Result<RestoreResult> RestoreVersion(const std::string& path,
                                                           const std::string& hash);
  [[nodiscard]] base::Result<RestoreResult> AcceptDrift(const std::string& path);
  [[nodiscard]] base::Result<QuarantineResult> Quarantine(const std::string& path, bool restore);

  // ---- read views ----
  FilesResult Files() const;
  HistoryResult History(const std::string& path);
  [[nodiscard]] base::Result<std::string> Diff(const std::string& path, const std::string& from,
                                               const std::string& to);

  // ---- places ----
  std::string domainDir() const;
  std::string sseEvent() const;
  std::string blobDir() const;
  std::string blobPathFor(std::string_view hash) const;
  std::string gitFimDir() const;
  // The blob's content, only when it hashes to its name.
  std::optional<std::string> readBaselineBlob(std::string_view hash) const;
  void writeBaselineBlob(std::string_view hash, std::string_view content) const;
  bool gitEnabled() const { return gitAvailable_.load() && gitReady_.load(); }

 private:
  Watcher(Domain domain, db::DB* db, Broadcaster* hub, std::string version,
          std::vector<ProtectedPath> catalog);

  // scan pass
  int scanOnce();
  void checkEntry(const ProtectedPath& e, int64_t now);
  void applyTouch(const std::string& path, const changeResult& ch, int64_t now);
  void dispose(const ProtectedPath& e, const baseline& rec, const changeResult& ch, int64_t now);
  void autoAdvance(const ProtectedPath& e, const baseline& rec, const changeResult& ch,
                   bool silent, int64_t now);
  void recordDrift(const ProtectedPath& e, const baseline& rec, const changeResult& ch,
                   int64_t now);
  void rediscover();
  bool shouldWatchPath(const std::string& path, const std::string& kind) const;
  bool isSessionActive() const;
  baseline freshBaseline(const ProtectedPath& e, const fileSnapshot& snap, int64_t now) const;
  base::json::OrderedJson eventPayload(const ProtectedPath& e, const baseline& rec,
                                       const changeResult& ch, int64_t now, bool autoAdvance) const;
  void broadcast(const base::json::OrderedJson& payload) const;

  // loop
  void loop();
  void maybeRunPrune();
  std::vector<ProtectedPath> filterCatalog(std::vector<ProtectedPath> in) const;

  // state
  void loadEnabledState();
  void persistState() const;

  // mirror
  void ensureGitRepo();
  bool mirrorWrite(const std::string& rel, std::string_view content) const;
  void mirrorRemove(const std::string& rel) const;
  void gitCommitSequence(const std::string& message) const;
  void gitBaselineCommit(const std::map<std::string, std::string>& contents) const;
  void gitFileCommit(const std::string& path, bool removed, std::string_view content,
                     const std::function<std::string(const std::string&)>& message) const;
  void gitDriftCommit(const std::string& path, std::string_view driftKind,
                      std::string_view severity, bool removed, std::string_view content) const;
  void gitAcceptCommit(const std::string& path, std::string_view content, bool removed) const;
  std::vector<gitCommitMeta> gitLogForRel(const std::string& rel) const;
  std::optional<std::string> gitShowBytes(const std::string& commit, const std::string& rel) const;
  std::optional<std::string> gitBytesForContentHash(const std::string& path,
                                                    std::string_view hash) const;
  std::map<std::string, gitCommitMeta> gitCommitContentMap(const std::string& path) const;
  std::string resolveDiffLeft(const std::string& dir, const std::string& to) const;

  // actions
  std::optional<baseline> recordFor(const std::string& path) const;
  base::Result<RestoreResult> restoreLocked(const std::string& path);  // passMu_ held
  [[nodiscard]] base::Status checkReach(const std::string& path) const;
  std::vector<std::string> knownVersionHashes(const std::string& path, const baseline& rec);

  store store_;
  Broadcaster* hub_;
  std::unique_ptr<auditSink> audit_;
  std::string version_;
  Domain domain_;

  mutable std::mutex catalogMu_;
  std::vector<ProtectedPath> catalog_;
  bool autoDiscover_ = false;

  // Held for a whole scan or baseline pass and for each corrective action:
  // two passes never record the same change twice, and no pass works from
  // a record an action is changing.
  std::mutex passMu_;
  mutable std::mutex mu_;
  std::map<std::string, baseline> baselines_;
  std::map<std::string, int64_t> lastDriftMs_;
  std::vector<std::string> roots_;  // guarded by mu_

  std::atomic<bool> enabled_{true};
  mutable std::mutex modeMu_;
  Mode mode_;
  ModeChangeFn onModeChange_;

  std::chrono::milliseconds pollInterval_ = kDefaultPollInterval;
  std::atomic<int64_t> lastRediscNS_{0};
  std::string blobRoot_;
  std::string gitFimRoot_;
  std::atomic<bool> gitAvailable_{false};
  std::once_flag gitInitOnce_;
  std::atomic<bool> gitReady_{false};

  std::atomic<bool> started_{false};
  std::once_flag stopOnce_;
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopRequested_ = false;  // guarded by loopMu_
  std::thread loopThread_;

  std::atomic<int64_t> lastScanMs_{0};
  std::atomic<bool> baselined_{false};
  std::atomic<int64_t> scanCheckAt_{0};

  mutable std::shared_mutex policyMu_;
  Policy policy_;
  SessionFn sessionActive_;
  int64_t lastPruneMs_ = 0;  // poll loop only
};

}  // namespace orv::configguard
