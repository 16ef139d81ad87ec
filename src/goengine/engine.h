// The one rule evaluator of the system. An Engine is loaded from the store's
// rule rows with their metadata and answers one tool call at a time: it
// bounds the input, extracts the fields, applies the hard blocks and the
// guards, then asks the rule index for the first matching rule by priority.
//
// Thread-safety: loads and evaluations may run at once from any number of
// threads. A load builds its index without a lock and swaps it in under the
// write lock; an evaluation takes the index (shared ownership) under the read
// lock and finishes on it even if a newer load replaces it meanwhile. The
// guards serialise on their own mutex; the fail-secure total is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/rule.h"
#include "db/rule_view.h"
#include "engine/rule_meta.h"
#include "goengine/guards.h"
#include "goengine/regex_cache.h"
#include "goengine/rule_index.h"
#include "serialize/serialize.h"
#include "wire/wire.h"

namespace orv::goengine {

inline constexpr std::string_view kInputLimitReason = "Input exceeds 1MB limit";
inline constexpr std::string_view kRateLimitReason = "rate limit: too many tool calls from this process";
inline constexpr std::string_view kLoopGuardReason = "loop guard: identical command repeated too many times";
inline constexpr std::string_view kThrashGuardReason =
    "thrash guard: similar commands repeating \u2014 possible agent loop";

struct EvalRequest {
  std::string Tool;
  std::string Input;  // raw JSON
  int64_t PID = 0;    // rate-limiter key; 0 is exempt
  bool RuleWriteEnforcement = false;
  int64_t NowMs = 0;  // Unix ms; 0 means now
};

struct EvalResponse {
  std::optional<wire::EvalResult> Result;
  bool Matched = false;
  int GuardCode = kGuardPass;
  uint64_t FailSecureCount = 0;
};

struct RuleLoadReport {
  int Enabled = 0;   // enabled rules seen
  int Accepted = 0;  // enabled rules fully understood
  bool Complete = false;
  // Enabled rules left out of the index: unreadable groups, or a decision
  // or operator the engine does not know (loading those would allow by
  // default or widen a group), in load order.
  std::vector<std::string> NotLoaded;
};

// The groups column as decoded JSON.
using WireCondition = serialize::Condition;
using WireGroup = serialize::Group;

// Decodes a groups column: empty text, "[]" and null are no groups.
[[nodiscard]] base::Result<std::vector<WireGroup>> DecodeWireGroups(std::string_view text);

struct ConvertedGroups {
  std::vector<IndexGroup> Groups;
  int DroppedConditions = 0;  // unknown operators
  int DroppedGroups = 0;      // groups left without conditions
};
ConvertedGroups convertWireGroups(const std::vector<WireGroup>& groups);

// Decision, severity, target, field and operator numbers by exact name.
int decisionNameToInt(std::string_view name);
int severityNameToInt(std::string_view name);
uint8_t targetNameToInt(std::string_view name);
uint8_t fieldNameToInt(std::string_view name);
uint8_t opNameToInt(std::string_view name);  // kOpUnknown when not one of the fifteen

// 1 "block", 2 "log", 3 "shadow", 4 "ask", 5 "force", any other "allow".
std::string DecisionString(int decision);
// The decoded text when raw is one JSON string, else raw as it stands.
std::string rawJSONString(std::string_view raw);

struct LoadOptions {
  // Compile a REGEX or LINE_REGEX pattern when an evaluation first reaches
  // its condition instead of at load, and derive no required literal from
  // it. Verdicts and reports are the same; a load gets cheaper and each
  // evaluation that reaches a pattern dearer, which suits an engine built
  // to answer one call.
  bool CompileOnUse = false;
};

// Everything one load takes, handed over whole so that the rules' texts
// move into the index instead of being copied.
struct LoadSet {
  std::vector<db::Rule> Rules;
  // Parallel to Rules (serialize::DecodeRuleGroups), or empty: then the
  // load decodes each rule's groups itself.
  std::vector<serialize::DecodedGroups> Groups;
  std::vector<engine::RuleMeta> Metas;
  bool CoversAll = false;
  LoadOptions Options;
};

class Engine {
 public:
  // An engine on the process-wide regex cache at this moment.
  Engine();
  explicit Engine(std::shared_ptr<RegexCache> cache);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // metas[j] belongs to rules[j] (disabled rules included); it may be
  // shorter than rules. Never fails.
  RuleLoadReport LoadRulesWithReport(const std::vector<db::Rule>& rules,
                                     const std::vector<engine::RuleMeta>& metas, bool covers_all);
  // The same with each rule's groups decoded beforehand: groups[j] belongs
  // to rules[j] (serialize::DecodeRuleGroups), so a caller that needs them
  // too decodes them once.
  RuleLoadReport LoadRulesWithReport(const std::vector<db::Rule>& rules,
                                     const std::vector<serialize::DecodedGroups>& groups,
                                     const std::vector<engine::RuleMeta>& metas, bool covers_all);
  // The same load from a set given up whole; the report is the same.
  RuleLoadReport LoadRulesWithReport(LoadSet set);
  // The rows alone, for an engine built to answer one call: each rule's
  // metadata is taken from its own row (as serialize::RuleMetas gives it)
  // and the covers-all flag from the rows (serialize::SummarizeWire's, false
  // where that fails), both in the one pass that reads each rule's groups
  // into the index. The report and every verdict are those of a LoadSet with
  // those metas and that flag. The rows' texts move into the index; what is
  // left of the rows stays with the caller.
  RuleLoadReport LoadRowsWithReport(std::vector<db::Rule>& rows, LoadOptions options = {});
  // The same from rows read in place, one at a time (each once, in order):
  // the report and every verdict are those of the rows they view. The
  // texts are copied; the rows may go once this returns. A row the cursor
  // cannot give counts as an enabled rule left out.
  RuleLoadReport LoadRowsWithReport(db::RuleViewCursor& rows, LoadOptions options = {});
  [[nodiscard]] base::Status LoadRules(const std::vector<db::Rule>& rules,
                                       const std::vector<engine::RuleMeta>& metas, bool covers_all);

  // What the last load built, with its report, as bytes that LoadImage in
  // a process of this same program turns back into the same engine: for
  // processes that each answer one call from rules that rarely change.
  // None when nothing was loaded, the load kept metadata apart from the
  // rows (a LoadSet's metas), or it compiled patterns.
  std::optional<std::string> Image(const RuleLoadReport& report) const;
  // Loads an image Image made: afterwards every evaluation and the
  // covers-all flag are those of the engine it was made from, and the
  // report given back is the one handed to Image. owner keeps the bytes
  // alive while the engine reads them in place. None, the engine
  // unchanged, for bytes another program (or build) made or that do not read.
  std::optional<RuleLoadReport> LoadImage(std::string_view image, std::shared_ptr<const void> owner);

  // Never fails.
  EvalResponse Evaluate(const EvalRequest& req);

  bool CoversAll() const;
  uint64_t FailSecureTotal() const { return failSecureTotal_.load(std::memory_order_relaxed); }
  // Replaces the engine's regex cache; meant for set-up, before evaluations.
  void SetRegexCache(std::shared_ptr<RegexCache> cache);

 private:
  // convert(j, groups, fields_known) gives rules[j]'s groups in the index's
  // form, false when they cannot be read. Rules is const for a load that
  // copies, mutable Rule rows for one that moves the rules' texts into the
  // index; rows of views (read in order) are copied from.
  // Without metas each rule's metadata comes from its own row. covers_all
  // is read once every rule is converted (a conversion may clear it).
  template <typename Rules, typename Convert>
  RuleLoadReport load(Rules& rules, const Convert& convert,
                      std::optional<std::vector<engine::RuleMeta>> metas, const bool& covers_all,
                      const LoadOptions& options);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const RuleIndex> index_;  // null until the first load
  std::vector<engine::RuleMeta> ruleMeta_;
  bool coversAll_ = false;
  std::shared_ptr<RegexCache> regexCache_;
  Guards guards_;
  std::atomic<uint64_t> failSecureTotal_{0};
};

// Whether image starts as one Image of this program makes, so that
// LoadImage may take it (it still checks the rest).
bool ImageIsCurrent(std::string_view image);

// The image of an engine loaded from rows as LoadRowsWithReport does
// with CompileOnUse; none as Image gives none.
std::optional<std::string> ImageOfRows(std::vector<db::Rule> rows);

// New: an engine on the process-wide regex cache.
std::unique_ptr<Engine> New();

// The evaluator and rule loader that long-lived holders (the daemon, the
// dashboard) keep: an engine with a regex cache of its own.
class GoEvalAdapter {
 public:
  struct EvalOutcome {
    std::optional<wire::EvalResult> Result;  // set exactly when Matched
    bool Matched = false;
  };

  GoEvalAdapter();

  // Evaluate with NowMs 0; the guard code and fail-secure count are not
  // passed on. The error is always none.
  [[nodiscard]] base::Result<EvalOutcome> Eval(std::string_view tool, std::string_view input,
                                               int64_t pid, bool rule_write_enforcement);
  [[nodiscard]] base::Status LoadRulesFromDB(const std::vector<db::Rule>& rules,
                                             const std::vector<engine::RuleMeta>& metas,
                                             bool covers_all);
  // Accepts the packed rule form and ignores it: the engine loads from rows.
  [[nodiscard]] base::Status LoadRules(std::string_view packed, uint32_t pool_offset,
                                       const std::vector<engine::RuleMeta>& metas, bool covers_all);
  goengine::Engine& Engine() { return *eng_; }
  bool Disabled() const { return false; }
  void Shutdown() {}

 private:
  std::unique_ptr<goengine::Engine> eng_;
};

std::unique_ptr<GoEvalAdapter> NewGoEvalAdapter();

}  // namespace orv::goengine
