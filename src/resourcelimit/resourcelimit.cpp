/*
 * Holds this process's own limits: Load reads them from a JSON file with environment overrides,
 * Sanitize clamps them, Save stamps and writes them, and Apply stores a byte target and a thread
 * count in process-wide atomics. NumCPU, Parallelism, MemoryTargetBytes and ReleaseIfOverTarget
 * read that state; before any Apply they see every processor and no target. ReleaseIfOverTarget
 * compares the resident size from /proc/self/statm with the target and asks the allocator to hand
 * memory back.
 */
#include "resourcelimit/resourcelimit.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"

namespace orv::resourcelimit {

namespace {

// Sentinel for no target: every resident size compares at or below it, and MemoryTargetBytes
// reports it as 0.
constexpr int64_t kNoTarget = std::numeric_limits<int64_t>::max();

// The affinity mask counts only processors this process may run on; hardware_concurrency is the
// fallback and may return 0, hence the floor of 1.
int countCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, int(std::thread::hardware_concurrency()));
}

// Counted once, on first use (not at start of every process that links this).
int numCPU() {
  static const int n = countCPUs();
  return n;
}

// Starts at the processor count, so Parallelism equals NumCPU until Apply stores another value.
std::atomic<int>& parallelism() {
  static std::atomic<int> value{numCPU()};
  return value;
}

std::atomic<int64_t>& memoryTarget() {
  static std::atomic<int64_t> value{kNoTarget};
  return value;
}

// The record's integer field; 0 when absent or not an integer.
int64_t intField(const base::json::OrderedJson& doc, std::string_view key) {
  const base::json::OrderedJson* v = base::json::Field(doc, key);
  if (v == nullptr) return 0;
  // Unsigned values above the int64 range read as 0 rather than wrapping: 18446744073709551615
  // gives 0. Floats, strings and booleans also read 0.
  if (v->is_number_integer() && v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

void overrideFromEnv(const char* name, int64_t* field) {
  const std::string value = base::Getenv(name);
  const std::string_view trimmed = base::TrimSpace(value);
  int64_t parsed = 0;
  // An unset, blank or unparsable value leaves the field as the file had it; surrounding spaces
  // are trimmed first.
  if (!trimmed.empty() && base::ParseInt(trimmed, &parsed)) *field = parsed;
}

// Resident size of this process in bytes, 0 when unknown.
int64_t residentBytes() {
  // The second statm field counts resident pages: 25600 pages of 4096 bytes give 104857600. A
  // missing or short file gives 0, which never exceeds a target.
  auto statm = base::ReadFile("/proc/self/statm");
  if (!statm) return 0;
  const std::vector<std::string> fields = base::Fields(*statm);
  int64_t pages = 0;
  if (fields.size() < 2 || !base::ParseInt(fields[1], &pages)) return 0;
  return pages * int64_t(::sysconf(_SC_PAGESIZE));
}

base::json::OrderedJson configDoc(const Config& cfg) {
  base::json::OrderedJson doc = base::json::OrderedJson::object();
  doc["memoryLimitMB"] = cfg.MemoryLimitMB;
  doc["cpuPercent"] = cfg.CPUPercent;
  doc["updatedAt"] = cfg.UpdatedAt;
  return doc;
}

}  // namespace

std::string Path() { return config::Path("resource-limits.json"); }

// The environment overrides come after the file, so they win even when the file is missing;
// UpdatedAt has no override.
Config Load() {
  Config cfg;
  if (auto text = base::ReadFile(Path())) {
    if (auto doc = base::json::Parse(*text); doc && doc->is_object()) {
      cfg.MemoryLimitMB = intField(*doc, "memoryLimitMB");
      cfg.CPUPercent = intField(*doc, "cpuPercent");
      cfg.UpdatedAt = intField(*doc, "updatedAt");
    }
  }
  overrideFromEnv("ORV_MEMORY_LIMIT_MB", &cfg.MemoryLimitMB);
  overrideFromEnv("ORV_CPU_PERCENT", &cfg.CPUPercent);
  return cfg;
}

base::Result<Config> Save(Config cfg) {
  // Stamped before writing so the returned record equals the file; the directory is created first
  // and the write is atomic. Nothing is clamped here.
  cfg.UpdatedAt = base::UnixMillis(base::Now());
  if (auto st = base::MkdirAll(config::Dir(), 0755); !st) {
    return base::FailWrap(st.error(), "resourcelimit.Save");
  }
  if (auto st =
          base::WriteFileAtomic(Path(), base::json::WriteIndent(configDoc(cfg)) + "\n", 0644);
      !st) {
    return base::FailWrap(st.error(), "resourcelimit.Save");
  }
  return cfg;
}

// Checks run in order: a negative memory limit becomes 0 and then skips the floor test, so it
// stays unlimited. Examples: 10 MB becomes 64 and cpuPercent 150 becomes 100, each with one
// warning.
std::pair<Config, std::vector<std::string>> Sanitize(Config cfg) {
  std::vector<std::string> warnings;
  if (cfg.CPUPercent < 0) {
    cfg.CPUPercent = 0;
    warnings.push_back("cpuPercent below 0 clamped to 0 (unlimited)");
  }
  if (cfg.CPUPercent > 100) {
    cfg.CPUPercent = 100;
    warnings.push_back("cpuPercent above 100 clamped to 100");
  }
  if (cfg.MemoryLimitMB < 0) {
    cfg.MemoryLimitMB = 0;
    warnings.push_back("memoryLimitMB below 0 clamped to 0 (unlimited)");
  }
  if (cfg.MemoryLimitMB >= 1 && cfg.MemoryLimitMB < kMemoryFloorMB) {
    cfg.MemoryLimitMB = kMemoryFloorMB;
    warnings.push_back("memoryLimitMB below floor (" + std::to_string(kMemoryFloorMB) +
                       " MB) — clamped to avoid bricking the daemon");
  }
  return {cfg, std::move(warnings)};
}

// Examples: 8 processors at 30 % give 2.4, rounded to 2; at 5 % the 0.4 rounds to 0 and is raised
// to 1; at 0 all 8 remain.
int ParallelismFor(int num_cpu, int64_t cpu_percent) {
  if (cpu_percent < 1) return num_cpu;
  // The share is positive here, so adding a half and truncating rounds
  // halves away from zero (without the math library, which the program does
  // not load at start); a share too small for one processor still gets one.
  const double share = double(num_cpu) * double(cpu_percent) / 100.0;
  // Apply does not clamp, so a huge percent can give a share past int range; returning the maximum
  // avoids converting such a double to int.
  if (share >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return std::max(1, int(share + 0.5));
}

Applied Apply(const Config& cfg) {
  Applied out;
  out.NumCPU = numCPU();
  out.CPUPercent = cfg.CPUPercent;
  if (cfg.MemoryLimitMB > 0) {
    // A target beyond what bytes can count stands for "no target".
    const bool fits = cfg.MemoryLimitMB <= kNoTarget / 1048576;
    out.MemoryLimitMB = cfg.MemoryLimitMB;
    out.MemoryLimitBytes = fits ? cfg.MemoryLimitMB * 1048576 : kNoTarget;
    memoryTarget().store(out.MemoryLimitBytes);
  } else {
    // A limit of 0 or below clears any earlier target.
    memoryTarget().store(kNoTarget);
  }
  const int threads = ParallelismFor(numCPU(), cfg.CPUPercent);
  parallelism().store(threads);
  out.EffectiveGOMAXPROCS = threads;
  return out;
}

int NumCPU() { return numCPU(); }
int Parallelism() { return parallelism().load(); }

int64_t MemoryTargetBytes() {
  const int64_t target = memoryTarget().load();
  return target == kNoTarget ? 0 : target;
}

// Reads no file when no target is set. True means a trim was requested, not that the resident size
// fell below the target.
bool ReleaseIfOverTarget() {
  const int64_t target = memoryTarget().load();
  if (target == kNoTarget) return false;
  const int64_t resident = residentBytes();
  if (resident <= target) return false;
  ::malloc_trim(0);
  return true;
}

std::string ConfigJSON(const Config& cfg) { return base::json::Write(configDoc(cfg)); }

std::string AppliedJSON(const Applied& applied) {
  base::json::OrderedJson doc = base::json::OrderedJson::object();
  doc["memoryLimitMB"] = applied.MemoryLimitMB;
  doc["memoryLimitBytes"] = applied.MemoryLimitBytes;
  doc["cpuPercent"] = applied.CPUPercent;
  doc["effectiveGOMAXPROCS"] = applied.EffectiveGOMAXPROCS;
  doc["numCPU"] = applied.NumCPU;
  doc["soft"] = applied.Soft;
  return base::json::Write(doc);
}

}  // namespace orv::resourcelimit
