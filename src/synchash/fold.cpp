#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "synchash/internal/synchash_internal.h"

namespace orv::synchash::detail {
namespace {

struct FoldPair {
  uint32_t from;
  uint32_t to;
};

// Only the code points whose orbit holds a smaller one are listed.
constexpr FoldPair kFoldTable[] = {
#include "synchash/internal/fold_table.inc"
};

char32_t foldRune(char32_t r) {
  const auto* end = std::end(kFoldTable);
  const auto* it = std::lower_bound(std::begin(kFoldTable), end, static_cast<uint32_t>(r),
                                    [](const FoldPair& p, uint32_t v) { return p.from < v; });
  return (it != end && it->from == r) ? it->to : r;
}

}  // namespace

std::string simpleFoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kRuneError && d.size <= 1) {
      out.push_back(s[i]);  // an invalid byte keys as itself
      i += 1;
      continue;
    }
    base::AppendRune(out, foldRune(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace orv::synchash::detail
