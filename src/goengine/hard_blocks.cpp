#include "goengine/hard_blocks.h"

#include <algorithm>

#include "base/platform.h"

namespace orv::goengine {
namespace {

bool isIdentChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Whether hay contains a + b, without building the joined text.
bool containsJoined(std::string_view hay, std::string_view a, std::string_view b) {
  for (size_t at = hay.find(a); at != std::string_view::npos; at = hay.find(a, at + 1)) {
    if (hay.substr(at + a.size()).starts_with(b)) return true;
  }
  return false;
}

template <size_t N>
bool containsAny(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return contains(hay, n); });
}

}  // namespace

const std::string& getHome() {
  static const std::string home = base::Getenv("HOME");
  return home;
}

std::string dataHomeAnchor() {
  if (auto v = base::LookupEnv("BRINDLECOT_HOME"); v && !v->empty()) {
    std::string anchor = *v;
    while (!anchor.empty() && anchor.back() == '/') anchor.pop_back();
    return anchor + "/";
  }
  const std::string& home = getHome();
  if (home.empty()) return "";
  return home + "/.brindlecot/";
}

bool containsEnvAssignment(std::string_view command, std::string_view name) {
  if (name.empty()) return false;
  for (size_t at = command.find(name); at != std::string_view::npos;
       at = command.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end >= command.size() || command[end] != '=') continue;
    if (at == 0 || !isIdentChar(static_cast<unsigned char>(command[at - 1]))) return true;
  }
  return false;
}

bool containsSedInPlace(std::string_view command) {
  for (size_t at = command.find("sed"); at != std::string_view::npos;
       at = command.find("sed", at + 1)) {
    if (at > 0 && isIdentChar(static_cast<unsigned char>(command[at - 1]))) continue;
    size_t i = at + 3;
    const size_t blanks = i;
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    if (i == blanks) continue;
    if (command.substr(i).starts_with("-i")) return true;
  }
  return false;
}

bool containsRedirectToRules(std::string_view command) {
  const size_t gt = command.find('>');
  return gt != std::string_view::npos && contains(command.substr(gt + 1), ".rules");
}

bool isShellTool(std::string_view tool) {
  constexpr std::string_view kShells[] = {"bash", "shell", "awaitshell"};
  for (std::string_view s : kShells) {
    if (tool.size() != s.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) {
      char c = tool[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == s[i];
    }
    if (same) return true;
  }
  return false;
}

namespace detail {

int CheckHardBlocksWithAnchor(std::string_view anchor, std::string_view tool,
                              std::string_view command, std::string_view path,
                              bool rule_write_enforcement) {
  if (!anchor.empty()) {
    for (std::string_view name : kProtectedDataHomeNames) {
      if (containsJoined(path, anchor, name) || containsJoined(command, anchor, name)) {
        return kHardBlockTamper;
      }
    }
  }
  for (std::string_view var : kProtectedEnvVars) {
    if (containsEnvAssignment(command, var)) return kHardBlockTamper;
  }
  if (!rule_write_enforcement) return kHardBlockNone;
  const bool file_writer =
      std::find(kFileWritingTools.begin(), kFileWritingTools.end(), tool) != kFileWritingTools.end();
  if (file_writer && contains(path, kRulesFolderMarker) && path.ends_with(".rules")) {
    return kHardBlockRuleProtect;
  }
  if (!isShellTool(tool)) return kHardBlockNone;
  if (containsAny(command, kRuleManagementFragments)) return kHardBlockRuleProtect;
  if (!contains(command, kRulesFolderMarker)) return kHardBlockNone;
  if (containsAny(command, kFileChangingFragments)) return kHardBlockRuleProtect;
  if (containsSedInPlace(command) || containsRedirectToRules(command)) return kHardBlockRuleProtect;
  if (containsAny(command, kScriptWritingMarkers)) return kHardBlockRuleProtect;
  return kHardBlockNone;
}

}  // namespace detail

int CheckHardBlocks(std::string_view tool, std::string_view command, std::string_view path,
                    bool rule_write_enforcement) {
  const std::string anchor = dataHomeAnchor();
  return detail::CheckHardBlocksWithAnchor(anchor, tool, command, path, rule_write_enforcement);
}

}  // namespace orv::goengine
