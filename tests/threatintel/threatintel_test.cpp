/*
 * Tests the threat-intelligence checks: canonical forms of urls, domains, ips, hashes and package
 * names, extraction of candidates of each kind from command text, Bloom filter position hashing,
 * and the verdicts EnforceVerdict gives for a digest. Test digests are built with the same
 * hashPositions used by the code under test, over the SHA-256 hex of each canonical value, so a
 * value put in a filter is found along the verdict path. Error cases compare exact messages, so
 * any change in wording fails these tests.
 */
#include "threatintel/threatintel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "threatintel/internal/helpers.h"

namespace orv::threatintel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Filter size in bits and positions per value for the test digests: 4096 bits make a 512-byte
// filter.
constexpr uint32_t kM = 4096;
constexpr int kK = 5;

// A filter holding the given canonical values.
std::string FilterOf(const std::vector<std::string>& canonical, uint32_t m = kM, int k = kK) {
  // (m + 7) / 8 rounds up to whole bytes: m = 4096 gives 512, and m = 100 would give 13. Bit p is
  // bit p % 8 of byte p / 8, so p = 10 sets 0x04 in byte 1.
  std::string bytes((m + 7) / 8, '\0');
  for (const auto& v : canonical) {
    auto pos = hashPositions(SHA256Hex(v), k, m);
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(pos.has_value());
    for (uint32_t p : *pos) bytes[p / 8] = static_cast<char>(bytes[p / 8] | (1 << (p % 8)));
  }
  return base::Base64Encode(bytes);
}

// The second filter is built only when hi is given; otherwise the field is empty, and the verdict
// tests treat that as having no high-confidence layer.
ThreatDigest DigestOf(const std::vector<std::string>& canonical, const std::vector<std::string>& hi = {}) {
  return ThreatDigest{FilterOf(canonical), kM, kK, hi.empty() ? "" : FilterOf(hi)};
}

TEST(ThreatintelCanonicalize, FormsAndErrors) {
  struct Case {
    std::string value, kind, want;
  } cases[] = {
      {"Example.COM/Some/Path?Q=Value", "url", "https://example.com/Some/Path?Q=Value"},
      {"HTTP://Example.Com:8080/", "url", "http://example.com:8080"},
      {"https://user:pw@Host.example/a#Frag", "url", "https://host.example/a#Frag"},
      {"https://x.example/a b", "url", "https://x.example/a%20b"},
      {"https://x.example/a%2Fb?x=%41", "url", "https://x.example/a%2Fb?x=%41"},
      {"http://[::1]:80/x", "url", "http://::1:80/x"},
      {"  https://Sub.Example.COM:443/path  ", "domain", "sub.example.com"},
      {"Example.com.", "domain", "example.com"},
      {"HTTP://Host.Example/", "domain", "host.example"},
      {" 10.0.0.1 ", "ip", "10.0.0.1"},
      {"ABCDEF", "hash", "abcdef"},
      {"Left-Pad", "package", "left-pad"},
  };
  // Each case shows one rule. A url with no scheme gets https. The host is lowercased and userinfo
  // dropped, while path, query and fragment keep their case. A bare "/" path is removed, spaces
  // are escaped and existing escapes are kept. A domain is taken from a url and loses its trailing
  // dot. Hashes and package names are lowercased.
  for (const auto& c : cases) {
    auto got = Canonicalize(c.value, c.kind);
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
  struct Bad {
    std::string value, kind, want;
  } bad[] = {
      {".", "domain", "canonicalize: empty domain after normalization: raw=\".\""},
      {"  ", "url", "canonicalize: empty value for type=url"},
      {"x", "email", "canonicalize: unknown type=email"},
      {"%zz", "url", "canonicalize: cannot parse URL \"%zz\": parse \"https://%zz\": invalid URL escape \"%zz\""},
      {"http://a\tb", "url", "canonicalize: cannot parse URL \"http://a\\tb\": parse \"https://http://a\\tb\": "
                                "net/url: invalid control character in URL"},
      {"[::1", "url", "canonicalize: cannot parse URL \"[::1\": parse \"https://[::1\": missing ']' in host"},
  };
  for (const auto& b : bad) {
    auto got = Canonicalize(b.value, b.kind);
    ASSERT_FALSE(got.has_value()) << b.value << " gave " << *got;
    EXPECT_EQ(got.error().message(), b.want);
  }
  // The hash is the SHA-256 of the canonical form, not of the raw input, as 64 hex characters.
  auto ch = CanonicalizeAndHash("Example.com", "domain");
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->Canonical, "example.com");
  EXPECT_EQ(ch->ValueHash, SHA256Hex("example.com"));
  EXPECT_EQ(ch->ValueHash.size(), 64u);
}

TEST(ThreatintelExtract, ByKind) {
  // Packages come from install commands in each shell segment, with options skipped and version
  // specs stripped: left-pad@latest gives left-pad and requests==2.31 gives requests. "npm run"
  // installs nothing, so it yields nothing.
  EXPECT_THAT(ExtractCandidates("cd x && npm install --save left-pad@latest @scope/pkg@^2 && pip3 install "
                                "requests==2.31",
                                "package"),
              ElementsAre("left-pad", "@scope/pkg", "requests"));
  EXPECT_THAT(ExtractCandidates("npm run build", "package"), IsEmpty());
  // Package names keep their case ("React"), and a pipe ends the segment, so ls is not read as a
  // package.
  EXPECT_THAT(ExtractCandidates("go install golang.org/x/tools/gopls@latest\nyarn add React|ls", "package"),
              ElementsAre("golang.org/x/tools/gopls", "React"));
  EXPECT_THAT(ExtractCandidates("ping 10.0.0.1; curl [::1]:80 and 256.1.1.1 or 01.2.3.4 [FE80::1] 10.0.0.1", "ip"),
              ElementsAre("10.0.0.1", "::1", "fe80::1"));
  const std::string h64(64, 'A');
  // Only 64- and 40-character hex runs count, so the 63-character run is skipped; matches are
  // lowercased.
  EXPECT_THAT(ExtractCandidates(h64 + " " + std::string(63, 'b') + " " + std::string(40, 'c'), "hash"),
              ElementsAre(std::string(64, 'a'), std::string(40, 'c')));
  // Urls keep their case and lose trailing punctuation ("." and ","). A scheme with nothing after
  // it yields nothing.
  EXPECT_THAT(ExtractCandidates("see https://Evil.example/x?y=1. and HTTP://b.example/,", "url"),
              ElementsAre("https://Evil.example/x?y=1", "HTTP://b.example/"));
  EXPECT_THAT(ExtractCandidates("https:// only", "url"), IsEmpty());
  EXPECT_THAT(ExtractCandidates("curl https://u@Evil.Example:8443/p then cat notes.txt 1.2.3.4 a.b", "domain"),
              ElementsAre("evil.example", "notes.txt"));
  EXPECT_THAT(ExtractCandidates("x", "email"), IsEmpty());
  EXPECT_THAT(ExtractCandidates("", "url"), IsEmpty());
}

TEST(ThreatintelExtract, Helpers) {
  // Segments split on &&, ||, ;, | and &, and each keeps its surrounding spaces.
  EXPECT_THAT(splitShellSegments("a && b || c; d | e & f"), ElementsAre("a ", " b ", " c", " d ", " e ", " f"));
  EXPECT_EQ(stripVersionSpec("pkg>=1.0"), "pkg");
  // A spec with no name before it comes back unchanged, and the leading @ of a scope is not taken
  // as a version separator.
  EXPECT_EQ(stripVersionSpec(">=1.0"), ">=1.0");
  EXPECT_EQ(stripVersionSpec("@scope/pkg"), "@scope/pkg");
  EXPECT_EQ(stripVersionSpec("@scope/pkg@1"), "@scope/pkg");
  EXPECT_TRUE(looksLikeDomain("example.com."));
  // Empty labels, all-numeric names and x.c1 are refused, while a trailing dot is accepted.
  EXPECT_FALSE(looksLikeDomain("a..com"));
  EXPECT_FALSE(looksLikeDomain("1.2.3.4"));
  EXPECT_FALSE(looksLikeDomain("x.c1"));
  EXPECT_TRUE(isIPv4("0.0.0.0"));
  EXPECT_FALSE(isIPv4("1.2.3"));
  EXPECT_FALSE(isIPv4("1.2.3.4.5"));
  // Userinfo, port, trailing dot and path are dropped, even when the path holds an @, and the host
  // is lowercased.
  EXPECT_EQ(hostFromURL("https://a:b@Host.Example.:99/x@y"), "host.example");
  EXPECT_EQ(stripScheme("HTTPS://x").first, "x");
  // Only http and https are recognized, in any case; any other scheme reports false in .second.
  EXPECT_FALSE(stripScheme("ftp://x").second);
}

TEST(ThreatintelBloom, HashPositions) {
  EXPECT_EQ(hashPositions(std::string(63, 'a'), 3, 100).error().message(),
            "hashPositions: valueHash too short (63 chars, want 64)");
  // With m at 0xFFFFFFFF, the test expects position i below 8 to equal the i-th 32-bit word of the
  // hex (1 through 7, then 0xff). Positions 8 and 9 are expected to equal word 0 and word 1 XORed
  // with i * 0x9E3779B9 in 32-bit arithmetic.
  const std::string hash = "00000001000000020000000300000004000000050000000600000007000000ff";
  auto pos = hashPositions(hash, 10, 0xFFFFFFFFu);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ((*pos)[0], 1u);
  EXPECT_EQ((*pos)[7], 0xFFu);
  EXPECT_EQ((*pos)[8], 1u ^ static_cast<uint32_t>(8u * 0x9E3779B9u));
  EXPECT_EQ((*pos)[9], 2u ^ static_cast<uint32_t>(9u * 0x9E3779B9u));
  // A non-hex character makes the hash invalid.
  EXPECT_FALSE(hashPositions("zz" + hash.substr(2), 1, 10).has_value());

  ThreatDigest d{base::Base64Encode("\x01"), 64, 1, ""};  // 1 byte, position up to 63
  // The decoded filter is one byte, but M claims 64 bits. With K = 1, a hash whose first word is
  // 0x3f gives position 63, past the 8 bits present, and bloomTest reports that rather than
  // reading past the end.
  auto out_of_range = bloomTest(d, "0000003f" + std::string(56, '0'));
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().message(), "threatintel: bloomTest: pos 63 out of range (bits len=1)");
  // Bits that cannot be decoded are an error, not a miss.
  d.Bits = "!!";
  EXPECT_THAT(bloomTest(d, std::string(64, '0')).error().message(),
              ::testing::StartsWith("threatintel: bloomTest: base64 decode: "));
  // Given an empty bits string, bloomTestBits reports tested = false instead of failing on the
  // broken Bits field.
  auto untested = bloomTestBits(d, "", std::string(64, '0'));
  ASSERT_TRUE(untested.has_value());
  EXPECT_FALSE(untested->tested);
}

TEST(ThreatintelVerdict, Policy) {
  const ThreatDigest d = DigestOf({"evil.example", "https://evil.example/payload", "10.6.6.6",
                                   "evil.api.openai.com", "evil.example.org"});
  // No digest, an unknown kind, blank text, and a text whose candidates all miss each give
  // kVerdictNone.
  EXPECT_EQ(EnforceVerdict(nullptr, "curl https://evil.example/payload", "url", 0, false), kVerdictNone);
  EXPECT_EQ(EnforceVerdict(&d, "curl https://evil.example/payload", "email", 0, false), kVerdictNone);
  EXPECT_EQ(EnforceVerdict(&d, "   ", "url", 0, false), kVerdictNone);
  EXPECT_EQ(EnforceVerdict(&d, "curl https://good.example/", "url", 0, false), kVerdictNone);
  // A hit with no high-confidence layer asks, or blocks when the policy says so.
  EXPECT_EQ(EnforceVerdict(&d, "curl https://evil.example/payload", "url", 0, false), kVerdictAsk);
  // Canonicalization makes the upper-case host hit too, and the final true turns the ask into a
  // block.
  EXPECT_EQ(EnforceVerdict(&d, "curl https://EVIL.example/payload", "url", 0, true), kVerdictBlock);
  EXPECT_EQ(EnforceVerdict(&d, "ping 10.6.6.6", "ip", 0, false), kVerdictAsk);
  // kLowConfidenceAllow lets a hit through when the digest has no high-confidence layer.
  EXPECT_EQ(EnforceVerdict(&d, "ping 10.6.6.6", "ip", kLowConfidenceAllow, false), kVerdictNone);
  EXPECT_EQ(EnforceVerdict(&d, "see evil.example.org", "domain", 0, false), kVerdictAsk);
  // Tier-0: a subdomain of a listed host is never flagged.
  EXPECT_EQ(EnforceVerdict(&d, "curl evil.api.openai.com", "domain", 0, true), kVerdictNone);

  const ThreatDigest layered = DigestOf({"evil.example", "worse.example"}, {"worse.example"});
  // With a high-confidence layer, a value found only in the main filter passes under
  // kLowConfidenceAllow and asks otherwise, even with blocking on. A value in the high layer
  // blocks even with blocking off.
  EXPECT_EQ(EnforceVerdict(&layered, "evil.example", "domain", kLowConfidenceAllow, true), kVerdictNone);
  EXPECT_EQ(EnforceVerdict(&layered, "evil.example", "domain", 0, true), kVerdictAsk);
  EXPECT_EQ(EnforceVerdict(&layered, "evil.example worse.example", "domain", 0, false), kVerdictBlock);
}

TEST(ThreatintelVerdict, BrokenDigestsNeverFlag) {
  ThreatDigest d = DigestOf({"evil.example"});
  // The intact digest blocks, so each broken copy's kVerdictNone comes from the damage alone.
  ASSERT_EQ(EnforceVerdict(&d, "evil.example", "domain", 0, true), kVerdictBlock);
  ThreatDigest no_bits = d;
  no_bits.M = 0;
  EXPECT_EQ(EnforceVerdict(&no_bits, "evil.example", "domain", 0, true), kVerdictNone);
  ThreatDigest bad_base64 = d;
  bad_base64.Bits = "not base64!";
  EXPECT_EQ(EnforceVerdict(&bad_base64, "evil.example", "domain", 0, true), kVerdictNone);
  ThreatDigest too_short = d;
  // One byte of bits against M = 4096 leaves most positions out of range.
  too_short.Bits = base::Base64Encode("\xff");
  EXPECT_EQ(EnforceVerdict(&too_short, "evil.example", "domain", 0, true), kVerdictNone);
}

// Faults found so far, each named for what broke.
TEST(ThreatintelFormerBugs, DigestWithNoPositionsPerValueHoldsNothing) {
  // With K = 0 every value would pass the (empty) bit test and every
  // candidate of every text would be flagged.
  ThreatDigest d{base::Base64Encode(std::string(16, '\0')), 128, 0, ""};
  EXPECT_EQ(EnforceVerdict(&d, "anything.example", "domain", 0, true), kVerdictNone);
  EXPECT_FALSE(hashPositions(std::string(64, '0'), 0, 128).has_value());
}

TEST(ThreatintelFormerBugs, AtSignInPathDoesNotPoseAsTheHost) {
  // The host ends at the first /, so an @ in the path is not taken as the end of userinfo, and the
  // url is not treated as exempt.
  EXPECT_EQ(hostFromURL("https://evil.example/@github.com"), "evil.example");
  EXPECT_FALSE(IsTier0("https://evil.example/@github.com", "url"));
  const ThreatDigest d = DigestOf({"https://evil.example/@github.com"});
  EXPECT_EQ(EnforceVerdict(&d, "curl https://evil.example/@github.com", "url", 0, true), kVerdictBlock);
  // A url on an exempt host is exempt, but an ip is not.
  EXPECT_TRUE(IsTier0("https://raw.githubusercontent.com/x", "url"));
  EXPECT_FALSE(IsTier0("10.0.0.1", "ip"));
}

TEST(ThreatintelTier0, Hosts) {
  EXPECT_TRUE(IsTier0Host("github.com"));
  // Matching trims spaces and ignores case and a trailing dot. It accepts subdomains of a listed
  // host, but not names that contain one without a dot boundary, an empty name, or a bare
  // top-level label.
  EXPECT_TRUE(IsTier0Host(" API.GitHub.com. "));
  EXPECT_TRUE(IsTier0Host("bucket.s3.amazonaws.com"));
  EXPECT_FALSE(IsTier0Host("github.com.evil.example"));
  EXPECT_FALSE(IsTier0Host("notgithub.com"));
  EXPECT_FALSE(IsTier0Host(""));
  EXPECT_FALSE(IsTier0Host("com"));
}

}  // namespace
}  // namespace orv::threatintel
