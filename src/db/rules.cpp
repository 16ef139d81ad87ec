#include <sqlite3.h>

#include "base/crypto.h"
#include "base/text.h"
#include "db/db.h"
#include "db/internal/query.h"
#include "db/internal/schema.h"

namespace orv::db {
namespace {

constexpr std::string_view kListRules = detail::kListRulesQuery;

// The same 15 columns in id order: BINARY collation compares bytes, so the
// order, and with it the digest, does not depend on how rows were stored.
constexpr std::string_view kFingerprintRules =
    "SELECT id, priority, severity, decision, target, groups, message, prompt, substitute, "
    "context, enabled, source_file, exceptions_json, category, tags FROM rules "
    "ORDER BY id ASC";

constexpr std::string_view kUpsertRule =
    "INSERT OR REPLACE INTO rules (id, priority, severity, decision, target, groups, message, "
    "prompt, substitute, context, enabled, source_file, exceptions_json, category, tags) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr int kRuleColumns = 15;
// Columns written as decimal integers in the fingerprint (0-based).
constexpr int kPriorityColumn = 1;
constexpr int kEnabledColumn = 10;

void ScanRule(const Row& r, Rule* out) {
  out->ID = r.Text(0);
  out->Priority = r.Int(1);
  out->Severity = r.Text(2);
  out->Decision = r.Text(3);
  out->Target = r.Text(4);
  out->Groups = r.Text(5);
  out->Message = r.Text(6);
  out->Prompt = r.OptText(7);
  out->Substitute = r.OptText(8);
  out->Context = r.OptText(9);
  out->Enabled = r.Int(10);
  out->SourceFile = r.OptText(11);
  out->ExceptionsJSON = r.OptText(12);
  out->Category = r.OptText(13);
  out->Tags = r.OptText(14);
}

}  // namespace

base::Result<std::vector<Rule>> DB::ListRules() {
  std::vector<Rule> out;
  ORV_RETURN_IF_ERROR(detail::ReadRows(*sql_, kListRules, {}, "db.ListRules",
                                       [&](const Row& r) { ScanRule(r, &out.emplace_back()); }));
  return out;
}

base::Status DB::UpsertRule(const Rule& rule) {
  auto r = sql_->Exec(kUpsertRule, {rule.ID, rule.Priority, rule.Severity, rule.Decision,
                                    rule.Target, rule.Groups, rule.Message, rule.Prompt,
                                    rule.Substitute, rule.Context, rule.Enabled, rule.SourceFile,
                                    rule.ExceptionsJSON, rule.Category, rule.Tags});
  if (!r) return base::FailWrap(r.error(), fmt::format("db.UpsertRule {}", base::Quote(rule.ID)));
  return base::Ok();
}

base::Result<int64_t> DB::DataVersion() {
  int64_t v = 0;
  auto st = sql_->QueryEach("PRAGMA data_version", {}, [&](const Row& r) -> base::Status {
    v = r.Int(0);
    if (!r.ok()) return base::Fail(*r.error());
    return base::Ok();
  });
  if (!st) return base::FailWrap(st.error(), "db.DataVersion");
  return v;
}

base::Result<std::string> DB::RulesFingerprint() {
  // Per row: the 15 values in column order, each followed by one NUL byte;
  // priority and enabled in decimal, absent values as empty text.
  std::string data;
  ORV_RETURN_IF_ERROR(
      detail::ReadRows(*sql_, kFingerprintRules, {}, "db.RulesFingerprint", [&](const Row& r) {
        for (int i = 0; i < kRuleColumns; ++i) {
          if (i == kPriorityColumn || i == kEnabledColumn) {
            data += std::to_string(r.Int(i));
          } else if (!r.IsNull(i)) {
            data += r.Text(i);
          }
          data.push_back('\0');
        }
      }));
  return base::Sha256Hex(data);
}

}  // namespace orv::db
