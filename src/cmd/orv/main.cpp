// Entry point. The hook fast path (`orv hook eval`) is decided here, before
// the command tree is built, because it runs before every tool call; every
// other invocation goes through the command tree.
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "hook/crash_refusal.h"
#include "hook/hook.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Before anything can fail: a hook that gates a tool call refuses it
  // when it crashes instead of letting it through.
  if (const auto refusal = orv::hook::GatingHookRefusal(args); refusal.gates) {
    orv::hook::RefuseOnCrash(refusal);
  }
  if (auto [handled, code] = orv::hook::tryRunHookEvalFastPath(args); handled) return code;
  return orv::cli::Execute(argc, argv);
}
