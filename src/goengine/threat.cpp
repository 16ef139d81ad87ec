/*
 * Keeps the threat digest source and the confidence policy in two function-local atomic slots of
 * shared pointers, so a reader loads a snapshot while a setter swaps in a whole new object.
 * threatVerdict lower-cases and trims the kind, answers kVerdictNone for an invalid kind or an
 * empty digest slot, and otherwise hands the current digest and policy to
 * threatintel::EnforceVerdict.
 */
#include "goengine/threat.h"

#include <atomic>

#include "base/text.h"

namespace orv::goengine {
namespace {

// Set only ever builds this wrapper around a non-null provider.
struct DigestSlot {
  std::shared_ptr<const threatintel::ThreatDigestProvider> p;
};

// A function-local static is built on first use, so the slot exists before any setter or reader in
// another file runs.
std::atomic<std::shared_ptr<const DigestSlot>>& DigestSlotRef() {
  static std::atomic<std::shared_ptr<const DigestSlot>> slot;
  return slot;
}

std::atomic<std::shared_ptr<const threatintel::ConfidencePolicy>>& PolicySlotRef() {
  static std::atomic<std::shared_ptr<const threatintel::ConfidencePolicy>> slot;
  return slot;
}

}  // namespace

void SetThreatDigestProvider(std::shared_ptr<const threatintel::ThreatDigestProvider> provider) {
  // A null provider stores a null slot rather than a wrapper holding null.
  DigestSlotRef().store(provider ? std::make_shared<const DigestSlot>(DigestSlot{std::move(provider)})
                                 : nullptr);
}

void SetConfidencePolicy(std::optional<threatintel::ConfidencePolicy> policy) {
  // The policy is copied into a new const object, so readers share it unchanged until the next Set
  // replaces the pointer.
  PolicySlotRef().store(policy ? std::make_shared<const threatintel::ConfidencePolicy>(*policy)
                               : nullptr);
}

std::optional<threatintel::ThreatDigest> currentThreatDigest() {
  // The loaded shared pointer keeps the provider alive through Current even if another thread
  // swaps the slot meanwhile.
  const auto slot = DigestSlotRef().load();
  if (!slot || !slot->p) return std::nullopt;
  return slot->p->Current();
}

std::optional<threatintel::ConfidencePolicy> currentConfidencePolicy() {
  const auto policy = PolicySlotRef().load();
  if (!policy) return std::nullopt;
  return *policy;
}

int threatVerdict(std::string_view text, std::string_view kind) {
  // For example " Domain " becomes "domain" before ValidIocType checks it.
  const std::string k = base::ToLower(base::TrimSpace(kind));
  if (!threatintel::ValidIocType(k)) return threatintel::kVerdictNone;
  const auto digest = currentThreatDigest();
  if (!digest) return threatintel::kVerdictNone;
  // With no policy installed, a default-constructed ConfidencePolicy supplies both settings.
  const threatintel::ConfidencePolicy policy = currentConfidencePolicy().value_or(threatintel::ConfidencePolicy{});
  return threatintel::EnforceVerdict(&*digest, text, k, policy.LowConfidence,
                                     policy.DenyWithoutHiConfLayer);
}

}  // namespace orv::goengine
