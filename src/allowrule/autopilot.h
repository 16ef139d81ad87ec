// Standing rules from one decided tool call, for the autopilot.rules file
// of a rules folder: the call's capability class (from the tool name), one
// condition on its main input, and an id hashed from that shape, so the
// same shape always gives the same rule. A standing deny covers the
// shape broadly (the input's text anywhere in the field); a standing allow
// covers what was approved and no more: the same command, or the same
// command followed by plain arguments (no shell control operators); the
// same path, URL or pattern exactly. Values enter the rule text quoted by
// rules::QuoteValue. Pure functions, except the two writers, which go
// through the locked rules-file writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orv::allowrule {

inline constexpr std::string_view kAutopilotRulesFile = "autopilot.rules";
inline constexpr int64_t kAutopilotPriority = 80;
inline constexpr size_t kSearchValueRunes = 60;
inline constexpr size_t kNetworkValueRunes = 80;
inline constexpr size_t kCommandValueRunes = 80;

// "execution", "read", "write", "search", "agent" or "network": the first
// class one of whose words the lower-cased name contains; "execution" when
// none does.
std::string autopilotToolCapabilityFor(std::string_view tool);

// The text of an input value: "" for null, true/false, an integral number
// in decimal and another in shortest form, a string itself, anything else
// its compact JSON with sorted keys.
std::string autopilotJSString(const base::json::OrderedJson& v);
// The text of the first key present in input with a non-null value (the
// keys after it are not tried, even when its text is empty); "" when none.
std::string autopilotInputString(const base::json::OrderedJson& input,
                                 const std::vector<std::string_view>& keys, std::string* key = nullptr);

// The shape of a call: the fields that name the rule (hashed), and the raw
// text an allow matches exactly.
struct AutopilotCondition {
  std::string Class;
  std::string Field;     // command, path or input.<key>
  std::string Operator;  // CONTAINS or GLOB: the broad form a deny uses
  std::string Value;     // trimmed, cut and defaulted ("*", the tool name)
  std::string Exact;     // the input's text, trimmed but neither cut nor defaulted
};
AutopilotCondition autopilotExtractCondition(std::string_view tool,
                                             const base::json::OrderedJson& input);

// The text's UTF-16 code units (an invalid byte as U+FFFD) and their hash:
// h = 5381; h = (h * 33) ^ unit, 32 bits; eight lower-case hex digits.
std::vector<uint16_t> autopilotUTF16Units(std::string_view text);
std::string autopilotHashStr(std::string_view text);

struct AutopilotRule {
  std::string ID;    // "autopilot-<decision>-<hash>"
  std::string Text;  // the rule block, ending in a line feed
};
// decision is "allow" or anything else for deny.
AutopilotRule autopilotSynthesizeRule(std::string_view tool, const base::json::OrderedJson& input,
                                      std::string_view decision, int64_t priority);

// The first "priority N" line's N; 0 when none or not a number.
int64_t autopilotPriorityOf(std::string_view ruleText);

enum class AutopilotWrite { kWritten, kUnchanged, kFailed };
// Appends the rule to <folder>/autopilot.rules unless a rule of its id is
// already there.
AutopilotWrite autopilotAppendRule(const std::string& folder, const AutopilotRule& rule);
// Appends it, or replaces the blocks of its id when theirs is a lower
// priority (an equal or higher one is left alone).
AutopilotWrite autopilotUpsertRule(const std::string& folder, const AutopilotRule& rule);

}  // namespace orv::allowrule
