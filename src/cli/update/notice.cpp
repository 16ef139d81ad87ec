/*
 * Drives the "new version available" notice. scheduleUpdateCheck, run before a command, first
 * takes a newer version from update-check.json. When that cache is missing or older than
 * kUpdateCheckMaxAgeMs, it starts one detached thread that fetches the published version, rewrites
 * the cache and raises the notice. printUpdateNotice later draws a box on standard error when a
 * version is set and the command is not in a quiet tree. The version string is shared between
 * threads under a mutex, and gChecksPending counts checks still in flight. ORV_NO_UPDATE_CHECK or
 * ORV_MAS=1 turns the checks off.
 */
#include "cli/update/notice.h"

#include <atomic>
#include <mutex>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/update/channel.h"
#include "cmdline/command.h"
#include "config/paths.h"
#include "orv/build_info.h"
#include "update/release.h"
#include "update/version.h"

namespace orv::cli {

namespace {

// Bound on one fetch of the published version.
constexpr auto kNoticeFetchTimeout = std::chrono::seconds(3);
constexpr size_t kUpdateCheckFileBytes = 64 * 1024;
constexpr size_t kMinBoxWidth = 19;  // the width of "  Run: orv update  "
// Commands in these trees never print a notice; noticeCommandTreeKey returns the first ancestor
// with one of these names.
constexpr std::string_view kQuietNames[] = {"hook", "eval", "mcp-server", "audit-worker", "probe"};

// The notice version, shared by the pre-run hook and the background check.
// Allocated once and never destroyed: a check still running when the
// process ends must not meet a destroyed lock.
struct NoticeVersion {
  std::mutex mu;
  std::string value;
};

NoticeVersion& noticeVersion() {
  static NoticeVersion* v = new NoticeVersion;
  return *v;
}

// Raised before a check thread starts and lowered when it finishes or cannot be started.
std::atomic<int> gChecksPending{0};

void setNoticeVersion(const std::string& version) {
  NoticeVersion& v = noticeVersion();
  std::lock_guard lock(v.mu);
  v.value = version;
}

std::string currentNoticeVersion() {
  NoticeVersion& v = noticeVersion();
  std::lock_guard lock(v.mu);
  return v.value;
}

bool isQuietName(std::string_view name) {
  for (std::string_view q : kQuietNames) {
    if (name == q) return true;
  }
  return false;
}

bool updateChecksOff() {
  // Any non-empty value turns checks off, even "0".
  return !base::Getenv("ORV_NO_UPDATE_CHECK").empty() || base::Getenv("ORV_MAS") == "1";
}

std::string fetchNoticeVersionFrom(const std::string& url) {
  // Any failure gives "": a request error, a status other than 200, a body that is not an object,
  // or a missing or non-string "version".
  auto resp = base::http::Do({.url = url, .timeout = kNoticeFetchTimeout});
  if (!resp || resp->status != 200) return "";
  auto doc = base::json::Parse(resp->body);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void saveUpdateCheckStateAt(const std::string& path, int64_t last_checked_ms,
                            const std::string& latest_version) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["last_checked"] = last_checked_ms;
  j["latest_version"] = latest_version;
  (void)base::MkdirAll(base::DirName(path), 0755);
  // A temporary name of its own, so concurrent checks of several commands
  // never write into one another's file; the last rename wins.
  (void)base::WriteFileAtomicWith(path, base::json::WriteIndent(j) + "\n", 0644,
                                  {.temp_prefix = base::BaseName(path) + ".",
                                   .report_dir_sync_error = false});
}

// One background check. What it needs of the environment was read before
// it started, so it reads no setting while the command runs.
void runBackgroundCheck(const std::string& url, const std::string& cachePath) {
  const std::string published = fetchNoticeVersionFrom(url);
  // An empty result leaves the cache alone so a later command retries. A success records the time
  // even when the version is not newer, which holds off rechecks for kUpdateCheckMaxAgeMs.
  if (!published.empty()) {
    saveUpdateCheckStateAt(cachePath, base::UnixMillis(base::Now()), published);
    if (noticeIsNewerVersion(published)) setNoticeVersion(published);
  }
  // Lowered last, after any setNoticeVersion, so a caller that sees updateCheckPending false also
  // sees the version that was set.
  gChecksPending.fetch_sub(1);
}

}  // namespace

std::string updateCheckStatePath() { return config::Path("update-check.json"); }

std::optional<updateCheckState> loadUpdateCheckState() {
  auto text = base::ReadFileCapped(updateCheckStatePath(), kUpdateCheckFileBytes);
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  updateCheckState s;
  // last_checked may be an integer or a float, which is truncated. Absent or null leaves the
  // default, and any other type rejects the whole file.
  if (const auto* v = base::json::Field(*doc, "last_checked")) {
    if (v->is_number_integer()) {
      s.last_checked = v->get<int64_t>();
    } else if (v->is_number_float()) {
      s.last_checked = static_cast<int64_t>(v->get<double>());
    } else if (!v->is_null()) {
      return std::nullopt;
    }
  }
  if (!base::json::ReadOptionalString(*doc, "latest_version", &s.latest_version)) {
    return std::nullopt;
  }
  // A record with no version or a non-positive time counts as no cache, which makes the next check
  // due.
  if (s.latest_version.empty() || s.last_checked <= 0) return std::nullopt;
  return s;
}

void saveUpdateCheckState(int64_t last_checked_ms, const std::string& latest_version) {
  saveUpdateCheckStateAt(updateCheckStatePath(), last_checked_ms, latest_version);
}

std::string fetchNoticeVersion() {
  const std::string url = update::LatestVersionURL();
  return url.empty() ? "" : fetchNoticeVersionFrom(url);
}

bool noticeIsNewerVersion(std::string_view version) {
  return update::IsNewerVersion(build::kVersion, version);
}

void scheduleUpdateCheck() {
  if (updateChecksOff()) return;
  const std::optional<updateCheckState> cache = loadUpdateCheckState();
  // A newer cached version is shown at once, without waiting for the fetch.
  if (cache && noticeIsNewerVersion(cache->latest_version)) setNoticeVersion(cache->latest_version);
  // The age must strictly exceed the limit: a check exactly kUpdateCheckMaxAgeMs old is not yet
  // due.
  const bool due =
      !cache || base::UnixMillis(base::Now()) - cache->last_checked > kUpdateCheckMaxAgeMs;
  if (!due) return;
  // Without a release address there is nothing to ask.
  std::string url = update::LatestVersionURL();
  if (url.empty()) return;
  gChecksPending.fetch_add(1);
  try {
    // The URL and cache path are copied into the thread at start, so the thread reads no setting
    // later; std::thread throws when no thread can be created, and the catch undoes the count.
    std::thread(runBackgroundCheck, std::move(url), updateCheckStatePath()).detach();
  } catch (...) {
    gChecksPending.fetch_sub(1);  // no thread to be had: no check this time
  }
}

bool updateCheckPending() { return gChecksPending.load() > 0; }

std::string noticeCommandTreeKey(const cmdline::Command* cmd) {
  if (cmd == nullptr) return "";
  // Walks from the command up to the root, so a subcommand under "mcp-server" gets the key
  // "mcp-server" and stays quiet. Otherwise the key is the command's own name; a null command
  // gives "".
  for (const cmdline::Command* c = cmd; c != nullptr; c = c->Parent()) {
    const std::string name = c->Name();
    if (isQuietName(name)) return name;
  }
  return cmd->Name();
}

bool shouldPrintUpdateNotice(std::string_view key) {
  if (isQuietName(key)) return false;
  // The version is set only when it is newer than the running one, so a non-empty value alone
  // decides.
  return !currentNoticeVersion().empty();
}

std::string noticeDisplayVersion(std::string_view version) {
  // Drops undecodable bytes and C0 and C1 control characters, DEL included, so the published
  // string cannot put escape sequences on the terminal. It then cuts to kNoticeVersionBytes on a
  // UTF-8 boundary; for example "1.2\x1b[31m" becomes "1.2[31m".
  std::string out;
  for (size_t i = 0; i < version.size();) {
    const base::DecodedRune d = base::DecodeRune(version, i);
    const bool invalid = d.rune == base::kRuneError && d.size == 1;
    const bool control = d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F);
    if (!invalid && !control) out.append(version.substr(i, d.size));
    i += d.size;
  }
  return std::string(base::TruncateUTF8(out, kNoticeVersionBytes));
}

void printUpdateNotice(std::ostream& err, std::string_view key) {
  if (!shouldPrintUpdateNotice(key)) return;
  const std::string version = noticeDisplayVersion(currentNoticeVersion());
  const std::string suffix = updateReadChannel() == "unstable" ? " (unstable)" : "";
  const std::string message =
      "  orv " + version + suffix + " is available  (you have " + build::kVersion + ")  ";
  const std::string second = "  Run: orv update  ";

  // Box-drawing characters are used only when TERM or WT_SESSION is set; otherwise plain ASCII.
  const bool rounded = !base::Getenv("TERM").empty() || !base::Getenv("WT_SESSION").empty();
  const std::string_view tl = rounded ? "╭" : "+", tr = rounded ? "╮" : "+";
  const std::string_view bl = rounded ? "╰" : "+", br = rounded ? "╯" : "+";
  const std::string_view h = rounded ? "─" : "-", v = rounded ? "│" : "|";

  // The width follows the first line's length, never below kMinBoxWidth, and both lines are padded
  // with spaces to it; the min keeps the padding from underflowing.
  const size_t width = std::max(message.size(), kMinBoxWidth);
  std::string rule;
  for (size_t i = 0; i < width; ++i) rule.append(h);
  auto padded = [width](const std::string& line) {
    return line + std::string(width - std::min(width, line.size()), ' ');
  };
  std::string box = "\n";
  box.append(tl).append(rule).append(tr).append("\n");
  box.append(v).append(padded(message)).append(v).append("\n");
  box.append(v).append(padded(second)).append(v).append("\n");
  box.append(bl).append(rule).append(br).append("\n");
  err << box << std::flush;
}

// Lets tests set the notice version without a cache or a fetch.
void setNoticeVersionForTest(const std::string& version) { setNoticeVersion(version); }

}  // namespace orv::cli
