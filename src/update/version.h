// The version order of self-update and of the update notice: which of two
// version texts is newer, and whether a text is a semantic version the
// program agrees to install. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::update {

struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;       // the text after the first "-"
  bool has_prerelease = false;  // a "-" is present, even with nothing after it
};

// Lenient reading used for ordering: the first three dot-separated parts
// before the first "-" as decimal numbers, a missing or non-numeric part
// reading as 0 (so "1.2.3+build" is 1.2.0 and "v2.0.0" is 0.0.0).
Version ParseVersion(std::string_view text);

// The number after the last "." when the pre-release text ends in "." and
// digits ("rc.3" is 3), else 0: the words themselves are not ordered.
int64_t PrereleaseOrdinal(std::string_view prerelease);

// True when candidate is newer than current. With equal numbers a release
// is newer than any of its pre-releases, and two pre-releases compare by
// their ordinals only.
bool IsNewerVersion(std::string_view current, std::string_view candidate);

// The dashboard's order of a published version a against the running b:
// one leading "v" dropped, at most three "."-separated parts (the third
// keeps any further dots), each worth the number its leading digits make
// (0 without any), missing parts 0; true when a's triple is the greater.
// So "1.2.3-beta" equals "1.2.3", and "1.2" equals "1.2.0".
bool semverGT(std::string_view a, std::string_view b);

// Three dot-separated numbers, optionally "-" or "+" and a tail of ASCII
// letters, digits, dots and hyphens; nothing else (no blank, no newline).
bool IsSemver(std::string_view text);

}  // namespace orv::update
