#include <gtest/gtest.h>

#include <thread>

#include "debugframe/debugframe.h"

namespace orv::debugframe {
namespace {

Frame At(std::string trace, int i) {
  Frame f;
  f.TraceID = std::move(trace);
  f.FrameID = "F" + std::to_string(i);
  f.TsStartNs = std::to_string(i);
  return f;
}

std::vector<std::string> IDs(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.FrameID);
  return out;
}

TEST(Ring, KeepsTheNewestAndCountsOverwrites) {
  Ring ring(kRingCapacity);
  ring.PushAll({});
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_EQ(ring.Dropped(), 0u);
  EXPECT_TRUE(ring.Get("", 0).empty());

  std::vector<Frame> frames;
  for (int i = 0; i < 1030; ++i) frames.push_back(At(i % 2 ? "odd" : "even", i));
  ring.PushAll(std::span(frames).first(1000));
  ring.PushAll(std::span(frames).subspan(1000));
  ring.PushAll({});  // no drop
  EXPECT_EQ(ring.Count(), 1024u);
  EXPECT_EQ(ring.Dropped(), 6u);
  const std::vector<Frame> all = ring.Get("", 0);
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_EQ(all.front().FrameID, "F6");
  EXPECT_EQ(all.back().FrameID, "F1029");
  EXPECT_EQ(ring.Get("", -1).size(), 1024u);

  // One trace's newest frames, still oldest first.
  EXPECT_EQ(IDs(ring.Get("odd", 3)), (std::vector<std::string>{"F1025", "F1027", "F1029"}));
  EXPECT_EQ(ring.Get("odd", 0).size(), 512u);
  EXPECT_TRUE(ring.Get("none", 5).empty());

  // Both identifiers must match; overwritten frames are gone.
  EXPECT_TRUE(ring.GetByID("odd", "F1029"));
  EXPECT_FALSE(ring.GetByID("even", "F1029"));
  EXPECT_FALSE(ring.GetByID("even", "F4"));
  EXPECT_EQ(ring.GetByID("even", "F6")->TsStartNs, "6");
}

TEST(Ring, FramesOfOnePushStayTogether) {
  Ring ring(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ring, t] {
      std::vector<Frame> trace;
      for (int i = 0; i < 4; ++i) trace.push_back(At("T" + std::to_string(t), i));
      for (int n = 0; n < 200; ++n) ring.PushAll(trace);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ring.Dropped(), 4u * 200 * 4 - 64);
  const std::vector<Frame> all = ring.Get("", 0);
  ASSERT_EQ(all.size(), 64u);
  for (size_t i = 0; i < all.size(); i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(all[i + k].TraceID, all[i].TraceID);
      EXPECT_EQ(all[i + k].FrameID, "F" + std::to_string(k));
    }
  }
}

}  // namespace
}  // namespace orv::debugframe
