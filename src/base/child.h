// A child process talked to over pipes, for request/response programs
// (git cat-file --batch and the like) that RunProcess, which feeds all input
// up front, cannot drive. Standard error is collected by a thread into a
// buffer capped at a limit (the rest is dropped and noted); every read and
// write waits at most until a deadline; Kill ends the child's process
// group. One thread drives a Child; Stderr* may be read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::base {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
  std::optional<std::vector<std::string>> env;  // nullopt inherits ours
  std::string dir;                              // working folder; empty keeps ours
  size_t stderr_limit = 8192;
};

class Child {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Errors when the program cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<Child>> Start(const ChildOptions& opts);
  ~Child();  // kills the group if still running, then reaps
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of data; an error (kTimeout at the deadline) when the pipe
  // closed or the child stopped reading.
  [[nodiscard]] Status Write(std::string_view data, Deadline deadline);
  [[nodiscard]] Status CloseStdin();
  // Reads at most n bytes of standard output; 0 at end of stream; kTimeout
  // when nothing arrived before the deadline.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n, Deadline deadline);
  // Closes the pipes and kills the process group. Safe to call twice.
  void Kill();
  // Waits for the child to end (killing it at the deadline) and for its
  // standard error to close (at most `grace` after that); the exit code,
  // -1 when it was ended by a signal.
  int Wait(Deadline deadline, std::chrono::milliseconds grace = std::chrono::milliseconds(500));

  std::string Stderr() const;
  bool StderrOverflow() const;
  int pid() const;

 private:
  Child();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::base
