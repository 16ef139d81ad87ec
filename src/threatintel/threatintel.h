// Threat-indicator matching for THREAT_MATCH and THREAT_MATCH_ASK: extracts
// candidate indicators (URLs, domains, IP addresses, hashes, packages) from a
// field's text, brings each into canonical form, hashes it and tests a threat
// digest (bloom filters over SHA-256 hashes of canonical values), exempting a
// fixed list of widely used hosts. Nothing here fails outward: a broken digest
// or value only makes that candidate's verdict "none". Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::threatintel {

// Verdicts of a threat check.
inline constexpr int kVerdictNone = 0;
inline constexpr int kVerdictAsk = 1;
inline constexpr int kVerdictBlock = 2;

// LowConfidenceAction: 1 lets low-confidence hits through, anything else asks.
using LowConfidenceAction = int;
inline constexpr LowConfidenceAction kLowConfidenceAllow = 1;

// IocType: "ip", "url", "hash", "domain" or "package".
bool ValidIocType(std::string_view kind);

struct EvalCandidate {
  std::string Canonical;
  std::string ValueHash;  // SHA256Hex(Canonical)
};

struct ThreatDigest {
  std::string Bits;        // main filter, standard base64 with padding
  uint32_t M = 0;          // bit positions; the modulus of every position
  int K = 0;               // positions per value
  std::string HiConfBits;  // high-confidence filter (same M, K); empty when absent
};

// The source of the current digest; implementations must be thread-safe.
class ThreatDigestProvider {
 public:
  virtual ~ThreatDigestProvider() = default;
  virtual std::optional<ThreatDigest> Current() const = 0;
};

struct ConfidencePolicy {
  LowConfidenceAction LowConfidence = 0;
  bool DenyWithoutHiConfLayer = false;
};

// The highest verdict over the candidates of `text` of this kind (none when
// there is no digest, the kind is unknown or the text is blank).
int EnforceVerdict(const ThreatDigest* digest, std::string_view text, std::string_view kind,
                   LowConfidenceAction low_confidence, bool deny_without_hi_conf_layer);

// Candidate texts of this kind, first occurrences only, in order.
std::vector<std::string> ExtractCandidates(std::string_view text, std::string_view kind);

[[nodiscard]] base::Result<std::string> Canonicalize(std::string_view value, std::string_view kind);
[[nodiscard]] base::Result<EvalCandidate> CanonicalizeAndHash(std::string_view value, std::string_view kind);
std::string SHA256Hex(std::string_view text);

// Tier-0: hosts (and everything beneath them) that are never flagged.
bool IsTier0(std::string_view canonical, std::string_view kind);
bool IsTier0Host(std::string_view host);

}  // namespace orv::threatintel
