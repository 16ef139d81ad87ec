// The project's install manifest .brindlecot/install-manifest.json: an
// append-only history of every file `init` created, changed or deleted, with
// line counts. The scaffold snapshots each path it may touch before writing
// and appends what changed afterwards. Appending never fails its caller.
// Runs of init in one project are not coordinated; single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::cli {

// Files with more lines than this on either side are counted as wholly
// removed and added instead of being compared.
inline constexpr size_t kManifestMaxDiffLines = 5000;

struct entryDiff {
  std::string kind;  // "create", "modify" or "delete"
  std::string path;
  int64_t added = 0;
  int64_t removed = 0;
  bool unchanged = false;
};

struct manifestEntry {
  std::string timestamp;
  std::string orvVersion;
  std::string source;
  std::string summary;
  entryDiff diff;
};

// What init added to the permissions of one Claude Code settings file:
// the allow and deny entries that were not there before and whether it set
// the default mode. Where such a record exists uninstall takes out only
// these, so entries the user had before init stay.
struct claudePermissionsAdded {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool defaultMode = false;
  bool operator==(const claudePermissionsAdded&) const = default;
};

struct installManifest {
  int64_t schemaVersion = 1;
  std::string projectRoot;
  std::string initializedAt;
  std::vector<manifestEntry> entries;
  // The permission allow entries init itself added to each Claude Code
  // settings file (by path): the only ones it may take out again, never the
  // user's own. Written after the entries, and only when there are any.
  std::map<std::string, std::vector<std::string>> claudeAllowAdded;
  // The same for the whole permissions object, by settings path; written
  // (after claudeAllowAdded) for every file init created or patched.
  std::map<std::string, claudePermissionsAdded> claudePermissions;
};

struct manifestSnapshot {
  std::string path;
  bool existed = false;
  std::vector<std::string> lines;
};

struct manifestTouch {
  std::string path;
  std::string source;
  std::string summary;
};

std::vector<std::string> manifestSplitLines(std::string_view text);
manifestSnapshot snapshotForManifest(const std::string& path);
entryDiff manifestDiff(const manifestSnapshot& before, const manifestSnapshot& after);
// (added, removed) from a longest common subsequence of the two line lists.
std::pair<int64_t, int64_t> manifestLCSCounts(const std::vector<std::string>& before,
                                              const std::vector<std::string>& after);
std::string installManifestPath(const std::string& projectRoot);
// A fresh manifest when the file is missing, unreadable, malformed or has
// no entries list.
installManifest readInstallManifest(const std::string& projectRoot);
void appendInstallManifest(const std::string& projectRoot, std::string_view version,
                           const std::map<std::string, manifestSnapshot>& before,
                           const std::vector<manifestTouch>& touches);
// Replaces the record of the allow entries init added to the settings file
// at settingsPath (an empty list drops it); writes the manifest only when
// that changes the record. Never fails its caller.
void manifestRecordClaudeAllowAdded(const std::string& projectRoot, const std::string& settingsPath,
                                    const std::vector<std::string>& entries);

// Records what init added to the permissions of the settings file at
// settingsPath: allow replaces the recorded allow list (it is the whole
// list of init's entries now in the file); deny entries and the default
// mode are added to what was recorded before. Writes the manifest only
// when the record changes. Never fails its caller.
void manifestRecordClaudePermissions(const std::string& projectRoot,
                                     const std::string& settingsPath,
                                     const claudePermissionsAdded& added);

// The newest entry per diff.path, in chronological order.
std::vector<manifestEntry> latestPerPath(const std::vector<manifestEntry>& entries);
// The paths whose latest entry is a creation.
std::vector<std::string> manifestCreatedPaths(const installManifest& manifest);
// Whether path lies in <projectRoot>/.brindlecot (the folder itself included).
bool manifestProjectScaffoldDir(const std::string& projectRoot, const std::string& path);

}  // namespace orv::cli
