// The daemon's line protocol: one request line, as a connection delivers it,
// answered by a daemon with its store open and a few rules loaded (the real
// engine, guardrails and agent-file guard; audit rows are dropped so a long
// run does not fill the disk). Every answer must be one JSON object.
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "daemon/daemon.h"
#include "engine/audit_entry.h"
#include "daemon/internal/daemon_impl.h"
#include "db/db.h"
#include "fuzz.h"
#include "rules/rules.h"

namespace orv::fuzz {

namespace {

class dropAudit final : public daemon::Auditer {
 public:
  void Shutdown() override {}
  void Write(engine::AuditEntry) override {}
};

constexpr std::string_view kRules = R"(rule no-rm {
  priority 90
  DENY execution
  IF command CONTAINS "rm -rf" OR command REGEX "(^|;) *curl .*\| *sh"
  MESSAGE "no"
}
rule ask-push {
  ASK execution
  IF command STARTS_WITH "git push" AND NOT command WORD "--dry-run"
  MESSAGE "push"
  PROMPT "push?"
}
rule force-ls {
  FORCE execution
  IF command EQUALS "ls"
  MESSAGE "ls"
  SUBSTITUTE "ls -la"
}
rule env-read {
  DENY read
  IF path GLOB "**/.env" OR input.url LINE_CONTAINS "evil"
  MESSAGE "env"
}
)";

daemon::detail::Daemon* g_daemon = nullptr;

}  // namespace

void FuzzInit() {
  char tmpl[] = "/tmp/orv-fuzz-daemon-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) Broken("no temporary folder");
  const std::string home = dir;
  ::setenv("BRINDLECOT_TEST_DIR", home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("ORV_DB_PATH", (home + "/rules.db").c_str(), 1);
  ::setenv("ORV_DAEMON_SOCKET", (home + "/run/d.sock").c_str(), 1);
  ::setenv("ORV_PROJECT_CWD", home.c_str(), 1);
  // Dropped at exit (after the daemon, made below): an AFL++ run starts one
  // process per input. A crash leaves the folder for inspection.
  static const std::string g_home = home;
  std::atexit([] { (void)base::RemoveAll(g_home); });
  {
    auto store = db::Open(home + "/rules.db");
    if (!store) Broken("no store");
    auto parsed = rules::ParseRulesText(kRules, "fuzz.rules");
    if (!parsed) Broken("seed rules do not parse");
    for (const auto& r : *parsed) {
      auto row = rules::ParsedRuleToDBRule(r);
      if (!row || !(*store)->UpsertRule(*row)) Broken("seed rule not stored");
    }
    (void)(*store)->Close();
  }
  daemon::Deps deps = daemon::DefaultDeps("1.1.8");
  deps.handle_signals = false;
  deps.serve_threads = 1;
  deps.new_auditer = [](db::DB*) { return std::make_unique<dropAudit>(); };
  static auto d = std::make_unique<daemon::detail::Daemon>(std::move(deps));
  if (!d->openStoreAndLoad()) Broken("daemon store not opened");
  g_daemon = d.get();
}

void FuzzOne(std::string_view data) {
  // The connection hands over at most one byte past the line limit.
  if (data.size() > daemon::detail::kReadLimitBytes) data = data.substr(0, daemon::detail::kReadLimitBytes);
  const std::string answer = g_daemon->answerFor(data);
  const auto j = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  Check(j.is_object(), "an answer that is not one JSON object");
  Check(answer.find('\n') == std::string::npos, "an answer of more than one line");
}

}  // namespace orv::fuzz
