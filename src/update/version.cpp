/*
 * Holds two independent ways to compare versions. ParseVersion and IsNewerVersion read
 * major.minor.patch as int64 values plus an optional prerelease after the first "-", whose
 * trailing ".N" orders builds of one release. semverGT compares numeric parts as digit strings, so
 * values of any size order correctly. IsSemver checks strict three-part syntax.
 */
#include "update/version.h"

#include <array>
#include <limits>

#include "base/text.h"

namespace orv::update {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A part made of decimal digits only, read as a number; anything else
// (empty, a sign, a letter, more than fits) reads as 0.
int64_t plainNumber(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (!isDigit(c)) return 0;
    // Checked before multiplying, so n*10+digit never passes the int64 maximum; a 20-digit part
    // reads as 0.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

size_t digitRun(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && isDigit(s[end])) ++end;
  return end - pos;
}

bool isTailChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

}  // namespace

Version ParseVersion(std::string_view text) {
  Version v;
  std::string_view numbers = text;
  // The first dash splits: "1.2.3-rc.4" gives prerelease "rc.4" and numbers "1.2.3". A leading "v"
  // makes major 0, since "v1" is not all digits.
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.has_prerelease = true;
    v.prerelease = std::string(text.substr(dash + 1));
    numbers = text.substr(0, dash);
  }
  const std::vector<std::string> parts = base::Split(numbers, ".");
  int64_t* fields[] = {&v.major, &v.minor, &v.patch};
  // Missing parts stay 0 ("1.2" has patch 0); parts past the third are ignored.
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) *fields[i] = plainNumber(parts[i]);
  return v;
}

int64_t PrereleaseOrdinal(std::string_view prerelease) {
  size_t start = prerelease.size();
  while (start > 0 && isDigit(prerelease[start - 1])) --start;
  // Only digits after a '.' count: "rc.12" gives 12, while "rc12", "12" and "rc." give 0.
  if (start == prerelease.size() || start == 0 || prerelease[start - 1] != '.') return 0;
  return plainNumber(prerelease.substr(start));
}

bool IsNewerVersion(std::string_view current, std::string_view candidate) {
  const Version cur = ParseVersion(current);
  const Version cand = ParseVersion(candidate);
  if (cand.major != cur.major) return cand.major > cur.major;
  if (cand.minor != cur.minor) return cand.minor > cur.minor;
  if (cand.patch != cur.patch) return cand.patch > cur.patch;
  // With equal numbers a current release is never beaten. A release beats the current prerelease.
  // Two prereleases compare only by ordinal, so "rc.1" is not newer than "beta.2".
  if (!cur.has_prerelease) return false;
  if (!cand.has_prerelease) return true;
  return PrereleaseOrdinal(cand.prerelease) > PrereleaseOrdinal(cur.prerelease);
}

namespace {

// The leading digits of a part without leading zeros; compared by length,
// then text, they order numbers of any size.
std::string_view leadingNumber(std::string_view part) {
  const std::string_view digits = part.substr(0, digitRun(part, 0));
  const size_t nonzero = digits.find_first_not_of('0');
  // No digits, or only zeros, gives an empty view, which orders as zero.
  return nonzero == std::string_view::npos ? std::string_view() : digits.substr(nonzero);
}

std::array<std::string_view, 3> semverParts(std::string_view v) {
  // A third part such as "3-rc" keeps only "3", so prerelease text never affects the order.
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<std::string_view, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = leadingNumber(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool semverGT(std::string_view a, std::string_view b) {
  const auto pa = semverParts(a);
  const auto pb = semverParts(b);
  for (size_t i = 0; i < 3; ++i) {
    // The longer digit string is the larger number ("10" beats "9"); at equal length, text order
    // is numeric order.
    if (pa[i].size() != pb[i].size()) return pa[i].size() > pb[i].size();
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  // Equal parts are not greater, so "1.2.3-rc" and "1.2.3" tie.
  return false;
}

bool IsSemver(std::string_view text) {
  size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t n = digitRun(text, pos);
    if (n == 0) return false;
    pos += n;
    if (part < 2) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  // The tail after '-' or '+' needs at least one character, and each one must be a letter, digit,
  // '.' or '-'. So "1.2.3-" and "1.2.3-rc+b" fail, while "01.2.3" passes.
  if (pos == text.size()) return true;
  if (text[pos] != '-' && text[pos] != '+') return false;
  ++pos;
  if (pos == text.size()) return false;
  for (; pos < text.size(); ++pos) {
    if (!isTailChar(text[pos])) return false;
  }
  return true;
}

}  // namespace orv::update
