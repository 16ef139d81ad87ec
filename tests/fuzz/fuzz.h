// The contract between a fuzz target and the shared driver (driver.cpp).
// A target defines FuzzOne, which must accept any bytes and may abort (a
// failed invariant) or crash only on a real fault; FuzzInit runs once per
// process before the first input. The driver replays files (regression and
// AFL++ runs, one file per process) or mutates a corpus in process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orv::fuzz {

void FuzzInit();
void FuzzOne(std::string_view data);

// Ends the process with a message when an invariant of the target breaks.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}
inline void Check(bool ok, const char* what) {
  if (!ok) Broken(what);
}

}  // namespace orv::fuzz
