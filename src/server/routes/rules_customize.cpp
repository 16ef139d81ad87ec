// In-place customisation of one rule: delete it, switch it on or off, give
// it another decision, priority, severity or message, add or remove
// exclusions (AND NOT conditions). Each change rewrites the rule's own lines
// in its file and copies every other line as it was, so comments, layout
// and the order of other rules stay; then the store row is refreshed from
// the edited file and "rules-changed" goes out.
//
// A rule's span is its header to its own closing "}", nested blocks
// counted, so a line added at the end of a rule never lands inside an
// EXCEPTION block. A rule whose block is never closed is not edited at all:
// treating the end of the file as its end could lose the lines after it.
// Values written into the file go through the rules language's quoting, so
// a message or exclusion value can never end its string early or add a line.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "db/db.h"
#include "rules/quote.h"
#include "rules/rules.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/rule_files.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

// A rule file split into lines, with the line ending it is written back with.
struct ruleText {
  // The file's lines without their line endings, as rulesSplitLines gives them; each edit works on
  // these by index.
  std::vector<std::string> lines;
  // Set when the file held even one "\r\n"; every line is then written back with "\r\n", so a file
  // mixing endings comes out uniform.
  bool crlf = false;
};

// Reads the whole file at once, so every edit below works on one snapshot and writes it back
// whole.
base::Result<ruleText> readRuleText(const std::string& path) {
  ORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  ruleText t;
  t.crlf = text.find("\r\n") != std::string::npos;
  t.lines = rulesSplitLines(text);
  return t;
}

base::Status writeRuleText(const std::string& path, const ruleText& t) {
  return rulesReplaceFile(path, rulesJoinLines(t.lines, t.crlf));
}

// A rule that is absent and a rule whose block is never closed both come back from rulesFindBlock
// as empty, so both become the same error and no edit goes ahead.
base::Result<rulesBlockSpan> findSpan(const ruleText& t, std::string_view id,
                                      const std::string& path) {
  auto span = rulesFindBlock(t.lines, id);
  if (!span) return base::Failf("Rule \"{}\" not found or not closed in {}", id, path);
  return *span;
}

// The lines of the rule's own level (not inside a nested block), by index.
template <typename F>
void forOwnLines(const ruleText& t, const rulesBlockSpan& s, F&& f) {
  // Starts at 1 because the header line opens the rule's block. A line counts as the rule's own
  // only if depth is 1 both before and after it. So a nested block's opening line, its body and
  // its closing "}" are all skipped; for example, "EXCEPTION {" moves depth from 1 to 2 and is
  // never passed to f.
  int depth = 1;
  for (size_t i = s.header + 1; i < s.close; ++i) {
    const std::string_view trimmed = rulesTrim(t.lines[i]);
    const int was = depth;
    depth += rulesDepthStep(trimmed);
    if (was == 1 && depth == 1) f(i, trimmed);
  }
}

// Only spaces and tabs count as indentation; the result is a view into line, so it is valid only
// while that string is unchanged.
std::string_view leadingSpace(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

// Case-sensitive, and the word must be followed by a space or tab. So "IF x" matches, but "IF"
// alone and "IFX y" do not; the size check keeps the index in range.
bool startsWithWord(std::string_view t, std::string_view word) {
  return t.size() > word.size() && t.starts_with(word) &&
         (t[word.size()] == ' ' || t[word.size()] == '\t');
}

bool isConditionLine(std::string_view t) {
  return startsWithWord(t, "IF") || startsWithWord(t, "OR") || startsWithWord(t, "AND");
}

// Same test as startsWithWord but ignoring case, so "message", "Message" and "MESSAGE" all match.
bool startsWithWordNoCase(std::string_view t, std::string_view word) {
  if (t.size() <= word.size() || (t[word.size()] != ' ' && t[word.size()] != '\t')) return false;
  return base::EqualFold(t.substr(0, word.size()), word);
}

// "AND NOT <field> <op> "<value>"": the raw text between the quotes.
std::optional<std::string_view> exclusionValue(std::string_view t) {
  // Calling substr(3) is safe here: startsWithWord guarantees at least four characters.
  if (!startsWithWord(t, "AND")) return std::nullopt;
  std::string_view rest = rulesTrim(t.substr(3));
  if (!startsWithWord(rest, "NOT")) return std::nullopt;
  rest = rulesTrim(rest.substr(3));
  // Skips exactly two words. For `AND NOT command CONTAINS "git push"` this leaves `"git push"`,
  // and the view returned is `git push`, still in its quoted (escaped) form.
  for (int word = 0; word < 2; ++word) {  // field, operator
    const size_t end = rest.find_first_of(" \t");
    // After trimming, npos means nothing follows the word, so the line has no value and is not an
    // exclusion.
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    rest = rulesTrim(rest.substr(end));
  }
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
  return rest.substr(1, rest.size() - 2);
}

// Parses the whole text and moves out the first rule whose ID matches. A parse error anywhere in
// the file fails the lookup, even when the rule itself is well formed.
base::Result<rules::ParsedRule> parsedRule(std::string_view text, const std::string& path,
                                           std::string_view id) {
  auto parsed = rules::ParseRulesText(text, path);
  if (!parsed) return base::Failf("parse failed: {}", parsed.error().Error());
  for (rules::ParsedRule& r : *parsed) {
    if (r.ID == id) return std::move(r);
  }
  return base::Failf("Rule \"{}\" not found in {}", id, path);
}

// Refuses to save a text the rules parser no longer reads.
base::Status checkParses(const ruleText& t, const std::string& path) {
  // Joins with the same line ending that will be written, so what is checked is exactly what would
  // be saved. On failure the caller returns before writeRuleText, and the file stays untouched.
  auto parsed = rules::ParseRulesText(rulesJoinLines(t.lines, t.crlf), path);
  if (!parsed) return base::Failf("post-edit parse failed: {}", parsed.error().Error());
  return {};
}

// ---- edit operations ----

base::Result<bool> custRemoveRuleFromFile(const std::string& path, std::string_view id) {
  // Returns false when removing the rule leaves only whitespace; the caller then deletes the file
  // instead of writing an empty one.
  ORV_ASSIGN_OR_RETURN(ruleText t, readRuleText(path));
  ORV_ASSIGN_OR_RETURN(rulesBlockSpan s, findSpan(t, id, path));
  // Erases from the header through the rule's own closing "}" inclusive, so nested blocks go with
  // it.
  t.lines.erase(t.lines.begin() + static_cast<std::ptrdiff_t>(s.header),
                t.lines.begin() + static_cast<std::ptrdiff_t>(s.close) + 1);
  // Joined with "\n" first, so the blank-line search below needs only one form; "\r\n" is restored
  // afterwards. The collapse repeats because one ReplaceAll pass can leave a run. For
  // "a\n\n\n\nb", one pass gives "a\n\n\nb" and a second gives "a\n\nb".
  std::string text = base::Join(t.lines, "\n");
  while (text.find("\n\n\n") != std::string::npos) text = base::ReplaceAll(text, "\n\n\n", "\n\n");
  text = std::string(base::TrimSpace(text));
  if (text.empty()) return false;
  // The file is written with exactly one trailing line ending.
  text += "\n";
  if (t.crlf) text = base::ReplaceAll(text, "\n", "\r\n");
  ORV_RETURN_IF_ERROR(rulesReplaceFile(path, text));
  return true;
}

// Rewrites every own-level "enabled true" or "enabled false" line and keeps its indentation. An
// "enabled" line with any other value is left alone, so it does not count as found.
base::Status custSetEnabledInFile(const std::string& path, std::string_view id, bool enabled) {
  ORV_ASSIGN_OR_RETURN(ruleText t, readRuleText(path));
  ORV_ASSIGN_OR_RETURN(rulesBlockSpan s, findSpan(t, id, path));
  bool found = false;
  forOwnLines(t, s, [&](size_t i, std::string_view trimmed) {
    if (!startsWithWord(trimmed, "enabled")) return;
    // 7 is the length of "enabled".
    const std::string_view v = rulesTrim(trimmed.substr(7));
    if (v != "true" && v != "false") return;
    t.lines[i] = std::string(leadingSpace(t.lines[i])) + (enabled ? "enabled true" : "enabled false");
    found = true;
  });
  if (!found) {
    // With no usable line, one is added just before the rule's closing "}" with a fixed two-space
    // indent. It is not parse-checked before writing.
    t.lines.insert(t.lines.begin() + static_cast<std::ptrdiff_t>(s.close),
                   enabled ? "  enabled true" : "  enabled false");
  }
  return writeRuleText(path, t);
}

base::Status custSetScalarFieldInFile(const std::string& path, std::string_view id,
                                      std::string_view field, std::string_view value) {
  // Only these three fields are accepted. The priority and severity values are written unquoted,
  // so the caller must already have validated them.
  if (field != "priority" && field != "severity" && field != "message") {
    return base::Failf("unknown scalar field: {}", field);
  }
  ORV_ASSIGN_OR_RETURN(ruleText t, readRuleText(path));
  ORV_ASSIGN_OR_RETURN(rulesBlockSpan s, findSpan(t, id, path));
  // Only the message goes through QuoteValue, and its keyword is always written upper-case,
  // whatever case the matched line used.
  const std::string body = field == "message" ? "MESSAGE " + rules::QuoteValue(value)
                                              : std::string(field) + " " + std::string(value);
  auto matches = [&](std::string_view trimmed) {
    return field == "message" ? startsWithWordNoCase(trimmed, "MESSAGE")
                              : startsWithWord(trimmed, field);
  };
  // The indent for a new or unindented line. Of the indented condition, priority, severity or
  // enabled lines, the last one seen sets it; if there are none, two spaces are used.
  std::string indent = "  ";
  std::optional<size_t> at;
  forOwnLines(t, s, [&](size_t i, std::string_view trimmed) {
    const std::string_view lead = leadingSpace(t.lines[i]);
    if (!lead.empty() && (isConditionLine(trimmed) || startsWithWord(trimmed, "priority") ||
                          startsWithWord(trimmed, "severity") ||
                          startsWithWord(trimmed, "enabled"))) {
      indent = std::string(lead);
    }
    // Only the first matching line is replaced; any later duplicate is left as it was.
    if (!at && matches(trimmed)) at = i;
  });
  if (at) {
    const std::string_view lead = leadingSpace(t.lines[*at]);
    // Keeps the existing line's indentation unless it had none; then the learned indent is used.
    t.lines[*at] = (lead.empty() ? indent : std::string(lead)) + body;
  } else {
    // With no existing line, the new one goes just before the rule's closing "}", so it stays at
    // the rule's own level.
    t.lines.insert(t.lines.begin() + static_cast<std::ptrdiff_t>(s.close), indent + body);
  }
  ORV_RETURN_IF_ERROR(checkParses(t, path));
  return writeRuleText(path, t);
}

// The trimmed values written, and those skipped because an identical exclusion line was already at
// the rule's own level.
struct custAdded {
  std::vector<std::string> added;
  std::vector<std::string> skipped;
};

base::Result<custAdded> custAddExclusionsToRule(const std::string& path, std::string_view id,
                                                const std::vector<std::string>& values,
                                                std::string field, std::string op) {
  // One read serves both the parse and the line edit below, so both see the same content.
  ORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  ORV_ASSIGN_OR_RETURN(rules::ParsedRule rule, parsedRule(text, path, id));
  if (rule.Groups.empty()) {
    return base::Failf(
        "Rule \"{}\" has no conditions, so there is nothing to add an exception to.", id);
  }
  // The first condition, across groups in order, that is not negated. It supplies the default
  // field and the pattern for the breadth check.
  const rules::Condition* primary = nullptr;
  for (const rules::ConditionGroup& g : rule.Groups) {
    for (const rules::Condition& c : g.Conditions) {
      if (!c.Negate) {
        primary = &c;
        break;
      }
    }
    if (primary != nullptr) break;
  }
  // With no field given, the field of the primary condition is used, falling back to "command".
  // With no operator given, CONTAINS is used.
  if (field.empty()) field = primary != nullptr ? primary->Field : "command";
  if (op.empty()) op = "CONTAINS";
  std::vector<std::string> wanted;
  for (const std::string& v : values) {
    std::string trimmed(base::TrimSpace(v));
    if (!trimmed.empty()) wanted.push_back(std::move(trimmed));
  }
  // For substring operators, an exception that is itself a substring of the primary value would
  // match every input the rule matches. For example, with primary "rm -rf /" the exception "rm
  // -rf" is refused. Only the primary condition's value is compared, not the field.
  if ((op == "CONTAINS" || op == "LINE_CONTAINS") && primary != nullptr && !primary->Value.empty()) {
    for (const std::string& v : wanted) {
      if (primary->Value.find(v) != std::string::npos) {
        return base::Failf(
            "Exception \"{}\" is broader than the rule's pattern \"{}\" \u2014 it would disable "
            "the rule entirely. Use a more specific string.",
            v, primary->Value);
      }
    }
  }

  ruleText t;
  t.crlf = text.find("\r\n") != std::string::npos;
  t.lines = rulesSplitLines(text);
  ORV_ASSIGN_OR_RETURN(rulesBlockSpan s, findSpan(t, id, path));
  std::optional<size_t> lastCondition;
  std::string indent = "  ";
  // Compared by exact text against the line that would be written, so only an identical field,
  // operator and quoted value counts as present.
  std::vector<std::string> present;  // the rule's own lines, trimmed
  forOwnLines(t, s, [&](size_t i, std::string_view trimmed) {
    present.emplace_back(trimmed);
    if (isConditionLine(trimmed)) {
      lastCondition = i;
      const std::string_view lead = leadingSpace(t.lines[i]);
      // New lines take the indentation of the last indented condition line, so they line up with
      // the rule's conditions.
      if (!lead.empty()) indent = std::string(lead);
    }
  });
  custAdded out;
  std::vector<std::string> fresh;
  for (const std::string& v : wanted) {
    const std::string line = "AND NOT " + field + " " + op + " " + rules::QuoteValue(v);
    if (std::find(present.begin(), present.end(), line) != present.end()) {
      out.skipped.push_back(v);
      continue;
    }
    fresh.push_back(indent + line);
    out.added.push_back(v);
  }
  // Inserted right after the last own-level condition so the exclusions extend it. A rule with no
  // such line gets them before its closing "}". When every value was skipped, nothing is inserted
  // but the file is still checked and written.
  const size_t at = lastCondition ? *lastCondition + 1 : s.close;
  t.lines.insert(t.lines.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
  ORV_RETURN_IF_ERROR(checkParses(t, path));
  ORV_RETURN_IF_ERROR(writeRuleText(path, t));
  return out;
}

base::Result<bool> custRemoveExclusionFromRule(const std::string& path, std::string_view id,
                                               std::string_view value) {
  ORV_ASSIGN_OR_RETURN(ruleText t, readRuleText(path));
  ORV_ASSIGN_OR_RETURN(rulesBlockSpan s, findSpan(t, id, path));
  // Escaped because exclusionValue returns the text between quotes in its written form. The value
  // alone decides the match, so an exclusion with this value is dropped whatever its field or
  // operator.
  const std::string want = rules::EscapeValue(base::TrimSpace(value));
  std::vector<size_t> drop;
  forOwnLines(t, s, [&](size_t i, std::string_view trimmed) {
    if (auto v = exclusionValue(trimmed); v && *v == want) drop.push_back(i);
  });
  if (drop.empty()) return false;
  // Erasing from the highest index down keeps the earlier indices in drop valid.
  for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
    t.lines.erase(t.lines.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  ORV_RETURN_IF_ERROR(checkParses(t, path));
  ORV_RETURN_IF_ERROR(writeRuleText(path, t));
  return true;
}

// Any read or parse failure yields an empty list rather than an error.
std::vector<std::string> custListExclusions(const std::string& path, std::string_view id) {
  std::vector<std::string> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  auto rule = parsedRule(*text, path, id);
  if (!rule) return out;
  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  for (const rules::ConditionGroup& g : rule->Groups) {
    for (const rules::Condition& c : g.Conditions) {
      if (!c.Negate) continue;
      // Deduplicated on field, operator and value together, so the same value under two fields
      // appears twice.
      auto key = std::make_tuple(c.Field, c.Operator, c.Value);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      out.push_back(c.Value);
    }
  }
  return out;
}

// The top-level rule file whose name sorts first among those holding a
// header of id; empty when none.
std::string custFindRuleFile(const std::string& dir, std::string_view id) {
  // Only names directly in dir ending in ".rules" are checked. Paths rulesSafePath rejects, and
  // directories, are skipped. If two files hold the same id, the one whose name sorts first wins.
  auto names = base::ListDir(dir);
  if (!names) return "";
  std::vector<std::string> sorted = std::move(*names);
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    if (!name.ends_with(".rules")) continue;
    const std::string path = rulesSafePath(dir, name);
    if (path.empty() || base::StatPath(path, false).is_dir) continue;
    auto text = base::ReadFile(path);
    if (!text) continue;
    for (const std::string& line : rulesSplitLines(*text)) {
      if (auto hid = rulesHeaderID(rulesTrim(line)); hid && *hid == id) return path;
    }
  }
  return "";
}

}  // namespace

// ---- the route ----

base::Status Router::custSyncRuleToDb(const std::string& path, std::string_view id) {
  // No store, an unreadable file, a missing rule or a failed conversion all return Ok without
  // touching the store, so the file edit still stands.
  if (!db_ || db_->SQLDB() == nullptr) return base::Ok();
  auto text = base::ReadFile(path);
  if (!text) return base::Ok();
  auto rule = parsedRule(*text, path, id);
  if (!rule) return base::Ok();
  auto row = rules::ParsedRuleToDBRule(*rule);
  if (!row) return base::Ok();
  row->SourceFile = path;
  // Context, Tags and ExceptionsJSON are cleared before the row is written.
  row->Context.reset();
  row->Tags.reset();
  row->ExceptionsJSON.reset();
  return db_->UpsertRule(*row);
}

void Router::handlePostCustomizeRule(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  if (!body) return writeError(w, 400, "bad_json");
  if (body->is_null()) return writeError(w, 400, "bad_body");
  // A JSON value that is not an object is answered as a missing ruleId.
  if (!body->is_object()) return writeError(w, 400, "missing_ruleId");
  const OrderedJson& in = *body;
  auto member = [&](const char* key) -> const OrderedJson* {
    auto it = in.find(key);
    return it == in.end() ? nullptr : &*it;
  };
  const OrderedJson* rawID = member("ruleId");
  if (rawID == nullptr || !rawID->is_string() || rawID->get<std::string>().empty()) {
    return writeError(w, 400, "missing_ruleId");
  }
  // The id used from here on is the filtered one; if filtering leaves nothing, the request is
  // refused.
  const std::string id = rulesFilterID(rawID->get<std::string>());
  if (id.empty()) return writeError(w, 400, "bad_ruleId");

  const std::string dir = rulesDir();
  // Held to the end of the handler, so finding, editing, syncing and any revert are serialised
  // with other rule-file writers.
  std::lock_guard lock(ruleFilesMu_);
  const std::string path = custFindRuleFile(dir, id);
  if (path.empty()) {
    Json out = Json::object();
    out["error"] = "rule_not_found";
    out["ruleId"] = id;
    return writeJSON(w, 404, out);
  }
  const std::string rel = rulesRel(dir, path);
  // The file as it was before any edit. storeFailed hands it to rulesRevertAfterStoreError when
  // the store step fails; an unreadable file gives "".
  const std::string before = base::ReadFile(path).value_or("");
  auto storeFailed = [&](const base::Error& e) {
    Json out = Json::object();
    out["error"] = rulesRevertAfterStoreError(path, before, e);
    out["ruleId"] = id;
    writeJSON(w, 500, out);
  };
  auto applyFailed = [&](const base::Error& e) {
    Json out = Json::object();
    out["error"] = "apply_failed";
    out["detail"] = e.message();
    writeJSON(w, 400, out);
  };

  // Only a boolean true deletes. Every other member of the request is then ignored.
  if (const OrderedJson* del = member("delete"); del != nullptr && del->is_boolean() && del->get<bool>()) {
    auto left = custRemoveRuleFromFile(path, id);
    if (!left) return applyFailed(left.error());
    // A file with no content left is removed; a failed removal is not reported.
    if (!*left) (void)base::RemoveFile(path);
    if (auto st = rulesDBDelete(id); !st) return storeFailed(st.error());
    rulesChanged();
    Json out = Json::object();
    out["ok"] = true;
    out["ruleId"] = id;
    out["file"] = rel;
    out["changes"] = Json::array({"deleted"});
    out["deleted"] = true;
    return writeJSON(w, 200, out);
  }

  // Edits run in this fixed order, and each one is written to the file at once. If a later step
  // fails, the earlier edits stay on disk, the answer is 400, and neither the store sync nor
  // rulesChanged happens.
  std::vector<std::string> changes;
  // Returns true, after writing the error, when st failed; the caller then stops.
  auto fail = [&](const base::Status& st) {
    if (st) return false;
    applyFailed(st.error());
    return true;
  };
  if (const OrderedJson* v = member("enabled")) {
    if (!v->is_boolean()) return writeError(w, 400, "bad_enabled");
    if (fail(custSetEnabledInFile(path, id, v->get<bool>()))) return;
    changes.push_back(v->get<bool>() ? "enabled=true" : "enabled=false");
  }
  if (const OrderedJson* v = member("decision")) {
    static constexpr std::string_view kWords[] = {"allow", "block", "ask", "log", "shadow", "force"};
    if (!v->is_string() || std::find(std::begin(kWords), std::end(kWords), v->get<std::string>()) ==
                               std::end(kWords)) {
      return writeError(w, 400, "bad_decision");
    }
    if (fail(rulesSetDecisionInFile(path, id, v->get<std::string>()))) return;
    changes.push_back("decision=" + v->get<std::string>());
  }
  if (const OrderedJson* v = member("severity")) {
    // A non-string becomes "", so it fails the check below as bad_severity.
    const std::string s = v->is_string() ? v->get<std::string>() : "";
    if (s != "info" && s != "warning" && s != "error") return writeError(w, 400, "bad_severity");
    if (fail(custSetScalarFieldInFile(path, id, "severity", s))) return;
    changes.push_back("severity=" + s);
  }
  if (const OrderedJson* v = member("priority")) {
    if (!v->is_number()) return writeError(w, 400, "bad_priority");
    const double d = v->get<double>();
    // Accepts whole numbers from 0 to 100 only. The negated comparison also rejects NaN. For
    // example, 42.0 is written as "42", while 42.5 and 101 are refused.
    if (!(d >= 0 && d <= 100) || std::trunc(d) != d) return writeError(w, 400, "bad_priority");
    const std::string p = std::to_string(static_cast<int>(d));
    if (fail(custSetScalarFieldInFile(path, id, "priority", p))) return;
    changes.push_back("priority=" + p);
  }
  if (const OrderedJson* v = member("message")) {
    if (!v->is_string()) return writeError(w, 400, "bad_message");
    if (fail(custSetScalarFieldInFile(path, id, "message", v->get<std::string>()))) return;
    changes.push_back("message");
  }
  if (const OrderedJson* v = member("removeException")) {
    if (!v->is_string()) return writeError(w, 400, "bad_removeException");
    auto removed = custRemoveExclusionFromRule(path, id, v->get<std::string>());
    if (!removed) return applyFailed(removed.error());
    changes.push_back("exception-removed");
  }
  if (const OrderedJson* v = member("addExceptions")) {
    if (!v->is_array()) return writeError(w, 400, "bad_addExceptions");
    std::vector<std::string> values;
    // Elements that are not strings are dropped silently.
    for (const OrderedJson& e : *v) {
      if (e.is_string()) values.push_back(e.get<std::string>());
    }
    std::string field;
    if (const OrderedJson* f = member("exceptionField"); f != nullptr && f->is_string()) {
      const std::string s = f->get<std::string>();
      // An unknown field, or "input." with nothing after it, is ignored rather than refused, and
      // the default field applies.
      if (s == "command" || s == "path" || s == "content" || s == "tool" ||
          (s.starts_with("input.") && s.size() > 6)) {
        field = s;
      }
    }
    std::string op;
    if (const OrderedJson* o = member("exceptionOperator"); o != nullptr && o->is_string()) {
      static constexpr std::string_view kOps[] = {"GLOB",       "WORD",        "REGEX",
                                                  "EQUALS",     "CONTAINS",    "ENDS_WITH",
                                                  "LINE_REGEX", "STARTS_WITH", "LINE_CONTAINS"};
      const std::string s = o->get<std::string>();
      // An operator outside this list is ignored and the default applies.
      if (std::find(std::begin(kOps), std::end(kOps), s) != std::end(kOps)) op = s;
    }
    auto added = custAddExclusionsToRule(path, id, values, field, op);
    if (!added) return applyFailed(added.error());
    // Counts only the values written, not those skipped as duplicates.
    changes.push_back(fmt::format("exceptions+{}", added->added.size()));
  }
  // Reached when the request named none of the editable members.
  if (changes.empty()) return writeError(w, 400, "no_changes");

  if (auto st = custSyncRuleToDb(path, id); !st) return storeFailed(st.error());
  rulesChanged();
  Json out = Json::object();
  out["ok"] = true;
  out["ruleId"] = id;
  out["file"] = rel;
  out["changes"] = changes;
  // Read back from the edited file, so it shows the exclusions as they now stand there.
  out["exceptions"] = custListExclusions(path, id);
  writeJSON(w, 200, out);
}

}  // namespace orv::server
