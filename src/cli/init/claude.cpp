/*
 * Writes Claude Code's settings.json so every lifecycle event runs the program's `hook`
 * sub-command, and merges the fixed allow and deny permission lists. installAt either writes a
 * whole fresh file from initBuildClaudeCodeSettings or hands an existing one to
 * initPatchSettingsFile. Patching goes in a fixed order: parse, prune the hooks of disabled
 * events, add or migrate each event's entry, strip init's auto-approve entries if this run removed
 * the PreToolUse hook, merge permissions, then write atomically and record in the install
 * manifest. The manifest is found through the working folder, not the project argument. The
 * shell-word helpers split leading NAME=value assignments from the program word so two hook
 * commands can be compared by data home and binary.
 */
#include "cli/init/claude.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include <limits.h>
#include <stdlib.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/hooks_common.h"
#include "cli/init/install_manifest.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

using base::json::Node;

// Only these two events get a "matcher" key on their groups; groups for the other six events are
// written without one.
bool isMatcherEvent(std::string_view eventKey) {
  return eventKey == "PreToolUse" || eventKey == "PostToolUse";
}

// Both separators count, so Windows-style paths are scanned the same way as POSIX ones.
bool isSep(char c) { return c == '/' || c == '\\'; }

// An empty string is rejected, so a version with an empty part is not taken as numbers.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole folder name of three dot-separated numbers ("1.4.2").
bool isVersionFolder(std::string_view name) {
  // "1.4" has two parts and "1.4.2-beta" has a non-digit part, so neither is a version folder.
  std::vector<std::string> parts = base::Split(name, ".");
  return parts.size() == 3 && isDigits(parts[0]) && isDigits(parts[1]) && isDigits(parts[2]);
}

// Shell variable-name bytes: a digit is allowed only after the first byte, so "1X=..." is not an
// assignment.
bool isNameByte(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// The length of the shell word at the start of s: quoted parts, escapes and
// plain bytes up to the first blank outside quotes.
size_t shellWordLength(std::string_view s) {
  // A single-quoted part runs to the next single quote with no escapes. A double-quoted part skips
  // the byte after each backslash. An unterminated quote takes the rest of the string. Example:
  // "'a b' c" closes its quote at index 4, so i=5 lands on the blank and the length is 5.
  size_t i = 0;
  while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
    if (s[i] == '\'') {
      const size_t close = s.find('\'', i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else if (s[i] == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // j can stop at size or one past it after a trailing backslash, so the result is clamped to
      // the string.
      i = std::min(j + 1, s.size());
    } else {
      i += s[i] == '\\' ? 2 : 1;
    }
  }
  // A backslash as the last byte steps i past the end; the clamp keeps the length within s.
  return std::min(i, s.size());
}

// The NAME=value words a command line starts with (as written, blanks
// between them included) and the rest of the line after the blanks that
// follow them.
std::pair<std::string_view, std::string_view> splitEnvAssignments(std::string_view command) {
  // Trace of "A=1 B='x y' orv hook eval": the first pass ends at 3, and the second takes the
  // quoted word and ends at 11. "orv" has no '=' so the loop stops. The result is ("A=1 B='x y'",
  // "orv hook eval").
  size_t i = 0;
  size_t end = 0;  // just past the last assignment
  while (true) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    size_t j = i;
    while (j < command.size() && isNameByte(command[j], j == i)) ++j;
    // The scan stops on no name byte, on the end of the line, or on a name not followed by '='. A
    // bare "NAME" at the end is therefore not an assignment.
    if (j == i || j >= command.size() || command[j] != '=') break;
    i = j + 1 + shellWordLength(command.substr(j + 1));
    end = i;
  }
  size_t rest = end;
  // With no assignment, rest stays 0, so the second part is the whole command, leading blanks
  // included.
  if (end > 0) {
    while (rest < command.size() && (command[rest] == ' ' || command[rest] == '\t')) ++rest;
  }
  return {command.substr(0, end), command.substr(rest)};
}

// What a hook command starts with: the data home this run uses when one was
// chosen (--home, or BRINDLECOT_HOME), so that the client's hooks read the
// store and files init wrote there, whatever the client's own environment.
std::string hookEnvPrefix() {
  // An unset or empty variable gives no prefix. Otherwise the absolute path is shell-quoted, and a
  // trailing blank lets the prefix be glued straight onto the program word.
  const std::string home = base::Getenv("BRINDLECOT_HOME");
  if (home.empty()) return "";
  return "BRINDLECOT_HOME=" + base::ShellQuote(base::AbsPath(home)) + " ";
}

// Builds {"hooks":[{"type":"command","command":...}]}, plus an empty matcher for PreToolUse and
// PostToolUse so the group applies to every tool.
Node hookGroup(const std::string& command, bool matcher) {
  Node entry = Node::Object();
  entry.Set("type", Node::String("command"));
  entry.Set("command", Node::String(command));
  Node hooks = Node::Array();
  hooks.Append(std::move(entry));
  Node group = Node::Object();
  group.Set("hooks", std::move(hooks));
  if (matcher) group.Set("matcher", Node::String(""));
  return group;
}

template <size_t N>
Node stringList(const std::array<std::string_view, N>& items) {
  Node list = Node::Array();
  for (std::string_view s : items) list.Append(Node::String(std::string(s)));
  return list;
}

// A missing or non-array list gives an empty vector. Non-string items are skipped, so a list
// rebuilt from this result holds only strings.
std::vector<std::string> stringsOf(const Node* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->IsArray()) return out;
  for (const Node& v : list->Items()) {
    if (v.IsString()) out.push_back(v.Text());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& x : list) {
    if (x == s) return true;
  }
  return false;
}

// Drops the auto-approve entries init added (ours) from permissions.allow;
// used when this run removed the program's PreToolUse hook, so the file
// never keeps "run without asking" beside no governance. Entries the user
// had, even the same ones, are not in ours and stay.
bool stripAutoApprove(Node& settings, const std::vector<std::string>& ours) {
  // Any missing or malformed permissions/allow is left alone and reports false. Every copy of a
  // recorded entry goes, and the remaining nodes keep their order.
  Node* perms = settings.Find("permissions");
  if (perms == nullptr || !perms->IsObject()) return false;
  Node* allow = perms->Find("allow");
  if (allow == nullptr || !allow->IsArray()) return false;
  std::vector<Node> kept;
  bool removed = false;
  for (Node& v : allow->Items()) {
    if (v.IsString() && contains(ours, v.Text())) {
      removed = true;
    } else {
      kept.push_back(std::move(v));
    }
  }
  allow->Items() = std::move(kept);
  return removed;
}

// The project whose install manifest records what init added to settings
// files: the working folder (init's project), when it has a .brindlecot
// folder; empty (nothing recorded) otherwise.
std::string recordRoot() {
  // This depends on the process's working folder, so a global install run from inside a project
  // records into that project's manifest.
  const std::string cwd = base::CurrentDir();
  return base::IsDir(base::JoinPath(cwd, ".brindlecot")) ? cwd : "";
}

// With no manifest root or no entry for this path, the list is empty and nothing counts as ours to
// strip.
std::vector<std::string> recordedAllow(const std::string& path) {
  const std::string root = recordRoot();
  if (root.empty()) return {};
  const installManifest m = readInstallManifest(root);
  auto it = m.claudeAllowAdded.find(path);
  return it == m.claudeAllowAdded.end() ? std::vector<std::string>{} : it->second;
}

// Does nothing outside a project with a .brindlecot folder; recordPermissions below follows the
// same rule.
void recordAllow(const std::string& path, const std::vector<std::string>& entries) {
  if (const std::string root = recordRoot(); !root.empty()) {
    manifestRecordClaudeAllowAdded(root, path, entries);
  }
}

void recordPermissions(const std::string& path, const claudePermissionsAdded& added) {
  if (const std::string root = recordRoot(); !root.empty()) {
    manifestRecordClaudePermissions(root, path, added);
  }
}

void printPatched(std::ostream& err, const std::string& path) {
  // Draws a two-line box to the error stream: the top rule has 30 dashes after the path, the
  // bottom 58.
  std::string top = "[orv] ┌─ " + path + " patched ";
  for (int i = 0; i < 30; ++i) top += "─";
  std::string bottom = "[orv] └";
  for (int i = 0; i < 58; ++i) bottom += "─";
  err << top << "\n" << bottom << "\n";
}

base::Status installAt(const std::string& dir, const EnabledHooks& enabledHooks,
                       std::ostream& err) {
  // The existence check uses the resolved write target, while messages and manifest keys use the
  // path as given.
  const std::string path = base::JoinPath(dir, "settings.json");
  ORV_ASSIGN_OR_RETURN(const std::string target, initWriteTarget(path));
  if (!base::StatPath(target).exists) {
    ORV_RETURN_IF_ERROR(atomicWriteMode(target, initBuildClaudeCodeSettings(enabledHooks), 0644));
    // The recorded allow list matches what initBuildClaudeCodeSettings writes: the full list only
    // when PreToolUse is enabled, else nothing. The deny list and defaultMode are always written
    // and recorded.
    const std::vector<std::string> allow =
        initHookEnabled(enabledHooks, "PreToolUse")
            ? std::vector<std::string>(kInitClaudeAllow.begin(), kInitClaudeAllow.end())
            : std::vector<std::string>{};
    recordAllow(path, allow);
    recordPermissions(path, {.allow = allow,
                             .deny = std::vector<std::string>(kInitClaudeDeny.begin(),
                                                              kInitClaudeDeny.end()),
                             .defaultMode = true});
    err << "[orv] Created " << path << "\n";
    return base::Ok();
  }
  // Passes the unresolved path; initPatchSettingsFile resolves the target again itself.
  return initPatchSettingsFile(path, enabledHooks, err);
}

}  // namespace

bool initHookEnabled(const EnabledHooks& enabled, std::string_view eventKey) {
  // nullopt enables every event. The set's transparent comparator lets a string_view be looked up
  // without a copy.
  return !enabled || enabled->contains(eventKey);
}

std::string initSerializeSettings(const Node& settings) {
  return base::json::WriteTreeIndent(settings) + "\n";
}

// Each element between two separators is checked; the final element, the file name, never is.
// Example: "/opt/homebrew/Cellar/orv/1.4.2/bin/orv" matches at "Cellar", while "/usr/bin/1.4.2"
// does not match.
bool initIsStorePath(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (!isSep(path[i])) continue;
    size_t j = i + 1;
    while (j < path.size() && !isSep(path[j])) ++j;
    if (j >= path.size()) break;  // the last element has no separator after it
    const std::string_view name = path.substr(i + 1, j - i - 1);
    if (isVersionFolder(name) || base::EqualFold(name, ".pnpm") || base::EqualFold(name, "Cellar")) {
      return true;
    }
    // Sets i just before the next separator, so the loop's ++i makes that separator the start of
    // the next element.
    i = j - 1;
  }
  return false;
}

// Rewrites the pointer on every call. Because the script uses exec, the program replaces the shell
// and its exit code is the hook's exit code.
base::Result<std::string> initEnsureStableBinPointer(const std::string& programPath) {
  const std::string dir = config::Path("bin");
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::FailWrap(st.error(), "initEnsureStableBinPointer: mkdir " + dir);
  }
  const std::string pointer = base::JoinPath(dir, "orv-pinned");
  const std::string content = "#!/bin/sh\nexec " + base::ShellQuote(programPath) + " \"$@\"\n";
  if (auto st = atomicWriteMode(pointer, content, 0755); !st) {
    return base::FailWrap(st.error(), "initEnsureStableBinPointer: write " + pointer);
  }
  return pointer;
}

// Three outcomes, each behind the env prefix: the bare "orv hook <event>" resolved through PATH;
// the stable pointer for a store path; otherwise the program path in double quotes. If the pointer
// cannot be written, the store path itself is used.
std::string initClaudeCodeHookCommand(std::string_view event) {
  const std::string env = hookEnvPrefix();
  const std::string bin = config::ORVBinary();
  if (bin.empty() || bin == "orv") return env + "orv hook " + std::string(event);
  if (initIsStorePath(bin)) {
    if (auto pointer = initEnsureStableBinPointer(bin)) {
      return env + initShellDoubleQuote(*pointer) + " hook " + std::string(event);
    }
  }
  return env + initShellDoubleQuote(bin) + " hook " + std::string(event);
}

// Disabled events get no key. The allow list is an empty array unless PreToolUse is enabled,
// because auto-approve needs the governing hook beside it; deny and defaultMode are always
// written.
std::string initBuildClaudeCodeSettings(const EnabledHooks& enabledHooks) {
  Node hooks = Node::Object();
  for (const auto& row : kInitClaudeHookEvents) {
    if (!initHookEnabled(enabledHooks, row.EventKey)) continue;
    Node groups = Node::Array();
    groups.Append(hookGroup(initClaudeCodeHookCommand(row.Event), isMatcherEvent(row.EventKey)));
    hooks.Set(row.EventKey, std::move(groups));
  }
  Node perms = Node::Object();
  perms.Set("allow", initHookEnabled(enabledHooks, "PreToolUse") ? stringList(kInitClaudeAllow)
                                                                  : Node::Array());
  perms.Set("defaultMode", Node::String(std::string(kInitClaudeDefaultMode)));
  perms.Set("deny", stringList(kInitClaudeDeny));
  Node root = Node::Object();
  root.Set("hooks", std::move(hooks));
  root.Set("permissions", std::move(perms));
  return initSerializeSettings(root);
}

// Example: "BRINDLECOT_HOME='/h' \"/opt/orv\" hook eval" skips the assignment and yields /opt/orv.
// A double-quoted program with no closing quote yields an empty string.
std::string initHookCommandBinary(std::string_view command) {
  std::string_view rest = splitEnvAssignments(command).second;
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  rest = rest.substr(i);
  if (!rest.empty() && rest[0] == '"') {
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return "";
    return std::string(rest.substr(1, close - 1));
  }
  const size_t blank = rest.find_first_of(" \t");
  return std::string(blank == std::string_view::npos ? rest : rest.substr(0, blank));
}

// These are plain substring tests: "hook <event>" anywhere matches, and so do the older
// orv-check.sh, orv-health.sh and `sh -c ... orv-hook-fast` forms for their events.
bool initIsOrvHookCommandFor(std::string_view command, std::string_view event) {
  if (command.empty()) return false;
  if (command.find("hook " + std::string(event)) != std::string_view::npos) return true;
  if (event == "eval" && command.find("orv-check.sh") != std::string_view::npos) return true;
  if (event == "health" && command.find("orv-health.sh") != std::string_view::npos) return true;
  return event == "eval" && command.starts_with("sh -c") &&
         command.find("orv-hook-fast") != std::string_view::npos;
}

bool initIsForeignOrStaleHookCommand(std::string_view command) {
  const std::string bin = initHookCommandBinary(command);
  // A bare word such as "orv" has no separator and is resolved through PATH, so it is never judged
  // stale; only an explicit path that does not exist is.
  if (bin.find_first_of("/\\") == std::string::npos) return false;
  return !base::StatPath(bin).exists;
}

// The tests run in order and the first hit decides. A differing data-home prefix, any legacy
// script form, a bare "orv hook <event>", a missing binary, or a store-path binary all cause
// replacement. Example: an existing "\"/usr/bin/orv\" hook eval" whose binary exists is kept even
// though the desired command names another path.
bool initShouldMigrateHookCommand(std::string_view existing, std::string_view desired,
                                  std::string_view eventKey, std::string_view event) {
  if (existing == desired) return false;
  // Another data home (or none where one is chosen now): the hook would read
  // another store than the one this run seeded.
  if (base::TrimSpace(splitEnvAssignments(existing).first) !=
      base::TrimSpace(splitEnvAssignments(desired).first)) {
    return true;
  }
  auto has = [&](std::string_view s) { return existing.find(s) != std::string_view::npos; };
  if (eventKey == "PreToolUse" &&
      (has("orv-check.sh") || has("orv-hook-fast") || existing.starts_with("sh -c"))) {
    return true;
  }
  if (eventKey == "UserPromptSubmit" && has("orv-health.sh")) return true;
  if (has("orv-hookw")) return true;
  if (splitEnvAssignments(existing).second == "orv hook " + std::string(event)) return true;
  if (initIsForeignOrStaleHookCommand(existing)) return true;
  if (desired.find("orv-hookw") != std::string_view::npos) return true;
  return initIsStorePath(initHookCommandBinary(existing));
}

// nullopt prunes nothing. For each disabled event only the program's entries are removed. Groups
// that are not objects or have no hooks array are kept untouched, and a group left with no entries
// is dropped. The event key is erased when no group remains.
bool initPruneDisabledHooks(Node& settings, const EnabledHooks& enabledHooks) {
  if (!enabledHooks) return false;
  Node* hooks = settings.Find("hooks");
  if (hooks == nullptr || !hooks->IsObject()) return false;
  bool removed = false;
  for (const auto& row : kInitClaudeHookEvents) {
    if (enabledHooks->contains(row.EventKey)) continue;
    Node* groups = hooks->Find(row.EventKey);
    if (groups == nullptr || !groups->IsArray()) continue;
    std::vector<Node> keptGroups;
    for (Node& group : groups->Items()) {
      Node* entries = group.IsObject() ? group.Find("hooks") : nullptr;
      if (entries == nullptr || !entries->IsArray()) {
        keptGroups.push_back(std::move(group));
        continue;
      }
      std::vector<Node> keptEntries;
      for (Node& entry : entries->Items()) {
        const Node* cmd = entry.IsObject() ? entry.Find("command") : nullptr;
        if (cmd != nullptr && cmd->IsString() && initIsOrvHookCommandFor(cmd->Text(), row.Event)) {
          removed = true;
        } else {
          keptEntries.push_back(std::move(entry));
        }
      }
      // A group whose entry list ends empty is dropped, including one whose list was already
      // empty.
      if (keptEntries.empty()) continue;
      entries->Items() = std::move(keptEntries);
      keptGroups.push_back(std::move(group));
    }
    if (keptGroups.empty()) {
      hooks->Erase(row.EventKey);
    } else {
      groups->Items() = std::move(keptGroups);
    }
  }
  return removed;
}

// Only hooks.PreToolUse is searched, and only for the `eval` sub-command.
bool initHasOrvPreToolUseHook(const Node& settings) {
  const Node* hooks = settings.Find("hooks");
  const Node* groups = hooks != nullptr && hooks->IsObject() ? hooks->Find("PreToolUse") : nullptr;
  if (groups == nullptr || !groups->IsArray()) return false;
  for (const Node& group : groups->Items()) {
    const Node* entries = group.IsObject() ? group.Find("hooks") : nullptr;
    if (entries == nullptr || !entries->IsArray()) continue;
    for (const Node& entry : entries->Items()) {
      const Node* cmd = entry.IsObject() ? entry.Find("command") : nullptr;
      if (cmd != nullptr && cmd->IsString() && initIsOrvHookCommandFor(cmd->Text(), "eval")) {
        return true;
      }
    }
  }
  return false;
}

// Missing entries are appended in table order after the existing ones, which keep their order.
// Both lists are rebuilt from their string items, so non-string items are dropped. A defaultMode
// that is already a string is kept.
bool initMergePermissions(Node& settings, bool allowAutoApprove, std::vector<std::string>* addedAllow,
                          std::vector<std::string>* addedDeny, bool* setMode) {
  bool changed = false;
  Node* perms = settings.Find("permissions");
  if (perms == nullptr || !perms->IsObject()) {
    Node fresh = Node::Object();
    fresh.Set("allow", Node::Array());
    fresh.Set("deny", Node::Array());
    // Set returns a reference to the stored node, so perms stays valid for the rest of the
    // function.
    perms = &settings.Set("permissions", std::move(fresh));
  }
  std::vector<std::string> allow = stringsOf(perms->Find("allow"));
  std::vector<std::string> deny = stringsOf(perms->Find("deny"));
  if (allowAutoApprove) {
    for (std::string_view a : kInitClaudeAllow) {
      if (!contains(allow, a)) {
        allow.emplace_back(a);
        if (addedAllow != nullptr) addedAllow->emplace_back(a);
        changed = true;
      }
    }
  }
  for (std::string_view d : kInitClaudeDeny) {
    if (!contains(deny, d)) {
      deny.emplace_back(d);
      if (addedDeny != nullptr) addedDeny->emplace_back(d);
      changed = true;
    }
  }
  Node allowList = Node::Array();
  for (auto& a : allow) allowList.Append(Node::String(std::move(a)));
  Node denyList = Node::Array();
  for (auto& d : deny) denyList.Append(Node::String(std::move(d)));
  perms->Set("allow", std::move(allowList));
  perms->Set("deny", std::move(denyList));
  const Node* mode = perms->Find("defaultMode");
  if (mode == nullptr || !mode->IsString()) {
    perms->Set("defaultMode", Node::String(std::string(kInitClaudeDefaultMode)));
    if (setMode != nullptr) *setMode = true;
    changed = true;
  }
  // A defaultMode key at the top level of the file is removed, and its removal counts as a change.
  if (settings.Erase("defaultMode")) changed = true;
  return changed;
}

base::Status initPatchSettingsFile(const std::string& path, const EnabledHooks& enabledHooks,
                                   std::ostream& err) {
  ORV_ASSIGN_OR_RETURN(const std::string target, initWriteTarget(path));
  // A file that cannot be read or parsed is never overwritten, and the
  // install fails: reporting success would tell the user Claude Code is
  // governed while not one hook was written.
  auto data = base::ReadFile(target);
  if (!data) {
    return base::FailWrap(data.error(), "could not read " + path +
                                            " — refusing to overwrite it; no hooks were installed");
  }
  auto parsed = base::json::ParseTree(*data);
  if (!parsed || !parsed->IsObject()) {
    const std::string what =
        "could not parse " + path +
        " as a JSON object — refusing to overwrite it; fix or remove it and re-run orv init";
    if (!parsed) return base::FailWrap(parsed.error(), what);
    return base::Failf("{}", what);
  }
  Node settings = std::move(*parsed);
  // Taken before pruning, so the later check can tell whether this run removed the PreToolUse
  // hook.
  const bool hadPreToolUse = initHasOrvPreToolUseHook(settings);
  bool changed = initPruneDisabledHooks(settings, enabledHooks);

  Node* hooks = settings.Find("hooks");
  // A "hooks" value that is not an object is replaced by an empty one.
  if (hooks == nullptr || !hooks->IsObject()) hooks = &settings.Set("hooks", Node::Object());
  for (const auto& row : kInitClaudeHookEvents) {
    const std::string desired = initClaudeCodeHookCommand(row.Event);
    const bool matcherEvent = isMatcherEvent(row.EventKey);
    Node list = Node::Array();
    if (const Node* existing = hooks->Find(row.EventKey); existing != nullptr && existing->IsArray()) {
      // The event's groups are edited as a copy and stored back at the end of the loop.
      list = *existing;
    }
    bool found = false;
    for (Node& group : list.Items()) {
      if (!group.IsObject()) continue;
      Node* entries = group.Find("hooks");
      if (entries == nullptr || !entries->IsArray()) continue;
      bool ours = false;
      for (Node& entry : entries->Items()) {
        if (!entry.IsObject()) continue;
        const Node* cmd = entry.Find("command");
        const std::string command = cmd != nullptr && cmd->IsString() ? cmd->Text() : "";
        if (!initIsOrvHookCommandFor(command, row.Event)) continue;
        found = true;
        ours = true;
        const std::string bin = initHookCommandBinary(command);
        // The warning is printed from the command as found, even when the migration below replaces
        // it.
        if (initIsStorePath(bin)) {
          err << "[orv] " << path << ": the " << row.EventKey
              << " hook points at a package-manager store path (" << bin
              << ") that goes stale on upgrade — re-run `orv init` after every `orv update` to "
                 "keep it pinned.\n";
        }
        if (initShouldMigrateHookCommand(command, desired, row.EventKey, row.Event)) {
          entry.Set("command", Node::String(desired));
          changed = true;
        }
      }
      // The program's hook must see every tool, so a group holding it
      // matches all of them; a group of the user's own keeps its matcher
      // (a linter meant for Bash alone is not turned loose on every tool).
      if (ours && matcherEvent) {
        const Node* matcher = group.Find("matcher");
        if (matcher == nullptr || !matcher->IsString() || !matcher->Text().empty()) {
          group.Set("matcher", Node::String(""));
          changed = true;
        }
      }
    }
    // Only a missing entry of an enabled event is appended; a disabled event never gains one here.
    if (!found && initHookEnabled(enabledHooks, row.EventKey)) {
      list.Append(hookGroup(desired, matcherEvent));
      changed = true;
    }
    // An empty list is not written back, so no empty key is created for an event that had none.
    if (!list.Items().empty()) hooks->Set(row.EventKey, std::move(list));
  }

  const bool hooked = initHasOrvPreToolUseHook(settings);
  std::vector<std::string> ours = recordedAllow(path);
  // Only when this run took the PreToolUse hook away are the recorded auto-approve entries
  // stripped; the record is then cleared because they are gone.
  if (!hooked && hadPreToolUse && stripAutoApprove(settings, ours)) {
    changed = true;
    ours.clear();
  }
  std::vector<std::string> added;
  claudePermissionsAdded record;
  // Allow entries are merged only when a PreToolUse hook is present after the edits.
  if (initMergePermissions(settings, hooked, &added, &record.deny, &record.defaultMode)) {
    changed = true;
  }
  // Newly added allow entries join the recorded ones, so the manifest keeps every entry init added
  // across runs.
  for (std::string& a : added) {
    if (!contains(ours, a)) ours.push_back(std::move(a));
  }
  record.allow = ours;

  // An unchanged file is neither rewritten nor re-recorded.
  if (!changed) {
    err << "[orv] Verified " << path << " (no changes needed)\n";
    return base::Ok();
  }
  // The user's file keeps its permission bits (a file holding a key stays
  // owner-only).
  const mode_t mode = base::StatPath(target).mode & 0777;
  ORV_RETURN_IF_ERROR(atomicWriteMode(target, initSerializeSettings(settings), mode != 0 ? mode : 0644));
  recordAllow(path, ours);
  recordPermissions(path, record);
  printPatched(err, path);
  return base::Ok();
}

base::Status initInstallClaudeCodeGlobal(const EnabledHooks& enabledHooks, std::ostream& err) {
  // The permissions record still goes to the working folder's project when it has a .brindlecot
  // folder.
  const std::string dir = base::JoinPath(config::Home(), ".claude");
  ORV_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  ORV_RETURN_IF_ERROR(installAt(dir, enabledHooks, err));
  err << "[orv] Claude Code global settings installed.\n"
      << "[orv] All Claude Code sessions will now be governed by orv hook eval.\n";
  return base::Ok();
}

base::Status initInstallClaudeCodeProject(const std::string& projectRoot,
                                          const EnabledHooks& enabledHooks, std::ostream& err) {
  const std::string dir = base::JoinPath(projectRoot, ".claude");
  ORV_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  // This is created before installAt, so when projectRoot is the working folder, recordRoot finds
  // .brindlecot and the added entries get recorded.
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::JoinPath(projectRoot, ".brindlecot", "rules"), 0755));
  ORV_RETURN_IF_ERROR(installAt(dir, enabledHooks, err));
  err << "[orv] Claude Code adapter installed.\n"
      << "[orv] Ensure \"orv\" is on PATH (run: orv install) so hooks resolve globally.\n";
  return base::Ok();
}

}  // namespace orv::cli
