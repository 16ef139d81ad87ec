// A file descriptor that closes itself when it goes out of scope. Not
// copyable; a negative value holds nothing.
#pragma once

#include <unistd.h>

namespace orv::base {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace orv::base
