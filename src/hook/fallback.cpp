#include "hook/fallback.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "agentbudget/agentbudget.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "config/settings.h"
#include "db/db.h"
#include "engine/rule_meta.h"
#include "goengine/engine.h"
#include "guardrails/guardrails.h"
#include "mode/mode.h"
#include "rules/folder.h"
#include "rules/rules.h"
#include "serialize/serialize.h"

namespace orv::hook {

namespace {

// Opening the pending-audit file again after an import moved it away, and
// the wait for another appender's lock.
constexpr int kPendingAppendAttempts = 16;
constexpr std::chrono::seconds kPendingAppendLockWait{2};
constexpr std::chrono::milliseconds kPendingAppendLockPoll{2};

std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

bool isDir(const std::string& path) { return base::StatPath(path).is_dir; }

// What one evaluation built, held to the end of a process that ends right
// after it: taking apart an engine of a few hundred rules (and what is left
// of their rows), or the store's connection with its schema and pages,
// costs more than a small evaluation, and the process's end gives the
// memory back at once. Reachable from here, so a leak checker does not
// count it.
struct Kept {
  std::mutex mu;
  std::vector<std::unique_ptr<goengine::Engine>> engines;
  std::vector<std::shared_ptr<void>> rows;
  std::vector<std::unique_ptr<db::DB>> stores;
};

Kept& kept() {
  static Kept* const k = new Kept();
  return *k;
}

template <typename Rows>
void keepUntilExit(std::unique_ptr<goengine::Engine> eng, Rows rows) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  k.engines.push_back(std::move(eng));
  k.rows.push_back(std::make_shared<Rows>(std::move(rows)));
}

// The store of a process that ends right after its call: what its close
// does to the files is done now (see CopyBackLongLog), the rest is left to
// the process's end.
void closeAtExit(std::unique_ptr<db::DB> store) {
  store->CopyBackLongLog();
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  k.stores.push_back(std::move(store));
}

// What a fallback call adds to the heap: the store's connection with its
// schema and statements, and then the engine. An engine built from rows
// takes about one and a half times the rules cache it is built from; one
// loaded from the cache's image takes a small part of the image, which
// lies in memory of its own. Measured on stores of 10 to 2,000 rules; a
// guess off by some pages costs only those pages.
constexpr size_t kFallbackHeapBase = size_t{160} << 10;
constexpr size_t kMaxPreparedHeap = size_t{16} << 20;

// A process that ends after its call grows its heap a page at a time, each
// page faulted in when first touched; populating the growth the call is
// expected to need in one step costs about half as much per page. The
// block is freed at once and stays in the heap for what comes next: below
// the threshold blocks come from the heap, and a freed top is not given
// back.
void prepareHeap(size_t want) {
  if (want > kMaxPreparedHeap) return;
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMaxPreparedHeap)) != 1 ||
      ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kMaxPreparedHeap)) != 1) {
    return;
  }
  void* block = std::malloc(want);
  if (block == nullptr) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + want) & ~(page - 1);
  // A kernel without it refuses, and the pages fault in as before.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  std::free(block);
}

// The heap an engine built from the store's rows needs, once per process.
void prepareRowsHeap() {
  static const bool prepared = [] {
    const uint64_t cache = db::RulesCacheSize(config::DBPath());
    prepareHeap(static_cast<size_t>(std::min<uint64_t>(cache, kMaxPreparedHeap)) * 3 / 2);
    return true;
  }();
  (void)prepared;
}

// Whether the configured guardrail level leaves every row as it is, so that
// rows may go to the engine as read.
bool guardrailsLeaveRows() { return guardrails::LevelKeepsRows(config::GuardrailsLevel()); }

std::pair<std::optional<wire::EvalResult>, bool> evaluateLoaded(
    goengine::Engine& eng, const goengine::RuleLoadReport& report, int enabled,
    const wire::Request& req, std::string_view input, bool sources_complete);

// One engine evaluation over rows that are final (guardrails applied);
// (verdict or none, complete). The engine is left in eng for the caller to
// keep or drop; none when no rule is enabled.
template <typename Rows>
std::pair<std::optional<wire::EvalResult>, bool> evaluateRows(
    Rows& rows, int enabled, const wire::Request& req, std::string_view input,
    bool sources_complete, std::unique_ptr<goengine::Engine>& eng) {
  if (enabled == 0) return {std::nullopt, false};

  // This engine answers one call: a pattern is compiled only if that call
  // reaches its condition, and the rows go into the index in one pass that
  // also gives each rule's metadata and the covers-all flag (the packed wire
  // form is not built: nothing here hands it on).
  eng = goengine::New();
  const goengine::RuleLoadReport report =
      eng->LoadRowsWithReport(rows, goengine::LoadOptions{.CompileOnUse = true});
  // The load never fails: its report tells what it took.
  return evaluateLoaded(*eng, report, enabled, req, input, sources_complete);
}

// The evaluation of one call on an engine loaded with report from rules
// of which enabled are enabled; (verdict or none, complete).
std::pair<std::optional<wire::EvalResult>, bool> evaluateLoaded(
    goengine::Engine& eng, const goengine::RuleLoadReport& report, int enabled,
    const wire::Request& req, std::string_view input, bool sources_complete) {
  const bool complete = sources_complete && report.Complete && report.Enabled == enabled &&
                        report.Accepted == enabled;

  goengine::EvalRequest er;
  er.Tool = req.Tool;
  er.Input = std::string(input);
  er.PID = req.PID;
  er.RuleWriteEnforcement = config::HookRuleWriteEnforcement();
  er.NowMs = base::UnixMillis(base::Now());
  goengine::EvalResponse resp = eng.Evaluate(er);
  if (resp.Matched && resp.Result) return {std::move(resp.Result), complete};
  return {std::nullopt, complete};
}

// The rules of one call as the engine reads them, one at a time: the rows
// given first (the rule files' under complete governance), then each store
// row, read in place, whose id none of those has.
class mergedRules final : public db::RuleViewCursor {
 public:
  mergedRules(const std::vector<db::Rule>& first, db::CachedRuleViews& store)
      : first_(first), store_(store) {
    for (const db::Rule& r : first_) {
      ids_.insert(r.ID);
      enabled_ += r.Enabled != 0 ? 1 : 0;
    }
    if (ids_.empty()) {
      size_ = first_.size() + store_.size();
      enabled_ += static_cast<int>(store_.enabled());
      return;
    }
    // The count is needed before the first row: one pass over the store's
    // rows now, the engine's pass after.
    size_ = first_.size();
    for (db::RuleView v; store_.Next(v);) {
      if (ids_.contains(v.ID)) continue;
      ++size_;
      enabled_ += v.Enabled != 0 ? 1 : 0;
    }
    store_.Rewind();
  }

  size_t size() const override { return size_; }
  int enabled() const { return enabled_; }

  bool Next(db::RuleView& out) override {
    if (given_ < first_.size()) {
      out = db::ViewOf(first_[given_++]);
      return true;
    }
    while (store_.Next(out)) {
      if (!ids_.contains(out.ID)) return true;
    }
    return false;
  }

 private:
  const std::vector<db::Rule>& first_;
  db::CachedRuleViews& store_;
  std::set<std::string, std::less<>> ids_;
  size_t size_ = 0;
  size_t given_ = 0;
  int enabled_ = 0;
};

// fallbackEvaluateRulesWithSourceState for rows that need no guardrail
// change: first, then the store's rows as listed in place (see mergedRules).
std::pair<std::optional<wire::EvalResult>, bool> evaluateListedRules(
    std::vector<db::Rule> first, db::ListedRules listed, const wire::Request& req,
    std::string_view input, bool sources_complete) {
  std::unique_ptr<goengine::Engine> eng;
  mergedRules rows(first, listed.views);
  auto out = evaluateRows(rows, rows.enabled(), req, input, sources_complete, eng);
  if (eng && base::ProcessEndsAfterCall()) {
    keepUntilExit(std::move(eng), std::make_pair(std::move(first), std::move(listed)));
  }
  return out;
}

// The engine's loaded form of the store's rules, kept in the rules cache
// beside them: a process that answers one call from unchanged rules loads
// it instead of reading every rule's groups and building the index again.
class engineDigester final : public db::RulesDigester {
 public:
  std::optional<std::string> Digest(const std::vector<db::Rule>& rows) const override {
    // No rules: the rule files decide, and the cache's rows say so.
    if (rows.empty()) return std::nullopt;
    return goengine::ImageOfRows(rows);
  }
  bool Current(std::string_view digest) const override { return goengine::ImageIsCurrent(digest); }
};

// The store's rules as the engine loaded them into an image, when the
// rules cache served one (see engineDigester); the verdict and
// completeness are those of the rows the image was made from.
std::pair<std::optional<wire::EvalResult>, bool> evaluateImage(
    std::unique_ptr<goengine::Engine> eng, const goengine::RuleLoadReport& report,
    db::ListedRules listed, const wire::Request& req, std::string_view input,
    bool sources_complete) {
  if (report.Enabled == 0) return {std::nullopt, false};
  auto out = evaluateLoaded(*eng, report, report.Enabled, req, input, sources_complete);
  if (base::ProcessEndsAfterCall()) {
    keepUntilExit(std::move(eng), std::move(listed));
  }
  return out;
}

}  // namespace

// ---- rule sources ----

std::string fallbackDefaultRulesDir() {
  if (std::string test_dir = base::Getenv("BRINDLECOT_TEST_DIR"); !test_dir.empty()) {
    return base::JoinPath(test_dir, ".brindlecot", "rules");
  }
  std::string dir = base::CurrentDir();
  for (int i = 0; i < kMaxRulesDirWalk && !dir.empty(); ++i) {
    const std::string candidate = base::JoinPath(dir, ".brindlecot", "rules");
    if (isDir(candidate)) return candidate;
    const std::string parent = base::DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return config::Path("rules");
}

base::Result<db::Rule> fallbackParsedRuleToDBRule(const rules::ParsedRule& rule) {
  return rules::ParsedRuleToDBRule(rule);
}

std::pair<std::vector<db::Rule>, bool> fallbackLoadGatingDBRulesWithState(
    const std::string& folder, bool verbose) {
  std::vector<db::Rule> out;
  rules::FolderRules loaded = rules::LoadRulesFolder(folder);
  bool complete = loaded.complete;
  if (verbose) {
    for (const std::string& line : loaded.problems) std::fprintf(stderr, "%s\n", line.c_str());
  }
  for (const rules::ParsedRule& r : loaded.rules) {
    if (r.Ambient) continue;
    auto row = fallbackParsedRuleToDBRule(r);
    if (!row) {
      complete = false;
      if (verbose) {
        std::fprintf(stderr, "Skipped rule %s in %s: %s\n", base::Quote(r.ID).c_str(),
                     r.SourceFile.c_str(), row.error().message().c_str());
      }
      continue;
    }
    row->Run = r.Run;
    row->Webhook = r.Webhook;
    out.push_back(std::move(*row));
  }
  return {out, complete};
}

std::pair<std::vector<db::Rule>, bool> fallbackRulesFromFilesWithState(bool verbose) {
  auto [project, project_ok] = fallbackLoadGatingDBRulesWithState(fallbackDefaultRulesDir(), verbose);
  auto [user, user_ok] =
      fallbackLoadGatingDBRulesWithState(config::Path("policy", "user"), verbose);
  std::map<std::string, std::string> ids;  // id -> the project file that has it
  for (const db::Rule& r : project) ids.try_emplace(r.ID, r.SourceFile.value_or(""));
  for (db::Rule& r : user) {
    auto it = ids.find(r.ID);
    if (it == ids.end()) {
      project.push_back(std::move(r));
    } else if (verbose) {
      std::fprintf(stderr, "Duplicate rule id %s in %s (the project's rule in %s is used)\n",
                   base::Quote(r.ID).c_str(), r.SourceFile.value_or("").c_str(), it->second.c_str());
    }
  }
  return {std::move(project), project_ok && user_ok};
}

std::pair<bool, bool> fallbackFleetStatus() {
  bool present = false;
  bool clean = true;
  for (const char* name : {"agent.jwt", "fleet-bundle.json"}) {
    struct stat st{};
    if (::stat(config::Path(name).c_str(), &st) == 0) {
      present = true;
    } else if (errno != ENOENT) {
      clean = false;
    }
  }
  return {present, clean};
}

// ---- evaluation ----

std::pair<std::optional<wire::EvalResult>, bool> fallbackEvaluateRulesWithSourceState(
    std::vector<db::Rule> rules, const wire::Request& req, std::string_view input, bool verbose,
    bool sources_complete) {
  (void)verbose;  // the load never fails: nothing to tell
  rules = guardrails::ApplyToRules(std::move(rules));
  int enabled = 0;
  for (const db::Rule& r : rules) enabled += r.Enabled != 0 ? 1 : 0;
  std::unique_ptr<goengine::Engine> eng;
  auto out = evaluateRows(rules, enabled, req, input, sources_complete, eng);
  if (eng && base::ProcessEndsAfterCall()) keepUntilExit(std::move(eng), std::move(rules));
  return out;
}

LocalVerdict evalLocalFallback(const wire::Request& req, const EvalOptions& opts,
                               bool auditPlainAllow) {
  const auto start = std::chrono::steady_clock::now();

  // Store rows that go to the engine as they are (at a guardrail level
  // that changes none) are read in place from the rules cache instead of
  // built as rows.
  const bool in_place = guardrailsLeaveRows();
  if (base::ProcessEndsAfterCall()) {
    // Once: a second judgement in the same process finds the pages there.
    static const bool prepared = (prepareHeap(kFallbackHeapBase), true);
    (void)prepared;
  }
  std::unique_ptr<db::DB> store;
  db::ListedRules store_views;
  std::vector<db::Rule> store_rules;
  bool store_clean = false;
  // The store's rules as a loaded engine, when the rules cache kept one:
  // only where they alone go to the engine.
  static const engineDigester digester;
  const db::RulesDigester* const digest =
      in_place && !opts.RequireCompleteGovernance && !base::ExecutableBuildID().empty() ? &digester
                                                                                         : nullptr;
  std::unique_ptr<goengine::Engine> image_engine;
  std::optional<goengine::RuleLoadReport> image_report;
  if (auto opened = db::OpenOneShot(config::DBPath()); !opened) {
    verboseLine(opts, fmt::format("local fallback db open: {}", opened.error().message()));
  } else {
    store = std::move(*opened);
    auto failed = [&](const base::Error& e) {
      verboseLine(opts, fmt::format("local fallback db list rules: {}", e.message()));
    };
    if (in_place) {
      if (auto listed = store->ListRulesInPlace(digest); !listed) {
        failed(listed.error());
      } else {
        store_rules = std::move(listed->rows);
        store_views = std::move(*listed);
        store_clean = true;
      }
      if (!store_views.digest.empty()) {
        image_engine = goengine::New();
        image_report = image_engine->LoadImage(store_views.digest, store_views.digestBytes);
        // An image that does not load leaves the rows it was made from;
        // when those do not read either, the table's.
        if (!image_report && !store_views.ReadViews()) {
          if (auto rows = store->ListRules(); !rows) {
            failed(rows.error());
            store_clean = false;
          } else {
            store_rules = std::move(*rows);
          }
        }
      }
    } else if (auto listed = store->ListRulesCached(); !listed) {
      failed(listed.error());
    } else {
      store_rules = std::move(*listed);
      store_clean = true;
    }
  }

  std::vector<db::Rule> rules;
  bool sources_complete = false;
  // Store rows read in place join the rules (after them) only as the
  // engine reads them.
  const bool views = store_views.views.size() > 0 || image_report.has_value();
  if (base::ProcessEndsAfterCall() && !image_report) prepareRowsHeap();
  if (!opts.RequireCompleteGovernance) {
    if (views) {
      sources_complete = store_clean;
    } else if (!store_rules.empty()) {
      rules = std::move(store_rules);
      sources_complete = store_clean;
    } else {
      std::tie(rules, sources_complete) = fallbackRulesFromFilesWithState(opts.Verbose);
    }
  } else {
    bool files_complete = false;
    std::tie(rules, files_complete) = fallbackRulesFromFilesWithState(opts.Verbose);
    std::set<std::string> ids;
    for (const db::Rule& r : rules) ids.insert(r.ID);
    for (db::Rule& r : store_rules) {
      if (!ids.contains(r.ID)) rules.push_back(std::move(r));
    }
    const config::GlobalStore global = config::GlobalStoreStatus();
    const auto [fleet_present, fleet_clean] = fallbackFleetStatus();
    sources_complete = store_clean && files_complete && global.known && !global.enabled &&
                       !fleet_present && fleet_clean;
  }

  // A view: the input can be a megabyte, and every use below only reads it.
  const std::string_view input = req.Input.empty() ? std::string_view("{}") : std::string_view(req.Input);
  const std::string mode = mode::Effective();

  std::optional<wire::EvalResult> verdict;
  bool evaluated = false;
  bool eval_complete = false;
  if (agentbudget::Check budget = agentbudget::CheckWrite(req.Tool, input); budget.refused) {
    wire::EvalResult block;
    block.Decision = "block";
    block.Reason = std::move(budget.reason);
    block.SourceFile = std::string(agentbudget::kSourceFile);
    verdict = std::move(block);
  } else if (mode != "off") {
    if (image_report) {
      // Only the store's rules: the image was asked for only then.
      std::tie(verdict, eval_complete) = evaluateImage(
          std::move(image_engine), *image_report, std::move(store_views), req, input,
          sources_complete);
    } else {
      std::tie(verdict, eval_complete) =
          views ? evaluateListedRules(std::move(rules), std::move(store_views), req, input,
                                      sources_complete)
                : fallbackEvaluateRulesWithSourceState(std::move(rules), req, input,
                                                       opts.Verbose, sources_complete);
    }
    evaluated = true;
  }
  if (!verdict) {
    verdict.emplace();
    verdict->Decision = "allow";
  }
  verdict->DegradedKnown = true;
  if (opts.RequireCompleteGovernance && !(evaluated && eval_complete)) verdict->Degraded = true;
  // Rules were evaluated without the store's (it did not open, or its rules
  // did not list): whatever the rule files said, the store's own rules are
  // missing. The verdict is degraded, so that fail-closed refuses a
  // permissive one instead of a broken or locked store letting every call
  // through; fail-open still allows it, with its warning.
  if (evaluated && !store_clean) verdict->Degraded = true;
  mode::ApplyGovernanceMode(mode, *verdict);
  verdict->DurationNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();

  if (store) {
    const bool plainAllow = verdict->Decision == "allow" && verdict->RuleID.empty();
    if (!opts.LocalFinalAuditOwner && (auditPlainAllow || !plainAllow)) {
      fallbackWriteAuditWithSource(*store, req, input, *verdict, kFallbackAuditSource);
    }
    (void)store->RotateAuditLog();
    if (base::ProcessEndsAfterCall()) {
      closeAtExit(std::move(store));
    } else {
      (void)store->Close();
    }
  }
  return {std::move(verdict), true};
}

// ---- audit ----

db::AuditEntry fallbackAuditEntry(const std::string& id, const wire::Request& req,
                                  std::string_view input, const wire::EvalResult& decision,
                                  std::string_view source) {
  db::AuditEntry e;
  e.ID = id;
  e.Tool = req.Tool;
  e.Input = input.empty() ? std::string("{}") : std::string(input);
  e.Decision = decision.Decision;
  e.Timestamp = base::UnixSeconds(base::Now());
  e.Source = std::string(source);
  e.RuleID = nonEmpty(decision.RuleID);
  if (decision.DurationNs > 0) e.DurationNS = decision.DurationNs;
  e.Client = nonEmpty(req.Client);
  e.SessionID = nonEmpty(req.SessionID);
  return e;
}

void fallbackWriteAuditWithSource(db::DB& store, const wire::Request& req, std::string_view input,
                                  const wire::EvalResult& verdict, std::string_view source) {
  // A failed row never changes the verdict.
  (void)store.LogAudit(fallbackAuditEntry(fallbackRandomUUID(), req, input, verdict, source));
}

bool codexFinalAuditAlreadyPersisted(db::DB& store, const db::AuditEntry& entry) {
  db::Conn* conn = store.SQLDB();
  if (conn == nullptr) return false;
  auto rows = conn->Query(
      "SELECT tool, input, decision, COALESCE(rule_id, ''), COALESCE(source, ''), "
      "COALESCE(client, ''), COALESCE(session_id, ''), COALESCE(adapter_version, '') "
      "FROM audit_log WHERE id = ?",
      {entry.ID});
  if (!rows || rows->rows.empty()) return false;
  const auto& r = rows->rows.front();
  auto text = [&](size_t i) -> std::string {
    if (i >= r.size()) return {};
    if (const auto* s = std::get_if<std::string>(&r[i])) return *s;
    return {};
  };
  const std::string want[] = {entry.Tool,
                              db::TruncateAuditInput(entry.Input),
                              entry.Decision,
                              entry.RuleID.value_or(""),
                              entry.Source.value_or(""),
                              entry.Client.value_or(""),
                              entry.SessionID.value_or(""),
                              entry.AdapterVersion.value_or("")};
  for (size_t i = 0; i < std::size(want); ++i) {
    if (text(i) != want[i]) return false;
  }
  return true;
}

base::Status WriteFinalCodexAudit(const EvalOutcome& outcome, int exit_code) {
  if (!outcome.request) return base::Ok();
  wire::EvalResult rec;
  if (outcome.result) {
    rec = *outcome.result;
  } else {
    rec.Decision = exit_code != 0 ? "block" : "allow";
  }
  if (exit_code != 0 && rec.Decision != "block" && rec.Decision != "force" &&
      rec.Decision != "ask") {
    rec.Decision = "block";
    rec.RuleID.clear();
  }
  if (outcome.eval_id.empty()) return base::Failf("final Codex audit ID is unavailable");
  auto store = db::OpenOneShot(config::DBPath());
  if (!store) return base::FailWrap(store.error(), "open final Codex audit database");
  db::AuditEntry entry = fallbackAuditEntry(outcome.eval_id, *outcome.request,
                                            outcome.request->Input, rec, kFinalCodexAuditSource);
  entry.AdapterVersion = std::string(kCodexAdapterVersion);
  base::Status result = base::Ok();
  if (auto st = (*store)->LogAudit(entry); !st && !codexFinalAuditAlreadyPersisted(**store, entry)) {
    result = base::FailWrap(st.error(), "persist final Codex audit");
  }
  (void)(*store)->Close();
  return result;
}

std::string fallbackRandomUUID() {
  auto b = base::SystemRandomBytes(16);
  if (!b) return fmt::format("hook-fallback-{}", base::UnixNanos(base::Now()));
  std::string& r = *b;
  r[6] = static_cast<char>((r[6] & 0x0F) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<unsigned char>(r[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

void appendPendingAudit(const wire::Request& req) {
  auto input = base::json::Compact(req.Input.empty() ? std::string_view("{}") : req.Input);
  if (!input) return;  // an input that does not encode writes nothing
  std::string line = "{";
  if (!req.Client.empty()) {
    line += "\"client\":";
    base::json::AppendQuoted(line, req.Client);
    line += ",";
  }
  line += "\"input\":";
  line += *input;
  line += ",\"source\":";
  base::json::AppendQuoted(line, kPendingAuditSource);
  line += ",\"tool\":";
  base::json::AppendQuoted(line, req.Tool);
  line += "}\n";
  if (!base::MkdirAll(config::Dir(), 0755)) return;
  // The daemon's import moves the file away and then takes its lock once:
  // the line goes in under the lock, and only while the file opened still
  // bears the name, or it could land in a file already read to its end.
  const std::string path = config::PendingAuditPath();
  for (int attempt = 0; attempt < kPendingAppendAttempts; ++attempt) {
    auto fd = base::OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!fd) return;
    // Another hook stopped while it holds the lock holds this one only so
    // long: past the wait the line goes in without it.
    const auto deadline = std::chrono::steady_clock::now() + kPendingAppendLockWait;
    while (::flock(*fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPendingAppendLockPoll);
    }
    struct stat opened {};
    struct stat named {};
    const bool current = ::fstat(*fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
                         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (current) (void)base::WriteAll(*fd, line, path);
    ::close(*fd);
    if (current) return;
  }
}

}  // namespace orv::hook
