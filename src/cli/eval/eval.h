// `orv eval`: evaluates one tool call in its own process, without the
// daemon. Reads {tool, input} (or Claude Code's hook shape) on standard
// input, evaluates it with a fresh in-process engine against the store's
// rules (or the rule files when the store has none, plus the global rule
// store when switched on), resolves an ask itself, fires the verdict's
// triggers, writes an audit row with source "cli" and prints the verdict as
// one JSON line. The exit status is 0 whatever the decision. The routines
// below are the steps of that road; each is a plain function of its
// arguments, the environment and the files it names.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/eval/ask.h"
#include "cmdline/command.h"
#include "db/rule.h"
#include "wire/wire.h"

namespace orv::db {
class DB;
}

namespace orv::cli {

// Standard input is read up to one byte more than this; more is refused.
inline constexpr size_t kEvalMaxInputBytes = 1 << 20;
inline constexpr int64_t kEvalDefaultGlobalPriorityOffset = -10;
inline constexpr int kEvalLoopGuardRepeats = 3;  // two stored calls and this one
inline constexpr int64_t kEvalNudgeEvery = 5;    // force notices at 5, 10, 15 ...
inline constexpr size_t kEvalFirstBlockBytes = 80;
inline constexpr int64_t kEvalDefaultSessionSeconds = 3600;

struct evalFlags {
  bool verbose = false;
  std::string askMode;
  std::string askFallback;
  std::string askTimeout;
  std::string dashboard = std::string(kEvalDefaultDashboard);
};

std::unique_ptr<cmdline::Command> newEvalCmd();

// The whole road; out gets the one verdict line, err every notice. Fails
// only when the verdict cannot be encoded ("eval: marshal result: %w").
[[nodiscard]] base::Status runEval(const evalFlags& flags, std::istream& in, std::ostream& out,
                                   std::ostream& err);

// The tamper- and rule-protection blocks, judged before anything is opened.
std::optional<wire::EvalResult> evalCheckHardBlocks(const wire::Request& req);

// Rules from the rule files: defaultRulesDir, else the folder findRulesDir
// finds from the working folder; ambient rules left out.
std::vector<db::Rule> evalRulesFromFiles(bool verbose, std::ostream& err);

// The [database] settings that merge the global rule store.
struct evalDatabaseConfig {
  bool globalStore = false;
  std::string globalDBPath;  // <data home>/global.db unless the file names another
  int64_t priorityOffset = kEvalDefaultGlobalPriorityOffset;
};
// <data home>/config.toml when ORV_DESKTOP is set, else the project's
// .brindlecot/config.toml.
std::string evalConfigTOMLPath();
// A global_db_path given by a project's configuration file is used only when
// it lies inside the data home; otherwise it is ignored with a warning on err.
evalDatabaseConfig evalReadDatabaseConfig(std::ostream& err);
// The local rules, then every global rule whose id no local rule has, with
// the priority offset added. Store failures are reported on err.
std::vector<db::Rule> evalMergeGlobalStoreRules(std::vector<db::Rule> local, bool verbose,
                                                std::ostream& err);

// The repeated-Bash-command guard over the two newest Bash audit rows.
std::optional<wire::EvalResult> evalCheckLoopGuard(db::DB& store, const wire::Request& req);

// Engine evaluation with the governance mode applied; "allow" without a match.
wire::EvalResult evalEvaluate(const wire::Request& req, const std::vector<db::Rule>& rules,
                              bool verbose, std::ostream& err);

struct evalSessionStatsRow {
  int64_t evals = 0;
  int64_t blocked = 0;
  int64_t forced = 0;
  int64_t avg_ns = 0;
};
// Writes the audit row; the session statistics when it was written and the
// daemon recorded anything since the session start.
std::optional<evalSessionStatsRow> evalWriteAudit(db::DB& store, const wire::Request& req,
                                                  const wire::EvalResult& verdict);
std::optional<evalSessionStatsRow> evalSessionStats(db::DB& store);
// Unix seconds: ORV_SESSION_START, else the data-home file session-start,
// each when a whole number above 0; else an hour ago.
int64_t evalSessionStart();

void evalFirstBlock(const wire::Request& req, const wire::EvalResult& verdict, std::ostream& err);
void evalNoisyRuleNudge(db::DB& store, const std::string& rule_id, std::ostream& err);

// The verdict line, with "session" merged in (members then sorted).
[[nodiscard]] base::Status evalPrintResult(const wire::EvalResult& verdict,
                                           const std::optional<evalSessionStatsRow>& stats,
                                           std::ostream& out);

// A random version-4 UUID; "eval-<unix nanoseconds>" if randomness fails.
std::string evalRandomUUID();
// Unix seconds of today's local midnight.
int64_t evalStartOfTodayEpoch();

namespace detail {
// True when path, with symbolic links resolved as far as it exists, lies
// inside dir (dir itself excluded).
bool pathInside(const std::string& dir, const std::string& path);
}  // namespace detail

}  // namespace orv::cli
