/*
 * Maps the tool names the Grok clients use to canonical names, and decides whether their shell
 * calls skip evaluation. Both alias functions lower-case the name, look it up in a fixed table,
 * and return the input unchanged when nothing matches. The evaluation switch is read again on
 * every call. The marker file at config::TerminalEvalFlagPath wins whenever it can be read.
 * Otherwise the two preferences files are tried in order, and the default is off.
 */
#include "hook/grok.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::hook {

namespace {

struct Alias {
  std::string_view from;
  std::string_view to;
};

constexpr Alias kGrokAliases[] = {
    {"bash", "Bash"},         {"shell", "Bash"},          {"run_terminal_command", "Bash"},
    {"edit", "Write"},        {"write", "Write"},         {"multiedit", "Write"},
    {"search_replace", "Write"}, {"task", "Task"},        {"spawn_subagent", "Task"},
    {"glob", "Glob"},         {"listdir", "Glob"},        {"list_dir", "Glob"},
    {"grep", "Grep"},         {"read", "Read"},           {"read_file", "Read"},
    {"webfetch", "WebFetch"}, {"web_fetch", "WebFetch"},  {"open_page", "WebFetch"},
    {"websearch", "WebSearch"}, {"web_search", "WebSearch"},
};

// GrokBotAliasTool checks this table before kGrokAliases, so its entries win. For example,
// "websearch" becomes WebFetch here, while the plain table maps it to WebSearch.
constexpr Alias kGrokBotAliases[] = {
    {"shell", "Bash"},          {"awaitshell", "Bash"},    {"edit", "Write"},
    {"write", "Write"},         {"multiedit", "Write"},    {"copyfile", "Write"},
    {"copy_file", "Write"},     {"copytobox", "Write"},    {"copy_to_box", "Write"},
    {"copyfrombox", "Write"},   {"copy_from_box", "Write"}, {"read", "Read"},
    {"browser", "WebFetch"},    {"webfetch", "WebFetch"},  {"webbrowse", "WebFetch"},
    {"websearch", "WebFetch"},  {"computeruse", "WebFetch"},
};

template <size_t N>
const std::string_view* lookup(const Alias (&table)[N], std::string_view lower) {
  for (const Alias& a : table) {
    if (a.from == lower) return &a.to;
  }
  return nullptr;
}

// The preference's verdict: 1 on, 0 off, -1 undecided (skip to the next file).
int prefsFileDecision(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return -1;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return -1;
  const auto* prefs = base::json::Field(*doc, "prefs");
  if (prefs == nullptr || !prefs->is_object()) return -1;
  auto it = prefs->find("orv_eval_terminal");
  if (it == prefs->end()) return -1;
  // An explicit null is a decision (off) and ends the search. A missing key, or a value of another
  // type, falls through to the next file instead.
  if (it->is_null()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) return parseTerminalEvalFlag(it->get<std::string>()) ? 1 : 0;
  return -1;
}

}  // namespace

std::string GrokAliasTool(std::string_view name) {
  const std::string lower = base::ToLower(name);
  if (const auto* to = lookup(kGrokAliases, lower)) return std::string(*to);
  return std::string(name);
}

std::string GrokBotAliasTool(std::string_view name) {
  const std::string lower = base::ToLower(name);
  if (const auto* to = lookup(kGrokBotAliases, lower)) return std::string(*to);
  // A name found in neither table comes back exactly as given, with its original case: "Shell"
  // becomes Bash, but "Foo" stays "Foo".
  return GrokAliasTool(name);
}

bool parseTerminalEvalFlag(std::string_view text) {
  const std::string v = base::ToLower(base::TrimSpace(text));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

bool terminalEvalEnabledFromPrefs() {
  const std::string files[] = {
      config::Path("terminal", "prefs.json"),
      base::JoinPath(config::Home(), ".brindlecot", "terminal", "prefs.json"),
  };
  for (const std::string& f : files) {
    const int d = prefsFileDecision(f);
    // The first file with a decisive value settles the answer, so the file under the config path
    // hides the one under the home folder. Unreadable or undecided files are skipped.
    if (d >= 0) return d == 1;
  }
  return false;
}

bool TerminalEvalEnabled() {
  // If the marker file can be read at all, its text decides and the preferences are never
  // consulted. An empty marker file therefore means off.
  if (auto text = base::ReadFile(config::TerminalEvalFlagPath())) {
    return parseTerminalEvalFlag(*text);
  }
  return terminalEvalEnabledFromPrefs();
}

bool ShouldSkipGrokTerminalEval(std::string_view client, std::string_view tool) {
  // The client and tool are tested before the switch is read: for every
  // other client the answer is false either way, and the hot path of those
  // clients then reads no file.
  const std::string c = base::ToLower(base::TrimSpace(client));
  if (c != "grok" && c != "grok-bot") return false;
  // Both clients go through the bot table, so a name that only grok-bot defines, such as
  // "awaitshell", also counts as a shell call for grok.
  if (GrokBotAliasTool(tool) != "Bash") return false;
  return !TerminalEvalEnabled();
}

}  // namespace orv::hook
