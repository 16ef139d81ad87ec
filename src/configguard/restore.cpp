// The corrective actions a person takes from the dashboard: put the accepted
// content back, check out an earlier known version, accept the file as it
// is, or move it aside into a quarantine folder. Each writes the file first
// and only then moves the record, the store rows, the audit log and the
// event stream; a failure before that point changes none of them.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "configguard/watcher.h"

namespace orv::configguard {

namespace {

int64_t nowMs() { return base::UnixMillis(base::Now()); }

constexpr std::string_view kQuarantineDir = ".configguard-quarantine";
// Copies of one file quarantined within one second get numbered names.
constexpr int kMaxQuarantineSuffix = 1000;

base::Error noBaseline() { return base::Error(ErrNoBaseline.name, &ErrNoBaseline); }

std::string utcStamp() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A stored copy holds at most the first 4 MiB of a file: one that long may
// be the start of a larger file, and writing it back would cut that file.
base::Status wholeCopy(std::string_view content) {
  if (content.size() < kContentCap) return base::Ok();
  return base::Failf("the stored copy holds only the first {} bytes of the file", kContentCap);
}

mode_t writeMode(int64_t mode) { return mode == 0 ? 0600 : static_cast<mode_t>(mode & 07777); }

// The mode a restore writes: the accepted content's, not one a change set.
mode_t baselineWriteMode(const baseline& b) {
  return writeMode(b.BaselineMode != 0 ? b.BaselineMode : b.Mode);
}

// The nearest folder of path that exists (path's own folder when it does).
std::string nearestExistingFolder(const std::string& path) {
  std::string dir = base::DirName(base::CleanPath(path));
  while (!base::PathExists(dir)) {
    std::string up = base::DirName(dir);
    if (up == dir) break;
    dir = std::move(up);
  }
  return dir;
}

std::string realOrClean(const std::string& p) {
  std::string r = base::RealPath(p);
  return r.empty() ? base::CleanPath(p) : r;
}

}  // namespace

void Watcher::SetRoots(std::vector<std::string> roots) {
  std::lock_guard lock(mu_);
  roots_ = std::move(roots);
}

// A protected file belongs to the project or the home folder. A cloned
// repository can ship a link in place of one of its folders (".cursor" to
// the user's own ~/.cursor, say): the file the guard then sees, and a
// restore would write or remove, is another one, outside the place the
// catalog names. A linked folder is followed only while it leads somewhere
// inside the same root (a home folder kept in a dotfiles folder of its own).
base::Status Watcher::checkReach(const std::string& path) const {
  std::vector<std::string> roots;
  {
    std::lock_guard lock(mu_);
    roots = roots_;
  }
  const std::string clean = base::CleanPath(path);
  std::string root;
  for (const auto& r : roots) {
    if (r.empty()) continue;
    const std::string cr = base::CleanPath(r);
    if (withinDir(cr, clean) && cr.size() > root.size()) root = cr;
  }
  const std::string dir = nearestExistingFolder(clean);
  const std::string real = base::RealPath(dir);
  if (!real.empty()) {
    // Without a root only a folder reached without any link is followed.
    if (root.empty() ? real == dir : withinDir(realOrClean(root), real)) return base::Ok();
  }
  if (root.empty()) return base::Failf("{} is reached through a link", base::Quote(dir));
  return base::Failf("{} is reached through a link that leads outside {}", base::Quote(dir),
                     base::Quote(root));
}

base::Status moveAside(const std::string& source, const std::string& target) {
  auto renamed = base::RenameNoReplace(source, target);
  if (renamed) return base::Ok();
  if (base::ErrnoOf(renamed.error()) != EXDEV) return renamed;
  // Another file system: copy, then remove the source.
  auto content = base::ReadFile(source);
  if (!content) return base::Fail(content.error());
  if (base::PathExists(target)) return base::Fail(base::ErrnoError("create " + target, EEXIST));
  ORV_RETURN_IF_ERROR(atomicWrite(target, *content, 0600));
  return base::RemoveFile(source);
}

// Every action runs between scan passes: a pass that read the record
// before the action would otherwise record the action's own write as a
// change, or move the baseline the action just set.
base::Result<RestoreResult> Watcher::Restore(const std::string& path) {
  std::lock_guard pass(passMu_);
  return restoreLocked(path);
}

base::Result<RestoreResult> Watcher::restoreLocked(const std::string& path) {
  RestoreResult res;
  res.Path = path;
  std::optional<baseline> rec = recordFor(path);
  if (!rec) return base::Fail(noBaseline());
  const std::string current = hashPath(path);
  if (rec->State == kStateAbsent) {
    if (auto reach = checkReach(path); !reach) {
      return base::Fail(base::Wrap(reach.error(), fmt::format("configguard: restore-delete {}",
                                                              base::Quote(path))));
    }
    auto rm = base::RemoveFile(path);  // a missing file is no error
    if (!rm) {
      return base::Fail(base::Wrap(rm.error(), fmt::format("configguard: restore-delete {}",
                                                           base::Quote(path))));
    }
    res.Deleted = true;
    res.Detail = "removed file (baseline was absent)";
  } else {
    auto blob = readBaselineBlob(rec->SHA256Baseline);
    if (!blob) {
      return base::Failf("configguard: baseline content for {} unavailable (hash {})",
                         base::Quote(path), shortHash(rec->SHA256Baseline));
    }
    base::Status w = wholeCopy(*blob);
    if (w) w = checkReach(path);
    if (w) w = atomicWrite(path, *blob, baselineWriteMode(*rec));
    if (!w) {
      return base::Fail(base::Wrap(w.error(), fmt::format("configguard: restore-write {}",
                                                          base::Quote(path))));
    }
    res.Restored = true;
    res.BaselineHash = rec->SHA256Baseline;
    res.Detail = "reverted to baseline content";
  }
  const int64_t now = nowMs();
  baseline updated;
  {
    std::lock_guard lock(mu_);
    baseline& b = baselines_[path];
    b.Status = std::string(kStatusOK);
    b.SHA256Last = b.SHA256Baseline;
    b.LastState = b.State;
    if (b.State == kStatePresent) {
      b.takeStatus(statPath(path));
      b.BaselineMode = b.Mode;
    }
    b.LastCheckAt = now;
    updated = b;
  }
  (void)store_.UpsertBaseline(updated);
  (void)store_.ResolveDrift(path, now);
  audit_->logAction("restore", path, current, updated.SHA256Baseline);
  broadcast({{"path", path}, {"action", "restore"}, {"at", now}});
  return res;
}

std::vector<std::string> Watcher::knownVersionHashes(const std::string& path,
                                                     const baseline& rec) {
  std::vector<std::string> out;
  auto add = [&](const std::string& h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  add(rec.SHA256Baseline);
  add(rec.SHA256Last);
  for (const auto& row : store_.DriftHistory(path)) {
    add(row.oldHash);
    add(row.newHash);
  }
  return out;
}

base::Result<RestoreResult> Watcher::RestoreVersion(const std::string& path,
                                                    const std::string& hash) {
  std::lock_guard pass(passMu_);
  std::optional<baseline> rec = recordFor(path);
  if (!rec) return base::Fail(noBaseline());
  if (hash.empty() || hash == rec->SHA256Baseline) return restoreLocked(path);
  const auto known = knownVersionHashes(path, *rec);
  if (std::find(known.begin(), known.end(), hash) == known.end()) {
    return base::Fail(base::Error(ErrUnknownVersion.name, &ErrUnknownVersion));
  }
  std::optional<std::string> content = readBaselineBlob(hash);
  if (!content) content = gitBytesForContentHash(path, hash);
  if (!content) return base::Fail(base::Error(ErrVersionUnavailable.name, &ErrVersionUnavailable));
  const std::string current = hashPath(path);
  base::Status w = wholeCopy(*content);
  if (w) w = checkReach(path);
  if (w) w = atomicWrite(path, *content, baselineWriteMode(*rec));
  if (!w) {
    return base::Fail(base::Wrap(w.error(), fmt::format("configguard: restore-version write {}",
                                                        base::Quote(path))));
  }
  RestoreResult res;
  res.Path = path;
  res.Restored = true;
  res.BaselineHash = hash;
  res.Detail = "checked out version " + shortHash(hash);
  const int64_t now = nowMs();
  baseline updated;
  {
    std::lock_guard lock(mu_);
    baseline& b = baselines_[path];
    b.State = b.LastState = std::string(kStatePresent);
    b.SHA256Baseline = b.SHA256Last = hash;
    b.Status = std::string(kStatusOK);
    b.takeStatus(statPath(path));
    b.BaselineMode = b.Mode;
    b.LastCheckAt = now;
    updated = b;
  }
  writeBaselineBlob(hash, *content);
  (void)store_.UpsertBaseline(updated);
  (void)store_.ResolveDrift(path, now);
  audit_->logAction("restore", path, current, hash);
  broadcast({{"path", path}, {"action", "restore"}, {"version", shortHash(hash)}, {"at", now}});
  return res;
}

base::Result<RestoreResult> Watcher::AcceptDrift(const std::string& path) {
  std::lock_guard pass(passMu_);
  std::optional<baseline> rec = recordFor(path);
  if (!rec) return base::Fail(noBaseline());
  const fileSnapshot st = statPath(path);
  std::optional<std::string> content;
  if (st.Exists) {
    content = readCapped(path);
    // A file that is there but cannot be read is not an absence: taking it
    // as one would clear the baseline and drop the mirror's copy.
    if (!content) {
      return base::Failf("configguard: accept {}: file exists but cannot be read",
                         base::Quote(path));
    }
  }
  const bool present = content.has_value();
  const std::string newHash = present ? hashBytes(*content) : "";
  RestoreResult res;
  res.Path = path;
  const int64_t now = nowMs();
  std::string oldHash;
  baseline updated;
  {
    std::lock_guard lock(mu_);
    baseline& b = baselines_[path];
    oldHash = b.SHA256Baseline;
    if (present) {
      b.State = b.LastState = std::string(kStatePresent);
      b.SHA256Baseline = b.SHA256Last = newHash;
      b.takeStatus(st);
      b.BaselineMode = st.Mode;
      res.Restored = true;
      res.BaselineHash = newHash;
      res.Detail = "accepted current content as new baseline";
    } else {
      b.State = b.LastState = std::string(kStateAbsent);
      b.SHA256Baseline.clear();
      b.SHA256Last.clear();
      b.Size = 0;
      b.BaselineMode = 0;
      res.Deleted = true;
      res.Detail = "accepted absence as new baseline";
    }
    b.Status = std::string(kStatusOK);
    b.LastCheckAt = now;
    updated = b;
  }
  if (present) writeBaselineBlob(newHash, *content);
  if (gitEnabled()) {
    std::lock_guard lock(mu_);
    gitAcceptCommit(path, present ? std::string_view(*content) : std::string_view(), !present);
  }
  (void)store_.UpsertBaseline(updated);
  (void)store_.ResolveDrift(path, now);
  audit_->logAction("accept", path, oldHash, newHash);
  broadcast({{"path", path}, {"action", "accept"}, {"version", shortHash(newHash)}, {"at", now}});
  return res;
}

base::Result<QuarantineResult> Watcher::Quarantine(const std::string& path, bool restore) {
  std::lock_guard pass(passMu_);
  QuarantineResult res;
  res.Path = path;
  if (!recordFor(path)) return base::Fail(noBaseline());
  if (!base::StatPath(path).exists) {
    return base::Fail(base::Wrap(base::ErrnoError("stat " + path, ENOENT),
                                 fmt::format("configguard: quarantine: {} not present",
                                             base::Quote(path))));
  }
  if (auto reach = checkReach(path); !reach) {
    return base::Fail(base::Wrap(reach.error(), "configguard: quarantine move"));
  }
  const std::string qdir = base::JoinPath(base::DirName(path), kQuarantineDir);
  base::Status mk = base::MkdirAll(qdir, 0700);
  // The folder is the guard's own: a link in its place (shipped with a
  // cloned project, say to a folder whose files a shell runs) would carry
  // the suspicious file there.
  if (mk && base::StatPath(qdir, /*follow_symlinks=*/false).is_symlink) {
    mk = base::Fail(base::Error(base::Quote(qdir) + " is a link, not a folder of its own"));
  }
  if (!mk) return base::Fail(base::Wrap(mk.error(), "configguard: quarantine mkdir"));
  const std::string stem = fmt::format("{}.{}", base::BaseName(path), utcStamp());
  const std::string current = hashPath(path);
  // A second quarantine in the same second gets its own name; the move never
  // replaces an earlier quarantined copy.
  std::string target;
  base::Status moved = base::Fail(base::Error("no free quarantine name"));
  for (int i = 1; i <= kMaxQuarantineSuffix; ++i) {
    target = base::JoinPath(qdir, i == 1 ? stem + ".quarantine"
                                         : fmt::format("{}-{}.quarantine", stem, i));
    moved = moveAside(path, target);
    if (moved || !base::Is(moved.error(), base::kExist)) break;
  }
  if (!moved) return base::Fail(base::Wrap(moved.error(), "configguard: quarantine move"));
  res.QuarantinePath = target;
  audit_->logAction("quarantine", path, current, "");
  broadcast({{"path", path}, {"action", "quarantine"}, {"quarantinePath", target}, {"at", nowMs()}});
  if (restore) res.Restored = restoreLocked(path).has_value();
  return res;
}

base::json::OrderedJson RestoreResultJSON(const RestoreResult& r) {
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o["path"] = r.Path;
  o["restored"] = r.Restored;
  o["deleted"] = r.Deleted;
  o["baselineHash"] = r.BaselineHash;
  o["detail"] = r.Detail;
  return o;
}

base::json::OrderedJson QuarantineResultJSON(const QuarantineResult& r) {
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o["path"] = r.Path;
  o["quarantinePath"] = r.QuarantinePath;
  o["restored"] = r.Restored;
  return o;
}

}  // namespace orv::configguard
