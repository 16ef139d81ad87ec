// For tests of files that exist but cannot be read, as when a run under
// sudo left a root-owned file in a user's folder. The tests run as root,
// whose file-permission override reads anything: while a NoFileOverride
// lives, the calling thread works without that override (Linux keeps
// capabilities per thread), so a file of mode 0000 fails to open as it
// would for its user. active() is false where the override could not be
// given up; callers skip then.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orv::server::testutil {

class NoFileOverride {
 public:
  NoFileOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~NoFileOverride() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  NoFileOverride(const NoFileOverride&) = delete;
  NoFileOverride& operator=(const NoFileOverride&) = delete;

  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

}  // namespace orv::server::testutil
