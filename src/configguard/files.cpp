// The read views of a domain: the file list with each file's integrity
// state, one file's known versions (drift rows, blobs and mirror merged,
// newest first), and the mirror's diff between two versions.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "configguard/watcher.h"

namespace orv::configguard {

namespace {

// Output above this many bytes is cut; for example, 300 KiB of diff returns the first 262144 bytes
// plus a truncation note.
constexpr size_t kDiffCap = 256 * 1024;
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

}  // namespace

FilesResult Watcher::Files() const {
  // Both store queries run before mu_ is taken, so the store is never read with mu_ held.
  const auto open = store_.LatestOpenDriftByPath();
  const auto counts = store_.DriftCountsByPath();
  FilesResult r;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, b] : baselines_) {
      FileStatus f;
      f.Path = path;
      f.Harness = b.Harness;
      f.Kind = b.Kind;
      // A drifted file shows the severity and kind of its latest open drift row, if one exists.
      // Any other file's state follows whether the baseline saw it present.
      if (b.Status == kStatusDrift) {
        f.State = "drift";
        if (auto it = open.find(path); it != open.end()) {
          f.Severity = it->second.severity;
          f.DriftKind = it->second.kind;
        }
      } else {
        f.State = b.State == kStatePresent ? "baselined" : "absent";
      }
      f.LastCheckAt = b.LastCheckAt;
      f.Size = b.Size;
      f.BaselineHash = shortHash(b.SHA256Baseline);
      f.CurrentHash = shortHash(b.SHA256Last);
      f.LastModified = b.MTimeNS / 1000000;
      auto c = counts.find(path);
      // The baseline counts as one version, so a file with 3 drift rows reports 4.
      f.VersionCount = (c == counts.end() ? 0 : c->second) + 1;
      f.TamperCount = b.TamperCount;
      r.Files.push_back(std::move(f));
    }
    // Computed under the same lock as the list, so the flag matches the files returned.
    r.Enabled = started_.load() && baselined_.load() && !baselines_.empty() && enabled_.load();
  }
  std::stable_sort(r.Files.begin(), r.Files.end(), [](const FileStatus& a, const FileStatus& b) {
    if (a.Harness != b.Harness) return a.Harness < b.Harness;
    return a.Path < b.Path;
  });
  return r;
}

std::map<std::string, gitCommitMeta> Watcher::gitCommitContentMap(const std::string& path) const {
  std::map<std::string, gitCommitMeta> out;
  auto rel = sanitizeRelPath(path);
  if (!rel) return out;
  auto log = gitLogForRel(*rel);
  // Oldest to newest, so that the newest commit holding a content wins.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    // Keyed by content hash so History can match drift hashes to commits; commits whose copy of
    // the file cannot be shown are skipped.
    if (auto content = gitShowBytes(it->FullHash, *rel)) out[hashBytes(*content)] = *it;
  }
  return out;
}

HistoryResult Watcher::History(const std::string& path) {
  HistoryResult r;
  r.Path = path;
  std::optional<baseline> rec = recordFor(path);
  // An unknown path returns only its path, with no versions.
  if (!rec) return r;
  r.Harness = rec->Harness;
  r.Kind = rec->Kind;
  r.BaselineState = rec->State;
  r.CurrentState = rec->LastState.empty() ? rec->State : rec->LastState;

  // order keeps hashes in first-seen order and byHash holds one entry per hash, so content that
  // reappears stays a single version.
  std::vector<std::string> order;
  std::map<std::string, VersionEntry> byHash;
  // Keeps the earliest positive time. A version seen at 100 and again at 300 keeps 100, and a zero
  // At is replaced by the first positive time.
  auto lower = [](VersionEntry& v, int64_t at) {
    if (at > 0 && (v.At == 0 || at < v.At)) v.At = at;
  };
  if (rec->State == kStatePresent && !rec->SHA256Baseline.empty()) {
    VersionEntry v;
    v.Hash = rec->SHA256Baseline;
    v.At = rec->CreatedAt;
    v.Kind = "baseline";
    order.push_back(v.Hash);
    byHash[v.Hash] = v;
  }
  for (const auto& row : store_.DriftHistory(path)) {
    // The old side of a row is recorded even if it was never the stored baseline, labelled
    // baseline until a later row names it as its new side.
    if (!row.oldHash.empty()) {
      if (auto it = byHash.find(row.oldHash); it != byHash.end()) {
        lower(it->second, row.atMs);
      } else {
        VersionEntry v;
        v.Hash = row.oldHash;
        v.At = row.atMs;
        v.Kind = "baseline";
        order.push_back(v.Hash);
        byHash[v.Hash] = v;
      }
    }
    // Rows whose state is not present add no version for their new side.
    if (row.state == kStatePresent && !row.newHash.empty()) {
      if (auto it = byHash.find(row.newHash); it != byHash.end()) {
        lower(it->second, row.atMs);
        // Example: baseline A, then rows A to B and B to A with a non-baseline kind. A keeps the
        // baseline's time but takes that kind and the row's severity, since it came back as a
        // change.
        if (it->second.Kind == "baseline" && !row.kind.empty() && row.kind != "baseline") {
          it->second.Kind = row.kind;
          it->second.Severity = row.severity;
        }
      } else {
        VersionEntry v;
        v.Hash = row.newHash;
        v.At = row.atMs;
        v.Kind = row.kind;
        v.Severity = row.severity;
        order.push_back(v.Hash);
        byHash[v.Hash] = v;
      }
    }
  }
  const auto mirror = gitCommitContentMap(path);
  r.GitTracked = !mirror.empty();
  for (const auto& h : order) {
    VersionEntry v = byHash[h];
    v.ShortHash = shortHash(h);
    // A version can be restored from a stored blob or from a mirror commit holding the same
    // content; Size is known only from the blob.
    if (auto blob = readBaselineBlob(h)) {
      v.CanRestore = true;
      v.Size = static_cast<int64_t>(blob->size());
    }
    v.IsBaseline = h == rec->SHA256Baseline;
    v.IsCurrent = h == rec->SHA256Last;
    // mirror holds the newest commit per content hash, so each version links to at most one
    // commit.
    if (auto it = mirror.find(h); it != mirror.end()) {
      v.GitCommit = it->second.FullHash;
      v.GitShortCommit = it->second.ShortHash;
      v.GitSubject = it->second.Subject;
      v.GitAt = it->second.UnixTS;
      v.CanRestore = true;
    }
    r.Versions.push_back(std::move(v));
  }
  if (auto rel = sanitizeRelPath(path)) r.GitCommits = gitLogForRel(*rel);
  // Newest first; among equal times the current version leads, and versions with At 0 sort last.
  std::stable_sort(r.Versions.begin(), r.Versions.end(),
                   [](const VersionEntry& a, const VersionEntry& b) {
                     if (a.At != b.At) return a.At > b.At;
                     return a.IsCurrent && !b.IsCurrent;
                   });
  return r;
}

// When git verifies a parent of to, the diff starts at that parent. For a root commit, or when
// appending ^ makes the ref fail the safety check, it falls back to kEmptyTree.
std::string Watcher::resolveDiffLeft(const std::string& dir, const std::string& to) const {
  const std::string candidate = to + "^";
  if (isSafeGitRef(candidate)) {
    auto out = runGitOutBytes(dir, {"rev-parse", "--verify", "--quiet", candidate});
    if (out && !base::TrimSpace(*out).empty()) return candidate;
  }
  return std::string(kEmptyTree);
}

base::Result<std::string> Watcher::Diff(const std::string& path, const std::string& from,
                                        const std::string& to) {
  // Set-up runs at most once per watcher, so calling it here costs little after the first time.
  ensureGitRepo();
  if (!gitEnabled()) return base::Fail(base::Error(ErrGitUnavailable.name, &ErrGitUnavailable));
  auto rel = sanitizeRelPath(path);
  if (!rel) return base::Failf("configguard: path cannot be mirrored");
  // Empty refs pass this check and select the form of the diff below.
  if (!isSafeGitRef(from) || !isSafeGitRef(to)) return base::Failf("configguard: invalid git ref");
  const std::string dir = gitFimDir();
  std::vector<std::string> args = {"diff"};
  // Both refs diff from against to. Only from diffs it against the mirror's work tree, and only to
  // diffs it against its parent. With neither, the work tree is diffed against the index.
  if (!from.empty()) {
    args.push_back(from);
    if (!to.empty()) args.push_back(to);
  } else if (!to.empty()) {
    args.push_back(resolveDiffLeft(dir, to));
    args.push_back(to);
  }
  // The separator stops the path from being read as a ref.
  args.push_back("--");
  args.push_back(*rel);
  auto out = runGitOutBytes(dir, args);
  if (!out) return base::Fail(base::Wrap(out.error(), "configguard: git diff"));
  std::string text = std::move(*out);
  if (text.size() > kDiffCap) {
    text.resize(kDiffCap);
    text += "\n... (diff truncated)\n";
  }
  return text;
}

// ---- JSON records ----

base::json::OrderedJson FilesResultJSON(const FilesResult& r) {
  base::json::OrderedJson files = base::json::OrderedJson::array();
  for (const auto& f : r.Files) {
    base::json::OrderedJson o = base::json::OrderedJson::object();
    o["path"] = f.Path;
    o["harness"] = f.Harness;
    o["kind"] = f.Kind;
    o["state"] = f.State;
    // Severity and drift kind are left out when empty, so only drifted files carry them.
    if (!f.Severity.empty()) o["severity"] = f.Severity;
    if (!f.DriftKind.empty()) o["driftKind"] = f.DriftKind;
    o["lastCheckAt"] = f.LastCheckAt;
    o["size"] = f.Size;
    o["baselineHash"] = f.BaselineHash;
    o["currentHash"] = f.CurrentHash;
    o["lastModified"] = f.LastModified;
    o["versionCount"] = f.VersionCount;
    o["tamperCount"] = f.TamperCount;
    files.push_back(std::move(o));
  }
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o["enabled"] = r.Enabled;
  o["count"] = r.Files.size();
  o["files"] = std::move(files);
  return o;
}

base::json::OrderedJson HistoryResultJSON(const HistoryResult& r) {
  base::json::OrderedJson versions = base::json::OrderedJson::array();
  for (const auto& v : r.Versions) {
    base::json::OrderedJson o = base::json::OrderedJson::object();
    o["hash"] = v.Hash;
    o["shortHash"] = v.ShortHash;
    o["at"] = v.At;
    o["kind"] = v.Kind;
    if (!v.Severity.empty()) o["severity"] = v.Severity;
    o["size"] = v.Size;
    o["isBaseline"] = v.IsBaseline;
    o["isCurrent"] = v.IsCurrent;
    o["canRestore"] = v.CanRestore;
    if (!v.GitCommit.empty()) o["gitCommit"] = v.GitCommit;
    if (!v.GitShortCommit.empty()) o["gitShortCommit"] = v.GitShortCommit;
    if (!v.GitSubject.empty()) o["gitSubject"] = v.GitSubject;
    if (v.GitAt != 0) o["gitAt"] = v.GitAt;
    versions.push_back(std::move(o));
  }
  // gitCommits is null, not an empty array, when the file has no mirror commits.
  base::json::OrderedJson commits = nullptr;
  if (!r.GitCommits.empty()) {
    commits = base::json::OrderedJson::array();
    for (const auto& c : r.GitCommits) {
      base::json::OrderedJson o = base::json::OrderedJson::object();
      o["commit"] = c.FullHash;
      o["shortCommit"] = c.ShortHash;
      o["at"] = c.UnixTS;
      o["subject"] = c.Subject;
      commits.push_back(std::move(o));
    }
  }
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o["path"] = r.Path;
  o["harness"] = r.Harness;
  o["kind"] = r.Kind;
  o["baselineState"] = r.BaselineState;
  o["currentState"] = r.CurrentState;
  o["count"] = r.Versions.size();
  o["versions"] = std::move(versions);
  o["gitTracked"] = r.GitTracked;
  o["gitCommits"] = std::move(commits);
  return o;
}

}  // namespace orv::configguard
