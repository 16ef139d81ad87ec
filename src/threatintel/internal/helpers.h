// The package's building blocks, exposed for its tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "threatintel/threatintel.h"

namespace orv::threatintel {

std::vector<EvalCandidate> extractEnforceCandidates(std::string_view text, std::string_view kind);
int verdictForCandidate(const ThreatDigest& d, std::string_view canonical, std::string_view hash,
                        std::string_view kind, LowConfidenceAction low, bool deny_without_hi_conf);
bool confidenceFor(const ThreatDigest& d, std::string_view hash, LowConfidenceAction low,
                   bool deny_without_hi_conf);

struct BloomAnswer {
  bool present = false;
  bool tested = false;
};
[[nodiscard]] base::Result<bool> bloomTest(const ThreatDigest& d, std::string_view hash);
[[nodiscard]] base::Result<BloomAnswer> bloomTestBits(const ThreatDigest& d, std::string_view bits,
                                                      std::string_view hash);
[[nodiscard]] base::Result<std::vector<uint32_t>> hashPositions(std::string_view hash, int k, uint32_t m);

std::pair<std::string_view, bool> stripScheme(std::string_view s);
std::string hostFromURL(std::string_view url);
std::string hostFromCanonicalURL(std::string_view url);

std::vector<std::string> extractURLs(std::string_view text);
std::vector<std::string> extractDomains(std::string_view text);
std::vector<std::string> extractIPs(std::string_view text);
std::vector<std::string> extractHashes(std::string_view text);
std::vector<std::string> extractPackages(std::string_view text);
std::vector<std::string> splitShellSegments(std::string_view line);
std::vector<std::string> packagesFromSegment(std::string_view segment);
std::string stripVersionSpec(std::string_view word);
bool looksLikeDomain(std::string_view token);
bool isIPv4(std::string_view s);
bool isHexColonToken(std::string_view s);
bool isURLByte(unsigned char c);
std::string_view trimURLTrailing(std::string_view url);
std::vector<std::string> splitDomainTokens(std::string_view text);
std::vector<std::string> dedupStrings(std::vector<std::string> in);

// A URL split the way the common URL grammar reads it (scheme lower-cased,
// user information validated and dropped, path kept decoded and as written).
struct ParsedURL {
  std::string scheme;
  std::string host;     // as written, brackets included
  std::string path;     // decoded
  std::string rawPath;  // as written, when it differs from the plain escaping of path
  std::string rawQuery;
  std::string fragment;  // decoded
  std::string Hostname() const;
  std::string Port() const;
  std::string EscapedPath() const;
};
[[nodiscard]] base::Result<ParsedURL> parseURL(std::string_view raw);

}  // namespace orv::threatintel
