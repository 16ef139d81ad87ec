// Bloom-filter tests and the verdict over a text's candidates.
#include <algorithm>
#include <array>
#include <charconv>

#include "base/base64.h"
#include "base/text.h"
#include "threatintel/internal/helpers.h"

namespace orv::threatintel {
namespace {

// Mixes the index into positions past the eighth. Positions i and i+8 start from the same hash
// word, and without this they would always coincide.
constexpr uint32_t kGoldenRatio32 = 0x9E3779B9u;
constexpr size_t kHashHexDigits = 64;

// The 8-digit hexadecimal words of the hash that positions are built from.
base::Result<std::array<uint32_t, 8>> HashWords(std::string_view hash, int k) {
  // The length is checked before the digest shape, so a short hash reports its length even for a
  // broken digest. Only the first min(K, 8) words are parsed, each from eight hex digits; for
  // example, a word "0000000a" becomes 10.
  if (hash.size() < kHashHexDigits) {
    return base::Failf("hashPositions: valueHash too short ({} chars, want 64)", hash.size());
  }
  std::array<uint32_t, 8> words{};
  for (int i = 0; i < std::min(k, 8); ++i) {
    const std::string_view hex = hash.substr(static_cast<size_t>(i) * 8, 8);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (ec != std::errc() || end != hex.data() + hex.size()) {
      return base::Failf("hashPositions: parse hex8 {}: invalid syntax", base::Quote(hex));
    }
    words[i] = static_cast<uint32_t>(v);
  }
  return words;
}

base::Status CheckShape(int k, uint32_t m) {
  // A digest with no positions per value would hold every value, and one
  // with no bits can hold none: both are broken, never a hit.
  if (k < 1) return base::Failf("hashPositions: K must be at least 1 (K={})", k);
  if (m < 1) return base::Failf("hashPositions: M must be at least 1");
  return base::Ok();
}

// Position i below 8 uses word i directly. Later positions reuse word i % 8 XORed with i times the
// constant, wrapping mod 2^32. Example: i = 9 uses words[1] ^ (9 * 0x9E3779B9). The result is
// reduced mod m.
uint32_t Position(const std::array<uint32_t, 8>& words, int i, uint32_t m) {
  uint32_t x = words[i % 8];
  if (i >= 8) x ^= static_cast<uint32_t>(i) * kGoldenRatio32;
  return x % m;
}

}  // namespace

// The words are parsed before the shape check, so a bad hash is reported even when K or M is also
// invalid.
base::Result<std::vector<uint32_t>> hashPositions(std::string_view hash, int k, uint32_t m) {
  ORV_ASSIGN_OR_RETURN(auto words, HashWords(hash, k));
  ORV_RETURN_IF_ERROR(CheckShape(k, m));
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i) out.push_back(Position(words, i, m));
  return out;
}

// An empty filter gives {present=false, tested=false}, meaning untested, not an error. Bit pos
// lives in byte pos/8 at bit pos%8, counted from the least significant bit; pos 13 is byte 1, bit
// 5. The first clear bit ends the test. A filter shorter than M bits is an error.
base::Result<BloomAnswer> bloomTestBits(const ThreatDigest& d, std::string_view bits, std::string_view hash) {
  if (bits.empty()) return BloomAnswer{};
  auto decoded = base::Base64Decode(bits);
  if (!decoded) return base::FailWrap(decoded.error(), "threatintel: bloomTest: base64 decode");
  auto words = HashWords(hash, d.K);
  if (!words) return base::FailWrap(words.error(), "threatintel: bloomTest");
  if (auto shape = CheckShape(d.K, d.M); !shape) return base::FailWrap(shape.error(), "threatintel: bloomTest");
  // Positions are made one at a time so a huge K costs no memory.
  for (int i = 0; i < d.K; ++i) {
    const uint32_t pos = Position(*words, i, d.M);
    if (pos / 8 >= decoded->size()) {
      return base::Failf("threatintel: bloomTest: pos {} out of range (bits len={})", pos, decoded->size());
    }
    if (!((static_cast<uint8_t>((*decoded)[pos / 8]) >> (pos % 8)) & 1)) return BloomAnswer{false, true};
  }
  return BloomAnswer{true, true};
}

base::Result<bool> bloomTest(const ThreatDigest& d, std::string_view hash) {
  ORV_ASSIGN_OR_RETURN(BloomAnswer a, bloomTestBits(d, d.Bits, hash));
  return a.present;
}

// With no high-confidence filter, the result is just the deny flag. A failed test of that filter
// counts as not high-confidence.
bool confidenceFor(const ThreatDigest& d, std::string_view hash, LowConfidenceAction, bool deny_without_hi_conf) {
  if (d.HiConfBits.empty()) return deny_without_hi_conf;
  auto a = bloomTestBits(d, d.HiConfBits, hash);
  return a && a->present;
}

// The order decides the verdict: a main-filter miss or error gives none; a tier-0 host gives none;
// a high-confidence hit blocks; any other hit is allowed or asked about, depending on low.
int verdictForCandidate(const ThreatDigest& d, std::string_view canonical, std::string_view hash,
                        std::string_view kind, LowConfidenceAction low, bool deny_without_hi_conf) {
  auto present = bloomTest(d, hash);
  if (!present || !*present) return kVerdictNone;
  if (IsTier0(canonical, kind)) return kVerdictNone;
  if (confidenceFor(d, hash, low, deny_without_hi_conf)) return kVerdictBlock;
  return low == kLowConfidenceAllow ? kVerdictNone : kVerdictAsk;
}

// A candidate that fails canonicalisation or hashing is dropped silently, so it can never raise
// the verdict.
std::vector<EvalCandidate> extractEnforceCandidates(std::string_view text, std::string_view kind) {
  std::vector<EvalCandidate> out;
  for (const std::string& c : ExtractCandidates(text, kind)) {
    if (auto ch = CanonicalizeAndHash(c, kind)) out.push_back(std::move(*ch));
  }
  return out;
}

// Takes the maximum verdict over the candidates and stops at the first block, since no verdict
// ranks above it.
int EnforceVerdict(const ThreatDigest* digest, std::string_view text, std::string_view kind,
                   LowConfidenceAction low_confidence, bool deny_without_hi_conf_layer) {
  if (!ValidIocType(kind) || digest == nullptr || base::TrimSpace(text).empty()) return kVerdictNone;
  int verdict = kVerdictNone;
  for (const EvalCandidate& c : extractEnforceCandidates(text, kind)) {
    verdict = std::max(verdict, verdictForCandidate(*digest, c.Canonical, c.ValueHash, kind, low_confidence,
                                                    deny_without_hi_conf_layer));
    if (verdict == kVerdictBlock) break;
  }
  return verdict;
}

}  // namespace orv::threatintel
