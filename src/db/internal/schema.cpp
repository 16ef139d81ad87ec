/*
 * Holds the store's schema as data: the base schema text, the numbered migrations, and the
 * rules-stamp table with its row and triggers. From these texts it derives three things. The first
 * is a 64-bit identity computed at compile time over every statement and the list-rules query. The
 * second is the statements that set up rules tracking, with "IF NOT EXISTS" added to the triggers.
 * The third is one query that tells whether running everything would change nothing, by counting
 * migration versions, tables, indexes, columns and exact trigger texts. Small helpers split the
 * base text, shorten statements into descriptions and recognise errors that mean a change is
 * already there.
 */
#include "db/internal/schema.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/text.h"

namespace orv::db::detail {

namespace {
// Every statement is CREATE ... IF NOT EXISTS, so running the text again changes nothing.
// Statements are split on ';' and each must have a form EffectOf knows, or the current-schema
// query comes out empty. Any edit changes the schema identity.
constexpr std::string_view kBaseSchemaText = R"(
CREATE TABLE IF NOT EXISTS rules (
  id TEXT PRIMARY KEY,
  priority INTEGER NOT NULL DEFAULT 50,
  severity TEXT NOT NULL DEFAULT 'warning',
  decision TEXT NOT NULL DEFAULT 'log',
  target TEXT NOT NULL DEFAULT 'any',
  groups TEXT NOT NULL,
  message TEXT NOT NULL,
  prompt TEXT,
  substitute TEXT,
  context TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  source_file TEXT
);

CREATE TABLE IF NOT EXISTS audit_log (
  id TEXT PRIMARY KEY,
  tool TEXT NOT NULL,
  input TEXT NOT NULL,
  rule_id TEXT,
  decision TEXT NOT NULL,
  timestamp INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_decision ON audit_log(decision);
CREATE INDEX IF NOT EXISTS idx_audit_tool ON audit_log(tool);
CREATE INDEX IF NOT EXISTS idx_audit_ts_decision ON audit_log(timestamp, decision);

CREATE TABLE IF NOT EXISTS pending_approvals (
  id TEXT PRIMARY KEY,
  tool TEXT NOT NULL,
  input TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  rule_message TEXT NOT NULL,
  prompt TEXT,
  decision TEXT,
  created_at INTEGER NOT NULL,
  resolved_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_pending_created ON pending_approvals(created_at);

CREATE TABLE IF NOT EXISTS debug_frames (
  frame_id TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL,
  parent_frame_id TEXT,
  stage TEXT NOT NULL,
  tool TEXT NOT NULL,
  rule_id TEXT,
  ts_start_ns TEXT NOT NULL,
  ts_end_ns TEXT NOT NULL,
  timestamp_ms INTEGER NOT NULL,
  result TEXT NOT NULL,
  error_json TEXT,
  input_preview TEXT,
  snapshot_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_debug_frames_ts ON debug_frames(timestamp_ms);
CREATE INDEX IF NOT EXISTS idx_debug_frames_trace ON debug_frames(trace_id, timestamp_ms);

CREATE TABLE IF NOT EXISTS schema_versions (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL,
  sql_sha256 TEXT NOT NULL,
  description TEXT
);
)";
}  // namespace

const std::string_view kBaseSchema = kBaseSchemaText;

namespace {

constexpr std::string_view kCreateExceptionSources =
    "CREATE TABLE IF NOT EXISTS exception_sources (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  url TEXT NOT NULL,\n"
    "  auth TEXT,\n"
    "  interval_sec INTEGER NOT NULL DEFAULT 3600,\n"
    "  last_fetched_at INTEGER,\n"
    "  etag TEXT,\n"
    "  last_count INTEGER,\n"
    "  last_error TEXT\n"
    ")";

constexpr std::string_view kCreateExceptionAudit =
    "CREATE TABLE IF NOT EXISTS exception_audit (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  exception_id TEXT NOT NULL,\n"
    "  rule_id TEXT NOT NULL,\n"
    "  action TEXT NOT NULL,\n"
    "  actor TEXT NOT NULL,\n"
    "  timestamp INTEGER NOT NULL,\n"
    "  detail TEXT\n"
    ")";

constexpr std::string_view kCreateConfigIntegrity =
    "CREATE TABLE IF NOT EXISTS config_integrity (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  row_kind TEXT NOT NULL DEFAULT 'baseline',\n"
    "  path TEXT NOT NULL,\n"
    "  sha256_baseline TEXT,\n"
    "  sha256_last TEXT,\n"
    "  size INTEGER DEFAULT 0,\n"
    "  mode INTEGER DEFAULT 0,\n"
    "  kind TEXT,\n"
    "  harness TEXT,\n"
    "  state TEXT DEFAULT 'absent',\n"
    "  status TEXT DEFAULT 'ok',\n"
    "  tamper_count INTEGER DEFAULT 0,\n"
    "  timestamp_created INTEGER DEFAULT 0,\n"
    "  timestamp_last_check INTEGER DEFAULT 0,\n"
    "  drift_kind TEXT DEFAULT '',\n"
    "  severity TEXT DEFAULT '',\n"
    "  resolved INTEGER DEFAULT 0\n"
    ")";

// Each entry's version goes into the IN list of the current-schema query. Its sql goes into both
// the identity, in this order, and the effect check. An sql that is not one of the forms EffectOf
// knows makes the whole check query empty.
constexpr Migration kMigrations[] = {
    {0, "v0.2.0", "ALTER TABLE rules ADD COLUMN substitute TEXT"},
    {1, "v0.3.0", "ALTER TABLE audit_log ADD COLUMN duration_ms INTEGER"},
    {2, "v0.9.3", "ALTER TABLE audit_log ADD COLUMN duration_ns INTEGER"},
    {3, "v0.13.0", "ALTER TABLE audit_log ADD COLUMN synced INTEGER DEFAULT 0"},
    {4, "v0.13.0", "ALTER TABLE audit_log ADD COLUMN signature TEXT"},
    {5, "v0.14.0", "ALTER TABLE audit_log ADD COLUMN rules_evaluated INTEGER"},
    {6, "v0.14.1", "ALTER TABLE audit_log ADD COLUMN source TEXT"},
    // Holds its version only; the change it stood for was withdrawn.
    {7, "v0.14.2", "SELECT 1"},
    {8, "v0.15.0", "ALTER TABLE audit_log ADD COLUMN client TEXT"},
    {9, "v0.15.1",
     "CREATE INDEX IF NOT EXISTS idx_audit_synced ON audit_log(synced) WHERE synced = 0"},
    {10, "v0.22.2", "ALTER TABLE rules ADD COLUMN source_file TEXT"},
    {11, "v0.26.2", "ALTER TABLE audit_log ADD COLUMN session_id TEXT"},
    {12, "v0.26.2", "ALTER TABLE audit_log ADD COLUMN user_id TEXT"},
    {13, "v0.26.2", "CREATE INDEX IF NOT EXISTS idx_audit_session ON audit_log(session_id)"},
    {14, "v0.26.2", "CREATE INDEX IF NOT EXISTS idx_audit_user ON audit_log(user_id)"},
    {15, "v0.29.85", "ALTER TABLE rules ADD COLUMN context TEXT"},
    {16, "(approvals)", "ALTER TABLE pending_approvals ADD COLUMN source TEXT"},
    {17, "v0.30.0", "ALTER TABLE rules ADD COLUMN exceptions_json TEXT"},
    {18, "v0.30.0", kCreateExceptionSources},
    {19, "v0.30.0", kCreateExceptionAudit},
    {20, "v0.30.0",
     "CREATE INDEX IF NOT EXISTS idx_except_audit_rule ON exception_audit(rule_id, timestamp)"},
    {21, "v0.30.0",
     "CREATE INDEX IF NOT EXISTS idx_except_audit_action ON exception_audit(action, timestamp)"},
    {22, "v0.30.x", "ALTER TABLE rules ADD COLUMN category TEXT"},
    {23, "v0.30.x", "ALTER TABLE rules ADD COLUMN tags TEXT"},
    {24, "(provenance)", "ALTER TABLE audit_log ADD COLUMN rule_source TEXT"},
    {25, "(provenance)", "ALTER TABLE audit_log ADD COLUMN rule_source_file TEXT"},
    {26, "(provenance)", "ALTER TABLE audit_log ADD COLUMN shadowed_rule_ids TEXT"},
    {27, "(provenance)", "ALTER TABLE audit_log ADD COLUMN adapter_version TEXT"},
    {28, "(approvals)", "ALTER TABLE pending_approvals ADD COLUMN decided_by TEXT"},
    {29, "v0.30.x", kCreateConfigIntegrity},
    {30, "v0.30.x",
     "ALTER TABLE config_integrity ADD COLUMN domain TEXT NOT NULL DEFAULT 'config'"},
    {31, "v0.31.0", "ALTER TABLE audit_log ADD COLUMN client_ip TEXT"},
    {32, "(line-delta)", "ALTER TABLE audit_log ADD COLUMN lines_added INTEGER"},
    {33, "(line-delta)", "ALTER TABLE audit_log ADD COLUMN lines_removed INTEGER"},
};
// Ties this table's length to kMigrationCount, so a new entry must update both.
static_assert(std::size(kMigrations) == kMigrationCount);

// The table that holds the salt and the stamp; the check asks for its
// columns, so any table of this shape serves.
constexpr std::string_view kRulesStampTable =
    "CREATE TABLE IF NOT EXISTS rules_stamp (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  salt TEXT NOT NULL,\n"
    "  stamp TEXT NOT NULL\n"
    ")";

// The salt and the first stamp are made with the row, once per store file.
// The table holds this one row, so the triggers need no condition.
constexpr std::string_view kRulesStampRow =
    "INSERT OR IGNORE INTO rules_stamp (id, salt, stamp) "
    "VALUES (1, lower(hex(randomblob(16))), lower(hex(randomblob(16))))";

// Each text as SQLite keeps it in sqlite_master, which is what the schema
// check compares: the statement that makes one adds "IF NOT EXISTS". Every
// opening parses them, so they are kept short.
constexpr Trigger kRulesTriggers[] = {
    {"rules_stamp_insert",
     "CREATE TRIGGER rules_stamp_insert AFTER INSERT ON rules BEGIN "
     "UPDATE rules_stamp SET stamp = lower(hex(randomblob(16))); END"},
    {"rules_stamp_update",
     "CREATE TRIGGER rules_stamp_update AFTER UPDATE ON rules BEGIN "
     "UPDATE rules_stamp SET stamp = lower(hex(randomblob(16))); END"},
    {"rules_stamp_delete",
     "CREATE TRIGGER rules_stamp_delete AFTER DELETE ON rules BEGIN "
     "UPDATE rules_stamp SET stamp = lower(hex(randomblob(16))); END"},
};

// The 64-bit FNV prime; together with the offset basis at the start of ComputeSchemaIdentity,
// MixText is FNV-1a over bytes.
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Folds each byte in by XOR, then multiply. The end mark 0x100 lies outside any byte's range, so
// "ab" then "c" hashes differently from "a" then "bc".
constexpr uint64_t MixText(uint64_t h, std::string_view s) {
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  // An end mark, so that moving text from one statement to the next counts.
  h ^= 0x100;
  h *= kFnvPrime;
  return h;
}

// Any change to these texts, even in whitespace, or to their order gives another identity.
constexpr uint64_t ComputeSchemaIdentity() {
  uint64_t h = 0xcbf29ce484222325ull;
  h = MixText(h, kBaseSchemaText);
  for (const Migration& m : kMigrations) h = MixText(h, m.sql);
  h = MixText(h, kRulesStampTable);
  h = MixText(h, kRulesStampRow);
  for (const Trigger& t : kRulesTriggers) h = MixText(h, t.sql);
  h = MixText(h, kListRulesQuery);
  return h;
}
constexpr uint64_t kSchemaIdentity = ComputeSchemaIdentity();

// Counted in bytes; a cut description gets the three-byte ellipsis after it, so it is at most 83
// bytes.
constexpr size_t kDescriptionMaxBytes = 80;

// Vertical tab is not in this set, so it stays as written in a description.
bool IsCollapsedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

std::span<const Trigger> RulesTriggers() { return kRulesTriggers; }

// The table and its row go as they are. Each trigger gets "IF NOT EXISTS " inserted before the
// first occurrence of its name, because kRulesTriggers keeps the text sqlite_master stores. For
// example, "CREATE TRIGGER rules_stamp_insert AFTER ..." becomes "CREATE TRIGGER IF NOT EXISTS
// rules_stamp_insert AFTER ...".
std::vector<std::string> RulesTrackingStatements() {
  std::vector<std::string> out = {std::string(kRulesStampTable), std::string(kRulesStampRow)};
  for (const Trigger& t : kRulesTriggers) {
    const size_t at = t.sql.find(t.name);
    out.push_back(std::string(t.sql.substr(0, at)) + "IF NOT EXISTS " +
                  std::string(t.sql.substr(at)));
  }
  return out;
}

uint64_t SchemaIdentity() { return kSchemaIdentity; }

// Splits on every ';', with no regard for quotes, so a text fed here may use ';' only between
// statements. The <= test also takes the piece after the last ';', and empty pieces are dropped.
// Trace of "a; ;b": start 0 gives "a"; start 2 gives " ", which is trimmed to nothing and dropped;
// start 4 finds no ';' and gives "b"; start 6 ends the loop.
std::vector<std::string_view> SplitStatements(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view stmt = base::TrimSpace(text.substr(start, end - start));
    if (!stmt.empty()) out.push_back(stmt);
    start = end + 1;
  }
  return out;
}

// Each run of spaces, tabs and line breaks becomes one space and the ends are trimmed. For
// example, "CREATE TABLE x (\n  id" becomes "CREATE TABLE x ( id". A result over 80 bytes is cut
// at byte 80.
std::string DescriptionFor(std::string_view stmt) {
  std::string collapsed;
  collapsed.reserve(stmt.size());
  bool in_space = false;
  for (char c : stmt) {
    if (IsCollapsedSpace(c)) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
    } else {
      collapsed.push_back(c);
      in_space = false;
    }
  }
  std::string out(base::TrimSpace(collapsed));
  if (out.size() > kDescriptionMaxBytes) {
    out.resize(kDescriptionMaxBytes);
    out += "\u2026";
  }
  return out;
}

// Case-insensitive match on SQLite's messages for adding a column that is already there
// ("duplicate column name") and for creating an object that already exists.
bool IsBenignMigrationError(std::string_view message) {
  std::string lower = base::ToLower(message);
  return lower.find("duplicate column name") != std::string::npos ||
         lower.find("already exists") != std::string::npos;
}

namespace {

// What one schema statement makes sure of.
struct Effect {
  // kNothing stands for a statement with no effect to check ("SELECT 1").
  enum Kind { kNothing, kTable, kIndex, kColumn } kind = kNothing;
  std::string table;  // the table created, or the one a column is added to
  std::string name;   // the index or the column
};

bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// The statement's effect when it has one of the forms the schema uses, with
// plain names; nullopt for anything else.
std::optional<Effect> EffectOf(std::string_view stmt) {
  // "CREATE TABLE IF NOT EXISTS name(" may have the parenthesis attached.
  std::string spaced;
  // Puts spaces around '(' so "rules(" and "rules (" both give the words "rules" and "(". The name
  // is then always word 5 and the parenthesis word 6.
  for (char c : stmt) {
    if (c == '(') spaced += " ( ";
    else spaced.push_back(c);
  }
  const std::vector<std::string> w = base::Fields(spaced);
  auto is = [&](size_t i, std::string_view word) {
    return i < w.size() && base::EqualFold(w[i], word);
  };
  if (w.size() == 2 && is(0, "SELECT") && w[1] == "1") return Effect{};
  // The size test guarantees that word 6 exists before it is read.
  if (is(0, "CREATE") && (is(1, "TABLE") || is(1, "INDEX")) && is(2, "IF") && is(3, "NOT") &&
      is(4, "EXISTS") && w.size() > 6 && IsPlainName(w[5])) {
    if (is(1, "TABLE") && w[6] == "(") return Effect{Effect::kTable, w[5], ""};
    // An index is checked only by its name; the table it is on is not recorded.
    if (is(1, "INDEX") && is(6, "ON")) return Effect{Effect::kIndex, "", w[5]};
    return std::nullopt;
  }
  // Takes the form "ALTER TABLE t ADD COLUMN c type", which needs at least seven words. Migration
  // 0 gives {kColumn, "rules", "substitute"}.
  if (is(0, "ALTER") && is(1, "TABLE") && is(3, "ADD") && is(4, "COLUMN") && w.size() > 6 &&
      IsPlainName(w[2]) && IsPlainName(w[5])) {
    return Effect{Effect::kColumn, w[2], w[5]};
  }
  return std::nullopt;
}

// Doubles each single quote, as SQL literals require: it's becomes 'it''s'.
std::string SqlQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The set gives each name once, in sorted order, which is the n the caller compares the count
// against.
std::string QuotedList(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += "'" + n + "'";  // plain names only: nothing to escape
  }
  return out;
}

// Returns an empty string as soon as any base or migration statement has no recognised effect; no
// partial query is built.
std::string BuildCurrentSchemaQuery() {
  std::set<std::string> tables, indexes;
  std::map<std::string, std::set<std::string>> columns;
  std::vector<std::string_view> stmts = SplitStatements(kBaseSchema);
  for (const Migration& m : Migrations()) stmts.push_back(m.sql);
  for (std::string_view stmt : stmts) {
    const std::optional<Effect> e = EffectOf(stmt);
    if (!e) return "";
    switch (e->kind) {
      case Effect::kNothing: break;
      case Effect::kTable: tables.insert(e->table); break;
      case Effect::kIndex: indexes.insert(e->name); break;
      case Effect::kColumn: columns[e->table].insert(e->name); break;
    }
  }
  // A set, so a repeated version counts once in both the IN list and the expected count. Its
  // string order (0, 1, 10, 11, ...) does not matter to IN.
  std::set<std::string> versions;
  for (const Migration& m : Migrations()) versions.insert(std::to_string(m.version));
  std::string versionList;
  for (const std::string& v : versions) versionList += (versionList.empty() ? "" : ", ") + v;

  std::string q = "SELECT (SELECT COUNT(*) FROM schema_versions WHERE version IN (" +
                  versionList + ")) = " + std::to_string(versions.size());
  // An empty set adds nothing, so no "IN ()" is ever written. For tables the eight names come from
  // five base tables plus exception_sources, exception_audit and config_integrity, giving "= 8".
  auto count = [&](const std::string& from, const std::set<std::string>& names) {
    if (names.empty()) return;
    q += " AND (SELECT COUNT(*) FROM " + from + " name IN (" + QuotedList(names) + ")) = " +
         std::to_string(names.size());
  };
  count("sqlite_master WHERE type = 'table' AND", tables);
  count("sqlite_master WHERE type = 'index' AND", indexes);
  for (const auto& [table, cols] : columns) {
    count("pragma_table_info('" + table + "') WHERE", cols);
  }
  // The change tracking of the rules: its table with its columns, its row,
  // and the triggers word for word (one missing or doing something else
  // would let rules change unseen).
  count("sqlite_master WHERE type = 'table' AND", {"rules_stamp"});
  count("pragma_table_info('rules_stamp') WHERE", {"id", "salt", "stamp"});
  std::string exact;
  for (const Trigger& t : RulesTriggers()) {
    if (!exact.empty()) exact += " OR ";
    exact += "(name = " + SqlQuote(t.name) + " AND sql = " + SqlQuote(t.sql) + ")";
  }
  // A trigger counts only when both its name and its stored text match exactly, so one whose body
  // was changed counts as missing.
  q += " AND (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND (" + exact +
       ")) = " + std::to_string(RulesTriggers().size());
  // The single row kRulesStampRow inserts must be present, since the triggers update that row.
  q += " AND (SELECT COUNT(*) FROM rules_stamp WHERE id = 1) = 1";
  // The schema this answer is about, read in the same statement.
  q += ", (SELECT schema_version FROM pragma_schema_version)";
  return q;
}

}  // namespace

// Built on the first call and kept; C++ makes the initialisation of the local static run once even
// under concurrent first calls.
const std::string& CurrentSchemaQuery() {
  static const std::string query = BuildCurrentSchemaQuery();
  return query;
}

// Returns the prefix that holds at most n runes, as sized by base::DecodeRune. A reported size of
// 0 still moves one byte, so the loop always advances and ends. For example, with sizes 1 and 2
// for the first two runes and n = 2, the first 3 bytes come back.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < s.size(); ++count) {
    size_t size = base::DecodeRune(s, pos).size;
    pos += size == 0 ? 1 : size;
  }
  return s.substr(0, pos);
}

}  // namespace orv::db::detail
