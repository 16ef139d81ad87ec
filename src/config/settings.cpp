#include "config/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"
#include "tomlzero/tomlzero.h"

namespace orv::config {

namespace {

// The text of a settings file that is usually missing, or nothing. A
// missing one is told apart before base::ReadFile, whose error for it
// formats the system's message text: on the road of every hook call that
// is work, and pages of the C library touched, for nothing.
std::optional<std::string> readUsuallyMissing(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::nullopt;
  }
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A longer line ends the scan as if the file ended there.
constexpr size_t kMaxConfigLineBytes = 65535;

constexpr std::string_view kQuoteChars = "\"'";

// The quoted value that opens `v` ("...", '...', or a triple-quoted form
// closed on the same line), quotes included; empty when v is not quoted or
// the quote is not closed. A backslash escapes the next byte in "..." only.
std::string_view LeadingQuoted(std::string_view v) {
  if (v.empty() || (v[0] != '"' && v[0] != '\'')) return {};
  const char q = v[0];
  const std::string triple(3, q);
  if (v.starts_with(triple)) {
    size_t close = v.find(triple, 3);
    return close == std::string_view::npos ? std::string_view() : v.substr(0, close + 3);
  }
  for (size_t i = 1; i < v.size(); ++i) {
    if (q == '"' && v[i] == '\\') {
      ++i;
      continue;
    }
    if (v[i] == q) return v.substr(0, i + 1);
  }
  return {};
}

std::string ValueText(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  // A '#' inside a quoted value belongs to the value; anywhere else it
  // starts a comment.
  std::string_view quoted = LeadingQuoted(v);
  if (!quoted.empty()) {
    v = quoted;
  } else {
    v = v.substr(0, v.find('#'));
  }
  return std::string(base::Trim(base::TrimSpace(v), kQuoteChars));
}

bool AnyEnvSet(std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(),
                     [](const char* n) { return !base::Getenv(n).empty(); });
}

}  // namespace

bool IsKnownAdapter(std::string_view name) {
  return std::find(KnownAdapters.begin(), KnownAdapters.end(), name) != KnownAdapters.end();
}

std::string configPath() {
  if (!base::Getenv("ORV_DESKTOP").empty()) return Path("config.toml");
  return base::JoinPath(projectRoot(), ".brindlecot", "config.toml");
}

namespace detail {

std::string_view multilineStringOpenAfter(std::string_view line, std::string_view open) {
  size_t i = 0;
  // The end of a quoted run that starts at from: the index after its closing
  // delimiter, or npos. Backslashes escape in basic strings only.
  auto closing = [&](size_t from, std::string_view delim) -> size_t {
    for (size_t at = line.find(delim, from); at != std::string_view::npos;
         at = line.find(delim, at + 1)) {
      size_t backslashes = 0;
      if (delim[0] == '"') {
        for (size_t k = at; k > from && line[k - 1] == '\\'; --k) ++backslashes;
      }
      if (backslashes % 2 == 0) return at + delim.size();
    }
    return std::string_view::npos;
  };
  while (true) {
    if (!open.empty()) {
      const size_t end = closing(i, open);
      if (end == std::string_view::npos) return open;
      i = end;
      open = {};
    }
    while (i < line.size()) {
      const std::string_view at = line.substr(i);
      if (at[0] == '#') return {};
      if (at.starts_with("\"\"\"") || at.starts_with("'''")) {
        open = at.substr(0, 3);
        i += 3;
        break;
      }
      if (at[0] == '"' || at[0] == '\'') {
        const size_t end = closing(i + 1, at.substr(0, 1));
        if (end == std::string_view::npos) return {};  // an unclosed string ends the line
        i = end;
        continue;
      }
      ++i;
    }
    if (open.empty()) return {};
  }
}

}  // namespace detail

std::string configValue(std::string_view section, std::string_view key) {
  return configValueAt(configPath(), section, key);
}

std::string configValueAt(const std::string& path, std::string_view section, std::string_view key) {
  auto text = readUsuallyMissing(path);
  if (!text) return "";
  std::string_view rest = *text;
  std::string current;  // lines before the first header are in the empty section
  // The delimiter of a multi-line string still open: its lines are text, never
  // a header or a key (what the TOML reader reads is what this scanner reads).
  std::string_view in_string;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxConfigLineBytes) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool inside = !in_string.empty();
    in_string = detail::multilineStringOpenAfter(line, in_string);
    if (inside) continue;
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = std::string(base::TrimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    if (current != section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, eq)) != key) continue;
    return ValueText(line.substr(eq + 1));
  }
  return "";
}

std::string ReadActiveClientPin() {
  auto text = readUsuallyMissing(Path("active-agent.txt"));
  if (!text) return "";
  std::string name(base::TrimSpace(*text));
  return IsKnownAdapter(name) ? name : "";
}

base::Status WriteActiveClientPin(std::string_view name) {
  const std::string path = Path("active-agent.txt");
  if (name.empty()) {
    // RemoveFile treats a missing file as success.
    if (auto st = base::RemoveFile(path); !st) return base::FailWrap(st.error(), "config.WriteActiveClientPin");
    return base::Ok();
  }
  if (!IsKnownAdapter(name)) return base::Failf("Unknown adapter: {}", base::Quote(name));
  if (auto st = base::MkdirAll(Dir(), 0755); !st) {
    return base::FailWrap(st.error(), "config.WriteActiveClientPin");
  }
  if (auto st = base::WriteFileAtomic(path, std::string(name) + "\n", 0644); !st) {
    return base::FailWrap(st.error(), "config.WriteActiveClientPin");
  }
  return base::Ok();
}

std::string DetectClient() {
  std::string env = base::Getenv("ORV_CLIENT");
  if (!env.empty()) return env;
  std::string pin = ReadActiveClientPin();
  if (!pin.empty()) return pin;
  if (AnyEnvSet({"GROK_SESSION_ID", "GROK_HOOK_EVENT", "GROK_HOME"})) return "grok";
  if (AnyEnvSet({"CLAUDECODE", "CLAUDE_CODE_VERSION", "CLAUDE_CODE_API_KEY", "CLAUDE_CODE_ENTRYPOINT",
                 "CLAUDE_PROJECT_DIR", "CLAUDE_AGENT_SDK", "CLAUDE_COWORK_VERSION"})) {
    return "claude-code";
  }
  if (AnyEnvSet({"ANTIGRAVITY_EDITOR_APP_ROOT", "ANTIGRAVITY_AGENT"}) ||
      base::Getenv("CHROME_DESKTOP") == "antigravity.desktop") {
    return "antigravity";
  }
  if (AnyEnvSet({"CURSOR_SESSION_ID"})) return "cursor";
  if (AnyEnvSet({"WINDSURF_SESSION_ID"})) return "windsurf";
  if (AnyEnvSet({"AIDER_SESSION_ID"})) return "aider";
  if (AnyEnvSet({"GITHUB_COPILOT_TOKEN"})) return "copilot";
  if (AnyEnvSet({"NEMOCLAW_AGENT", "NEMOCLAW_SANDBOX_NAME"})) return "nemoclaw";
  if (AnyEnvSet({"REPL_ID", "REPLIT_DB_URL"})) return "replit";
  return "";
}

bool FailClosed() {
  if (base::Getenv("ORV_FAIL_OPEN") == "1") return false;
  const std::string closed = base::Getenv("ORV_FAIL_CLOSED");
  if (closed == "0") return false;
  if (closed == "1") return true;
  // Any kind of entry named fail-open counts. The fail-closed marker is not
  // read: closed is already the default.
  if (base::StatPath(Path("fail-open"), /*follow_symlinks=*/false).exists) return false;
  return true;
}

std::string AskFallback() {
  std::string env(base::TrimSpace(base::Getenv("ORV_ASK_FALLBACK")));
  if (env == "allow" || env == "deny") return env;
  std::string v = configValue("hook", "ask_fallback");
  if (v == "allow" || v == "deny") return v;
  return "deny";
}

std::string GuardrailsLevel() {
  std::string v(base::TrimSpace(base::Getenv("ORV_GUARDRAILS_LEVEL")));
  if (v.empty()) v = configValue("guardrails", "level");
  if (std::find(GuardrailsLevels.begin(), GuardrailsLevels.end(), v) != GuardrailsLevels.end()) {
    return v;
  }
  return std::string(kDefaultGuardrailsLevel);
}

bool HookRuleWriteEnforcement() {
  const std::string env = base::Getenv("ORV_RULE_WRITE_ENFORCEMENT");
  if (env == "0") return false;
  if (env == "1") return true;
  return configValue("hook", "rule_write_enforcement") != "false";
}

bool TerminalGoverned() {
  const std::string v = base::ToLower(base::TrimSpace(configValue("terminal", "govern")));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

GlobalStore GlobalStoreStatus() {
  auto text = base::ReadFile(configPath());
  if (!text) {
    if (base::Is(text.error(), base::kNotExist)) return {false, true};
    return {false, false};
  }
  auto doc = tomlzero::Parse(*text);
  if (!doc) return {false, false};
  const tomlzero::Value* db = tomlzero::Find(doc->Root, "database");
  if (db == nullptr) return {false, true};
  if (!db->is_table()) return {false, false};
  bool enabled = false;
  if (const tomlzero::Value* v = db->Find("global_store")) {
    if (!v->is_boolean()) return {false, false};
    enabled = v->boolean();
  }
  if (const tomlzero::Value* v = db->Find("global_db_path")) {
    if (!v->is_string() || base::TrimSpace(v->string()).empty()) return {enabled, false};
  }
  if (const tomlzero::Value* v = db->Find("global_priority_offset")) {
    if (!v->is_integer()) return {enabled, false};
  }
  return {enabled, true};
}

bool DashboardAuthEnabled() {
  // The one explicit switch. Test-runner variables (BUN_TEST, NODE_ENV=test)
  // do not turn authentication off: any process environment could carry them.
  if (base::Getenv("ORV_DASHBOARD_TOKEN") == "disable") return false;
  bool truncated = false;
  auto text = base::ReadFileCapped(Path("dashboard-auth.json"), kMaxDashboardAuthBytes, &truncated);
  if (!text || truncated) return true;
  auto doc = base::json::Parse(base::TrimSpace(*text));
  if (!doc || !doc->is_object()) return true;
  const base::json::OrderedJson* enabled = base::json::Field(*doc, "enabled");
  // Only a readable, explicit "off" turns authentication off.
  if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) return false;
  return true;
}

}  // namespace orv::config
