// The in-memory store: decision channels (one slot, close keeps a value
// already sent), the two sweeps and their cutoffs, the published values.
#include "server/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/time.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using Received = std::optional<std::optional<Decision>>;

// Builds a pending Bash approval whose CreatedAt is ageMs before now, in Unix milliseconds, so
// sweep tests can put approvals on either side of a cutoff.
std::shared_ptr<const PendingApproval> approval(std::string id, int64_t ageMs) {
  auto p = std::make_shared<PendingApproval>();
  p->ID = std::move(id);
  p->Tool = "Bash";
  p->CreatedAt = base::UnixMillis(base::Now()) - ageMs;
  return p;
}

// Setting an empty daemon status brings back the default "starting" instead of storing the empty
// string. LastEvalMs stays 0 until UpdateLastEval stamps it.
TEST(Store, PublishedValues) {
  Store s;
  EXPECT_EQ(s.DaemonStatus(), "starting");
  s.SetDaemonStatus("running");
  EXPECT_EQ(s.DaemonStatus(), "running");
  s.SetDaemonStatus("");
  EXPECT_EQ(s.DaemonStatus(), "starting");
  EXPECT_EQ(s.RulesDir(), "");
  EXPECT_EQ(s.DaemonMetrics(), nullptr);
  EXPECT_EQ(s.LastEvalMs(), 0);
  s.UpdateLastEval();
  EXPECT_GT(s.LastEvalMs(), 0);
  EXPECT_TRUE(s.ListPending().empty());
  EXPECT_EQ(s.PendingCount(), 0);
}

// SendDecision returns false only when no channel exists under the id. The channel buffers one
// decision; a second send while it is full is dropped but still reports true.
TEST(Store, ADecisionChannelHoldsOneValueAndKeepsItPastTheClose) {
  Store s;
  EXPECT_FALSE(s.SendDecision("none", "allow"));
  auto ch = s.CreateDecisionChannel("a");
  EXPECT_TRUE(s.SendDecision("a", "deny"));
  EXPECT_TRUE(s.SendDecision("a", "allow"));  // the slot is full: dropped, still true
  s.RemoveDecisionChannel("a");
  EXPECT_EQ(s.GetDecisionChannel("a"), nullptr);
  // Removing the channel closed it, yet the buffered "deny" is still delivered. Only after that
  // does TryReceive report closed and empty, with the outer optional set and the inner one empty.
  EXPECT_EQ(ch->TryReceive(), Received(Decision("deny")));
  EXPECT_EQ(ch->TryReceive(), Received(std::optional<Decision>()));  // closed and empty
  EXPECT_FALSE(s.SendDecision("a", "allow"));
}

// Receive registers a callback and returns a ticket instead of blocking, and waiters are served
// oldest first. Cancel succeeds only for a waiter still queued. The third is cancelled before the
// offer; the first has been served and the second has heard the close, so their cancels fail.
TEST(Store, WaitingReceiversAreCalledBackNotBlocked) {
  DecisionChan ch(0);
  std::vector<std::optional<Decision>> got;
  const uint64_t first = ch.Receive([&](std::optional<Decision> d) { got.push_back(d); });
  const uint64_t second = ch.Receive([&](std::optional<Decision> d) { got.push_back(d); });
  const uint64_t third = ch.Receive([&](std::optional<Decision> d) { got.push_back(d); });
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(ch.Cancel(third));
  ch.Offer("allow");  // to the longest-waiting receiver only
  EXPECT_EQ(got, (std::vector<std::optional<Decision>>{"allow"}));
  EXPECT_FALSE(ch.Cancel(first));
  ch.Close();  // the other waiter hears the close
  EXPECT_EQ(got, (std::vector<std::optional<Decision>>{"allow", std::nullopt}));
  EXPECT_FALSE(ch.Cancel(second));
  ch.Offer("deny");  // after the close: dropped
  EXPECT_EQ(ch.TryReceive(), Received(std::optional<Decision>()));
}

TEST(Store, ExpiredApprovalsGoWithTheirChannels) {
  Store s;
  s.AddPending(approval("old", 600001));
  s.AddPending(approval("young", 599000));
  auto oldCh = s.CreateDecisionChannel("old");
  (void)s.CreateDecisionChannel("young");
  // The "unset" sentinel lets the later check tell that the callback ran with nullopt, not that it
  // never ran.
  std::optional<Decision> heard = "unset";
  oldCh->Receive([&](std::optional<Decision> d) { heard = d; });

  // The cutoff is 10 min, or 600000 ms. "old" at 600001 ms is past it and "young" at 599000 ms is
  // inside it, so exactly one approval is swept. Its channel is removed and closed as well, which
  // hands nullopt to the waiting callback.
  EXPECT_EQ(s.SweepExpiredPending(10min), 1);
  EXPECT_EQ(s.GetPending("old"), nullptr);
  EXPECT_NE(s.GetPending("young"), nullptr);
  EXPECT_EQ(heard, std::nullopt);  // a poll on it ends
  EXPECT_EQ(s.GetDecisionChannel("old"), nullptr);
  EXPECT_NE(s.GetDecisionChannel("young"), nullptr);
}

TEST(Store, OrphanSweepTakesOldChannelsEvenOfPendingApprovals) {
  Store s;
  s.AddPending(approval("a", 0));
  (void)s.CreateDecisionChannel("a");
  std::this_thread::sleep_for(5ms);
  (void)s.CreateDecisionChannel("fresh");
  // The orphan sweep looks only at channel age. The channel for "a" is about 5 ms old, past the 3
  // ms cutoff, so it goes even though its approval stays listed. The just-created "fresh" channel
  // stays.
  EXPECT_EQ(s.SweepOrphanedChannels(3ms), 1);
  EXPECT_EQ(s.GetDecisionChannel("a"), nullptr);  // no longer waitable
  EXPECT_NE(s.GetPending("a"), nullptr);          // still listed
  EXPECT_NE(s.GetDecisionChannel("fresh"), nullptr);
}

}  // namespace
}  // namespace orv::server
