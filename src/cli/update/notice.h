// The update notice: a small box on standard error naming a newer published
// version. What is known comes from update-check.json in the data home,
// refreshed by a background check (a thread of the command's process) when
// it is older than a day; the command never waits for that check. The
// notice version is one process-wide value, guarded by a lock, shared by
// the check and the root's pre-run hook.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace orv::cmdline {
class Command;
}

namespace orv::cli {

inline constexpr int64_t kUpdateCheckMaxAgeMs = 86'400'000;  // a day
// Bytes of a published version the notice shows at most.
inline constexpr size_t kNoticeVersionBytes = 64;

struct updateCheckState {
  int64_t last_checked = 0;    // "last_checked": Unix milliseconds
  std::string latest_version;  // "latest_version"
};

std::string updateCheckStatePath();  // <data home>/update-check.json
// The cache when it can be read and parsed, names a version and has a
// positive last_checked; none otherwise.
std::optional<updateCheckState> loadUpdateCheckState();
// Writes the cache through a temporary file and a rename; errors are ignored.
void saveUpdateCheckState(int64_t last_checked_ms, const std::string& latest_version);

// The version <release>/cli/latest.json publishes (3 s, status 200 only);
// empty on any failure or without a release address.
std::string fetchNoticeVersion();
// True when version is newer than the running one.
bool noticeIsNewerVersion(std::string_view version);

// Loads the cache, takes its version as the notice version when it is
// newer, and starts the background check when the cache is missing or
// more than a day old. Does nothing under ORV_NO_UPDATE_CHECK or on a
// store-managed build (ORV_MAS=1). Returns at once.
void scheduleUpdateCheck();
// A background check has not finished yet.
bool updateCheckPending();

// The nearest quiet name (hook, eval, mcp-server, audit-worker, probe) from
// the command up to the root, else the command's own name; "" for none.
std::string noticeCommandTreeKey(const cmdline::Command* cmd);
// Whether a notice may be printed for the key: a notice version is known
// and the key is not a quiet name.
bool shouldPrintUpdateNotice(std::string_view key);
// Prints the box to err (one write) when shouldPrintUpdateNotice(key).
void printUpdateNotice(std::ostream& err, std::string_view key);

// The shown form of a published version: control characters (C0, DEL, C1)
// and invalid UTF-8 removed, then cut to kNoticeVersionBytes at a
// character boundary, so a release server cannot drive the terminal.
std::string noticeDisplayVersion(std::string_view version);

// Tests: sets the process-wide notice version.
void setNoticeVersionForTest(const std::string& version);

}  // namespace orv::cli
