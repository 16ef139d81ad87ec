// OpenSSL's static library runs its processor detection from the program's
// start-up code. That is four CPUID instructions, and a virtual machine traps
// each one: tens of microseconds in every hook process, most of which never
// call OpenSSL. The linker sends that call here (--wrap), the one at start-up
// is dropped, and base runs the detection before its first OpenSSL call that
// can use it (base::detail::UseProcessorFeatures). Later calls, OpenSSL's own
// among them, go through.

#include <atomic>

extern "C" void __real_OPENSSL_cpuid_setup();

extern "C" void __wrap_OPENSSL_cpuid_setup() {
  // The start-up code runs before any constructor or main, so the first call
  // is always that one.
  static std::atomic<bool> startupPassed{false};
  if (!startupPassed.exchange(true)) return;
  __real_OPENSSL_cpuid_setup();
}
