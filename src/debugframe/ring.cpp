#include "debugframe/debugframe.h"

namespace orv::debugframe {

Ring::Ring(size_t capacity) : buf_(capacity > 0 ? capacity : 1) {}

void Ring::PushAll(std::span<const Frame> frames) {
  if (frames.empty()) return;
  std::lock_guard l(mu_);
  const size_t cap = buf_.size();
  for (const Frame& f : frames) {
    if (size_ == cap) {
      ++dropped_;  // the oldest frame is overwritten
    } else {
      ++size_;
    }
    // Copy-assignment reuses the slot's buffers once the ring has wrapped.
    buf_[head_] = f;
    head_ = (head_ + 1) % cap;
  }
}

std::vector<Frame> Ring::Get(std::string_view traceID, int limit) const {
  std::vector<const Frame*> kept;
  std::vector<Frame> out;
  std::lock_guard l(mu_);
  const size_t cap = buf_.size();
  const size_t oldest = (head_ + cap - size_) % cap;
  kept.reserve(traceID.empty() ? size_ : 16);
  for (size_t i = 0; i < size_; ++i) {
    const Frame& f = buf_[(oldest + i) % cap];
    if (traceID.empty() || f.TraceID == traceID) kept.push_back(&f);
  }
  size_t from = 0;
  if (limit > 0 && kept.size() > size_t(limit)) from = kept.size() - size_t(limit);
  out.reserve(kept.size() - from);
  for (size_t i = from; i < kept.size(); ++i) out.push_back(*kept[i]);
  return out;
}

std::optional<Frame> Ring::GetByID(std::string_view traceID, std::string_view frameID) const {
  std::lock_guard l(mu_);
  const size_t cap = buf_.size();
  for (size_t i = 0; i < size_; ++i) {
    const Frame& f = buf_[(head_ + cap - 1 - i) % cap];
    if (f.TraceID == traceID && f.FrameID == frameID) return f;
  }
  return std::nullopt;
}

size_t Ring::Count() const {
  std::lock_guard l(mu_);
  return size_;
}

uint64_t Ring::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

Ring& DefaultRing() {
  static Ring* ring = new Ring(kRingCapacity);
  return *ring;
}

}  // namespace orv::debugframe
