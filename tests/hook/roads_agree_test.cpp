// One rule set, one verdict, whichever road judges a call. A seeded
// generator writes rule files (every field, operator, nesting, decision,
// target and directive of the rules language), synchronises them into a
// fresh store the way the dashboard's sync does, and judges generated tool
// calls that hit and miss them on every road: the daemon (loaded and asked
// in process), the hook's fallback (rows read from the table, then in place
// from the rules cache; under complete governance; from the rule files with
// an empty store), the eval command's evaluation, and a plain reference
// evaluator that walks the rules in priority order without the index and its
// shortcuts. A sample also goes through the built binary, with and without a
// real daemon. Every disagreement is printed with its seed, rules and call.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/eval/eval.h"
#include "config/paths.h"
#include "daemon/daemon.h"
#include "daemon/internal/daemon_impl.h"
#include "db/db.h"
#include "goengine/engine.h"
#include "goengine/fields.h"
#include "goengine/hard_blocks.h"
#include "goengine/operators.h"
#include "goengine/rule_index.h"
#include "guardrails/guardrails.h"
#include "hook/fallback.h"
#include "mode/mode.h"
#include "rules/rules.h"
#include "serialize/serialize.h"
#include "server/routes/rule_files.h"
#include "testing/serve.h"
#include "testing/testing.h"
#include "wire/wire.h"

namespace orv::hook {
namespace {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// The generator.

// Texts that rule values and call fields are both made of, so that calls
// hit rules as often as they miss them.
const std::vector<std::string> kFragments = {
    "rm", "rm -rf /", "git", "git push --force", "curl", "http://", "https://evil.example.com/x?y=1",
    "sudo", "ls", "ls -la", ".env", "prod.env", "conf/prod.env", "/etc/passwd", "src/main.py",
    "src/a/b", "file1.txt", "file/.txt", "dx", "bx", "]", "a", "A", "_", "x_rm", "farm", "rmdir",
    "// comment", "# a\nrm x // b", "echo hi // rm", "npm install left-pad",
    "pip install requests==2.0", "\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9", "bad\xff" "byte", "\xe6\x97\xa5\xe6\x9c\xac",
    "emoji \xf0\x9f\x98\x80", "tab\tsep", "quote\"in", "back\\slash", "<script>&", "", " ",
    "DROP TABLE", "eval(", "$(whoami)", "`id`", "x AND y", "a OR b", "(paren)", "#hash",
    "*** Begin Patch\n*** Update File: a.py\n+x\n*** End Patch", "line1\nline2", "\r\n", "MiXeD",
};

const std::vector<std::string> kPatterns = {
    "rm\\s+-rf", "^git (push|pull)", "push --force$", "curl.*https?://", "\\bsudo\\b", "\\.env$",
    "[0-9]{2,}", "a(?=b)", "a(?!b)", "^$", "", "(foo", "x{30}", "(a+)+b", "(?i)sudo",
    "\xc3\xbc", "\xe6\x97\xa5", ".", "^rm", "//", "\\d+", "[^a-z]", "(a|b|c)d", "^.{5,}$",
    "evil\\.example\\.com", "\\$\\(", "left-?pad", "rm|curl", "^(ls|git)\\b", "[[:alpha:]]",
    "a\\nb", "line1$", "^line2", "\\x41", "(?=.*rm).*", "e+", "ab*c?", "[\\s]+", "\\Qx\\E",
    // Refused for their size: each fails secure.
    std::string(600, 'a'), "(ab|cd|ef){20}(gh|ij|kl){20}(mn|op){20}", "[a-z]{20}[0-9]{20}[A-Z]{20}x{20}",
};

const std::vector<std::string> kGlobs = {
    "*.env", "**/*.env", "src/*", "src/**", "file?.txt", "[!a-c]x", "[]]", "[a-", "**", "*",
    "/etc/*", "**/main.py", "*rm*", "conf/**/prod.env", "[a-z]*", "**/", "?", "*.py", "[^b]x",
};

const std::vector<std::string> kNumbers = {"3", " 3 ", "3x", "-1", "0", "100", "32768",
                                           "99999999999999999999", "+5", "12"};

const std::vector<std::string> kFields = {"command", "command", "command", "path", "path",
                                          "content", "tool", "input.url", "input.query",
                                          "input.a.b", "input.timeout", "input.file_path"};

const std::vector<std::string> kTools = {
    "Bash",     "Bash",  "Bash",       "Read",  "Write",         "Edit",     "MultiEdit",
    "WebFetch", "Grep",  "Glob",       "Task",  "apply_patch",   "LS",       "mcp__srv__do",
    "TodoWrite", "bash", "view_file",  "fetch_page", "create_file", "Shell", "WebSearch",
    "WEBFETCH", "Bash ", "Read" + std::string(300, 'x'), "Grep\xc3\xa9", "AwaitShell",
};

const std::vector<std::string> kOperators = {
    "CONTAINS", "CONTAINS", "STARTS_WITH", "ENDS_WITH", "EQUALS", "EQUALS", "REGEX", "REGEX",
    "MATCHES", "GLOB", "GLOB", "WORD", "LINE_CONTAINS", "LINE_REGEX", "LENGTH_GT", "LENGTH_LT",
    "TOKENS_GT", "TOKENS_LT", "THREAT_MATCH", "THREAT_MATCH_ASK",
};

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// A value for a rules file: backslashes doubled, quotes escaped.
std::string Quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n' || c == '\r') {
      out += ' ';  // a rules line cannot hold a line break
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Patterns made distinct by an alternative of their own, for rule sets
// that hold more patterns than a regex cache has slots.
int gUniquePatterns = 0;

std::string ValueFor(Gen& g, const std::string& op) {
  if (op == "REGEX" || op == "MATCHES" || op == "LINE_REGEX") {
    if (gUniquePatterns > 0 && g.Chance(70)) return g.Pick(kPatterns) + "|zq" + std::to_string(gUniquePatterns++);
    return g.Pick(kPatterns);
  }
  if (op == "GLOB") return g.Pick(kGlobs);
  if (op.starts_with("LENGTH") || op.starts_with("TOKENS")) return g.Pick(kNumbers);
  if (op.starts_with("THREAT")) return g.Pick(std::vector<std::string>{"domain", "ip", "url", "hash", ""});
  std::string v = g.Pick(kFragments);
  if (g.Chance(15)) v += g.Pick(kFragments);
  return v;
}

std::string Atom(Gen& g) {
  const std::string& field = g.Pick(kFields);
  const std::string& op = g.Pick(kOperators);
  std::string out;
  const int neg = static_cast<int>(g.Below(10));
  if (neg == 0) out += "NOT ";
  out += field + " ";
  if (neg == 1) out += "NOT ";
  out += op + " " + Quoted(ValueFor(g, op));
  return out;
}

std::string Expr(Gen& g, int depth) {
  if (depth == 0 || g.Chance(45)) return Atom(g);
  const std::string a = Expr(g, depth - 1), b = Expr(g, depth - 1);
  const std::string join = g.Chance(50) ? " AND " : " OR ";
  if (g.Chance(60)) return "(" + a + join + b + ")";
  return a + join + b;
}

const std::vector<std::string> kSubstitutes = {
    "ls -la", "{\"command\":\"echo safe\"}", "\"already quoted\"", "42", "echo <a> & b",
    "[1,2]", "  {\"x\": 1}  ", "echo \\\"hi\\\"", "null", "true", "\xc3\xa9" "cho",
};

struct GenRule {
  std::string id;
  std::string text;
};

// One rule block that parses on its own; its id is id.
GenRule RuleBlock(Gen& g, const std::string& id) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<std::string> lines;
    const bool ambient = g.Chance(4);
    if (g.Chance(15)) lines.push_back(g.Chance(50) ? "enabled false" : "enabled true");
    static const std::vector<std::string> kPriorities = {"0",  "1",  "10", "49",  "50",  "50",
                                                         "50", "51", "70", "100", "255", "007"};
    if (g.Chance(85)) lines.push_back("priority " + g.Pick(kPriorities));
    if (g.Chance(80)) {
      lines.push_back("severity " +
                      g.Pick(std::vector<std::string>{"error", "warning", "info", "ERROR", "Warning"}));
    }
    static const std::vector<std::string> kDecisions = {"DENY",   "DENY", "ALLOW", "ALLOW", "LOG",
                                                        "SHADOW", "ASK",  "FORCE", "FORCE"};
    static const std::vector<std::string> kTargets = {"execution", "read",  "write",   "edit",
                                                      "search",    "agent", "network", "any",
                                                      "any",       "any"};
    std::string decision = g.Pick(kDecisions);
    if (g.Chance(90)) lines.push_back(decision + std::string(1 + g.Below(3), ' ') + g.Pick(kTargets));
    else decision = "LOG";
    std::vector<std::string> chain;
    if (!ambient) {
      const size_t ifs = 1 + (g.Chance(25) ? 1 : 0);
      for (size_t i = 0; i < ifs; ++i) {
        std::string cond = "IF " + Expr(g, 3);
        if (g.Chance(10)) cond += "  # why";
        chain.push_back(cond);
        if (g.Chance(25)) chain.push_back("OR " + Expr(g, 2));
        if (g.Chance(25)) chain.push_back("AND " + Expr(g, 2));
      }
    }
    lines.insert(lines.begin() + static_cast<long>(g.Below(lines.size() + 1)), chain.begin(),
                 chain.end());
    std::string message;
    for (size_t i = 0; i < 1 + g.Below(2); ++i) message += g.Pick(kFragments) + " ";
    message += "msg " + id;
    lines.push_back("MESSAGE " + Quoted(message));
    if (decision == "ASK" || g.Chance(5)) lines.push_back("PROMPT " + Quoted("approve " + id + "?"));
    if (decision == "FORCE" || g.Chance(5)) lines.push_back("SUBSTITUTE " + Quoted(g.Pick(kSubstitutes)));
    if (ambient) {
      lines.push_back("AMBIENT");
      lines.push_back("CONTEXT " + Quoted("know " + id));
    }
    if (g.Chance(15)) lines.push_back("CATEGORY " + g.Pick(std::vector<std::string>{"destructive-ops", "network-egress", "my-own"}));
    if (g.Chance(15)) lines.push_back("TAGS a.b, c:d,, e-1");
    if (g.Chance(8)) lines.push_back("RUN " + Quoted("echo ran " + id));
    if (g.Chance(8)) lines.push_back("WEBHOOK " + Quoted("http://127.0.0.1:1/" + id));
    if (g.Chance(10)) {
      lines.push_back("EXCEPTION ex" + id + " {");
      lines.push_back("  IF command CONTAINS \"whatever\"");
      lines.push_back("  REASON false_positive");
      lines.push_back("}");
    }
    static const std::vector<std::string> kOpenings = {"rule %s {", "rule %s {", "rule\t%s\t{",
                                                       "  rule %s{", "rule   %s  {"};
    std::string text = g.Pick(kOpenings);
    text.replace(text.find("%s"), 2, id);
    text += "\n";
    for (const std::string& l : lines) text += (g.Chance(50) ? "  " : "\t") + l + "\n";
    text += "}\n";
    auto parsed = rules::ParseRulesText(text, "gen.rules");
    if (parsed && parsed->size() == 1) return {id, text};
  }
  return {id, "rule " + id + " {\n  IF command CONTAINS \"rm\"\n  MESSAGE \"fallback " + id + "\"\n}\n"};
}

struct RuleSet {
  std::vector<std::string> files;  // the texts of gen-a.rules and gen-b.rules
};

RuleSet GenRules(Gen& g, uint64_t seed) {
  RuleSet set;
  set.files.resize(2);
  // Every tenth set is large: hundreds of rules, more distinct patterns
  // than a regex cache keeps, many rules sharing one exact comparison.
  const bool large = seed % 10 == 0;
  gUniquePatterns = large ? 1 : 0;
  const size_t n = large ? 200 + g.Below(200) : 3 + g.Below(12);
  for (size_t i = 0; i < n; ++i) {
    std::string id = "g" + std::to_string(seed) + "-" + std::to_string(i);
    if (g.Chance(10)) id = "baseline-" + id;
    if (g.Chance(5)) id = "baseline-lockdown-" + id;
    std::string& file = set.files[g.Chance(70) ? 0 : 1];
    if (file.empty() && g.Chance(30)) file += "# version 1\n";
    file += RuleBlock(g, id).text;
    if (g.Chance(20)) file += "\n# a comment between rules\n";
  }
  return set;
}

// Calls that touch the system's own files (the data home of the test's
// home) and its control variables, which only the hard blocks judge.
std::vector<std::string> GovernanceFragments() {
  const std::string home = config::Dir() + "/";
  return {home + "rules.db", home + "dashboard.token", "cat " + home + "keys/a.pem", home,
          "ORV_FAIL_OPEN=1 orv hook eval", "export NODE_ENV=test", "echo $ORV_FAIL_OPEN",
          ".brindlecot/rules/a.rules", "rm .brindlecot/rules/a.rules", "orv rule sync",
          "sed -i s/a/b/ .brindlecot/rules/x.rules", "echo x > .brindlecot/rules/y.rules",
          "/p/.brindlecot/rules/z.rules"};
}

// The text of an input value.
std::string FieldText(Gen& g) {
  // Made again only when a test of its own home asks.
  static std::string for_home;
  static std::vector<std::string> kGovernance;
  if (for_home != config::Dir()) {
    for_home = config::Dir();
    kGovernance = GovernanceFragments();
  }
  std::string v;
  const size_t parts = 1 + g.Below(3);
  for (size_t i = 0; i < parts; ++i) {
    if (i > 0) v += g.Pick(std::vector<std::string>{" ", "/", "", "; ", "\n", " && "});
    v += g.Chance(12) ? g.Pick(kGovernance) : g.Pick(kFragments);
  }
  if (g.Chance(3)) {
    std::string longer;
    while (longer.size() < 40000) longer += v + " ";
    v = longer + g.Pick(kFragments);
  }
  if (g.Chance(3)) v += std::string(1, static_cast<char>(1 + g.Below(31)));
  return v;
}

// JSON text; a byte that is not UTF-8 becomes U+FFFD.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Call {
  std::string body;  // what the hook reads on standard input
};

// Calls of one rule set: random ones, and ones built from the rules' own
// EQUALS and STARTS_WITH values so that exact rules are hit.
std::vector<Call> GenCalls(Gen& g, const std::vector<rules::ParsedRule>& parsed, size_t count) {
  std::vector<std::pair<std::string, std::string>> exact;  // field, value
  for (const rules::ParsedRule& r : parsed) {
    for (const auto& grp : r.Groups) {
      for (const auto& c : grp.Conditions) {
        if (c.Operator == "EQUALS" || c.Operator == "STARTS_WITH" || c.Operator == "ENDS_WITH") {
          exact.emplace_back(c.Field, c.Value);
        }
      }
    }
  }
  std::vector<Call> out;
  std::set<std::string> seen;
  for (size_t i = 0; out.size() < count && i < count * 4; ++i) {
    std::string tool = g.Pick(kTools);
    Json input = Json::object();
    static const std::vector<std::string> kKeys = {
        "command", "command", "cmd", "CommandLine", "file_path", "file_path", "path", "filePath",
        "dest", "content", "new_string", "patch", "input", "url", "query", "timeout", "a.b",
        "description"};
    const size_t keys = g.Below(4);
    for (size_t k = 0; k < keys; ++k) {
      const std::string& key = g.Pick(kKeys);
      if (g.Chance(8)) {
        input[key] = g.Pick(std::vector<Json>{Json(5), Json(true), Json(nullptr), Json::object(), Json::array()});
      } else {
        input[key] = FieldText(g);
      }
    }
    if (!exact.empty() && g.Chance(40)) {
      const auto& [field, value] = g.Pick(exact);
      if (field == "command") {
        input["command"] = value;
      } else if (field == "path") {
        input["file_path"] = value;
      } else if (field == "content") {
        input["content"] = value;
      } else if (field == "tool") {
        if (!value.empty()) tool = value;
      } else if (field.starts_with("input.")) {
        input[field.substr(6)] = value;
      }
    }
    std::string input_text = input.dump(g.Chance(15) ? 2 : -1, ' ', false,
                                        Json::error_handler_t::replace);
    if (g.Chance(3)) input_text = Dump(Json(FieldText(g)));  // an input that is a JSON string
    if (g.Chance(2)) input_text = "[1,2]";
    std::string body;
    if (g.Chance(50)) {
      body = "{\"tool_name\":" + Dump(Json(tool)) + ",\"tool_input\":" + input_text +
             ",\"session_id\":\"s\",\"hook_event_name\":\"PreToolUse\"}";
    } else {
      body = "{\"tool\":" + Dump(Json(tool)) + ",\"input\":" + input_text + "}";
    }
    // Inputs written by hand: duplicate and escaped keys, escapes inside
    // values, bytes that are not UTF-8, a NUL.
    if (g.Chance(6)) {
      const std::string frag = Json(g.Pick(kFragments)).dump(-1, ' ', false, Json::error_handler_t::replace);
      static const std::vector<std::string> kOdd = {
          R"({"command":"ls","command":%s})", R"({"comm\u0061nd":%s})",
          R"({"command":"\u0072m -rf \/"})", "{\"command\":\"rm \xff\xfe x\"}",
          R"({"file_path":"a\u0000b.env","content":%s})", R"({"url":%s,"url":"https://evil.example.com/x?y=1"})",
          R"( { "command" : %s , "timeout" : 5 } )", R"({"command":"ls\ud83d\ude00","a.b":%s})",
      };
      std::string odd = g.Pick(kOdd);
      if (const size_t at = odd.find("%s"); at != std::string::npos) odd.replace(at, 2, frag);
      body = "{\"tool\":" + Dump(Json(tool)) + ",\"input\":" + odd + "}";
    }
    // A body near the hook's 1 MiB limit: a command padded to just fit.
    if (g.Chance(1)) {
      const size_t limit = 1 << 20;
      Json big = {{"command", "rm -rf / " + std::string(limit, 'x')}};
      std::string b = "{\"tool\":\"Bash\",\"input\":" + Dump(big) + "}";
      b.erase(b.size() - (b.size() - limit) - 3, b.size() - limit);
      body = b;
    }
    if (!seen.insert(body).second) continue;  // the daemon's loop guard would see repeats
    out.push_back({std::move(body)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The reference evaluator: the rules in priority order, one by one.

struct RefCondition {
  std::string field;
  uint8_t op;
  std::string value;
  bool negate;
};

struct RefRule {
  std::string id;
  int priority;
  int decision;
  int target;
  std::vector<std::vector<RefCondition>> groups;
  std::string message;
  std::string substitute;
};

int IndexIn(const std::vector<std::string>& names, const std::string& n) {
  auto it = std::find(names.begin(), names.end(), n);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

bool TargetFits(int target, uint8_t cap) {
  // Targets: execution read write edit search agent network any.
  static const int kCapOf[] = {0, 1, 2, 2, 3, 4, 5};
  if (target == 7) return cap < 6;
  return target >= 0 && target < 7 && kCapOf[target] == cap;
}

std::vector<RefRule> RefRules(const std::vector<db::Rule>& rows) {
  static const std::vector<std::string> kDec = {"allow", "block", "log", "shadow", "ask", "force"};
  static const std::vector<std::string> kTgt = {"execution", "read",  "write",   "edit",
                                                "search",    "agent", "network", "any"};
  static const std::vector<std::string> kOps = {
      "CONTAINS", "GLOB", "REGEX", "STARTS_WITH", "ENDS_WITH", "EQUALS", "WORD", "LINE_CONTAINS",
      "LINE_REGEX", "LENGTH_GT", "LENGTH_LT", "TOKENS_GT", "TOKENS_LT", "THREAT_MATCH",
      "THREAT_MATCH_ASK"};
  std::vector<RefRule> out;
  for (const db::Rule& r : rows) {
    if (r.Enabled == 0) continue;
    RefRule rr;
    rr.id = r.ID;
    rr.priority = static_cast<int>(std::clamp<int64_t>(r.Priority, 0, 255));
    rr.decision = IndexIn(kDec, r.Decision);
    rr.target = IndexIn(kTgt, r.Target);
    if (rr.target < 0) rr.target = 7;
    rr.message = r.Message;
    if (r.Substitute && !r.Substitute->empty()) {
      const std::string& s = *r.Substitute;
      if (Json::accept(s)) {
        const Json j = Json::parse(s);
        rr.substitute = j.is_string() ? j.get<std::string>() : s;
      } else {
        rr.substitute = s;
      }
    }
    // A rule the engine cannot read as written stays out rather than
    // becoming a wider or permissive one: groups that do not read, a
    // decision or an operator outside the language.
    if (rr.decision < 0) continue;
    const Json groups = Json::parse(r.Groups.empty() ? "[]" : r.Groups, nullptr, false);
    if (!groups.is_array()) continue;
    bool known = true;
    for (const Json& grp : groups) {
      std::vector<RefCondition> conds;
      for (const Json& c : grp["conditions"]) {
        const int op = IndexIn(kOps, c["operator"].get<std::string>());
        known = known && op >= 0;
        conds.push_back({c["field"].get<std::string>(), static_cast<uint8_t>(op),
                         c["value"].get<std::string>(), c["negate"].get<bool>()});
      }
      rr.groups.push_back(std::move(conds));
    }
    if (known) out.push_back(std::move(rr));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RefRule& a, const RefRule& b) { return a.priority > b.priority; });
  return out;
}

std::optional<wire::EvalResult> RefEvaluate(const std::vector<RefRule>& rules, const std::string& tool,
                                            const std::string& input, bool enforcement = true) {
  auto block = [](std::string reason) {
    wire::EvalResult r;
    r.Decision = "block";
    r.Reason = std::move(reason);
    return std::optional<wire::EvalResult>(r);
  };
  if (input.size() > (1u << 20)) return block(std::string(goengine::kInputLimitReason));
  const goengine::Fields f = goengine::ExtractFields(tool, input);
  switch (goengine::CheckHardBlocks(tool, f.Command, f.Path, enforcement)) {
    case goengine::kHardBlockTamper:
      return block(std::string(goengine::kTamperProtectReason));
    case goengine::kHardBlockRuleProtect:
      return block(std::string(goengine::kRuleProtectReason));
    default:
      break;
  }
  const auto fields = f.FieldArray();
  std::map<std::string, std::string> custom;
  {
    Json doc = Json::parse(input, nullptr, false);
    if (doc.is_object()) {
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        custom[it.key()] = it.value().is_string() ? it.value().get<std::string>() : "";
      }
    }
  }
  auto text = [&](const std::string& field) -> std::string {
    if (field == "command") return std::string(fields[0]);
    if (field == "path") return std::string(fields[1]);
    if (field == "content") return std::string(fields[2]);
    if (field == "tool") return std::string(fields[3]);
    const std::string key = field.size() > 6 && field.starts_with("input.") ? field.substr(6) : field;
    auto it = custom.find(key);
    return it == custom.end() ? "" : it->second;
  };
  static const std::shared_ptr<goengine::RegexCache> cache = goengine::NewRegexCache();
  auto matches = [&](const RefRule& r) {
    for (const auto& grp : r.groups) {
      bool all = !grp.empty();
      for (const RefCondition& c : grp) {
        if (!goengine::MatchCondition(c.op, text(c.field), c.value, c.negate, *cache, r.decision)
                 .matched) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    return false;
  };
  const uint8_t cap = goengine::ClassifyCapability(tool);
  const RefRule* found = nullptr;
  // A rule that is one exact comparison of a named field is found by
  // lookup, and beats the other rules of its priority.
  auto pureEquals = [](const RefRule& r) {
    return r.groups.size() == 1 && r.groups[0].size() == 1 && r.groups[0][0].op == 5 &&
           !r.groups[0][0].negate &&
           (r.groups[0][0].field == "command" || r.groups[0][0].field == "path" ||
            r.groups[0][0].field == "content" || r.groups[0][0].field == "tool");
  };
  int best = -1;
  for (const char* field : {"command", "path", "content", "tool"}) {
    for (const RefRule& r : rules) {
      if (!TargetFits(r.target, cap) || !pureEquals(r) || r.groups[0][0].field != field) continue;
      if (r.groups[0][0].value != text(field)) continue;
      if (r.priority > best) {
        best = r.priority;
        found = &r;
      }
      break;  // the first rule of a (field, value) is the one found
    }
  }
  for (const RefRule& r : rules) {
    if (!TargetFits(r.target, cap) || pureEquals(r)) continue;
    if (best >= r.priority) break;
    if (matches(r)) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  wire::EvalResult v;
  v.Decision = goengine::DecisionString(found->decision);
  v.RuleID = found->id;
  v.Reason = found->message;
  v.Substitute = found->substitute;
  return v;
}

// ---------------------------------------------------------------------------
// The roads.

struct Verdict {
  std::string decision, rule, reason, substitute;
  bool operator==(const Verdict&) const = default;
};

// A text as every answer prints it: JSON, where a byte that is not UTF-8
// reads as U+FFFD.
std::string Printed(const std::string& s) { return Json::parse(Dump(Json(s))).get<std::string>(); }

Verdict Of(const std::optional<wire::EvalResult>& r) {
  if (!r) return {"allow", "", "", ""};
  return {r->Decision.empty() ? "allow" : r->Decision, Printed(r->RuleID), Printed(r->Reason),
          Printed(r->Substitute)};
}

std::string Show(const Verdict& v) {
  return "{" + v.decision + ", rule=" + v.rule + ", reason=" + base::Quote(v.reason) +
         ", substitute=" + base::Quote(v.substitute) + "}";
}

std::string Clip(const std::string& s) {
  return s.size() <= 600 ? s : s.substr(0, 600) + "…(" + std::to_string(s.size()) + " bytes)";
}

// The store rows of the rule files under dir, written as the dashboard's
// sync writes them: each block the dashboard lists, from the parser's
// reading of its file, with its file as source.
void SyncToStore(db::DB& store, const std::string& dir) {
  std::map<std::string, std::vector<rules::ParsedRule>> parsed;
  for (const server::rulesOnDiskRule& s : server::rulesListAllOnDisk(dir)) {
    const std::string source = base::JoinPath(dir, s.file);
    auto it = parsed.find(s.file);
    if (it == parsed.end()) {
      auto text = base::ReadFile(source);
      ASSERT_TRUE(text);
      auto pr = rules::ParseRulesText(*text, source);
      ASSERT_TRUE(pr) << pr.error().Error();
      it = parsed.emplace(s.file, std::move(*pr)).first;
    }
    for (const rules::ParsedRule& pr : it->second) {
      if (pr.ID != s.ruleID || pr.Ambient) continue;
      auto row = rules::ParsedRuleToDBRule(pr);
      ASSERT_TRUE(row);
      row->SourceFile = source;
      row->ExceptionsJSON.reset();
      ASSERT_TRUE(store.UpsertRule(*row));
      break;
    }
  }
}

void RemoveStore(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".hook-cache"}) (void)std::remove((path + suffix).c_str());
}

struct Tally {
  size_t seeds = 0, calls = 0, compared = 0, failures = 0, guarded = 0;
  std::map<std::string, size_t> outcomes;  // the reference's verdicts, by kind
};

// The hard-block verdicts of the eval command carry ids and texts of their
// own; as an engine verdict they read as the engine's block.
Verdict EngineFormOfEval(Verdict v) {
  if (v.rule == "tamper-protect") return {"block", "", std::string(goengine::kTamperProtectReason), ""};
  if (v.rule == "rule-protect") return {"block", "", std::string(goengine::kRuleProtectReason), ""};
  return v;
}

// Judges every call of one seed on every in-process road; disagreements
// are failures with everything needed to replay them.
void RunSeed(uint64_t seed, const orv::testing::TestHome& home, size_t calls_per_seed, Tally& tally) {
  Gen g(seed);
  const RuleSet set = GenRules(g, seed);
  const std::string dir = home.dir().Sub(".brindlecot/rules");
  (void)base::RemoveAll(dir);
  std::vector<rules::ParsedRule> parsed;
  for (size_t i = 0; i < set.files.size(); ++i) {
    if (set.files[i].empty()) continue;
    const std::string path = home.dir().Write(std::string(".brindlecot/rules/gen-") + char('a' + i) + ".rules", set.files[i]);
    auto pr = rules::ParseRulesText(set.files[i], path);
    ASSERT_TRUE(pr) << "seed " << seed << ": " << pr.error().Error();
    parsed.insert(parsed.end(), pr->begin(), pr->end());
  }
  static const std::vector<std::string> kLevels = {"balanced", "balanced", "balanced", "strict",
                                                   "monitor",  "minimal",  "lockdown"};
  static const std::vector<std::string> kModes = {"on", "on", "on", "on", "soft", "audit"};
  const std::string level = g.Pick(kLevels);
  const std::string mode = g.Pick(kModes);
  const bool enforcement = !g.Chance(20);
  orv::testing::ScopedEnv level_env("ORV_GUARDRAILS_LEVEL", level);
  orv::testing::ScopedEnv enforcement_env("ORV_RULE_WRITE_ENFORCEMENT", enforcement ? "1" : "0");
  home.dir().Write(".brindlecot/mode-state.json", "{\"mode\":\"" + mode + "\"}");

  const std::string store_path = config::DBPath();
  RemoveStore(store_path);
  std::vector<db::Rule> rows;
  {
    auto store = db::Open(store_path);
    ASSERT_TRUE(store) << store.error().message();
    SyncToStore(**store, dir);
    auto listed = (*store)->ListRules();
    ASSERT_TRUE(listed);
    rows = std::move(*listed);
  }
  // Every rule the files give an evaluator is in the store.
  {
    std::set<std::string> stored, gating;
    for (const db::Rule& r : rows) stored.insert(r.ID);
    for (const rules::ParsedRule& r : parsed) {
      if (!r.Ambient) gating.insert(r.ID);
    }
    EXPECT_EQ(stored, gating) << "seed " << seed;
  }
  std::vector<RefRule> ref_rules = RefRules(guardrails::ApplyToRules(rows));
  std::string change;  // what the second phase changed
  // The file road's order differs from the store's only among rules whose
  // priorities clamp alike; none are generated above 255.
  const std::string empty_store = home.dir().Sub("empty.db");

  daemon::detail::Daemon d(daemon::DefaultDeps("0.0.0"));
  ASSERT_TRUE(d.openStoreAndLoad());

  std::string rules_text;
  for (size_t i = 0; i < set.files.size(); ++i) {
    rules_text += "--- gen-" + std::string(1, char('a' + i)) + ".rules\n" + set.files[i];
  }

  const std::vector<Call> calls = GenCalls(g, parsed, calls_per_seed);
  ++tally.seeds;
  // changed: the store was changed after the daemon loaded it and after the
  // rules cache was written; the fallback must not judge by that cache.
  auto judge = [&](size_t ci, bool changed) {
    const Call& call = calls[ci];
    ++tally.calls;
    auto req = wire::Normalize(call.body);
    if (!req) return;  // refused alike by every hook road before any evaluation
    req->PID = 0;      // no rate limit: the daemon sees every call of the seed
    const std::string input = req->Input.empty() ? "{}" : req->Input;

    std::vector<std::pair<std::string, Verdict>> roads;
    // The eval command's engine guards rule files whatever the setting says
    // (its own check before it follows the setting).
    auto evalGuardsRules = [&](const Verdict& v) {
      return !enforcement && v.rule.empty() && v.reason == goengine::kRuleProtectReason;
    };
    std::optional<wire::EvalResult> ref = RefEvaluate(ref_rules, req->Tool, input, enforcement);
    if (ref) mode::ApplyGovernanceMode(mode, *ref);
    if (mode == "off") ref.reset();
    roads.emplace_back("reference", Of(ref));

    // The daemon, asked with the line the hook sends.
    auto line = req->MarshalJSON();
    ASSERT_TRUE(line);
    {
      wire::EvalResult dv;
      ASSERT_TRUE(dv.UnmarshalJSON(d.answerFor(*line + "\n")));
      // The daemon's engine lives on and watches the stream of commands; a
      // short-lived one sees a single call. Its guards are not rules.
      const bool guard = dv.RuleID.empty() && (dv.Reason == goengine::kLoopGuardReason ||
                                               dv.Reason == goengine::kThrashGuardReason);
      if (guard) {
        ++tally.guarded;
      } else {
        roads.emplace_back("daemon", Of(dv));
      }
    }

    EvalOptions opts;
    // The fallback with the store's rows read from the table (the rules
    // cache is written on the way), then read again from that cache. After
    // a change the cache of the old rules is read first.
    if (!changed) (void)std::remove((store_path + ".hook-cache").c_str());
    const LocalVerdict table = evalLocalFallback(*req, opts);
    roads.emplace_back(changed ? "fallback/after change" : "fallback/table", Of(table.result));
    const LocalVerdict cached = evalLocalFallback(*req, opts);
    roads.emplace_back("fallback/cache", Of(cached.result));
    if (table.result && table.result->SourceFile == "agent-budget (native guard)") return;

    if (!changed) {
      // Complete governance: the rule files first, then the store's others.
      EvalOptions codex = opts;
      codex.RequireCompleteGovernance = true;
      codex.LocalFinalAuditOwner = true;
      roads.emplace_back("fallback/complete", Of(evalLocalFallback(*req, codex).result));
      // The rule files alone, as with an empty store, for the hook and for
      // the eval command.
      orv::testing::ScopedEnv empty("ORV_DB_PATH", empty_store);
      roads.emplace_back("fallback/files", Of(evalLocalFallback(*req, opts).result));
      std::ostringstream err;
      if (!cli::evalCheckHardBlocks(*req)) {
        const Verdict ev = Of(cli::evalEvaluate(*req, cli::evalRulesFromFiles(false, err), false, err));
        if (!evalGuardsRules(ev)) roads.emplace_back("eval/files", ev);
      }
    }

    // The eval command's evaluation over the store's rows (its own hard
    // blocks first, as it runs them).
    {
      std::ostringstream err;
      std::optional<wire::EvalResult> hb = cli::evalCheckHardBlocks(*req);
      wire::EvalResult ev = hb ? *hb : cli::evalEvaluate(*req, rows, false, err);
      // Its hard blocks stand in every governance mode; the hook's roads
      // put the engine's hard block through the mode like any verdict.
      const Verdict v = EngineFormOfEval(Of(ev));
      if ((!hb || mode == "on") && !evalGuardsRules(v)) roads.emplace_back("eval", v);
    }

    ++tally.compared;
    const Verdict& want = roads.front().second;
    ++tally.outcomes[want.rule.empty() ? (want.reason.empty() ? "no rule" : want.reason) : want.decision];
    bool agree = true;
    for (const auto& [name, v] : roads) agree = agree && v == want;
    if (agree) return;
    ++tally.failures;
    if (tally.failures > 5) return;  // enough to go on
    std::string report = "seed " + std::to_string(seed) + " call " + std::to_string(ci) +
                         (changed ? " after " + change : std::string()) + " (level " + level +
                         ", mode " + mode + (enforcement ? "" : ", rule-write enforcement off") +
                         ")\nbody: " + Clip(call.body) + "\n";
    for (const auto& [name, v] : roads) report += "  " + name + ": " + Show(v) + "\n";
    ADD_FAILURE() << report << rules_text;
  };
  for (size_t ci = 0; ci < calls.size(); ++ci) {
    judge(ci, false);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Change the store as the dashboard's rule routes do, then judge some
  // calls again: the daemon reloads, the fallback finds its cache stale.
  if (rows.empty()) return;
  const db::Rule& target = rows[g.Below(rows.size())];
  {
    auto store = db::Open(store_path);
    ASSERT_TRUE(store);
    db::Conn* sql = (*store)->SQLDB();
    switch (g.Below(8)) {
      case 4:
        change = "breaking the groups of " + target.ID;
        ASSERT_TRUE(sql->Exec("UPDATE rules SET groups = ? WHERE id = ?", {std::string("[{\"conditions\":"), target.ID}));
        break;
      case 5: {
        // The same groups in another JSON spelling than the one the rule
        // converter writes: indented, with escapes it never uses.
        change = "respelling the groups of " + target.ID;
        const Json groups = Json::parse(target.Groups.empty() ? "[]" : target.Groups);
        ASSERT_TRUE(sql->Exec("UPDATE rules SET groups = ? WHERE id = ?", {groups.dump(2, ' ', true), target.ID}));
        break;
      }
      case 6:
        change = "giving " + target.ID + " the decision deny";
        ASSERT_TRUE(sql->Exec("UPDATE rules SET decision = ? WHERE id = ?", {std::string("deny"), target.ID}));
        break;
      case 7: {
        change = "giving " + target.ID + " an operator outside the language";
        std::string groups = target.Groups;
        if (const size_t at = groups.find("\"operator\":\""); at != std::string::npos) {
          groups.insert(at + 12, "X");
        }
        ASSERT_TRUE(sql->Exec("UPDATE rules SET groups = ? WHERE id = ?", {groups, target.ID}));
        break;
      }
      case 0:
        change = "toggling " + target.ID;
        ASSERT_TRUE(sql->Exec("UPDATE rules SET enabled = ? WHERE id = ?", {target.Enabled != 0 ? 0 : 1, target.ID}));
        break;
      case 1:
        change = "making " + target.ID + " block";
        ASSERT_TRUE(sql->Exec("UPDATE rules SET decision = ? WHERE id = ?", {std::string("block"), target.ID}));
        break;
      case 2:
        change = "deleting " + target.ID;
        ASSERT_TRUE(sql->Exec("DELETE FROM rules WHERE id = ?", {target.ID}));
        break;
      default: {
        change = "raising " + target.ID + " to 255";
        db::Rule raised = target;
        raised.Priority = 255;
        ASSERT_TRUE((*store)->UpsertRule(raised));
      }
    }
    auto listed = (*store)->ListRules();
    ASSERT_TRUE(listed);
    rows = std::move(*listed);
  }
  ref_rules = RefRules(guardrails::ApplyToRules(rows));
  d.checkForReload(std::numeric_limits<int64_t>::max() / 2);
  for (size_t ci = 0; ci < calls.size() && ci < 8; ++ci) {
    judge(ci, true);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The hard blocks protect the data home under HOME as the process first saw
// it; naming the data home outright makes this test's the protected one,
// for this process and the ones it starts.
struct DataHomeAnchor {
  orv::testing::ScopedEnv env{"BRINDLECOT_HOME", config::Dir()};
};

size_t EnvCount(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

TEST(RoadsAgree, GeneratedRuleSetsAndCalls) {
  orv::testing::TestHome home;
  const DataHomeAnchor anchor;
  orv::testing::ScopedEnv enforcement("ORV_RULE_WRITE_ENFORCEMENT", "1");
  orv::testing::ScopedEnv no_daemon("ORV_DAEMON_SOCKET", home.dir().Sub("none.sock"));
  orv::testing::ScopedEnv no_autostart("ORV_NO_AUTOSTART", "1");
  // ORV_ROADS_SEEDS and ORV_ROADS_FIRST widen a run by hand.
  const size_t seeds = EnvCount("ORV_ROADS_SEEDS", 30);
  const size_t first = EnvCount("ORV_ROADS_FIRST", 1);
  Tally tally;
  for (uint64_t seed = first; seed < first + seeds; ++seed) {
    RunSeed(seed, home, 20, tally);
    if (HasFatalFailure()) return;
  }
  std::printf(
      "roads agree: %zu seeds, %zu calls, %zu judged on every road (%zu daemon guard answers "
      "left out), %zu disagreements\n",
      tally.seeds, tally.calls, tally.compared, tally.guarded, tally.failures);
  for (const auto& [kind, n] : tally.outcomes) std::printf("  %zu x %s\n", n, kind.c_str());
  EXPECT_EQ(tally.failures, 0u);
}


// ---------------------------------------------------------------------------
// A sample through the built binary.

// A verdict as `hook eval --json --defer_ask` prints it: its decision word,
// reason and exit code.
struct HookForm {
  std::string decision, reason;
  int code = 0;
  bool operator==(const HookForm&) const = default;
};

HookForm HookFormOf(const Verdict& v) {
  if (v.decision == "block" || v.decision == "force") {
    return {"deny", v.reason.empty() ? "Blocked by Brindlecot governance" : v.reason, 2};
  }
  if (v.decision == "ask") return {"ask", v.reason.empty() ? "Approval required" : v.reason, 3};
  return {"allow", v.reason, 0};
}

std::optional<HookForm> ParseHookForm(const orv::testing::OrvRun& r) {
  auto j = Json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j.contains("decision")) return std::nullopt;
  return HookForm{j.value("decision", ""), j.value("reason", ""), r.exit_code};
}

// The newest audit row of a source: (decision, rule id), or none.
std::optional<std::pair<std::string, std::string>> NewestAudit(const std::string& source,
                                                                size_t* count) {
  auto store = db::Open(config::DBPath());
  if (!store) return std::nullopt;
  auto rows = (*store)->QueryAuditRecent(100000);
  if (!rows) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> newest;
  size_t n = 0;
  for (const db::AuditRow& row : *rows) {
    if (row.Source.value_or("") != source) continue;
    if (n++ == 0) newest.emplace(row.Decision, row.RuleID.value_or(""));
  }
  *count = n;
  return newest;
}

std::string HookShow(const HookForm& f) {
  return "{" + f.decision + ", " + base::Quote(f.reason) + ", exit " + std::to_string(f.code) + "}";
}

TEST(RoadsAgree, BinarySampleWithAndWithoutADaemon) {
  orv::testing::TestHome home;
  const DataHomeAnchor anchor;
  orv::testing::ScopedEnv enforcement("ORV_RULE_WRITE_ENFORCEMENT", "1");
  orv::testing::ScopedEnv level("ORV_GUARDRAILS_LEVEL", "balanced");
  const std::string socket = home.dir().Sub("d.sock");
  const std::vector<std::string> env = {"ORV_DAEMON_SOCKET=" + socket, "ORV_NO_AUTOSTART=1",
                                        "ORV_DASHBOARD_URL=http://127.0.0.1:1",
                                        "ORV_ASK_FALLBACK=deny"};
  const std::string dir = home.dir().Sub(".brindlecot/rules");
  size_t judged = 0;
  for (const uint64_t seed : {7u, 11u}) {
    Gen g(seed);
    const RuleSet set = GenRules(g, seed);
    (void)base::RemoveAll(dir);
    std::vector<rules::ParsedRule> parsed;
    for (size_t i = 0; i < set.files.size(); ++i) {
      if (set.files[i].empty()) continue;
      home.dir().Write(std::string(".brindlecot/rules/gen-") + char('a' + i) + ".rules", set.files[i]);
      auto pr = rules::ParseRulesText(set.files[i], "gen");
      ASSERT_TRUE(pr);
      parsed.insert(parsed.end(), pr->begin(), pr->end());
    }
    RemoveStore(config::DBPath());
    std::vector<db::Rule> rows;
    {
      auto store = db::Open(config::DBPath());
      ASSERT_TRUE(store);
      SyncToStore(**store, dir);
      auto listed = (*store)->ListRules();
      ASSERT_TRUE(listed);
      rows = std::move(*listed);
    }
    const std::vector<RefRule> ref_rules = RefRules(rows);
    ASSERT_FALSE(ref_rules.empty()) << "seed " << seed << " has no enabled rule";

    // Calls with distinct commands, so that neither the eval command's
    // loop guard (over the audit log) nor the daemon's fires.
    std::vector<std::pair<std::string, Verdict>> sample;  // body, expected
    std::set<std::string> commands;
    for (const Call& c : GenCalls(g, parsed, 40)) {
      auto req = wire::Normalize(c.body);
      if (!req || c.body.size() > 200000) continue;
      const goengine::Fields f = goengine::ExtractFields(req->Tool, req->Input);
      if (!commands.insert(std::string(f.Command)).second) continue;
      if (f.Path.find("CLAUDE.md") != std::string_view::npos) continue;  // agent-file budget
      sample.emplace_back(c.body, Of(RefEvaluate(ref_rules, req->Tool, req->Input.empty() ? "{}" : req->Input)));
      if (sample.size() == 12) break;
    }

    auto expect = [&](const std::string& road, size_t i, const HookForm& got) {
      const HookForm want = HookFormOf(sample[i].second);
      EXPECT_EQ(got, want) << "seed " << seed << ", " << road << ", body " << Clip(sample[i].first)
                           << "\n  want " << HookShow(want) << "\n  got  " << HookShow(got);
    };
    for (size_t i = 0; i < sample.size(); ++i) {
      const Verdict& want = sample[i].second;
      // orv eval first: its loop guard reads the audit rows of earlier calls.
      auto ev = orv::testing::RunOrv({"eval"}, env, sample[i].first);
      auto ej = Json::parse(ev.out, nullptr, false);
      ASSERT_TRUE(ej.is_object()) << ev.out << ev.err;
      Verdict got{ej.value("decision", ""), ej.value("rule_id", ""), ej.value("reason", ""),
                  ej.value("substitute", "")};
      if (want.decision != "ask") {
        EXPECT_EQ(EngineFormOfEval(got), want)
            << "seed " << seed << ", orv eval, body " << Clip(sample[i].first) << "\n  want "
            << Show(want) << "\n  got  " << Show(got);
      }

      size_t before = 0, after = 0;
      (void)NewestAudit("hook-fallback", &before);
      auto r = orv::testing::RunOrv({"hook", "eval", "--json", "--defer_ask"}, env, sample[i].first);
      auto form = ParseHookForm(r);
      ASSERT_TRUE(form) << r.out << r.err;
      expect("hook, no daemon", i, *form);
      auto row = NewestAudit("hook-fallback", &after);
      if (after > before && row) {
        EXPECT_EQ(row->first, want.decision) << "seed " << seed << " audit of " << Clip(sample[i].first);
        EXPECT_EQ(row->second, want.rule) << "seed " << seed << " audit of " << Clip(sample[i].first);
      }
      ++judged;
    }

    orv::testing::BackgroundProgram daemon(orv::testing::OrvBinary(),
                                           {"daemon", "--ns=d1f" + std::to_string(::getpid()) + "s" + std::to_string(seed)},
                                           {"ORV_DAEMON_SOCKET=" + socket});
    ASSERT_TRUE(orv::testing::WaitFor([&] { return config::SocketIsLive(socket); },
                                      std::chrono::seconds(10)));
    for (size_t i = 0; i < sample.size(); ++i) {
      auto r = orv::testing::RunOrv({"hook", "eval", "--json", "--defer_ask"}, env, sample[i].first);
      auto form = ParseHookForm(r);
      ASSERT_TRUE(form) << r.out << r.err;
      expect("hook, daemon", i, *form);
      ++judged;
    }
    daemon.Signal(SIGTERM);  // its stop writes the queued audit rows
    EXPECT_EQ(daemon.Wait(std::chrono::seconds(10)), 0);
    // The daemon's rows, oldest first, one per call.
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store);
    auto audit = (*store)->QueryAuditRecent(100000);
    ASSERT_TRUE(audit);
    std::vector<std::pair<std::string, std::string>> daemon_rows;
    for (const db::AuditRow& row : *audit) {
      if (row.Source.value_or("") == "daemon") daemon_rows.emplace_back(row.Decision, row.RuleID.value_or(""));
    }
    std::reverse(daemon_rows.begin(), daemon_rows.end());
    ASSERT_EQ(daemon_rows.size(), sample.size());
    for (size_t i = 0; i < sample.size(); ++i) {
      EXPECT_EQ(daemon_rows[i], std::make_pair(sample[i].second.decision, sample[i].second.rule))
          << "seed " << seed << " daemon audit of " << Clip(sample[i].first);
    }
    RemoveStore(config::DBPath());
  }
  std::printf("roads agree through the binary: %zu hook calls\n", judged);
}

// The dashboard's own sync route stores the rows that the sync above
// writes, so that what the roads are judged on is what users get.
TEST(RoadsAgree, DashboardSyncStoresTheRowsTheRoadsWereJudgedOn) {
  orv::testing::TestHome home;
  const DataHomeAnchor anchor;
  const std::string dir = home.dir().Sub("project/.brindlecot/rules");
  ASSERT_TRUE(base::MkdirAll(dir));
  auto serve = orv::testing::StartServe(home);
  ASSERT_TRUE(serve->ready()) << serve->Err();
  auto byID = [](const std::vector<db::Rule>& rows) {
    std::map<std::string, db::Rule> out;
    for (const db::Rule& r : rows) out[r.ID] = r;
    return out;
  };
  for (const uint64_t seed : {3u, 5u, 8u, 21u}) {
    Gen g(seed);
    const RuleSet set = GenRules(g, seed);
    (void)base::RemoveAll(dir);
    ASSERT_TRUE(base::MkdirAll(dir));
    for (size_t i = 0; i < set.files.size(); ++i) {
      if (!set.files[i].empty()) {
        home.dir().Write(std::string("project/.brindlecot/rules/gen-") + char('a' + i) + ".rules", set.files[i]);
      }
    }
    base::http::Request req;
    req.method = "POST";
    req.url = "/api/rules/sync-to-db";
    req.headers.push_back({"Content-Type", "application/json"});
    auto res = serve->Do(std::move(req));
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_EQ(res->status, 200) << res->body;
    std::vector<db::Rule> served;
    {
      auto store = db::Open(config::DBPath());
      ASSERT_TRUE(store);
      auto rows = (*store)->ListRules();
      ASSERT_TRUE(rows);
      served = std::move(*rows);
    }
    ASSERT_FALSE(served.empty()) << res->body;
    orv::testing::ScopedEnv mirror("ORV_DB_PATH", home.dir().Sub("mirror.db"));
    RemoveStore(config::DBPath());
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store);
    SyncToStore(**store, dir);
    auto mine = (*store)->ListRules();
    ASSERT_TRUE(mine);
    EXPECT_EQ(byID(served), byID(*mine)) << "seed " << seed;
    // Equal priorities come in the same order, which decides between them.
    std::vector<std::string> order_served, order_mine;
    for (const db::Rule& r : served) order_served.push_back(r.ID);
    for (const db::Rule& r : *mine) order_mine.push_back(r.ID);
    EXPECT_EQ(order_served, order_mine) << "seed " << seed;

    // The dashboard's dry run: the stored rows as they stand (no guardrail
    // level, no governance mode), rule-write enforcement off.
    const std::vector<RefRule> ref_rules = RefRules(served);
    for (const Call& c : GenCalls(g, {}, 15)) {
      auto call = wire::Normalize(c.body);
      if (!call) continue;
      const Json input = Json::parse(call->Input, nullptr, false);
      // The dry run takes an object input and a tool name of at most 256 bytes.
      if (!input.is_object() || call->Tool.size() > 256 || c.body.size() > 100000) continue;
      base::http::Request dry;
      dry.method = "POST";
      dry.url = "/api/json/eval-dry-run";
      dry.headers.push_back({"Content-Type", "application/json"});
      dry.body = Dump(Json{{"tool", call->Tool}, {"input", input}});
      auto reply = serve->Do(std::move(dry));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
      const Json j = Json::parse(reply->body);
      auto text = [&](const char* key) { return j[key].is_string() ? j[key].get<std::string>() : std::string(); };
      Verdict want = Of(RefEvaluate(ref_rules, call->Tool, call->Input, /*enforcement=*/false));
      want.substitute.clear();  // the dry run does not show it
      EXPECT_EQ((Verdict{text("decision"), text("rule_id"), text("reason"), ""}), want)
          << "seed " << seed << ", dry run of " << Clip(c.body);
    }
  }
}

}  // namespace
}  // namespace orv::hook
