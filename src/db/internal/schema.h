// The store's schema as data: the base schema text and the ordered list of
// migrations that Open applies on every opening, with the small text helpers
// used to record them in schema_versions. Package-private.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::db::detail {

struct Migration {
  int version;
  std::string_view tag;  // release or topic that introduced it; never stored
  std::string_view sql;  // exactly one statement
};

// The tables rules, audit_log, pending_approvals, debug_frames and
// schema_versions with their first columns and indexes.
extern const std::string_view kBaseSchema;

// Versions 0 to 33 in order.
std::span<const Migration> Migrations();
inline constexpr int kMigrationCount = 34;

// The audit row insert, every column bound; the second form skips a row
// whose id is already stored.
inline constexpr std::string_view kAuditInsert =
    "INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp, duration_ns, "
    "signature, rules_evaluated, source, client, session_id, user_id, rule_source, "
    "rule_source_file, shadowed_rule_ids, adapter_version, client_ip, lines_added, "
    "lines_removed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline const std::string kAuditInsertSkippingStored =
    std::string(kAuditInsert) + " ON CONFLICT(id) DO NOTHING";

// The rules listing: every column in table order, highest priority first.
inline constexpr std::string_view kListRulesQuery =
    "SELECT id, priority, severity, decision, target, groups, message, prompt, substitute, "
    "context, enabled, source_file, exceptions_json, category, tags FROM rules "
    "ORDER BY priority DESC";

// How a reader knows the rules changed without reading them: the one-row
// table rules_stamp holds a salt, random per store file, and a stamp that
// three triggers replace by a fresh random value on every insert, update or
// delete of a rule, whoever makes it (this program, another process, the
// sqlite3 shell), in the same transaction. The same salt and stamp mean the
// same rules; a random stamp rather than a counter keeps that true for a
// store put back from a copy and changed since.
struct Trigger {
  std::string_view name;
  std::string_view sql;  // as sqlite_master holds it
};
std::span<const Trigger> RulesTriggers();
// The statements that make the table, its row and the triggers, each
// idempotent; run after the migrations on every opening that runs them.
std::vector<std::string> RulesTrackingStatements();
// The salt and the stamp (read with the store's schema version in one
// snapshot). Fails to prepare on a store without the table.
inline constexpr std::string_view kReadRulesStamp =
    "SELECT salt, stamp FROM rules_stamp WHERE id = 1";

// A digest of every schema statement above and of the rules listing: equal
// in two builds exactly when both make and check the same schema and read
// the same rows.
uint64_t SchemaIdentity();

// Splits on every ';', trims each piece and drops blank ones.
std::vector<std::string_view> SplitStatements(std::string_view text);

// Runs of white space collapsed to one blank, trimmed, cut after 80 bytes
// with "…" appended when longer.
std::string DescriptionFor(std::string_view stmt);

// A migration whose effect is already present fails with one of these.
bool IsBenignMigrationError(std::string_view message);

// A query whose one row holds 1 exactly when running the base schema and the
// migrations on the store would change nothing: every table and index they
// create exists (as such, by its exact name), every column the migrations add
// is there and every migration version is recorded. Built once from the
// statements above; empty when one of them has a form it cannot check, and
// then the statements always run. The change tracking of the rules must be
// there word for word. A second column holds the schema version the answer
// is about.
const std::string& CurrentSchemaQuery();

// At most the first n characters (runes) of s, the "%.80s" of messages.
std::string_view FirstRunes(std::string_view s, size_t n);

}  // namespace orv::db::detail
