// A literal that every match of a rule pattern must contain, taken from the
// compiled program: a run of byte states that lie on every path from the
// start to the accept state, each leading straight to the next. A field
// without that literal cannot match, so the engine skips the pattern run.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orv::nfaregex {
struct CompiledRegex;
}

namespace orv::goengine::detail {

// Programs above this size are not analysed (no literal).
inline constexpr size_t kMaxLiteralAnalysisStates = 512;

// Empty when the pattern is refused, too large to analyse, or no byte is
// necessary.
std::string RequiredLiteral(std::string_view pattern);
std::string RequiredLiteral(const nfaregex::CompiledRegex& prog);

// The longest run of literal bytes of a GLOB pattern, which every text it
// matches contains (the "/" that belongs to a "**" is not literal). Runs
// after a "[" are not looked at.
std::string GlobRequiredLiteral(std::string_view pattern);

}  // namespace orv::goengine::detail
