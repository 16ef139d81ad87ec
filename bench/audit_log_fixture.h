// What the audit benchmarks share: a scratch folder used as the data home,
// a generated audit log of realistic shape (three weeks, seven clients,
// forty rules, mostly allows), and in-process calls of the dashboard's
// routes on a Router holding that store.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "db/db.h"
#include "server/http.h"
#include "server/router.h"

namespace orv::benchaudit {

inline constexpr int64_t kThreeWeeks = 21 * 86400;
inline constexpr int kClients = 7;
inline constexpr int kRules = 40;

// A scratch folder, the data home of the process while it lives.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = "/tmp/orv-audit-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp";
    ::setenv("BRINDLECOT_TEST_DIR", path_.c_str(), 1);
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("BRINDLECOT_HOME");
    (void)base::MkdirAll(path_ + "/.brindlecot");
  }
  // ORV_BENCH_KEEP=1 leaves the folder (and its generated log) for a look
  // with the sqlite3 shell.
  ~Scratch() {
    const char* keep = std::getenv("ORV_BENCH_KEEP");
    if (keep != nullptr && std::string_view(keep) == "1") {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }
  std::string dataHome() const { return path_ + "/.brindlecot"; }

 private:
  std::string path_;
};

// rows audit rows ending now, evenly over three weeks, oldest first.
inline void FillAuditLog(db::DB& store, int64_t rows) {
  static const char* kTools[] = {"Bash", "Read", "Write", "Edit", "Grep", "Glob", "WebFetch"};
  static const char* kClientIDs[] = {"claude-code", "codex", "gemini-cli", "cursor", "copilot", "opencode", "grok"};
  const int64_t now = base::UnixSeconds(base::Now());
  const int64_t start = now - kThreeWeeks;
  std::vector<db::AuditEntry> batch;
  batch.reserve(10'000);
  for (int64_t i = 0; i < rows; ++i) {
    db::AuditEntry e;
    e.ID = "gen-" + std::to_string(i);
    const int64_t r = (i * 2654435761LL) % 1000;  // spread, but repeatable
    e.Tool = kTools[r % 7];
    e.Client = kClientIDs[(i / 3) % kClients];
    if (r < 800) {
      e.Decision = "allow";
    } else if (r < 880) {
      e.Decision = "block";
    } else if (r < 920) {
      e.Decision = "ask";
    } else if (r < 960) {
      e.Decision = "log";
    } else if (r < 980) {
      e.Decision = "shadow";
    } else {
      e.Decision = "force";
    }
    if (e.Decision != "allow" || r % 5 == 0) e.RuleID = "rule-" + std::to_string(r % kRules);
    e.Input = R"({"command":"cd /work/project && make test TARGET=)" + std::to_string(r) + R"("})";
    e.Timestamp = start + i * kThreeWeeks / rows;
    e.DurationNS = 40'000 + r * 10;
    e.SessionID = "sess-" + std::to_string(i / 500);
    e.Source = "daemon";
    batch.push_back(std::move(e));
    if (batch.size() == 10'000) {
      (void)store.LogAuditBatch(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) (void)store.LogAuditBatch(batch);
}

struct Answer {
  int status = 0;
  std::string body;
};

inline Answer Call(server::Router& router, const std::string& method, const std::string& target,
                   const std::string& body = "") {
  server::Request r;
  r.method = method;
  r.SetTarget(target);
  r.body = body;
  r.remoteAddr = "127.0.0.1:40000";
  r.headers.Set("Host", "127.0.0.1:5599");
  auto w = std::make_shared<server::Response>();
  router.ServeHTTP(*w, r);
  return {w->status(), w->body()};
}

// Milliseconds of each of n calls; the median and the worst.
struct Timing {
  double median_ms = 0, max_ms = 0;
};
template <typename Fn>
Timing Time(int n, Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace orv::benchaudit
