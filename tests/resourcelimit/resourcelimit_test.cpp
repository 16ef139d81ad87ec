/*
 * Tests the resource-limit config of a memory limit in MB, a CPU percent and an update time. Load
 * reads a JSON file at Path() and then lets two environment variables override it, and Save writes
 * that file back. Sanitize clamps values and explains each change, and ParallelismFor turns a CPU
 * percent into a worker count. Apply installs limits into process-wide state that Parallelism,
 * MemoryTargetBytes and ReleaseIfOverTarget read afterwards. Each test builds a Home first, so
 * Path() lies under a throwaway home.
 */
#include "resourcelimit/resourcelimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/disk_full.h"
#include "testing/testing.h"

namespace orv::resourcelimit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using orv::testing::DiskFullGuard;

// The fixture unsets both override variables for its lifetime, so settings from the environment
// running the tests cannot leak into a case.
struct Home {
  testing::TestHome home;
  testing::ScopedEnv mem{"ORV_MEMORY_LIMIT_MB", std::nullopt};
  testing::ScopedEnv cpu{"ORV_CPU_PERCENT", std::nullopt};
  // The parent folder is created first because a fresh test home has none.
  void Write(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(Path())));
    ASSERT_TRUE(base::WriteFile(Path(), text));
  }
};

// Keys match without regard to case, and only integer JSON numbers count. A bad field stays 0
// without spoiling the others, and text that is not JSON gives all zeros. Variables are trimmed,
// may carry a sign and are not clamped (+250 stays 250). Blank or non-numeric variables leave the
// file's value.
TEST(Load, FileFieldsAndEnvironmentOverrides) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* mem_env;
    const char* cpu_env;
    int64_t mem, cpu, updated;
  } cases[] = {
      {"no file, no variables", nullptr, nullptr, nullptr, 0, 0, 0},
      {"the file", R"({"memoryLimitMB": 512, "cpuPercent": 25, "updatedAt": 1700000000000})",
       nullptr, nullptr, 512, 25, 1700000000000},
      {"not JSON", "memoryLimitMB=512", nullptr, nullptr, 0, 0, 0},
      {"a field of the wrong type stays 0", R"({"memoryLimitMB": "512", "cpuPercent": 40})",
       nullptr, nullptr, 0, 40, 0},
      {"a fraction is not an integer", R"({"memoryLimitMB": 64.5, "cpuPercent": 40})", nullptr,
       nullptr, 0, 40, 0},
      {"keys matched without case", R"({"MEMORYLIMITMB": 128})", nullptr, nullptr, 128, 0, 0},
      {"trimmed variable overrides", R"({"cpuPercent": 25})", nullptr, " 50 ", 0, 50, 0},
      {"signed variable overrides, unclamped", nullptr, "-5", "+250", -5, 250, 0},
      {"malformed variables ignored", R"({"memoryLimitMB": 256, "cpuPercent": 25})", "lots",
       "half", 256, 25, 0},
      {"empty variable ignored", R"({"cpuPercent": 25})", "", "  ", 0, 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    if (c.file != nullptr) h.Write(c.file);
    // These are built after h, so they override the fixture's unset and are destroyed before it.
    testing::ScopedEnv mem("ORV_MEMORY_LIMIT_MB",
                           c.mem_env ? std::optional<std::string>(c.mem_env) : std::nullopt);
    testing::ScopedEnv cpu("ORV_CPU_PERCENT",
                           c.cpu_env ? std::optional<std::string>(c.cpu_env) : std::nullopt);
    const Config got = Load();
    EXPECT_EQ(got.MemoryLimitMB, c.mem);
    EXPECT_EQ(got.CPUPercent, c.cpu);
    EXPECT_EQ(got.UpdatedAt, c.updated);
  }
}

TEST(Save, WritesTheIndentedRecordAndReadsBack) {
  Home h;
  // UpdatedAt=1 is not kept: the saved record carries the time of the save, in milliseconds, well
  // above 1700000000000.
  auto saved = Save(Config{.MemoryLimitMB = 256, .CPUPercent = 50, .UpdatedAt = 1});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_GT(saved->UpdatedAt, 1700000000000);
  // The file layout is fixed: two-space indent, keys in this order, one trailing newline.
  EXPECT_EQ(base::ReadFile(Path()).value_or(""),
            "{\n  \"memoryLimitMB\": 256,\n  \"cpuPercent\": 50,\n  \"updatedAt\": " +
                std::to_string(saved->UpdatedAt) + "\n}\n");
  const Config back = Load();
  EXPECT_EQ(back.MemoryLimitMB, 256);
  EXPECT_EQ(back.CPUPercent, 50);
  EXPECT_EQ(back.UpdatedAt, saved->UpdatedAt);
}

TEST(Save, ReportsAnUnwritablePlace) {
  Home h;
  // A folder sitting at the file's path makes the write fail, and the error message carries the
  // function's prefix.
  ASSERT_TRUE(base::MkdirAll(Path()));  // a folder where the file belongs
  auto saved = Save(Config{});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), ::testing::StartsWith("resourcelimit.Save: "));
}

TEST(Save, AFullDiskKeepsTheEarlierLimits) {
  Home h;
  ASSERT_TRUE(Save(Config{.MemoryLimitMB = 256, .CPUPercent = 50}));
  const std::string before = base::ReadFile(Path()).value_or("");
  {
    // While the guard lives, Save is expected to fail; after it, the earlier file and limits must
    // be intact.
    DiskFullGuard full;
    auto saved = Save(Config{.MemoryLimitMB = 1024, .CPUPercent = 10});
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), ::testing::StartsWith("resourcelimit.Save: "));
  }
  EXPECT_EQ(base::ReadFile(Path()).value_or(""), before);
  EXPECT_EQ(Load().MemoryLimitMB, 256);
  auto left = base::ListDir(base::DirName(Path()));
  ASSERT_TRUE(left);
  // The folder must hold only the config file, so a failed save leaves no temporary file behind.
  EXPECT_THAT(*left, ElementsAre(base::BaseName(Path())));  // no temporary file stays
}

TEST(Sanitize, ClampsEachValueWithItsWarning) {
  // Warnings list CPU before memory. A negative value becomes 0, which means unlimited, and
  // UpdatedAt passes through untouched.
  auto [cpu_low, w1] = Sanitize(Config{.MemoryLimitMB = -1, .CPUPercent = -3, .UpdatedAt = 9});
  EXPECT_EQ(cpu_low.CPUPercent, 0);
  EXPECT_EQ(cpu_low.MemoryLimitMB, 0);
  EXPECT_EQ(cpu_low.UpdatedAt, 9);
  EXPECT_THAT(w1, ElementsAre("cpuPercent below 0 clamped to 0 (unlimited)",
                              "memoryLimitMB below 0 clamped to 0 (unlimited)"));

  // 250% drops to 100. A positive memory limit under the 64 MB floor (10) is raised to 64.
  auto [high, w2] = Sanitize(Config{.MemoryLimitMB = 10, .CPUPercent = 250});
  EXPECT_EQ(high.CPUPercent, 100);
  EXPECT_EQ(high.MemoryLimitMB, 64);
  EXPECT_THAT(w2, ElementsAre("cpuPercent above 100 clamped to 100",
                              "memoryLimitMB below floor (64 MB) — clamped to avoid bricking "
                              "the daemon"));

  // The bounds themselves, 64 MB and 100%, are accepted without a warning.
  auto [fine, w3] = Sanitize(Config{.MemoryLimitMB = 64, .CPUPercent = 100});
  EXPECT_EQ(fine.MemoryLimitMB, 64);
  EXPECT_EQ(fine.CPUPercent, 100);
  EXPECT_THAT(w3, IsEmpty());
}

// The result is cpus × percent / 100, rounded to nearest. With 8 CPUs, 30% gives 2.4→2, 31% gives
// 2.48→2, 32% gives 2.56→3 and 3×50% gives 1.5→2. Results below 1 become 1 (8×5% = 0.4). Zero or
// negative means every CPU, and 150% gives 12, so the count is not capped at the CPU total.
TEST(Parallelism, RoundsTheShareOfProcessors) {
  struct Case {
    int cpus;
    int64_t percent;
    int want;
  } cases[] = {
      {8, 0, 8},  {8, -20, 8}, {8, 50, 4},  {8, 10, 1},  {8, 5, 1},   {8, 30, 2},
      {8, 31, 2}, {8, 32, 3},  {8, 150, 12}, {8, 100, 8}, {3, 50, 2},  // 1.5 rounds up
      {1, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParallelismFor(c.cpus, c.percent), c.want) << c.cpus << " CPUs at " << c.percent;
  }
}

TEST(Apply, PutsTheLimitsIntoForceAndLiftsThem) {
  const int n = NumCPU();
  ASSERT_GE(n, 1);
  // Apply does not sanitize: 1 MB stays 1 and becomes 1 × 1048576 bytes, and the limit is reported
  // as soft.
  const Applied a = Apply(Config{.MemoryLimitMB = 1, .CPUPercent = 1});
  EXPECT_EQ(a.MemoryLimitMB, 1);  // unclamped
  EXPECT_EQ(a.MemoryLimitBytes, 1048576);
  EXPECT_EQ(a.CPUPercent, 1);
  EXPECT_EQ(a.EffectiveGOMAXPROCS, ParallelismFor(n, 1));
  EXPECT_EQ(a.NumCPU, n);
  EXPECT_TRUE(a.Soft);
  EXPECT_EQ(Parallelism(), a.EffectiveGOMAXPROCS);
  EXPECT_EQ(MemoryTargetBytes(), 1048576);
  EXPECT_EQ(AppliedJSON(a), R"({"memoryLimitMB":1,"memoryLimitBytes":1048576,"cpuPercent":1,)"
                            R"("effectiveGOMAXPROCS":)" +
                                std::to_string(a.EffectiveGOMAXPROCS) + R"(,"numCPU":)" +
                                std::to_string(n) + R"(,"soft":true})");
  // No test process fits in 1 MiB.
  EXPECT_TRUE(ReleaseIfOverTarget());

  // The limits are process-wide, so the test lifts them here. Afterwards parallelism is every CPU,
  // and with no target ReleaseIfOverTarget reports false.
  const Applied none = Apply(Config{});
  EXPECT_EQ(none.MemoryLimitMB, 0);
  EXPECT_EQ(none.MemoryLimitBytes, 0);
  EXPECT_EQ(none.EffectiveGOMAXPROCS, n);
  EXPECT_EQ(Parallelism(), n);
  EXPECT_EQ(MemoryTargetBytes(), 0);
  EXPECT_FALSE(ReleaseIfOverTarget());
}

}  // namespace
}  // namespace orv::resourcelimit
