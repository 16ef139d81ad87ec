/*
 * Turns one decided tool call into a standing rule and writes it into a folder's autopilot.rules
 * file. autopilotExtractCondition classifies the tool by its name and reads one input field,
 * keeping both a broad value (trimmed, cut to a rune limit, defaulted) and the exact text.
 * autopilotSynthesizeRule hashes the broad shape into the id, builds a deny from the broad form or
 * an allow from the exact text, and renders the block. The two writers hand that block to
 * EditRulesFileLocked: one appends only when the id is absent, the other also replaces a block of
 * lower priority, read back by autopilotPriorityOf.
 */
#include "allowrule/autopilot.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "allowrule/allowrule.h"
#include "base/fs.h"
#include "base/text.h"
#include "rules/quote.h"

namespace orv::allowrule {

namespace {

using base::json::OrderedJson;

// A capability class and the substrings of a lower-cased tool name that select it; matching is by
// substring, so "TaskRunner" contains "run" and counts as execution.
struct CapabilityWords {
  std::string_view name;
  std::vector<std::string_view> words;
};

// Tested in this order; the first class with a word in the name wins.
const CapabilityWords kCapabilities[] = {
    {"execution", {"bash", "shell", "exec", "run"}},
    {"read", {"read", "cat", "head", "tail"}},
    {"write", {"write", "edit", "multiedit", "create", "patch"}},
    {"search", {"glob", "grep", "find", "rg", "search"}},
    {"agent", {"agent", "spawn", "subprocess"}},
    {"network", {"fetch", "curl", "web", "http"}},
};

// What makes a command more than its arguments: chaining, pipes,
// substitution, redirection, a second line.
constexpr std::string_view kShellControl = "[;&|`<>\\n\\r]|\\$\\(";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string cut(std::string_view s, size_t runes) { return std::string(base::FirstRunes(s, runes)); }

std::string orDefault(std::string s, std::string_view def) {
  return s.empty() ? std::string(def) : s;
}

// The condition of a standing allow: only what was approved.
std::string allowCondition(const AutopilotCondition& c) {
  const std::string exact = rules::QuoteValue(c.Exact);
  // Outside execution, and for a call with no command text, the field must equal the exact text;
  // agent calls have no Exact, so their tool name is compared instead.
  if (c.Class != "execution" || c.Exact.empty()) {
    return c.Field + " EQUALS " + (c.Class == "agent" ? rules::QuoteValue(c.Value) : exact);
  }
  // A command may also be the approved one plus a space and further words, as long as nothing in
  // it matches kShellControl: approving "npm test" allows "npm test --watch" but not "npm test; rm
  // x" or "npm testx".
  return "command EQUALS " + exact + " OR (command STARTS_WITH " + rules::QuoteValue(c.Exact + " ") +
         " AND NOT command REGEX " + rules::QuoteValue(kShellControl) + ")";
}

}  // namespace

// Classes are tried in table order and each class's words in turn, so the earlier class wins:
// "WebSearch" becomes "websearch", which matches "search" before the network word "web" is ever
// tried.
std::string autopilotToolCapabilityFor(std::string_view tool) {
  const std::string lower = base::ToLower(tool);
  for (const auto& cap : kCapabilities) {
    for (std::string_view w : cap.words) {
      if (lower.find(w) != std::string::npos) return std::string(cap.name);
    }
  }
  // A name with none of the words gets a command condition.
  return "execution";
}

std::string autopilotJSString(const OrderedJson& v) {
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) return v.get<std::string>();
  // nlohmann stores non-negative parsed integers as unsigned, so most integers reach the next
  // branch instead of this one.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return std::to_string(u);
    // Only values above INT64_MAX fall back to a floating-point rendering.
    return base::FormatFloat(static_cast<double>(u), 'g', -1);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Integral values that fit a 64-bit integer print as integers.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      // The range is [-2^63, 2^63) because 2^63 itself does not fit; 3.0 prints "3", while 2.5 and
      // 1e300 (integral but too large) take the float form.
      return std::to_string(static_cast<int64_t>(d));
    }
    return base::FormatFloat(d, 'g', -1);
  }
  // Arrays and objects are re-parsed with sorted keys, so inputs differing only in key order give
  // the same text and the same rule id; if that re-parse fails, the unsorted dump is used.
  auto sorted = base::json::ParseSorted(base::json::Write(v));
  return sorted ? base::json::Write(*sorted) : v.dump();
}

std::string autopilotInputString(const OrderedJson& input, const std::vector<std::string_view>& keys,
                                 std::string* key) {
  // A non-object input yields "", which the caller then replaces with its default value.
  if (!input.is_object()) return "";
  for (std::string_view k : keys) {
    auto it = input.find(std::string(k));
    // An absent or null key falls through to the next one, but a present key wins even when empty:
    // {"file_path":"","path":"/a"} yields "".
    if (it == input.end() || it->is_null()) continue;
    if (key != nullptr) *key = std::string(k);
    return autopilotJSString(*it);
  }
  return "";
}

AutopilotCondition autopilotExtractCondition(std::string_view tool, const OrderedJson& input) {
  AutopilotCondition c;
  c.Class = autopilotToolCapabilityFor(tool);
  std::string key;
  // File tools match by path; an empty path gives Value "*".
  if (c.Class == "read" || c.Class == "write") {
    c.Exact = trimmed(autopilotInputString(input, {"file_path", "path", "target"}));
    c.Field = "path";
    c.Operator = "GLOB";
    c.Value = orDefault(c.Exact, "*");
  } else if (c.Class == "search") {
    // The key actually found names the field, so input.query is used when only query is present;
    // with neither key, the field is input.pattern.
    c.Exact = trimmed(autopilotInputString(input, {"pattern", "query"}, &key));
    c.Field = "input." + (key.empty() ? std::string("pattern") : key);
    c.Operator = "CONTAINS";
    c.Value = orDefault(cut(c.Exact, kSearchValueRunes), "*");
  } else if (c.Class == "network") {
    c.Exact = trimmed(autopilotInputString(input, {"url", "query"}, &key));
    c.Field = "input." + (key.empty() ? std::string("url") : key);
    c.Operator = "CONTAINS";
    c.Value = orDefault(cut(c.Exact, kNetworkValueRunes), "*");
  } else if (c.Class == "agent") {
    c.Field = "command";
    c.Operator = "CONTAINS";
    c.Value = std::string(tool);
  } else {
    c.Exact = trimmed(autopilotInputString(input, {"command", "cmd"}));
    c.Field = "command";
    c.Operator = "CONTAINS";
    // An empty command falls back to the tool name, so the deny form and the id still have a
    // value.
    c.Value = orDefault(cut(c.Exact, kCommandValueRunes), tool);
  }
  return c;
}

std::vector<uint16_t> autopilotUTF16Units(std::string_view text) {
  std::vector<uint16_t> units;
  units.reserve(text.size());
  // A decode of size zero still advances one byte, so the loop always ends.
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    i += r.size == 0 ? 1 : r.size;
    char32_t cp = r.rune;
    // Above the BMP a surrogate pair is emitted: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  return units;
}

std::string autopilotHashStr(std::string_view text) {
  uint32_t h = 5381;
  // Unsigned arithmetic wraps modulo 2^32; the empty text keeps 5381 and prints "00001505".
  for (uint16_t u : autopilotUTF16Units(text)) h = (h * 33u) ^ u;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

AutopilotRule autopilotSynthesizeRule(std::string_view tool, const OrderedJson& input,
                                      std::string_view decision, int64_t priority) {
  // Any decision other than "allow" yields a DENY rule, yet the id and hash carry the decision
  // text as given.
  const bool allow = decision == "allow";
  const AutopilotCondition c = autopilotExtractCondition(tool, input);
  AutopilotRule rule;
  // The id names the shape: neither the operator nor the quoting is hashed.
  rule.ID = "autopilot-" + std::string(decision) + "-" +
            autopilotHashStr(std::string(decision) + ":" + c.Class + ":" + c.Field + ":" + c.Value);
  // A deny covers any text containing the cut value; for example, denying "rm -rf build" gives
  // command CONTAINS "rm -rf build".
  const std::string condition =
      allow ? allowCondition(c) : c.Field + " " + c.Operator + " " + rules::QuoteValue(c.Value);
  const std::string message =
      std::string(allow ? "Autopilot: auto-allowed " : "Autopilot: auto-denied ") + c.Class + ".";
  // The block ends in a line feed, so a file it is appended to keeps ending in one.
  rule.Text = "rule " + rule.ID + " {\n" +
              "  enabled true\n" +
              "  priority " + std::to_string(priority) + "\n" +
              "  severity info\n" +
              "  " + (allow ? "ALLOW " : "DENY ") + c.Class + "\n" +
              "  IF " + condition + "\n" +
              "  MESSAGE " + rules::QuoteValue(message) + "\n" +
              "}\n";
  return rule;
}

int64_t autopilotPriorityOf(std::string_view ruleText) {
  for (const std::string& raw : base::Split(ruleText, "\n")) {
    std::string_view line = base::TrimLeft(raw, " \t\r\f\v");
    // Left-trimmed lines only: "  priority 80" gives 80, "priorityX 5" is skipped (no gap after
    // the word), and "priority 12abc" gives 12.
    if (!line.starts_with("priority")) continue;
    line.remove_prefix(8);
    const size_t gap = line.find_first_not_of(" \t\r\f\v");
    if (gap == 0 || gap == std::string_view::npos) continue;
    line.remove_prefix(gap);
    const size_t digits = line.find_first_not_of("0123456789");
    const std::string_view number = line.substr(0, digits);
    // A sign or other non-digit after the gap moves on to the next line.
    if (number.empty()) continue;
    int64_t p = 0;
    // A digit run too long for int64 returns 0 rather than moving on to the next line.
    return base::ParseInt(number, &p) ? p : 0;
  }
  return 0;
}

AutopilotWrite autopilotAppendRule(const std::string& folder, const AutopilotRule& rule) {
  if (folder.empty()) return AutopilotWrite::kFailed;
  auto written = EditRulesFileLocked(
      base::JoinPath(folder, std::string(kAutopilotRulesFile)),
      [&](const std::string& text) -> std::optional<std::string> {
        // The presence check runs inside the lock, so two concurrent appends of one id cannot both
        // append; nullopt leaves the file as it is and reports kUnchanged.
        if (!FindRuleBlocks(text, rule.ID).empty()) return std::nullopt;
        return AppendBlock(text, rule.Text);
      });
  if (!written) return AutopilotWrite::kFailed;
  return *written ? AutopilotWrite::kWritten : AutopilotWrite::kUnchanged;
}

AutopilotWrite autopilotUpsertRule(const std::string& folder, const AutopilotRule& rule) {
  if (folder.empty()) return AutopilotWrite::kFailed;
  // A rule text with no priority line counts as 0 and so never replaces an existing block.
  const int64_t priority = autopilotPriorityOf(rule.Text);
  auto written = EditRulesFileLocked(
      base::JoinPath(folder, std::string(kAutopilotRulesFile)),
      [&](const std::string& text) -> std::optional<std::string> {
        const std::vector<BlockSpan> spans = FindRuleBlocks(text, rule.ID);
        if (spans.empty()) return AppendBlock(text, rule.Text);
        // Only the first block's priority decides: an existing 80 against a new 110 replaces every
        // block of the id with the one new text, while a new 80 leaves them.
        const std::string_view first(text.data() + spans[0].begin, spans[0].end - spans[0].begin);
        if (autopilotPriorityOf(first) >= priority) return std::nullopt;
        return ReplaceBlocks(text, spans, rule.Text);
      });
  if (!written) return AutopilotWrite::kFailed;
  return *written ? AutopilotWrite::kWritten : AutopilotWrite::kUnchanged;
}

}  // namespace orv::allowrule
