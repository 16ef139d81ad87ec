#include "hook/crash_refusal.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>

namespace orv::hook {

namespace {

constexpr char kRefusal[] = "orv: the hook failed before it could judge this call; refusing it\n";

volatile sig_atomic_t refusalCode = 2;
const char* refusalLine = nullptr;
size_t refusalLineSize = 0;

// Only async-signal-safe calls: this also runs from a signal handler, and
// after a failed allocation or on a damaged heap.
[[noreturn]] void refuse() {
  if (refusalLineSize > 0) (void)!::write(STDOUT_FILENO, refusalLine, refusalLineSize);
  (void)!::write(STDERR_FILENO, kRefusal, sizeof kRefusal - 1);
  ::_exit(refusalCode);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void onFatalSignal(int) { refuse(); }

// A stack overflow is a segmentation fault with no stack left to handle it
// on. Mapped, not static: its pages are touched only if a handler runs, and
// the program's own data keeps its layout.
constexpr size_t kSignalStackBytes = 64 * 1024;

void catchFatalSignals() {
  void* stack = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (stack != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = kSignalStackBytes;
    (void)::sigaltstack(&ss, nullptr);
  }
  struct sigaction sa{};
  sa.sa_handler = onFatalSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) (void)::sigaction(sig, &sa, nullptr);
}
#else
void catchFatalSignals() {}
#endif

}  // namespace

CrashRefusal GatingHookRefusal(const std::vector<std::string_view>& args) {
  if (args.size() < 2 || args[0] != "hook") return {};
  const std::string_view sub = args[1];
  if (sub == "eval" || sub == "codex") return {true, 2, {}};
  if (sub == "cursor") return {true, 2, "{\"permission\":\"deny\",\"user_message\":\"[orv] evaluation failed\"}\n"};
  if (sub == "grok" || sub == "grok-bot") {
    return {true, 2, "{\"decision\":\"deny\",\"reason\":\"[orv] evaluation failed\"}\n"};
  }
  if (sub == "copilot") {
    return {true, 1,
            "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"[orv] evaluation "
            "failed\"}\n"};
  }
  if (sub == "antigravity") {
    return {true, 0,
            "{\"decision\":\"deny\",\"reason\":\"internal error: the hook failed before it "
            "could judge this call\"}\n"};
  }
  return {};
}

void RefuseOnCrash(const CrashRefusal& refusal) {
  refusalCode = refusal.code;
  refusalLine = refusal.line.data();
  refusalLineSize = refusal.line.size();
  std::set_terminate(refuse);
  catchFatalSignals();
}

}  // namespace orv::hook
