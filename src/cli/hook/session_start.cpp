// `orv hook session-start` (SessionStart): records the session's opening,
// shows the person a one-line governance banner and gives the model the
// project's ambient knowledge digest.
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/hook/lifecycle.h"
#include "cli/hook/knowledge.h"
#include "cli/probes.h"
#include "cli/rule_files.h"
#include "config/paths.h"
#include "db/db.h"

namespace orv::cli {

namespace {

constexpr char kSessionStartShort[] =
    "SessionStart — record session open + emit banner & ambient knowledge (exits 0)";
constexpr char kSessionStartLong[] =
    "SessionStart lifecycle hook. Reads {session_id, cwd, transcript_path} from stdin, writes a "
    "__session audit row (event='open'), and prints {systemMessage, hookSpecificOutput}: a "
    "governance banner (rule count and dashboard) and the project's ambient knowledge digest as "
    "additional context. Always exits 0.";

}  // namespace

// Decides whether the SessionStart banner is shown. ORV_SESSION_BANNER set to exactly "0" or "1"
// decides outright, and any other value falls through to config.toml in the parent of the rules
// directory. The banner is shown when there is no rules directory, the file can't be read, or
// there is no session_banner key under [hook].
bool lifecycleSessionBannerEnabled(const std::string& dir) {
  const std::string forced = base::Getenv("ORV_SESSION_BANNER");
  if (forced == "0") return false;
  if (forced == "1") return true;
  const std::string rules = findRulesDir(dir);
  if (rules.empty()) return true;
  auto text = base::ReadFile(base::JoinPath(base::DirName(rules), "config.toml"));
  if (!text) return true;
  bool in_hook = false;
  for (const std::string& raw : base::Split(*text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // A section header turns the scan on only for a line that trims to exactly "[hook]". Every
    // other header turns it off, "[ hook ]" included.
    if (line.starts_with('[')) {
      in_hook = line == "[hook]";
      continue;
    }
    if (!in_hook) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, eq)) != "session_banner") continue;
    std::string_view value = line.substr(eq + 1);
    // The first session_banner key under [hook] decides. After a # comment is cut and the value
    // trimmed, only the bare word false hides the banner: `session_banner = false # quiet` hides
    // it, while `session_banner = "false"` shows it.
    if (size_t hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
    return base::TrimSpace(value) != "false";
  }
  return true;
}

// Returns the rule count and whether it is known. Rules listed by the database win when there are
// any; otherwise the rule files under the rules directory are counted. With neither, the count is
// 0 and is known only if the database opened: an empty database and no rule files give {0, true},
// a database that won't open gives {0, false}. The result of Close is ignored.
std::pair<int64_t, bool> lifecycleResolveEffectiveRuleCount(const std::string& dir) {
  bool opened = false;
  if (auto store = db::OpenOneShot(config::DBPath())) {
    opened = true;
    auto listed = (*store)->ListRules();
    (void)(*store)->Close();
    if (listed && !listed->empty()) return {static_cast<int64_t>(listed->size()), true};
  }
  if (const std::string rules = findRulesDir(dir); !rules.empty()) {
    if (auto rows = rulesFromFiles(rules)) return {static_cast<int64_t>(rows->size()), true};
  }
  return {0, opened};
}

std::string lifecycleBuildSessionStartBanner(const std::string& dir) {
  if (!lifecycleSessionBannerEnabled(dir)) return "";
  const auto [count, known] = lifecycleResolveEffectiveRuleCount(dir);
  const std::string url = lifecycleDashboardURL();
  // The dashboard is probed with kLifecycleHealthProbeTimeout. When it does not answer, the banner
  // adds the hint to run orv serve.
  const std::string dashboard = lifecycleDashboardUp(url, kLifecycleHealthProbeTimeout)
                                    ? "Dashboard: " + url
                                    : fmt::format("Dashboard: {} (run: orv serve)", url);
  // An unknown count gives the plain line with no number, and a known 0 gives the warning.
  // Otherwise 3 rules with the dashboard up give "ORV: 3 rules active · Dashboard: <url>", and a
  // count of 1 drops the s.
  if (!known) return "ORV: governance active · " + dashboard;
  if (count == 0) {
    return "ORV: ⚠ NOT enforcing here — 0 rules apply to this directory · run `orv init` to "
           "govern it · " +
           dashboard;
  }
  return fmt::format("ORV: {} rule{} active · {}", count, count == 1 ? "" : "s", dashboard);
}

// Returns empty when there is no rules directory or its ambient entries fail to load.
std::string lifecycleBuildAmbientContext(const std::string& dir) {
  const std::string rules = findRulesDir(dir);
  if (rules.empty()) return "";
  auto entries = loadAmbientEntries(rules);
  if (!entries) return "";
  return buildKnowledgeDigest(*entries);
}

std::string lifecycleSessionStartOutput(const std::string& digest, const std::string& banner) {
  base::json::Json out = base::json::Json::object();
  if (!digest.empty()) {
    out["hookSpecificOutput"] = {{"additionalContext", digest}, {"hookEventName", "SessionStart"}};
  }
  if (!banner.empty()) out["systemMessage"] = banner;
  // With neither a digest nor a banner, nothing at all is printed, not even an empty {}.
  if (out.empty()) return "";
  return base::json::Write(out);
}

int lifecycleRunSessionStart(std::string_view input, const std::string& cwd, std::ostream& out) {
  std::string session_id, input_cwd, transcript;
  if (auto doc = base::json::ParseSorted(input); doc && doc->is_object()) {
    session_id = lifecycleStrField(*doc, {"session_id", "sessionId"});
    input_cwd = lifecycleStrField(*doc, {"cwd"});
    transcript = lifecycleStrField(*doc, {"transcript_path", "transcriptPath"});
  }
  // The cwd from the input wins over the process's directory. The chosen one is used for the audit
  // row, the banner and the digest alike.
  const std::string dir = input_cwd.empty() ? cwd : input_cwd;
  // Unlike the four event hooks, this row always carries transcript_path, empty when the input
  // gave none.
  const base::json::Json event = {{"cwd", dir}, {"event", "open"}, {"transcript_path", transcript}};
  lifecycleWriteAuditRow(base::json::Write(event), session_id);

  const std::string banner = lifecycleBuildSessionStartBanner(dir);
  const std::string digest = lifecycleBuildAmbientContext(dir);
  out << lifecycleSessionStartOutput(digest, banner);
  out.flush();
  return 0;
}

std::unique_ptr<cmdline::Command> newHookSessionStartCmd(lifecycleExitFunc exit) {
  return detail::lifecycleCommand(
      {.use = "session-start", .short_help = kSessionStartShort, .long_help = kSessionStartLong},
      /*ensure_client=*/true,
      [](cmdline::Command& cmd) {
        return lifecycleRunSessionStart(detail::lifecycleReadAll(cmd.InOrStdin()),
                                        base::CurrentDir(), cmd.OutOrStdout());
      },
      std::move(exit));
}

std::unique_ptr<cmdline::Command> newHookSessionStartCmd() {
  return newHookSessionStartCmd(lifecycleProcessExit);
}

}  // namespace orv::cli
