// Test helper run as a separate process by the db tests:
//   store_writer audit <db> <id prefix> <count> <go file>
//     waits (at most 10 s) until <go file> exists, opens the store and
//     writes <count> audit rows, so two such processes start together.
//   store_writer rule <db> <rule id>
//     opens the store and upserts one rule.
// Exits 0 when everything succeeded; prints the first failure otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"
#include "db/db.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "store_writer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv;
  if (argc < 2) return Fail("usage: store_writer audit|rule ...");
  const std::string mode = argv[1];
  if (mode == "audit" && argc == 6) {
    const std::string path = argv[2], prefix = argv[3], go = argv[5];
    const long count = std::strtol(argv[4], nullptr, 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!base::PathExists(go)) {
      if (std::chrono::steady_clock::now() > deadline) return Fail("no go file");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto store = db::Open(path);
    if (!store) return Fail(store.error().message());
    for (long i = 0; i < count; ++i) {
      db::AuditEntry e;
      e.ID = prefix + "-" + std::to_string(i);
      e.Tool = "Bash";
      e.Input = R"({"command":"ls"})";
      e.Decision = "allow";
      e.Timestamp = 1700000000 + i;
      e.Source = prefix;
      if (auto st = (*store)->LogAudit(e); !st) return Fail(st.error().message());
    }
    if (auto st = (*store)->Close(); !st) return Fail(st.error().message());
    return 0;
  }
  if (mode == "rule" && argc == 4) {
    auto store = db::Open(argv[2]);
    if (!store) return Fail(store.error().message());
    db::Rule r;
    r.ID = argv[3];
    r.Priority = 10;
    r.Severity = "warning";
    r.Decision = "block";
    r.Target = "execution";
    r.Groups = "[]";
    r.Message = "from another process";
    if (auto st = (*store)->UpsertRule(r); !st) return Fail(st.error().message());
    return 0;
  }
  return Fail("bad arguments");
}
