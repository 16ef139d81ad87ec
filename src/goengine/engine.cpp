#include "goengine/engine.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/platform.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "goengine/fail_secure.h"
#include "goengine/fields.h"
#include "goengine/hard_blocks.h"
#include "goengine/internal/image_bytes.h"
#include "goengine/operators.h"

namespace orv::goengine {
namespace {

constexpr std::string_view kDecisionNames[] = {"allow", "block", "log", "shadow", "ask", "force"};
constexpr std::string_view kSeverityNames[] = {"error", "warning", "info"};
constexpr std::string_view kTargetNames[] = {"execution", "read",  "write",   "edit",
                                             "search",    "agent", "network", "any"};
constexpr std::string_view kOperatorNames[] = {
    "CONTAINS",  "GLOB",      "REGEX",     "STARTS_WITH", "ENDS_WITH",
    "EQUALS",    "WORD",      "LINE_CONTAINS", "LINE_REGEX", "LENGTH_GT",
    "LENGTH_LT", "TOKENS_GT", "TOKENS_LT", "THREAT_MATCH", "THREAT_MATCH_ASK"};

constexpr std::string_view kInputFieldPrefix = "input.";

static_assert(serialize::detail::AllShortNames(kDecisionNames) &&
              serialize::detail::AllShortNames(kSeverityNames) &&
              serialize::detail::AllShortNames(kTargetNames) &&
              serialize::detail::AllShortNames(kOperatorNames));

// The names are short (checked above): a length and two word comparisons
// each, without a library call.
template <size_t N>
int IndexOf(const std::string_view (&names)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i].size() == name.size() && serialize::detail::SameShortName(names[i], name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool knownField(std::string_view name) {
  return name == "command" || name == "path" || name == "content" || name == "tool" ||
         (name.size() > kInputFieldPrefix.size() && name.starts_with(kInputFieldPrefix));
}

uint8_t clampPriority(int64_t p) { return static_cast<uint8_t>(std::clamp<int64_t>(p, 0, 255)); }

int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A string member the way a record reader takes it: null leaves it empty,
// any other type fails the decode.
base::Status ReadString(const base::json::OrderedJson& obj, std::string_view key, std::string& out) {
  const base::json::OrderedJson* v = base::json::Field(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Failf("json: cannot unmarshal {} into field {}", v->type_name(), key);
  out = v->get<std::string>();
  return base::Ok();
}

EvalResponse Blocked(std::string_view reason, int guard_code) {
  EvalResponse r;
  r.Result.emplace();
  r.Result->Decision = "block";
  r.Result->Reason = std::string(reason);
  r.Matched = true;
  r.GuardCode = guard_code;
  return r;
}

// Highest priority first, load order among equals. Rows usually come in
// that order already; otherwise the positions are sorted (stably) and each
// rule moved once, where an insertion sort moved a shuffled list's rules
// quadratically often and a merge sort of the rules themselves n log n times.
void sortByPriority(std::vector<IndexRule>& rules) {
  auto higher = [](const IndexRule& a, const IndexRule& b) { return a.Priority > b.Priority; };
  if (std::is_sorted(rules.begin(), rules.end(), higher)) return;
  std::vector<uint32_t> order(rules.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return rules[a].Priority > rules[b].Priority; });
  std::vector<IndexRule> sorted;
  sorted.reserve(rules.size());
  for (const uint32_t i : order) sorted.push_back(std::move(rules[i]));
  rules = std::move(sorted);
}

}  // namespace

int decisionNameToInt(std::string_view name) { return std::max(IndexOf(kDecisionNames, name), 0); }

int severityNameToInt(std::string_view name) {
  const int i = IndexOf(kSeverityNames, name);
  return i < 0 ? kSeverityWarning : i;
}

uint8_t targetNameToInt(std::string_view name) {
  const int i = IndexOf(kTargetNames, name);
  return i < 0 ? uint8_t{kTargetAny} : static_cast<uint8_t>(i);
}

uint8_t fieldNameToInt(std::string_view name) {
  if (name == "command") return kFieldCommand;
  if (name == "path") return kFieldPath;
  if (name == "content") return kFieldContent;
  if (name == "tool") return kFieldTool;
  return kFieldCustom;
}

uint8_t opNameToInt(std::string_view name) {
  const int i = IndexOf(kOperatorNames, name);
  return i < 0 ? uint8_t{kOpUnknown} : static_cast<uint8_t>(i);
}

std::string DecisionString(int decision) {
  if (decision >= 1 && decision <= 5) return std::string(kDecisionNames[decision]);
  return "allow";
}

std::string rawJSONString(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (!t.empty() && t.front() == '"') {
    if (auto s = base::json::DecodeString(t)) return std::move(*s);
  }
  return std::string(raw);
}

base::Result<std::vector<WireGroup>> DecodeWireGroups(std::string_view text) {
  std::vector<WireGroup> out;
  if (text.empty() || text == "[]") return out;
  ORV_ASSIGN_OR_RETURN(base::json::OrderedJson doc, base::json::Parse(text));
  if (doc.is_null()) return out;
  if (!doc.is_array()) return base::Failf("json: cannot unmarshal {} into groups", doc.type_name());
  for (const auto& g : doc) {
    WireGroup group;
    if (!g.is_null()) {
      if (!g.is_object()) return base::Failf("json: cannot unmarshal {} into a group", g.type_name());
      const base::json::OrderedJson* conds = base::json::Field(g, "conditions");
      if (conds != nullptr && !conds->is_null()) {
        if (!conds->is_array()) {
          return base::Failf("json: cannot unmarshal {} into conditions", conds->type_name());
        }
        for (const auto& c : *conds) {
          WireCondition cond;
          if (!c.is_null()) {
            if (!c.is_object()) {
              return base::Failf("json: cannot unmarshal {} into a condition", c.type_name());
            }
            ORV_RETURN_IF_ERROR(ReadString(c, "field", cond.Field));
            ORV_RETURN_IF_ERROR(ReadString(c, "operator", cond.Operator));
            ORV_RETURN_IF_ERROR(ReadString(c, "value", cond.Value));
            if (const auto* n = base::json::Field(c, "negate"); n != nullptr && !n->is_null()) {
              if (!n->is_boolean()) return base::Failf("json: cannot unmarshal {} into negate", n->type_name());
              cond.Negate = n->get<bool>();
            }
          }
          group.Conditions.push_back(std::move(cond));
        }
      }
    }
    out.push_back(std::move(group));
  }
  return out;
}

namespace {

// One condition as the index holds it, its value left to the caller; none
// (nothing added, counted as dropped) for an operator the index does not
// know.
IndexCondition* addCondition(IndexGroup& ig, std::string_view field, std::string_view op, bool negate,
                             ConvertedGroups& out) {
  const uint8_t code = opNameToInt(op);
  if (code == kOpUnknown) {
    ++out.DroppedConditions;
    return nullptr;
  }
  IndexCondition& ic = ig.Conditions.emplace_back();
  ic.Field = fieldNameToInt(field);
  if (ic.Field == kFieldCustom) {
    ic.CustomKey = std::string(field.size() > kInputFieldPrefix.size() && field.starts_with(kInputFieldPrefix)
                                   ? field.substr(kInputFieldPrefix.size())
                                   : field);
  }
  ic.Operator = code;
  ic.Negate = negate;
  return &ic;
}

// A finished group: kept when a condition is left, else counted as dropped.
void closeGroup(IndexGroup&& ig, ConvertedGroups& out) {
  if (ig.Conditions.empty()) {
    ++out.DroppedGroups;
  } else {
    out.Groups.push_back(std::move(ig));
  }
}

// Converts a groups column as it is visited, as convertGroups converts the
// decoded groups, noting whether every field is known and whether every
// group lies inside the native subset (serialize::ConditionInSubset).
class groupsConverter final : public serialize::GroupsVisitor {
 public:
  void Group() override {
    if (open_) closeGroup(std::move(current_), out_);
    current_ = IndexGroup();
    open_ = true;
    groupConditions_ = 0;
  }
  void Condition(std::string_view field, std::string_view op, std::string_view value,
                 bool negate) override {
    fieldsKnown_ = fieldsKnown_ && knownField(field);
    inSubset_ = inSubset_ && ++groupConditions_ <= serialize::kMaxSubsetConditions &&
                serialize::ConditionInSubset(field, op);
    if (IndexCondition* ic = addCondition(current_, field, op, negate, out_)) ic->Value.assign(value);
  }
  ConvertedGroups finish(bool& fields_known) {
    if (open_) closeGroup(std::move(current_), out_);
    open_ = false;
    fields_known = fieldsKnown_;
    return std::move(out_);
  }
  bool inSubset() const { return inSubset_; }

 private:
  ConvertedGroups out_;
  IndexGroup current_;
  bool open_ = false;
  bool fieldsKnown_ = true;
  bool inSubset_ = true;
  size_t groupConditions_ = 0;
};

// Copies the values out of const groups and moves them out of mutable ones.
template <typename Groups>
ConvertedGroups convertGroups(Groups& groups) {
  constexpr bool kMove = !std::is_const_v<Groups>;
  ConvertedGroups out;
  out.Groups.reserve(groups.size());
  for (auto& g : groups) {
    IndexGroup ig;
    ig.Conditions.reserve(g.Conditions.size());
    for (auto& c : g.Conditions) {
      IndexCondition* ic = addCondition(ig, c.Field, c.Operator, c.Negate, out);
      if (ic == nullptr) continue;
      if constexpr (kMove) {
        ic->Value = std::move(c.Value);
      } else {
        ic->Value = c.Value;
      }
    }
    closeGroup(std::move(ig), out);
  }
  return out;
}

bool fieldsKnown(const std::vector<WireGroup>& groups) {
  for (const WireGroup& g : groups) {
    for (const WireCondition& c : g.Conditions) {
      if (!knownField(c.Field)) return false;
    }
  }
  return true;
}

bool groupsInSubset(const std::vector<WireGroup>& groups) {
  for (const WireGroup& g : groups) {
    if (g.Conditions.size() > serialize::kMaxSubsetConditions) return false;
    for (const WireCondition& c : g.Conditions) {
      if (!serialize::ConditionInSubset(c.Field, c.Operator)) return false;
    }
  }
  return true;
}

// The conversion of a load that reads the rows' groups itself: a column in
// the stored form is read in place into the index's form, without the
// decoded groups in between (the two decoders agree on every text); any
// other is decoded first. With in_subset, it also tells whether the groups
// lie inside the native subset (unset when they do not read).
template <typename Rows>
auto readInPlace(Rows& rules, bool* in_subset = nullptr) {
  return [&rules, in_subset](size_t j, ConvertedGroups& conv, bool& fields_known) {
    const std::string_view text = rules[j].Groups;
    groupsConverter visit;
    if (serialize::VisitStoredGroups(text, visit)) {
      conv = visit.finish(fields_known);
      if (in_subset != nullptr) *in_subset = visit.inSubset();
      return true;
    }
    auto decoded = serialize::DecodeGroups(text);
    if (!decoded) return false;
    fields_known = fieldsKnown(*decoded);
    if (in_subset != nullptr) *in_subset = groupsInSubset(*decoded);
    conv = convertGroups(*decoded);
    return true;
  };
}

// A row's metadata as serialize gives it for a Rule; a row read in place
// goes through a Rule holding just the fields asked about, so that both
// forms are judged by the one definition.
std::string rowSubstitute(const db::Rule& r) { return serialize::MetaSubstitute(r); }
std::string rowRun(const db::Rule& r) { return serialize::MetaRun(r); }
bool rowNamesInSubset(const db::Rule& r) { return serialize::RuleNamesInSubset(r); }

std::string rowSubstitute(const db::RuleView& r) {
  if (!r.Substitute || r.Substitute->empty()) return {};
  db::Rule probe;
  probe.Substitute.emplace(*r.Substitute);
  return serialize::MetaSubstitute(probe);
}
std::string rowRun(const db::RuleView& r) {
  if (r.Run.empty()) return {};
  db::Rule probe;
  probe.Run = r.Run;
  return serialize::MetaRun(probe);
}
bool rowNamesInSubset(const db::RuleView& r) {
  // One probe per thread, reused: the names are short and fit the
  // strings' own room, so asking costs no allocation.
  thread_local db::Rule probe;
  probe.Severity = r.Severity;
  probe.Decision = r.Decision;
  probe.Target = r.Target;
  return serialize::RuleNamesInSubset(probe);
}

}  // namespace

ConvertedGroups convertWireGroups(const std::vector<WireGroup>& groups) { return convertGroups(groups); }

Engine::Engine() : Engine(getCache()) {}

Engine::Engine(std::shared_ptr<RegexCache> cache) : regexCache_(cache ? std::move(cache) : getCache()) {}

RuleLoadReport Engine::LoadRulesWithReport(const std::vector<db::Rule>& rules,
                                           const std::vector<engine::RuleMeta>& metas,
                                           bool covers_all) {
  return load(rules, readInPlace(rules), std::optional(metas), covers_all, LoadOptions{});
}

RuleLoadReport Engine::LoadRulesWithReport(const std::vector<db::Rule>& rules,
                                           const std::vector<serialize::DecodedGroups>& groups,
                                           const std::vector<engine::RuleMeta>& metas,
                                           bool covers_all) {
  auto convert = [&](size_t j, ConvertedGroups& conv, bool& fields_known) {
    if (!groups[j]) return false;
    fields_known = fieldsKnown(*groups[j]);
    conv = convertGroups(*groups[j]);
    return true;
  };
  return load(rules, convert, std::optional(metas), covers_all, LoadOptions{});
}

RuleLoadReport Engine::LoadRulesWithReport(LoadSet set) {
  std::vector<serialize::DecodedGroups>& groups = set.Groups;
  std::optional<std::vector<engine::RuleMeta>> metas(std::move(set.Metas));
  const bool covers_all = set.CoversAll;
  if (groups.size() == set.Rules.size()) {
    auto convert = [&](size_t j, ConvertedGroups& conv, bool& fields_known) {
      if (!groups[j]) return false;
      fields_known = fieldsKnown(*groups[j]);
      conv = convertGroups(*groups[j]);
      groups[j] = {};  // given up: freed now, for the index built next
      return true;
    };
    return load(set.Rules, convert, std::move(metas), covers_all, set.Options);
  }
  return load(set.Rules, readInPlace(set.Rules), std::move(metas), covers_all, set.Options);
}

namespace {

// Covers-all as serialize::SummarizeWire finds it: every enabled rule's
// groups read and it lies inside the subset (a column that does not read
// fails the summary, which leaves the flag false). Read once the load has
// converted every rule.
template <typename Rows>
struct rowsConverter {
  Rows& rows;
  bool covers_all = true;
  bool in_subset = true;
  decltype(readInPlace(std::declval<Rows&>(), nullptr)) groups = readInPlace(rows, &in_subset);

  bool operator()(size_t j, ConvertedGroups& conv, bool& fields_known) {
    const bool read = groups(j, conv, fields_known);
    covers_all = covers_all && read && in_subset && rowNamesInSubset(rows[j]);
    return read;
  }
};

// A cursor's rows as a load reads them: row j is taken from the cursor when
// first asked for (the load asks in order, each row before the next) and
// stays until then. A row the cursor cannot give reads as an enabled rule
// of no decision, which the load leaves out and reports.
struct cursorRows {
  db::RuleViewCursor& cursor;
  db::RuleView row;
  size_t at = SIZE_MAX;

  size_t size() const { return cursor.size(); }
  const db::RuleView& operator[](size_t j) {
    if (j != at) {
      at = j;
      if (!cursor.Next(row)) row = db::RuleView{.Enabled = 1};
    }
    return row;
  }
};

}  // namespace

RuleLoadReport Engine::LoadRowsWithReport(std::vector<db::Rule>& rows, LoadOptions options) {
  rowsConverter<std::vector<db::Rule>> conv{rows};
  auto convert = [&](size_t j, ConvertedGroups& c, bool& known) { return conv(j, c, known); };
  return load(rows, convert, std::nullopt, conv.covers_all, options);
}

RuleLoadReport Engine::LoadRowsWithReport(db::RuleViewCursor& cursor, LoadOptions options) {
  cursorRows rows{cursor};
  rowsConverter<cursorRows> conv{rows};
  auto convert = [&](size_t j, ConvertedGroups& c, bool& known) { return conv(j, c, known); };
  return load(rows, convert, std::nullopt, conv.covers_all, options);
}

template <typename Rules, typename Convert>
RuleLoadReport Engine::load(Rules& rules, const Convert& convert,
                            std::optional<std::vector<engine::RuleMeta>> metas, const bool& covers_all,
                            const LoadOptions& options) {
  // Texts move out of rows the caller gave up, and are copied out of const
  // rows and out of views.
  constexpr bool kMove = !std::is_const_v<Rules> &&
                         std::is_same_v<std::remove_cvref_t<decltype(rules[0])>, db::Rule>;
  auto take = [](auto& text) -> std::string {
    if constexpr (kMove) {
      return std::move(text);
    } else {
      return std::string(text);
    }
  };
  RuleLoadReport report;
  bool complete = true;
  std::vector<IndexRule> loaded;
  loaded.reserve(rules.size());
  for (size_t j = 0; j < rules.size(); ++j) {
    auto& r = rules[j];
    if (r.Enabled == 0) continue;
    ++report.Enabled;
    ConvertedGroups conv;
    bool fields_known = true;
    if (!convert(j, conv, fields_known)) {
      complete = false;
      report.NotLoaded.push_back(std::string(r.ID));
      continue;
    }
    if constexpr (kMove) r.Groups = {};  // given up: freed now, for the index built next
    const int decision = IndexOf(kDecisionNames, r.Decision);
    // An unknown decision would evaluate as allow, and a dropped condition
    // would let the rest of its group decide alone: either turns the rule
    // into a wider (or permissive) one than written, so it stays out.
    if (decision < 0 || conv.DroppedConditions > 0) {
      complete = false;
      report.NotLoaded.push_back(std::string(r.ID));
      continue;
    }
    const int severity = IndexOf(kSeverityNames, r.Severity);
    const int target = IndexOf(kTargetNames, r.Target);
    IndexRule& ir = loaded.emplace_back();
    ir.Priority = clampPriority(r.Priority);
    ir.Decision = decision;
    ir.Severity = severity < 0 ? kSeverityWarning : severity;
    ir.Target = target < 0 ? uint8_t{kTargetAny} : static_cast<uint8_t>(target);
    const bool accepted = !conv.Groups.empty() && conv.DroppedGroups == 0 && severity >= 0 &&
                          target >= 0 && fields_known;
    RuleActions actions;
    if (!metas) {
      // The row's own metadata, as serialize::RuleMetas gives it.
      actions.Substitute = rowSubstitute(r);
      actions.Run = rowRun(r);
      ir.Message = take(r.Message);
      actions.Webhook = take(r.Webhook);
    } else if (j < metas->size()) {
      const engine::RuleMeta& meta = (*metas)[j];
      // The meta's message stands in only for a rule without one.
      ir.Message = r.Message.empty() ? meta.Message : take(r.Message);
      actions.Substitute = meta.Substitute;
      actions.Run = meta.Run;
      actions.Webhook = meta.Webhook;
    } else {
      ir.Message = take(r.Message);
    }
    if (!actions.Substitute.empty() || !actions.Run.empty() || !actions.Webhook.empty()) {
      ir.Actions = std::make_shared<const RuleActions>(std::move(actions));
    }
    ir.ID = take(r.ID);
    ir.Groups = std::move(conv.Groups);
    if (accepted) {
      ++report.Accepted;
    } else {
      complete = false;
    }
  }
  sortByPriority(loaded);

  std::shared_ptr<RegexCache> cache;
  {
    std::shared_lock lock(mu_);
    cache = regexCache_;
  }
  std::shared_ptr<const RuleIndex> index =
      RuleIndex::BuildIndex(std::move(loaded), cache, !options.CompileOnUse);
  {
    std::unique_lock lock(mu_);
    index_ = std::move(index);
    ruleMeta_ = metas ? std::move(*metas) : std::vector<engine::RuleMeta>();
    coversAll_ = covers_all;
  }
  report.Complete = covers_all && complete && report.Accepted == report.Enabled;
  return report;
}

base::Status Engine::LoadRules(const std::vector<db::Rule>& rules,
                               const std::vector<engine::RuleMeta>& metas, bool covers_all) {
  (void)LoadRulesWithReport(rules, metas, covers_all);
  return base::Ok();
}

namespace {

constexpr char kImageMagic[8] = {'o', 'r', 'v', 'e', 'n', 'g', 'i', 'n'};
// Raise it whenever the layout below changes (the index has its own).
constexpr uint32_t kImageVersion = 1;

// Magic, version and the program's build id: an image is only ever read by
// the program that wrote it, so a change to how rules are loaded or
// matched can never meet an image of the old code. A program without a
// build id makes no image.
bool readImageHead(detail::ImageReader& r) {
  const std::string& program = base::ExecutableBuildID();
  if (program.empty() || r.left() < sizeof kImageMagic) return false;
  for (char c : kImageMagic) {
    if (static_cast<char>(r.U8()) != c) return false;
  }
  return r.U32() == kImageVersion && r.Text() == program && r.ok();
}

}  // namespace

bool ImageIsCurrent(std::string_view image) {
  detail::ImageReader r(image);
  return readImageHead(r);
}

std::optional<std::string> Engine::Image(const RuleLoadReport& report) const {
  const std::string& program = base::ExecutableBuildID();
  std::shared_ptr<const RuleIndex> index;
  bool covers_all = false;
  {
    std::shared_lock lock(mu_);
    if (!ruleMeta_.empty()) return std::nullopt;
    index = index_;
    covers_all = coversAll_;
  }
  if (program.empty() || !index) return std::nullopt;
  std::optional<std::string> body = index->Encode();
  if (!body) return std::nullopt;
  std::string out;
  detail::ImageWriter w(out);
  for (char c : kImageMagic) w.U8(static_cast<uint8_t>(c));
  w.U32(kImageVersion);
  w.Text(program);
  w.I32(report.Enabled);
  w.I32(report.Accepted);
  w.U8(report.Complete ? 1 : 0);
  w.U32(static_cast<uint32_t>(report.NotLoaded.size()));
  for (const std::string& id : report.NotLoaded) w.Text(id);
  w.U8(covers_all ? 1 : 0);
  if (!w.ok()) return std::nullopt;
  out += *body;
  return out;
}

std::optional<RuleLoadReport> Engine::LoadImage(std::string_view image,
                                                std::shared_ptr<const void> owner) {
  detail::ImageReader r(image);
  if (!readImageHead(r)) return std::nullopt;
  RuleLoadReport report;
  report.Enabled = r.I32();
  report.Accepted = r.I32();
  const uint8_t complete = r.U8();
  const uint32_t not_loaded = r.Count(4);
  report.NotLoaded.reserve(not_loaded);
  for (uint32_t i = 0; i < not_loaded && r.ok(); ++i) report.NotLoaded.emplace_back(r.Text());
  const uint8_t covers_all = r.U8();
  if (!r.ok() || complete > 1 || covers_all > 1) return std::nullopt;
  report.Complete = complete == 1;
  std::shared_ptr<const RuleIndex> index = RuleIndex::Decode(image.substr(r.at()), std::move(owner));
  if (!index) return std::nullopt;
  std::unique_lock lock(mu_);
  index_ = std::move(index);
  ruleMeta_.clear();
  coversAll_ = covers_all == 1;
  return report;
}

std::optional<std::string> ImageOfRows(std::vector<db::Rule> rows) {
  Engine eng;
  const RuleLoadReport report = eng.LoadRowsWithReport(rows, LoadOptions{.CompileOnUse = true});
  return eng.Image(report);
}

bool Engine::CoversAll() const {
  std::shared_lock lock(mu_);
  return coversAll_;
}

void Engine::SetRegexCache(std::shared_ptr<RegexCache> cache) {
  if (!cache) return;
  std::unique_lock lock(mu_);
  regexCache_ = std::move(cache);
}

EvalResponse Engine::Evaluate(const EvalRequest& req) {
  if (req.Input.size() > kMaxInputBytes) return Blocked(kInputLimitReason, kGuardPass);
  const int64_t now = req.NowMs != 0 ? req.NowMs : NowUnixMs();

  // One snapshot of the loaded state: the evaluation finishes on it whatever
  // a concurrent load swaps in.
  std::shared_ptr<const RuleIndex> index;
  std::shared_ptr<RegexCache> cache;
  {
    std::shared_lock lock(mu_);
    index = index_;
    cache = regexCache_;
  }

  std::optional<CustomFields> custom;
  const bool want_custom = index && index->NeedsCustomFields();
  const Fields fields = ExtractFieldsAndCustom(req.Tool, req.Input, want_custom, &custom,
                                               want_custom ? &index->CustomKeys() : nullptr);

  switch (CheckHardBlocks(req.Tool, fields.Command, fields.Path, req.RuleWriteEnforcement)) {
    case kHardBlockTamper:
      return Blocked(kTamperProtectReason, kGuardTamperProtect);
    case kHardBlockRuleProtect:
      return Blocked(kRuleProtectReason, kGuardRuleProtect);
    default:
      break;
  }

  switch (guards_.Check(req.Tool, fields.Command, static_cast<uint32_t>(req.PID), now)) {
    case kGuardRateLimit:
      return Blocked(kRateLimitReason, kGuardRateLimit);
    case kGuardLoop:
      return Blocked(kLoopGuardReason, kGuardLoop);
    case kGuardThrash:
      return Blocked(kThrashGuardReason, kGuardThrash);
    default:
      break;
  }

  EvalResponse resp;
  if (!index) return resp;
  const uint8_t cap = ClassifyCapability(req.Tool);
  const IndexEvalResult hit =
      index->Evaluate(cap, fields.FieldArray(), custom ? &*custom : nullptr, *cache);
  if (hit.FailSecureCount > 0) {
    failSecureTotal_.fetch_add(hit.FailSecureCount, std::memory_order_relaxed);
  }
  resp.FailSecureCount = hit.FailSecureCount;
  if (hit.Rule == nullptr) return resp;

  const IndexRule& rule = *hit.Rule;
  wire::EvalResult& out = resp.Result.emplace();
  out.Decision = DecisionString(rule.Decision);
  out.RuleID = rule.ID;
  out.Reason = rule.Message;
  if (const RuleActions* actions = rule.Actions.get()) {
    out.Webhook = actions->Webhook;
    if (!actions->Substitute.empty()) out.Substitute = rawJSONString(actions->Substitute);
    if (!actions->Run.empty()) out.Run = rawJSONString(actions->Run);
  }
  resp.Matched = true;
  return resp;
}

std::unique_ptr<Engine> New() { return std::make_unique<Engine>(getCache()); }

GoEvalAdapter::GoEvalAdapter() : eng_(New()) { eng_->SetRegexCache(NewRegexCache()); }

base::Result<GoEvalAdapter::EvalOutcome> GoEvalAdapter::Eval(std::string_view tool,
                                                             std::string_view input, int64_t pid,
                                                             bool rule_write_enforcement) {
  EvalRequest req;
  req.Tool = std::string(tool);
  req.Input = std::string(input);
  req.PID = pid;
  req.RuleWriteEnforcement = rule_write_enforcement;
  EvalResponse resp = eng_->Evaluate(req);
  EvalOutcome out;
  if (resp.Matched) {
    out.Result = std::move(resp.Result);
    out.Matched = true;
  }
  return out;
}

base::Status GoEvalAdapter::LoadRulesFromDB(const std::vector<db::Rule>& rules,
                                            const std::vector<engine::RuleMeta>& metas,
                                            bool covers_all) {
  (void)eng_->LoadRulesWithReport(rules, metas, covers_all);
  return base::Ok();
}

base::Status GoEvalAdapter::LoadRules(std::string_view, uint32_t, const std::vector<engine::RuleMeta>&,
                                      bool) {
  return base::Ok();
}

std::unique_ptr<GoEvalAdapter> NewGoEvalAdapter() { return std::make_unique<GoEvalAdapter>(); }

}  // namespace orv::goengine
