// orv carries no shared math library. The few math functions the program
// references (SQLite's SQL math functions, the dashboard's rounding of
// durations, the C++ runtime's rounding-mode guard around number parsing)
// are defined here and load libm on their first call. Each shared library costs the dynamic loader roughly half a
// millisecond per process, more than the hook's own work, and a hook call
// never reaches any of these functions.
//
// A function referenced later and missing here makes the linker bring the
// shared libm back: the program stays correct and only starts slower.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what) {
  const char* why = ::dlerror();
  std::fprintf(stderr, "orv: %s: %s\n", what, why != nullptr ? why : "unknown error");
  std::abort();
}

void* libm() {
  static void* const handle = [] {
    void* h = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) fail("cannot load libm.so.6");
    return h;
  }();
  return handle;
}

template <typename Fn>
Fn resolve(const char* name) {
  void* f = ::dlsym(libm(), name);
  if (f == nullptr) fail(name);
  return reinterpret_cast<Fn>(f);
}

}  // namespace

#define ORV_FORWARD_1(name)                                                 \
  extern "C" double name(double x) {                                       \
    static const auto fn = resolve<double (*)(double)>(#name);             \
    return fn(x);                                                          \
  }
#define ORV_FORWARD_2(name)                                                 \
  extern "C" double name(double x, double y) {                             \
    static const auto fn = resolve<double (*)(double, double)>(#name);     \
    return fn(x, y);                                                       \
  }

ORV_FORWARD_1(acos)
ORV_FORWARD_1(acosh)
ORV_FORWARD_1(asin)
ORV_FORWARD_1(asinh)
ORV_FORWARD_1(atan)
ORV_FORWARD_1(atanh)
ORV_FORWARD_1(cos)
ORV_FORWARD_1(cosh)
ORV_FORWARD_1(exp)
ORV_FORWARD_1(log)
ORV_FORWARD_1(round)
ORV_FORWARD_1(sin)
ORV_FORWARD_1(sinh)
ORV_FORWARD_1(sqrt)
ORV_FORWARD_1(tan)
ORV_FORWARD_1(tanh)
ORV_FORWARD_1(trunc)
ORV_FORWARD_2(atan2)
ORV_FORWARD_2(fmod)
ORV_FORWARD_2(pow)

extern "C" int fegetround() {
  static const auto fn = resolve<int (*)()>("fegetround");
  return fn();
}

extern "C" int fesetround(int mode) {
  static const auto fn = resolve<int (*)(int)>("fesetround");
  return fn(mode);
}
