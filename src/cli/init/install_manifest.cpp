/*
 * Keeps the project's install manifest, a JSON history of the files init touched. Files are
 * snapshotted as line lists, and each before/after pair is diffed into line counts by a longest
 * common subsequence. The manifest is updated by reading it whole, changing it in memory and
 * rewriting it, all under a lock on the project's `.brindlecot` folder. Any malformed part of a
 * stored manifest makes it read as fresh, and write failures are swallowed. A caller snapshots
 * each path before changing it and calls `appendInstallManifest` afterwards. The same manifest
 * also records which permission entries init added to settings files, so removal can take out only
 * those.
 */
#include "cli/init/install_manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "cli/atomic_write.h"

namespace orv::cli {

namespace {

using base::json::Field;
using base::json::OrderedJson;

// Gives the stamp for `initializedAt` and for entry timestamps; one call per append, so entries
// added together share it.
std::string nowRFC3339() { return base::FormatRFC3339(base::Now(), false, /*utc=*/false); }

using base::json::ReadOptionalString;

bool readInt(const OrderedJson& obj, std::string_view key, int64_t* out) {
  const OrderedJson* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number_integer() && !v->is_number_unsigned()) return false;
  *out = v->get<int64_t>();
  return true;
}

// A null entry is accepted and kept as an all-default entry. A missing `diff` leaves the default
// diff: empty kind and path, zero counts.
bool readEntry(const OrderedJson& v, manifestEntry& e) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!ReadOptionalString(v, "timestamp", &e.timestamp) ||
      !ReadOptionalString(v, "orvVersion", &e.orvVersion) ||
      !ReadOptionalString(v, "source", &e.source) ||
      !ReadOptionalString(v, "summary", &e.summary)) {
    return false;
  }
  const OrderedJson* d = Field(v, "diff");
  if (d == nullptr || d->is_null()) return true;
  if (!d->is_object()) return false;
  if (!ReadOptionalString(*d, "kind", &e.diff.kind) ||
      !ReadOptionalString(*d, "path", &e.diff.path) || !readInt(*d, "added", &e.diff.added) ||
      !readInt(*d, "removed", &e.diff.removed)) {
    return false;
  }
  // `unchanged` is optional; when it is present it must be a boolean, or the entry and the
  // manifest are rejected.
  if (const OrderedJson* u = Field(*d, "unchanged"); u != nullptr && !u->is_null()) {
    if (!u->is_boolean()) return false;
    e.diff.unchanged = u->get<bool>();
  }
  return true;
}

}  // namespace

// Splits on LF only, so a CR stays at the end of its line. One trailing empty piece is dropped, so
// a final newline does not count as a line. For example, "a\nb\n" and "a\nb" both give [a, b],
// "a\n\n" gives [a, ""], and "" gives none.
std::vector<std::string> manifestSplitLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// An unreadable file is recorded the same as a missing one: `existed` false, no lines.
manifestSnapshot snapshotForManifest(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {path, false, {}};
  return {path, true, manifestSplitLines(*text)};
}

// Returns (added, removed) as (|b| − L, |a| − L), where L is the LCS length. With a=[x,y,z] and
// b=[x,z,w], L is 2 (x, z), giving (1, 1). Above the line cap no table is built, and the result is
// all of b added and all of a removed.
std::pair<int64_t, int64_t> manifestLCSCounts(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  if (a.size() > kManifestMaxDiffLines || b.size() > kManifestMaxDiffLines) {
    return {static_cast<int64_t>(b.size()), static_cast<int64_t>(a.size())};
  }
  // The usual LCS table filled from the end, kept as two rows: the result is
  // the same as with the whole table, in linear memory.
  std::vector<uint32_t> next(b.size() + 1, 0), cur(b.size() + 1, 0);
  // `next` holds row i+1 and `cur` row i; after the final swap, `next[0]` is the LCS of the whole
  // lists.
  for (size_t i = a.size(); i-- > 0;) {
    cur[b.size()] = 0;
    for (size_t j = b.size(); j-- > 0;) {
      cur[j] = a[i] == b[j] ? next[j + 1] + 1 : std::max(next[j], cur[j + 1]);
    }
    std::swap(cur, next);
  }
  const int64_t l = next[0];
  return {static_cast<int64_t>(b.size()) - l, static_cast<int64_t>(a.size()) - l};
}

// The path comes from the after side unless the file is gone. A path that never existed, or that
// was created empty, is marked unchanged so appending drops it. A deletion is never marked
// unchanged, even of an empty file.
entryDiff manifestDiff(const manifestSnapshot& before, const manifestSnapshot& after) {
  entryDiff d;
  d.path = after.existed ? after.path : before.path;
  if (!before.existed && !after.existed) {
    d.kind = "create";
    d.unchanged = true;
  } else if (!before.existed) {
    d.kind = "create";
    d.added = static_cast<int64_t>(after.lines.size());
    d.unchanged = after.lines.empty();
  } else if (!after.existed) {
    d.kind = "delete";
    d.removed = static_cast<int64_t>(before.lines.size());
  } else {
    d.kind = "modify";
    if (before.lines == after.lines) {
      d.unchanged = true;
    } else {
      std::tie(d.added, d.removed) = manifestLCSCounts(before.lines, after.lines);
    }
  }
  return d;
}

std::string installManifestPath(const std::string& projectRoot) {
  return base::JoinPath(projectRoot, ".brindlecot", "install-manifest.json");
}

// Any type error in the top fields or in any entry discards everything read and returns the fresh
// manifest. A later write then replaces the file with only what that run adds. A stored manifest
// without `initializedAt` keeps it empty; only the fresh one gets the current time.
installManifest readInstallManifest(const std::string& projectRoot) {
  installManifest fresh;
  fresh.projectRoot = projectRoot;
  fresh.initializedAt = nowRFC3339();
  auto text = base::ReadFile(installManifestPath(projectRoot));
  if (!text) return fresh;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return fresh;
  const OrderedJson* entries = Field(*doc, "entries");
  if (entries == nullptr || !entries->is_array()) return fresh;
  installManifest m;
  if (!readInt(*doc, "schemaVersion", &m.schemaVersion) ||
      !ReadOptionalString(*doc, "projectRoot", &m.projectRoot) ||
      !ReadOptionalString(*doc, "initializedAt", &m.initializedAt)) {
    return fresh;
  }
  for (const OrderedJson& v : *entries) {
    manifestEntry e;
    if (!readEntry(v, e)) return fresh;
    m.entries.push_back(std::move(e));
  }
  // A stored 0 or an absent `schemaVersion` both end as 1, and an empty `projectRoot` is replaced
  // by the argument.
  if (m.schemaVersion == 0) m.schemaVersion = 1;
  if (m.projectRoot.empty()) m.projectRoot = projectRoot;
  // A record of another shape is ignored: nothing of the user's is taken
  // out on its word.
  if (const OrderedJson* added = Field(*doc, "claudeAllowAdded"); added && added->is_object()) {
    // Lists that are not arrays are skipped, non-string items are dropped, and a path whose list
    // ends empty is not kept.
    for (const auto& [path, list] : added->items()) {
      if (!list.is_array()) continue;
      std::vector<std::string> entries;
      for (const OrderedJson& v : list) {
        if (v.is_string()) entries.push_back(v.get<std::string>());
      }
      if (!entries.empty()) m.claudeAllowAdded[path] = std::move(entries);
    }
  }
  // Unlike the allow lists, a record here is kept even when both of its lists are empty.
  if (const OrderedJson* added = Field(*doc, "claudePermissionsAdded"); added && added->is_object()) {
    auto strings = [](const OrderedJson& rec, const char* key) {
      std::vector<std::string> out;
      if (const OrderedJson* list = Field(rec, key); list && list->is_array()) {
        for (const OrderedJson& v : *list) {
          if (v.is_string()) out.push_back(v.get<std::string>());
        }
      }
      return out;
    };
    for (const auto& [path, rec] : added->items()) {
      if (!rec.is_object()) continue;
      claudePermissionsAdded r;
      r.allow = strings(rec, "allow");
      r.deny = strings(rec, "deny");
      const OrderedJson* mode = Field(rec, "defaultMode");
      // Only a boolean true counts; a missing, non-boolean or false value gives false.
      r.defaultMode = mode != nullptr && mode->is_boolean() && mode->get<bool>();
      m.claudePermissions[path] = std::move(r);
    }
  }
  return m;
}

namespace {

// The whole file, rewritten; a failure is ignored.
void writeInstallManifest(const std::string& projectRoot, const installManifest& m) {
  // Silently gives up when the folder cannot be made. Keys are written in this fixed order, and
  // the two permission sections are written only when they are non-empty.
  if (!base::MkdirAll(base::JoinPath(projectRoot, ".brindlecot"), 0755)) return;
  OrderedJson doc = OrderedJson::object();
  doc["schemaVersion"] = m.schemaVersion;
  doc["projectRoot"] = m.projectRoot;
  doc["initializedAt"] = m.initializedAt;
  OrderedJson entries = OrderedJson::array();
  for (const manifestEntry& e : m.entries) {
    OrderedJson d = OrderedJson::object();
    d["kind"] = e.diff.kind;
    d["path"] = e.diff.path;
    d["added"] = e.diff.added;
    d["removed"] = e.diff.removed;
    d["unchanged"] = e.diff.unchanged;
    OrderedJson row = OrderedJson::object();
    row["timestamp"] = e.timestamp;
    row["orvVersion"] = e.orvVersion;
    row["source"] = e.source;
    row["summary"] = e.summary;
    row["diff"] = std::move(d);
    entries.push_back(std::move(row));
  }
  doc["entries"] = std::move(entries);
  if (!m.claudeAllowAdded.empty()) {
    OrderedJson added = OrderedJson::object();
    for (const auto& [path, list] : m.claudeAllowAdded) added[path] = list;
    doc["claudeAllowAdded"] = std::move(added);
  }
  if (!m.claudePermissions.empty()) {
    OrderedJson added = OrderedJson::object();
    for (const auto& [path, rec] : m.claudePermissions) {
      OrderedJson r = OrderedJson::object();
      r["allow"] = rec.allow;
      r["deny"] = rec.deny;
      r["defaultMode"] = rec.defaultMode;
      added[path] = std::move(r);
    }
    doc["claudePermissionsAdded"] = std::move(added);
  }
  (void)atomicWriteMode(installManifestPath(projectRoot), base::json::WriteIndent(doc) + "\n",
                        0644);
}

}  // namespace

namespace {

// Held while a run reads, extends and rewrites the manifest, so two runs of
// init at once do not drop each other's entries. The project's .brindlecot
// folder itself is locked: no lock file is left behind for uninstall to
// trip over. A lock that cannot be taken does not stop the write.
class ManifestLock {
 public:
  // `flock` is retried only on EINTR. Any other failure, or a folder that cannot be opened, leaves
  // the caller running without the lock.
  explicit ManifestLock(const std::string& projectRoot) {
    const std::string dir = base::JoinPath(projectRoot, ".brindlecot");
    (void)base::MkdirAll(dir, 0755);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor releases the `flock`.
  ~ManifestLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ManifestLock(const ManifestLock&) = delete;
  ManifestLock& operator=(const ManifestLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// Writes nothing in two cases: an empty list with no stored record, or a non-empty list equal to
// the stored one. In every other case the record is erased (the erase branch is reached only with
// a found iterator) or replaced.
void manifestRecordClaudeAllowAdded(const std::string& projectRoot, const std::string& settingsPath,
                                    const std::vector<std::string>& entries) {
  const ManifestLock lock(projectRoot);
  installManifest m = readInstallManifest(projectRoot);
  auto it = m.claudeAllowAdded.find(settingsPath);
  if (entries.empty() ? it == m.claudeAllowAdded.end()
                      : it != m.claudeAllowAdded.end() && it->second == entries) {
    return;
  }
  if (entries.empty()) {
    m.claudeAllowAdded.erase(it);
  } else {
    m.claudeAllowAdded[settingsPath] = entries;
  }
  writeInstallManifest(projectRoot, m);
}

// The new deny list keeps its own order, then gains older entries it lacks; for example, recorded
// [A] with new [B] becomes [B, A]. `defaultMode` is ORed, so once recorded true it stays true. The
// manifest is rewritten only when the merged record differs from the stored one.
void manifestRecordClaudePermissions(const std::string& projectRoot,
                                     const std::string& settingsPath,
                                     const claudePermissionsAdded& added) {
  const ManifestLock lock(projectRoot);
  installManifest m = readInstallManifest(projectRoot);
  claudePermissionsAdded next = added;
  if (auto it = m.claudePermissions.find(settingsPath); it != m.claudePermissions.end()) {
    for (const std::string& d : it->second.deny) {
      if (std::find(next.deny.begin(), next.deny.end(), d) == next.deny.end()) next.deny.push_back(d);
    }
    next.defaultMode = next.defaultMode || it->second.defaultMode;
    if (it->second == next) return;
  }
  m.claudePermissions[settingsPath] = std::move(next);
  writeInstallManifest(projectRoot, m);
}

// Diffs are computed before the lock is taken. A touch whose path is absent from `before` counts
// as not existing before, so any file now present there is a creation. When every touch is
// unchanged, the manifest is neither read nor written. Two touches of one path give two entries.
void appendInstallManifest(const std::string& projectRoot, std::string_view version,
                           const std::map<std::string, manifestSnapshot>& before,
                           const std::vector<manifestTouch>& touches) {
  struct Kept {
    const manifestTouch* touch;
    entryDiff diff;
  };
  std::vector<Kept> kept;
  for (const manifestTouch& t : touches) {
    auto it = before.find(t.path);
    const manifestSnapshot prior = it != before.end() ? it->second : manifestSnapshot{t.path};
    entryDiff d = manifestDiff(prior, snapshotForManifest(t.path));
    if (!d.unchanged) kept.push_back({&t, std::move(d)});
  }
  if (kept.empty()) return;
  const ManifestLock lock(projectRoot);
  installManifest m = readInstallManifest(projectRoot);
  const std::string stamp = nowRFC3339();
  for (Kept& k : kept) {
    m.entries.push_back({stamp, std::string(version), k.touch->source, k.touch->summary,
                         std::move(k.diff)});
  }
  writeInstallManifest(projectRoot, m);
}

// Walks from the end, so the first entry seen for a path is its newest; the result is then
// reversed back into chronological order.
std::vector<manifestEntry> latestPerPath(const std::vector<manifestEntry>& entries) {
  std::vector<manifestEntry> out;
  std::set<std::string> seen;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (seen.insert(it->diff.path).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// A file created and later modified has a latest entry of kind "modify" and is not listed.
std::vector<std::string> manifestCreatedPaths(const installManifest& manifest) {
  std::vector<std::string> out;
  for (const manifestEntry& e : latestPerPath(manifest.entries)) {
    if (e.diff.kind == "create") out.push_back(e.diff.path);
  }
  return out;
}

// Appending "/" to both sides lets the folder itself match while a sibling such as
// ".brindlecot-old" does not. Relative paths are taken against `projectRoot`.
bool manifestProjectScaffoldDir(const std::string& projectRoot, const std::string& path) {
  const std::string folder = base::CleanPath(base::JoinPath(projectRoot, ".brindlecot")) + "/";
  const std::string full =
      base::CleanPath(path.starts_with("/") ? path : base::JoinPath(projectRoot, path)) + "/";
  return full.starts_with(folder);
}

}  // namespace orv::cli
