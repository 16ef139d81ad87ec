/*
 * Holds state shared across request handlers: pending approvals keyed by ID, one decision channel
 * per ID, daemon status text, the rules folder, the last evaluation time and a metrics snapshot. A
 * DecisionChan is a one-slot handoff. Offer passes a decision to the oldest waiting receiver or
 * stores it, Receive takes a stored decision or queues its callback, and Close wakes every waiter
 * with an empty result. Store guards its maps with mu_ and always closes channels after releasing
 * it, so receiver callbacks never run under the store's lock. The sweeps remove entries created
 * before now minus a maximum age.
 */
#include "server/store.h"

#include <utility>

#include "base/time.h"

namespace orv::server {

namespace {

int64_t nowMs() { return base::UnixMillis(base::Now()); }

// For example, with now at 1,000,000 ms and maxAge at 300,000 ms, the cutoff is 700,000. Anything
// created earlier is old.
int64_t cutoffMs(std::chrono::milliseconds maxAge) { return nowMs() - maxAge.count(); }

// Callers invoke this after dropping mu_, since Close runs receiver callbacks.
void closeAll(const std::vector<std::shared_ptr<DecisionChan>>& chans) {
  for (const auto& ch : chans) ch->Close();
}

}  // namespace

// ---- DecisionChan ----

void DecisionChan::Offer(Decision d) {
  Receiver fn;
  {
    std::lock_guard lock(mu_);
    // A closed channel, or one already holding an undelivered decision, drops the new one; only
    // the first undelivered decision is kept.
    if (closed_ || slot_) return;
    if (waiting_.empty()) {
      slot_ = std::move(d);
      return;
    }
    // Waiters are served oldest first.
    fn = std::move(waiting_.front().second);
    waiting_.pop_front();
  }
  // The callback runs outside mu_, so it may call back into this channel.
  fn(std::move(d));
}

void DecisionChan::Close() {
  std::deque<std::pair<uint64_t, Receiver>> woken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Swapping the waiters out means each is woken once, and a second Close returns at the closed_
    // test.
    woken.swap(waiting_);
  }
  for (auto& [ticket, fn] : woken) fn(std::nullopt);
}

bool DecisionChan::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t DecisionChan::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

uint64_t DecisionChan::Receive(Receiver fn) {
  std::optional<Decision> value;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    // Every call takes a ticket, even one answered at once, so tickets are unique and increasing.
    ticket = nextTicket_++;
    if (!slot_ && !closed_) {
      waiting_.emplace_back(ticket, std::move(fn));
      return ticket;
    }
    // A stored decision is delivered and the slot emptied, even after a close. A closed, empty
    // channel delivers nullopt.
    value = std::exchange(slot_, std::nullopt);
  }
  fn(std::move(value));
  return ticket;
}

// This returns false when the ticket was answered at once or already woken; that receiver gets, or
// already got, its callback.
bool DecisionChan::Cancel(uint64_t ticket) {
  std::lock_guard lock(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == ticket) {
      waiting_.erase(it);
      return true;
    }
  }
  return false;
}

// There are three outcomes: no value means nothing yet, an empty inner value means closed without
// a decision, and a decision means delivered. The slot is checked before closed_.
std::optional<std::optional<Decision>> DecisionChan::TryReceive() {
  std::lock_guard lock(mu_);
  if (slot_) return std::exchange(slot_, std::nullopt);
  if (closed_) return std::optional<Decision>();
  return std::nullopt;
}

// ---- Store ----

Store::Store() : serveSessionStart_(base::UnixSeconds(base::Now())) {}

void Store::AddPending(std::shared_ptr<const PendingApproval> p) {
  std::lock_guard lock(mu_);
  // Adding the same ID again replaces the earlier approval.
  pending_[p->ID] = std::move(p);
}

std::shared_ptr<const PendingApproval> Store::GetPending(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : it->second;
}

void Store::RemovePending(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

std::vector<std::shared_ptr<const PendingApproval>> Store::ListPending() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const PendingApproval>> out;
  out.reserve(pending_.size());
  for (const auto& [id, p] : pending_) out.push_back(p);
  return out;
}

int64_t Store::PendingCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(pending_.size());
}

int Store::SweepExpiredPending(std::chrono::milliseconds maxAge,
                               std::vector<std::string>* removedIDs) {
  const int64_t cutoff = cutoffMs(maxAge);
  std::vector<std::shared_ptr<DecisionChan>> closing;
  int removed = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // An entry created exactly at the cutoff stays, because the test is >=.
      if (it->second->CreatedAt >= cutoff) {
        ++it;
        continue;
      }
      // The expired approval's channel is removed too, and closed after unlocking so its waiters
      // hear nullopt.
      if (auto ch = decisions_.find(it->first); ch != decisions_.end()) {
        closing.push_back(std::move(ch->second));
        decisions_.erase(ch);
      }
      // IDs are appended, never cleared; a null pointer skips collecting them.
      if (removedIDs != nullptr) removedIDs->push_back(it->first);
      it = pending_.erase(it);
      ++removed;
    }
  }
  closeAll(closing);
  return removed;
}

std::shared_ptr<DecisionChan> Store::CreateDecisionChannel(const std::string& id) {
  // The creation time stamped here is what SweepOrphanedChannels ages.
  auto ch = std::make_shared<DecisionChan>(nowMs());
  std::shared_ptr<DecisionChan> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = decisions_[id];
    // operator[] creates an empty slot for a new ID, so replaced is null then.
    replaced = std::exchange(slot, ch);
  }
  // A replaced channel is no longer reachable; its waiters hear the close.
  if (replaced) replaced->Close();
  return ch;
}

std::shared_ptr<DecisionChan> Store::GetDecisionChannel(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = decisions_.find(id);
  return it == decisions_.end() ? nullptr : it->second;
}

bool Store::SendDecision(const std::string& id, const Decision& d) {
  std::shared_ptr<DecisionChan> ch = GetDecisionChannel(id);
  // The result is false only when no channel exists; it is true even if Offer dropped the decision
  // because the channel was closed or full.
  if (!ch) return false;
  ch->Offer(d);
  return true;
}

void Store::RemoveDecisionChannel(const std::string& id) {
  std::shared_ptr<DecisionChan> ch;
  {
    std::lock_guard lock(mu_);
    auto it = decisions_.find(id);
    if (it == decisions_.end()) return;
    ch = std::move(it->second);
    decisions_.erase(it);
  }
  ch->Close();
}

int Store::SweepOrphanedChannels(std::chrono::milliseconds maxAge) {
  const int64_t cutoff = cutoffMs(maxAge);
  std::vector<std::shared_ptr<DecisionChan>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = decisions_.begin(); it != decisions_.end();) {
      // Any channel older than the cutoff is closed, whether or not its approval is still pending.
      if (it->second->createdAt() >= cutoff) {
        ++it;
        continue;
      }
      closing.push_back(std::move(it->second));
      it = decisions_.erase(it);
    }
  }
  closeAll(closing);
  return static_cast<int>(closing.size());
}

// A relaxed store is used: only the value matters, with no ordering against other fields.
void Store::UpdateLastEval() { lastEvalMs_.store(nowMs(), std::memory_order_relaxed); }

std::string Store::DaemonStatus() const {
  std::lock_guard lock(textMu_);
  // An empty status reads as "starting", so setting "" brings that back.
  return daemonStatus_.empty() ? "starting" : daemonStatus_;
}

void Store::SetDaemonStatus(std::string status) {
  std::lock_guard lock(textMu_);
  daemonStatus_ = std::move(status);
}

std::string Store::RulesDir() const {
  // textMu_ is separate from mu_, so status and folder reads never wait on the approval maps.
  std::lock_guard lock(textMu_);
  return rulesDir_;
}

void Store::SetRulesDir(std::string dir) {
  std::lock_guard lock(textMu_);
  rulesDir_ = std::move(dir);
}

std::shared_ptr<const DaemonMetricsSnapshot> Store::DaemonMetrics() const {
  // A reader gets a whole snapshot and keeps it alive through its shared_ptr after a later Set
  // replaces it.
  return daemonMetrics_.load();
}

void Store::SetDaemonMetrics(std::shared_ptr<const DaemonMetricsSnapshot> snapshot) {
  daemonMetrics_.store(std::move(snapshot));
}

}  // namespace orv::server
