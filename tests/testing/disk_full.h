#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace orv::testing {

// Until it goes, a write that grows a file past a few bytes fails (EFBIG)
// in this process, as on a disk that fills up mid-write.
class DiskFullGuard {
 public:
  explicit DiskFullGuard(rlim_t bytes = 8) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit tiny{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~DiskFullGuard() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  DiskFullGuard(const DiskFullGuard&) = delete;
  DiskFullGuard& operator=(const DiskFullGuard&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_signal_ = SIG_DFL;
};

}  // namespace orv::testing
