// The pending-audit file (and the audit journal, which has its lines) as a
// daemon reads it back at start: whatever hooks, a daemon killed in the
// middle of an append or a full disk left there. Every entry read must name
// a tool, and the line the daemon would write for it must read back as the
// same line: a row set aside again is the row it was.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "daemon/internal/pending_audit.h"
#include "fuzz.h"

namespace orv::fuzz {

namespace {

std::string g_file;
std::string g_again;

struct readBack {
  std::string line;
  int64_t at = 0;
  std::string id;
};

std::vector<readBack> readAll(const std::string& path) {
  std::vector<readBack> out;
  (void)daemon::detail::readAuditLines(path, [&](daemon::detail::auditLine l) {
    Check(!l.entry.Tool.empty(), "an entry without a tool");
    out.push_back({daemon::detail::pendingAuditLineFor(l.entry, l.at, l.id), l.at, l.id});
  });
  return out;
}

}  // namespace

void FuzzInit() {
  char tmpl[] = "/tmp/orv-fuzz-pending-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) Broken("no temporary folder");
  static const std::string home = dir;
  g_file = home + "/pending_audit.jsonl";
  g_again = home + "/again.jsonl";
  std::atexit([] { (void)base::RemoveAll(home); });
}

void FuzzOne(std::string_view data) {
  if (!base::WriteFile(g_file, data, 0600)) Broken("the input file cannot be written");
  for (const readBack& first : readAll(g_file)) {
    if (!base::WriteFile(g_again, first.line, 0600)) Broken("the line cannot be written");
    const std::vector<readBack> again = readAll(g_again);
    Check(again.size() == 1, "a written line that does not read back as one entry");
    Check(again[0].line == first.line, "a written line that reads back as another");
    Check(again[0].at == first.at && again[0].id == first.id, "a line's time or id changed");
  }
}

}  // namespace orv::fuzz
