// The program's limits on its own use of the workstation: a soft memory
// target and a cap on how many processors run its code at once. They are
// kept in <data home>/resource-limits.json, two environment variables
// override them, and Apply puts them into force in the calling process
// only (never the system or child processes). The daemon loads and applies
// them once at start, so a saved change takes effect at its next start.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orv::resourcelimit {

inline constexpr int64_t kMemoryFloorMB = 64;

// The stored limits; 0 means none.
struct Config {
  int64_t MemoryLimitMB = 0;  // soft memory target in MiB; when set, at least 64
  int64_t CPUPercent = 0;     // share of the processors, 1 to 100
  int64_t UpdatedAt = 0;      // last save, Unix milliseconds
};

// What Apply put into force.
struct Applied {
  int64_t MemoryLimitMB = 0;
  int64_t MemoryLimitBytes = 0;
  int64_t CPUPercent = 0;  // as received
  int EffectiveGOMAXPROCS = 0;  // threads that may run the program's code at once
  int NumCPU = 0;
  bool Soft = true;
};

// The full path of resource-limits.json.
std::string Path();

// The saved limits, each overridden by ORV_MEMORY_LIMIT_MB / ORV_CPU_PERCENT
// when that holds a decimal integer. A missing or corrupt file reads as
// zeros, a field of the wrong type as 0; nothing is clamped. Never fails.
Config Load();

// Stamps UpdatedAt with the current time and writes the file; returns the
// record as saved.
[[nodiscard]] base::Result<Config> Save(Config cfg);

// The limits brought into bounds, with one warning per value changed.
std::pair<Config, std::vector<std::string>> Sanitize(Config cfg);

// Puts the limits into force in this process; the same values again change
// nothing. Does not clamp (Sanitize does).
Applied Apply(const Config& cfg);

// The parallelism a CPU percentage gives on num_cpu processors: all of them
// below 1 %, else the share rounded to the nearest integer, at least 1.
int ParallelismFor(int num_cpu, int64_t cpu_percent);

// The process's state: the logical processors available to it (fixed at
// start), the parallelism in force (NumCPU until Apply sets another) and
// the soft memory target in bytes (0 when none).
int NumCPU();
int Parallelism();
int64_t MemoryTargetBytes();

// Hands freed heap memory back to the system when the process's resident
// size is above the memory target; true when it did. Callers run it after
// work that frees much memory (a rule reload).
bool ReleaseIfOverTarget();

// The records as compact JSON objects, keys in the order of their fields
// (the file holds the Config form indented by two spaces).
std::string ConfigJSON(const Config& cfg);
std::string AppliedJSON(const Applied& applied);

}  // namespace orv::resourcelimit
