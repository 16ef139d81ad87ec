/*
 * Runs one tool call through the whole eval path: the input read from standard input is
 * size-checked and normalised, hard blocks are checked before anything is opened, then rules come
 * from the local store or the rule files, with global-store rules merged in. The loop guard or the
 * engine gives a verdict, which the ask step and the triggers then act on. One store handle,
 * opened once in runEval, is shared by the loop guard, the audit write, the session statistics and
 * the noisy-rule nudge; all four are skipped when it cannot be opened. The audit row is written
 * before the nudge counts force decisions, so the current call is counted. The verdict line is
 * printed last, followed by audit-log rotation and closing.
 */
#include "cli/eval/eval.h"

#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/atomic_write.h"
#include "cli/eval/triggers.h"
#include "cli/probes.h"
#include "cli/rule_files.h"
#include "config/paths.h"
#include "config/settings.h"
#include "db/db.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {

namespace {

constexpr std::string_view kEvalShort =
    "Evaluate a single tool call (reads JSON {tool,input} on stdin)";
constexpr std::string_view kEvalLong =
    "Evaluate a single tool call in this process, without the evaluation daemon.\n\n"
    "Standard input holds {tool, input}, in the native shape or in the Claude Code hook shape\n"
    "({tool_name, tool_input}). A JSON EvalResult is printed on standard output. RUN and\n"
    "WEBHOOK triggers of the matched rule are fired, and an audit row is written.";

// The string member key of a JSON object text; empty when the text is not an
// object or the member is absent or not a string. A repeated key: the last.
std::string objectString(std::string_view json, std::string_view key) {
  auto members = base::json::SplitObject(json);
  return members ? base::json::RawStringMember(*members, key) : std::string();
}

// Whether json is an object whose member key is a string; its value in *out.
bool objectHasString(std::string_view json, std::string_view key, std::string* out) {
  auto members = base::json::SplitObject(json);
  if (!members) return false;
  // Walks the members from the end so that a repeated key resolves to its last occurrence, as
  // objectString does.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key != key) continue;
    std::string_view v = base::TrimSpace(it->value);
    // A last occurrence that is not a string (42, null, an object) ends the search with false,
    // even if an earlier duplicate held a string.
    if (v.empty() || v.front() != '"') return false;
    auto s = base::json::DecodeString(v);
    if (!s) return false;
    *out = std::move(*s);
    return true;
  }
  return false;
}

// Counts bytes, not characters; an n beyond the length returns the whole text.
std::string firstBytes(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// A positive whole number of seconds, blanks around it allowed.
bool positiveSeconds(std::string_view text, int64_t* out) {
  int64_t v = 0;
  // Zero and negatives are rejected, and *out is left untouched on any failure, so callers can try
  // the next source with the same variable.
  if (!base::ParseInt(base::TrimSpace(text), &v) || v <= 0) return false;
  *out = v;
  return true;
}

// The path with every existing leading part resolved through its symbolic
// links; empty when a component is a link that cannot be resolved.
std::string resolveExisting(const std::string& path) {
  // Walks upward from the absolute path until some prefix exists, resolves that prefix with
  // realpath and re-appends the parts not yet created. For example, /h/.orv/new/g.db with only
  // /h/.orv present gives realpath(/h/.orv) joined with "new/g.db".
  std::string abs = base::AbsPath(path);
  std::string rest;
  std::string cur = abs;
  for (;;) {
    // The stat does not follow links, so a dangling link counts as existing and then fails in
    // realpath.
    const base::FileStat st = base::StatPath(cur, /*follow_symlinks=*/false);
    if (st.exists) {
      char buf[PATH_MAX];
      if (::realpath(cur.c_str(), buf) == nullptr) return "";  // a dangling link
      return rest.empty() ? std::string(buf) : base::JoinPath(buf, rest);
    }
    const std::string parent = base::DirName(cur);
    // DirName stopped changing, so the top was reached without any existing prefix; the unresolved
    // absolute path is returned.
    if (parent == cur) return abs;
    const std::string name = base::BaseName(cur);
    rest = rest.empty() ? name : base::JoinPath(name, rest);
    cur = parent;
  }
}

}  // namespace

namespace detail {

bool pathInside(const std::string& dir, const std::string& path) {
  const std::string d = resolveExisting(dir);
  const std::string p = resolveExisting(path);
  // A path that cannot be resolved is never judged inside.
  if (d.empty() || p.empty()) return false;
  // The trailing slash keeps /h/.orv2/x from matching /h/.orv.
  const std::string prefix = d.ends_with('/') ? d : d + "/";
  // The strict length test excludes the directory itself: /h/.orv is not inside /h/.orv, but
  // /h/.orv/g.db is.
  return p.size() > prefix.size() && p.starts_with(prefix);
}

}  // namespace detail

std::string evalRandomUUID() { return base::NewUUIDv4(); }

// Local midnight of the current moment, as Unix seconds.
int64_t evalStartOfTodayEpoch() { return base::LocalMidnightUnix(::time(nullptr)); }

// Session start in Unix seconds. ORV_SESSION_START wins, then the session-start file; a value that
// is missing, non-numeric or not positive falls through to now minus kEvalDefaultSessionSeconds.
int64_t evalSessionStart() {
  int64_t v = 0;
  if (positiveSeconds(base::Getenv("ORV_SESSION_START"), &v)) return v;
  if (auto text = base::ReadFile(config::Path("session-start"));
      text && positiveSeconds(*text, &v)) {
    return v;
  }
  return base::UnixSeconds(base::Now()) - kEvalDefaultSessionSeconds;
}

std::vector<db::Rule> evalRulesFromFiles(bool verbose, std::ostream& err) {
  std::string dir = defaultRulesDir();
  // With no default directory, the rules directory is searched for from the current working
  // directory.
  if (dir.empty()) dir = findRulesDir(base::CurrentDir());
  return loadGatingDBRules(dir, verbose, err);
}

std::string evalConfigTOMLPath() { return config::configPath(); }

// Every failure (no file, unparsable TOML, no [database] table) keeps the defaults, and each key
// is taken only when it has the expected type; a wrong type is ignored without a message.
evalDatabaseConfig evalReadDatabaseConfig(std::ostream& err) {
  evalDatabaseConfig cfg;
  const std::string default_path = config::Path("global.db");
  cfg.globalDBPath = default_path;
  const std::string file = evalConfigTOMLPath();
  auto text = base::ReadFile(file);
  if (!text) return cfg;
  auto doc = tomlzero::Parse(*text);
  if (!doc) return cfg;
  const tomlzero::Value* db = tomlzero::Find(doc->Root, "database");
  if (db == nullptr || !db->is_table()) return cfg;
  if (const auto* v = db->Find("global_store"); v != nullptr && v->is_boolean()) {
    cfg.globalStore = v->boolean();
  }
  if (const auto* v = db->Find("global_priority_offset"); v != nullptr && v->is_integer()) {
    cfg.priorityOffset = v->integer();
  }
  if (const auto* v = db->Find("global_db_path");
      v != nullptr && v->is_string() && !base::TrimSpace(v->string()).empty()) {
    const std::string& wanted = v->string();
    // A repository's own configuration file must not make this command
    // create or write a store elsewhere on the machine; the data home's
    // configuration file is the user's own and may name any place.
    const bool users_own = !base::Getenv("ORV_DESKTOP").empty();
    // pathInside compares resolved paths, so a link inside the data home that points elsewhere is
    // judged by its target.
    if (users_own || detail::pathInside(config::Dir(), wanted)) {
      cfg.globalDBPath = wanted;
    } else {
      err << "[orv] ⚠ [database].global_db_path " << base::Quote(wanted) << " in " << file
          << " lies outside the data home " << config::Dir() << " — ignored, using " << default_path
          << "\n";
    }
  }
  return cfg;
}

std::vector<db::Rule> evalMergeGlobalStoreRules(std::vector<db::Rule> local, bool verbose,
                                                std::ostream& err) {
  const evalDatabaseConfig cfg = evalReadDatabaseConfig(err);
  // Global rules are opt-in; without global_store = true the local list passes through untouched.
  if (!cfg.globalStore) {
    if (verbose) {
      err << "[orv] legacy global-store rules not merged (opt-in via [database].global_store = "
             "true in config.toml)\n";
    }
    return local;
  }
  auto store = db::Open(cfg.globalDBPath);
  // Open and read failures are always reported, verbose or not, and evaluation continues with the
  // local rules only.
  if (!store) {
    err << "[orv] ⚠ [database].global_store is enabled but the global rule store could not be "
           "opened ("
        << cfg.globalDBPath << "): " << store.error().message()
        << " — continuing WITHOUT global rules\n";
    return local;
  }
  auto global = (*store)->ListRules();
  (void)(*store)->Close();
  if (!global) {
    err << "[orv] ⚠ [database].global_store is enabled but the global rule store could not be "
           "read ("
        << cfg.globalDBPath << "): " << global.error().message()
        << " — continuing WITHOUT global rules\n";
    return local;
  }
  // Sorted local IDs let a global rule whose ID already exists locally be skipped; the local rule
  // wins. Duplicates within the global list itself are all kept.
  std::vector<std::string> ids;
  ids.reserve(local.size());
  for (const db::Rule& r : local) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  for (db::Rule& g : *global) {
    if (std::binary_search(ids.begin(), ids.end(), g.ID)) continue;
    // Both numbers come from files: the sum saturates instead of wrapping
    // (a wrapped sum would turn a huge offset into a low priority).
    if (__builtin_add_overflow(g.Priority, cfg.priorityOffset, &g.Priority)) {
      g.Priority = cfg.priorityOffset > 0 ? INT64_MAX : INT64_MIN;
    }
    local.push_back(std::move(g));
  }
  return local;
}

// Blocks the Nth identical Bash command in a row, where N is kEvalLoopGuardRepeats: the current
// call plus the N-1 newest Bash audit rows, whatever their decision or source.
std::optional<wire::EvalResult> evalCheckLoopGuard(db::DB& store, const wire::Request& req) {
  if (req.Tool != "Bash") return std::nullopt;
  std::string command;
  // Non-Bash tools, missing or non-string commands and empty commands never trigger the guard.
  if (!objectHasString(req.Input, "command", &command) || command.empty()) return std::nullopt;
  db::Conn* conn = store.SQLDB();
  if (conn == nullptr) return std::nullopt;
  std::vector<std::string> inputs;
  auto st = conn->QueryEach(
      "SELECT input, decision FROM audit_log WHERE tool = ? ORDER BY timestamp DESC, rowid DESC "
      "LIMIT ?",
      {"Bash", kEvalLoopGuardRepeats - 1}, [&](const db::Row& row) -> base::Status {
        std::string input = row.Text(0);
        (void)row.OptText(1);
        if (!row.ok()) return std::unexpected(*row.error());
        inputs.push_back(std::move(input));
        return base::Ok();
      });
  // A failed query, or a history shorter than N-1 rows, never blocks.
  if (!st || inputs.size() < static_cast<size_t>(kEvalLoopGuardRepeats - 1)) return std::nullopt;
  for (const std::string& in : inputs) {
    std::string prev;
    // One differing command, or a row whose input has no string command, breaks the run.
    if (!objectHasString(in, "command", &prev) || prev != command) return std::nullopt;
  }
  wire::EvalResult r;
  r.Decision = "block";
  r.RuleID = "loop-guard";
  r.Reason = "Bash command repeated " + std::to_string(kEvalLoopGuardRepeats) +
             " times consecutively — possible agent loop. Change approach or use a different "
             "command.";
  return r;
}

std::optional<evalSessionStatsRow> evalSessionStats(db::DB& store) {
  db::Conn* conn = store.SQLDB();
  if (conn == nullptr) return std::nullopt;
  // Stays empty when the callback never stores a row. The existing comment covers the case with no
  // daemon rows: the failed read ends the query, so no statistics are printed.
  std::optional<evalSessionStatsRow> out;
  auto st = conn->QueryEach(
      "SELECT COUNT(*), SUM(CASE WHEN decision = 'block' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN decision = 'force' THEN 1 ELSE 0 END), "
      "CAST(COALESCE(AVG(COALESCE(duration_ns, duration_ms * 1000000)), 0) AS INTEGER) "
      "FROM audit_log WHERE timestamp >= ? AND source = 'daemon'",
      {evalSessionStart()}, [&](const db::Row& row) -> base::Status {
        // With no qualifying row the sums are NULL and the read fails.
        evalSessionStatsRow s{row.Int(0), row.Int(1), row.Int(2), row.Int(3)};
        if (!row.ok()) return std::unexpected(*row.error());
        out = s;
        return base::Ok();
      });
  if (!st) return std::nullopt;
  return out;
}

// Optional columns are set only when present, so an empty rule ID or a zero duration is not
// stored. A failed write returns no statistics, and the printed verdict then has no session
// member.
std::optional<evalSessionStatsRow> evalWriteAudit(db::DB& store, const wire::Request& req,
                                                  const wire::EvalResult& verdict) {
  db::AuditEntry e;
  e.ID = evalRandomUUID();
  e.Tool = req.Tool;
  e.Input = req.Input;
  e.Decision = verdict.Decision;
  // Whole seconds, matching the second-based session start compared against in the statistics and
  // nudge queries.
  e.Timestamp = base::UnixSeconds(base::Now());
  e.Source = "cli";
  if (!verdict.RuleID.empty()) e.RuleID = verdict.RuleID;
  if (verdict.DurationNs > 0) e.DurationNS = verdict.DurationNs;
  if (std::string client = base::Getenv("ORV_CLIENT"); !client.empty()) e.Client = client;
  if (!store.LogAudit(e)) return std::nullopt;
  return evalSessionStats(store);
}

void evalFirstBlock(const wire::Request& req, const wire::EvalResult& verdict, std::ostream& err) {
  const std::string marker = config::Path(".first-block");
  // The marker file makes this notice appear once per data home; deleting it brings the notice
  // back.
  if (base::StatPath(marker).exists) return;
  std::string what = firstBytes(objectString(req.Input, "command"), kEvalFirstBlockBytes);
  if (what.empty()) what = firstBytes(objectString(req.Input, "file_path"), kEvalFirstBlockBytes);
  // Shows the command, else the file path, else the tool name, each cut to kEvalFirstBlockBytes.
  if (what.empty()) what = req.Tool;
  err << "\n[orv] 🛡️  First block! Prevented: " << what << "\n"
      << "[orv]    Rule: " << verdict.RuleID << "\n"
      << "[orv]    View all blocks: orv blocked\n"
      << "[orv]    Tune your rules: orv tune\n"
      << "\n";
  // Flushed before the file-system work so the notice is seen even if that work is slow or fails.
  err.flush();
  // If the directory cannot be made, no marker is written and the notice repeats on the next
  // block.
  if (!base::MkdirAll(config::Dir(), 0755)) return;
  (void)atomicWriteMode(marker, std::to_string(base::UnixMillis(base::Now())), 0600);
}

void evalNoisyRuleNudge(db::DB& store, const std::string& rule_id, std::ostream& err) {
  db::Conn* conn = store.SQLDB();
  if (conn == nullptr) return;
  // Starts at -1 so that a query that returns no row can never pass the count test.
  int64_t count = -1;
  auto st = conn->QueryEach(
      "SELECT COUNT(*) FROM audit_log WHERE rule_id = ? AND decision = 'force' AND timestamp >= ?",
      {rule_id, evalSessionStart()}, [&](const db::Row& row) -> base::Status {
        count = row.Int(0);
        if (!row.ok()) return std::unexpected(*row.error());
        return base::Ok();
      });
  // Speaks only on positive multiples of kEvalNudgeEvery: were it 5, counts of 5 and 10 print,
  // while 7 does not. The query has no source filter, so the row just written by evalWriteAudit is
  // included.
  if (!st || count < kEvalNudgeEvery || count % kEvalNudgeEvery != 0) return;
  err << "[orv] ⚠️  Rule '" << rule_id << "' was force-allowed " << count << "× this session.\n"
      << "[orv]    Consider disabling or tuning it: orv tune\n";
}

// Without statistics the marshalled verdict is printed as is. With them, the verdict is reparsed
// into a key-sorted object, a null "session" placeholder is inserted so it sorts into place, and
// the object is written out by hand with the placeholder replaced by the statistics in insertion
// order. If reparsing fails, the plain line is printed.
base::Status evalPrintResult(const wire::EvalResult& verdict,
                             const std::optional<evalSessionStatsRow>& stats, std::ostream& out) {
  const std::string plain = verdict.MarshalJSON();
  std::string line = plain;
  if (stats) {
    // The verdict as a generic object gains "session"; its members then
    // print in alphabetical order, the statistics in their own order.
    auto doc = base::json::ParseSorted(plain);
    if (doc && doc->is_object()) {
      base::json::OrderedJson session;
      session["evals"] = stats->evals;
      session["blocked"] = stats->blocked;
      session["forced"] = stats->forced;
      session["avg_ns"] = stats->avg_ns;
      (*doc)["session"] = nullptr;
      std::string merged = "{";
      bool first = true;
      for (const auto& [key, value] : doc->items()) {
        if (!first) merged += ",";
        first = false;
        base::json::AppendQuoted(merged, key);
        merged += ":";
        merged += key == "session" ? base::json::Write(session) : base::json::Write(value);
      }
      merged += "}";
      line = std::move(merged);
    }
  }
  out << line << "\n";
  out.flush();
  // Always reports success; stream state is not checked.
  return base::Ok();
}

base::Status runEval(const evalFlags& flags, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  // 1. At most one byte beyond the limit is read; a read error keeps what came.
  std::string input(kEvalMaxInputBytes + 1, '\0');
  // Asking for one byte beyond the limit shows an oversized input without reading the whole
  // stream.
  in.read(input.data(), static_cast<std::streamsize>(input.size()));
  input.resize(static_cast<size_t>(in.gcount()));
  if (input.size() > kEvalMaxInputBytes) {
    // An oversized input gets a fixed block line with no rule ID and still ends the command
    // successfully.
    out << R"({"decision":"block","reason":"Input exceeds 1MB limit"})"
        << "\n";
    out.flush();
    return base::Ok();
  }

  // 2. Normalise.
  auto normalized = wire::Normalize(input);
  if (!normalized) {
    if (flags.verbose) {
      err << "[orv] Input parse/validation error: " << normalized.error().message() << "\n";
    }
    wire::EvalResult bad;
    bad.Decision = "block";
    bad.Reason = "Invalid JSON input or tool call format";
    // Malformed input blocks without a rule ID and without any store being opened.
    return evalPrintResult(bad, std::nullopt, out);
  }
  const wire::Request& req = *normalized;

  // 3. Hard blocks, before anything is opened.
  if (auto hard = evalCheckHardBlocks(req)) return evalPrintResult(*hard, std::nullopt, out);

  // 4. The store, kept open to the end.
  std::unique_ptr<db::DB> store;
  // Without a store there is no loop guard, audit row, statistics or nudge; evaluation goes on
  // from files.
  if (auto opened = db::Open(config::DBPath())) {
    store = std::move(*opened);
  } else if (flags.verbose) {
    err << "[orv] Database unavailable, loading from files: " << opened.error().message() << "\n";
  }

  // 5, 6. Rules: the store's, else the rule files; then the global store.
  std::vector<db::Rule> rules;
  if (store) {
    if (auto listed = store->ListRules()) rules = std::move(*listed);
  }
  // A store that opens but lists no rules, or fails to list them, also falls back to the rule
  // files.
  if (rules.empty()) rules = evalRulesFromFiles(flags.verbose, err);
  rules = evalMergeGlobalStoreRules(std::move(rules), flags.verbose, err);

  // 7-9. Loop guard, else evaluation.
  const auto start = std::chrono::steady_clock::now();
  std::optional<wire::EvalResult> looped;
  if (store) looped = evalCheckLoopGuard(*store, req);
  wire::EvalResult verdict = looped ? *looped : evalEvaluate(req, rules, flags.verbose, err);

  // 10, 11. Ask handling, then triggers.
  verdict =
      evalDispatchAsk(req, verdict, flags.verbose,
                      {flags.askMode, flags.askFallback, flags.askTimeout, flags.dashboard}, err);
  // Triggers see the verdict after the ask step, so a person's answer decides what fires.
  evalFireTriggers(req, verdict, flags.verbose, err);
  verdict.DurationNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();

  // 13-16. Audit row and statistics, notices.
  std::optional<evalSessionStatsRow> stats;
  // Written before the nudge so that its force count includes this call.
  if (store) stats = evalWriteAudit(*store, req, verdict);
  if (verdict.Decision == "block" && !verdict.RuleID.empty()) evalFirstBlock(req, verdict, err);
  if (verdict.Decision == "force" && !verdict.RuleID.empty() && store) {
    evalNoisyRuleNudge(*store, verdict.RuleID, err);
  }
  if (flags.verbose) {
    err << "[orv] tool=" << req.Tool << " decision=" << verdict.Decision
        << " rule=" << (verdict.RuleID.empty() ? "none" : verdict.RuleID)
        << " duration=" << verdict.DurationNs << "ns\n";
  }
  err.flush();

  // 17. The verdict line; then the audit-log rotation and closing.
  base::Status printed = evalPrintResult(verdict, stats, out);
  if (store) {
    (void)store->RotateAuditLog();
    (void)store->Close();
  }
  return printed;
}

std::unique_ptr<cmdline::Command> newEvalCmd() {
  // Shared with the run closure, so the flag variables bound below outlive parsing.
  auto flags = std::make_shared<evalFlags>();
  auto cmd = cmdline::Command::New({
      .use = "eval",
      .short_help = std::string(kEvalShort),
      .long_help = std::string(kEvalLong),
      .args = cmdline::NoArgs(),
      .run = [flags](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        return runEval(*flags, c.InOrStdin(), c.OutOrStdout(), c.ErrOrStderr());
      },
  });
  auto& f = cmd->Flags();
  f.BoolVar(&flags->verbose, "verbose", false, "log decision details to stderr");
  // An empty ask flag means "not given", as evalAskFlags records, leaving the choice to the ask
  // settings.
  f.StringVar(&flags->askMode, "ask_mode", "",
              "ASK handler: native|tty|dashboard (default from config)");
  f.StringVar(&flags->askFallback, "ask_fallback", "",
              "decision when the ASK channel is unreachable: allow|deny (default from config, "
              "fail-closed \"deny\" if unset)");
  f.StringVar(&flags->askTimeout, "ask_timeout", "", "milliseconds to wait for human approval");
  f.StringVar(&flags->dashboard, "dashboard", std::string(kEvalDefaultDashboard),
              "dashboard URL for dashboard ask mode");
  return cmd;
}

}  // namespace orv::cli
