/*
 * Finds Claude Code settings files and checks whether they register the program's hook.
 * FindSettingsFile and FindProjectRoot rely on walkUpFor's bounded climb toward the home folder.
 * CheckHookWiring reads the user file, the found project file and the local file beside it, and
 * passes each text to settingsRegistersOrvHook. Both checkers first run stripJSONC, so settings
 * with comments and trailing commas still parse, and then match commands with RE2 patterns.
 * settingsRegistersOrvHook looks only at PreToolUse command fields, while RegistersOrvHook
 * searches every string under the chosen event.
 */
#include "config/hookwiring.h"

#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::config {

namespace {

using base::json::OrderedJson;

// Bounds the folder climb in walkUpFor even when the home folder is never met on the way up.
constexpr int kMaxWalkLevels = 50;
// JSON nesting walked when gathering string values.
constexpr int kMaxLeafDepth = 256;

// The program's hook-eval command: its name (or the windowless launcher's,
// optionally with the Windows suffix and a closing quote) at the start or
// after white space, a quote or a slash, then "hook eval".
const RE2& HookEvalPattern() {
  // For example, "C:\tools\orv.exe" hook eval matches: a backslash before the name, the .exe
  // suffix, the closing quote, then the words; (?i) also accepts ORV HOOK EVAL.
  static const RE2 re(R"re((?i)(?:^|[\s"'/\\])orv(?:-hookw)?(?:\.exe)?["']?\s+hook\s+eval)re");
  return re;
}

// The pattern for `orv hook <sub>`: the name after any byte that cannot be
// part of a file-name word, the sub-command followed by white space or the end.
std::string orvHookREFor(std::string_view sub) {
  // QuoteMeta makes sub literal, and the trailing (?:\s|$) means sub "eval" matches "orv hook eval
  // --json" but not "orv hook evaluate".
  return R"re((?i)(?:^|[^A-Za-z0-9_.-])orv(?:-hookw)?(?:\.exe)?["']?\s+hook\s+)re" +
         RE2::QuoteMeta(re2::StringPiece(sub.data(), sub.size())) + R"re((?:\s|$))re";
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void collectLeaves(const OrderedJson& v, std::vector<std::string>& out, int depth) {
  // Values nested deeper than this are dropped silently rather than recursed into.
  if (depth > kMaxLeafDepth) return;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_object() || v.is_array()) {
    for (const auto& child : v) collectLeaves(child, out, depth + 1);
  }
}

// True for an absent member, a null, or a value of the wanted kind; callers treat false as a type
// error that fails the whole decoding.
bool IsNullOr(const OrderedJson* v, bool (OrderedJson::*pred)() const noexcept) {
  return v == nullptr || v->is_null() || (v->*pred)();
}

std::optional<std::string> ReadText(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string stripJSONC(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  bool in_string = false;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // An escape copies both bytes, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t nl = text.find('\n', i);
      // Stops at the newline without consuming it, so the next pass copies it and the line
      // structure survives.
      i = nl == std::string_view::npos ? text.size() : nl;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      // An unclosed block comment drops the rest of the text.
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  // Trailing commas, over the whole text (strings included, as editors'
  // JSONC readers do).
  std::string result;
  result.reserve(out.size());
  for (size_t k = 0; k < out.size(); ++k) {
    if (out[k] == ',') {
      // Example: [1, ] becomes [1 ], because only white space lies between the comma and the ].
      size_t j = k + 1;
      while (j < out.size() && IsJSONSpace(out[j])) ++j;
      if (j < out.size() && (out[j] == '}' || out[j] == ']')) continue;
    }
    result.push_back(out[k]);
  }
  return result;
}

std::vector<std::string> collectStringLeaves(const OrderedJson& v) {
  std::vector<std::string> out;
  collectLeaves(v, out, 0);
  return out;
}

std::string absOrSelf(std::string_view path) { return base::AbsPath(path); }

bool samePath(std::string_view a, std::string_view b) { return absOrSelf(a) == absOrSelf(b); }

std::string walkUpFor(const std::string& start, std::string_view rel) {
  const std::string home = absOrSelf(Home());
  std::string dir = absOrSelf(start);
  for (int i = 0; i < kMaxWalkLevels; ++i) {
    // Tested before probing, so the walk never returns the home folder's own
    // .claude/settings.json; FindSettingsFile reaches that file only through its fallback.
    if (base::CleanPath(dir) == home) break;
    std::string candidate = base::JoinPath(dir, rel);
    if (base::StatPath(candidate).exists) return candidate;
    std::string parent = base::DirName(dir);
    // At the file-system root DirName returns the folder itself, which ends the climb.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return "";
}

std::string FindSettingsFile(const std::string& start) {
  std::string found = walkUpFor(start, ".claude/settings.json");
  if (!found.empty()) return found;
  std::string user = base::JoinPath(Home(), ".claude", "settings.json");
  return base::StatPath(user).exists ? user : "";
}

std::string FindProjectRoot(const std::string& start) {
  for (std::string_view rel : {".claude/settings.json", ".brindlecot/config.toml"}) {
    std::string found = walkUpFor(start, rel);
    // Two DirName calls strip the file name and its dot-folder: /p/.claude/settings.json gives /p.
    if (!found.empty()) return base::DirName(base::DirName(found));
  }
  return "";
}

bool settingsRegistersOrvHook(std::string_view text) {
  auto doc = base::json::Parse(stripJSONC(text));
  if (!doc) return false;
  // The record shape: {"hooks": {"PreToolUse": [{"hooks": [{"command": ""}]}]}}.
  // A wrong type at any of these keys fails the whole decoding; nulls read
  // as absent; keys match exactly, then without regard to case.
  if (doc->is_null()) return false;
  if (!doc->is_object()) return false;
  const OrderedJson* hooks = base::json::Field(*doc, "hooks");
  // A hooks value of the wrong type fails the check, while an absent or null one simply registers
  // nothing.
  if (!IsNullOr(hooks, &OrderedJson::is_object)) return false;
  if (hooks == nullptr || hooks->is_null()) return false;
  const OrderedJson* pre = base::json::Field(*hooks, "PreToolUse");
  if (!IsNullOr(pre, &OrderedJson::is_array)) return false;
  if (pre == nullptr || pre->is_null()) return false;
  std::vector<std::string> commands;
  for (const auto& entry : *pre) {
    if (!IsNullOr(&entry, &OrderedJson::is_object)) return false;
    // Null entries are skipped rather than treated as errors.
    if (entry.is_null()) continue;
    const OrderedJson* list = base::json::Field(entry, "hooks");
    if (!IsNullOr(list, &OrderedJson::is_array)) return false;
    if (list == nullptr || list->is_null()) continue;
    for (const auto& h : *list) {
      if (!IsNullOr(&h, &OrderedJson::is_object)) return false;
      if (h.is_null()) continue;
      const OrderedJson* cmd = base::json::Field(h, "command");
      if (!IsNullOr(cmd, &OrderedJson::is_string)) return false;
      if (cmd != nullptr && cmd->is_string()) commands.push_back(cmd->get<std::string>());
    }
  }
  // Matching waits until the whole shape has passed, so a type error later in the list returns
  // false even when an earlier command would have matched.
  for (const std::string& c : commands) {
    if (RE2::PartialMatch(c, HookEvalPattern())) return true;
  }
  return false;
}

bool RegistersOrvHook(std::string_view text, std::string_view event, std::string_view sub) {
  if (base::TrimSpace(text).empty()) return false;
  auto doc = base::json::Parse(stripJSONC(text));
  // Unlike settingsRegistersOrvHook, keys here match exactly, and a wrongly typed event value is
  // not an error: its string leaves are searched whatever its shape.
  if (!doc || !doc->is_object()) return false;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return false;
  auto ev = hooks->find(std::string(event));
  if (ev == hooks->end()) return false;
  // A bare string event value counts as its own single leaf.
  const std::vector<std::string> leaves = collectStringLeaves(*ev);
  RE2 re(orvHookREFor(sub));
  // A pattern that RE2 rejects counts as no registration.
  if (!re.ok()) return false;
  for (const std::string& s : leaves) {
    if (RE2::PartialMatch(s, re)) return true;
  }
  return false;
}

HookWiring CheckHookWiring(const std::string& start) {
  HookWiring w;
  const std::string user = base::JoinPath(Home(), ".claude", "settings.json");
  if (auto text = ReadText(user)) w.UserWired = settingsRegistersOrvHook(*text);
  const std::string project = FindSettingsFile(start);
  w.ProjectSettingsPath = project;
  // The user's file has no local layer in this check.
  if (project.empty() || samePath(project, user)) return w;
  if (auto text = ReadText(project)) w.ProjectWired = settingsRegistersOrvHook(*text);
  // The local file is looked up in the same folder as the project settings file.
  const std::string local = base::JoinPath(base::DirName(project), "settings.local.json");
  if (auto text = ReadText(local); text && settingsRegistersOrvHook(*text)) {
    w.LocalWired = true;
    w.LocalSettingsPath = local;
  }
  return w;
}

}  // namespace orv::config
