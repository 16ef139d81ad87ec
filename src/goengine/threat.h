// The engine's side of the threat operators: the process-wide slots for the
// threat digest source and the confidence policy, and threatVerdict, which
// asks threatintel about one field text. Both slots start empty, so the
// operators answer no match until a digest source is installed. Slots are
// read and replaced atomically from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "threatintel/threatintel.h"

namespace orv::goengine {

// Installs (or with null removes) the digest source.
void SetThreatDigestProvider(std::shared_ptr<const threatintel::ThreatDigestProvider> provider);
// Installs (or with nullopt removes) the confidence policy.
void SetConfidencePolicy(std::optional<threatintel::ConfidencePolicy> policy);

std::optional<threatintel::ThreatDigest> currentThreatDigest();
std::optional<threatintel::ConfidencePolicy> currentConfidencePolicy();

// 0 none, 1 ask, 2 block. kind is the condition's value: trimmed and
// lower-cased, it must name an indicator kind.
int threatVerdict(std::string_view text, std::string_view kind);

}  // namespace orv::goengine
