// The store's schema as data: the base schema text and the ordered list of
// migrations that Open applies on every opening, with the small text helpers
// used to record them in schema_versions. Package-private.
#pragma once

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
// then the statements always run.
const std::string& CurrentSchemaQuery();

// At most the first n characters (runes) of s, the "%.80s" of messages.
std::string_view FirstRunes(std::string_view s, size_t n);

}  // namespace orv::db::detail
