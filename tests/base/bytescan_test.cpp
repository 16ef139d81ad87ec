/*
 * Tests FindStop, which looks, from a start offset, for the first byte that is one of its listed
 * characters or, when enabled, a control byte below 0x20 or a byte of 0x80 and above. Each of four
 * instantiations is compared with a plain loop on a 48-byte string of a's holding one probe byte,
 * for all 256 byte values.
 */
#include "base/bytescan.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace orv::base {
namespace {

// The sixteen-byte step must stop where a byte-by-byte scan stops, for
// every kind of stop, at every place around a step's edge.
TEST(FindStop, AgreesWithAByteByByteScan) {
  // chars and the two flags must mirror the template arguments of find, since the naive loop is
  // built from them.
  struct Set {
    std::string_view chars;
    bool controls, high;
    std::function<size_t(std::string_view, size_t)> find;
  } sets[] = {
      {"\"\\", false, false, FindStop<false, false, '"', '\\'>},
      {"\"\\", true, false, FindStop<true, false, '"', '\\'>},
      {"~$", false, true, FindStop<false, true, '~', '$'>},
      {"\"\\", true, true, FindStop<true, true, '"', '\\'>},
  };
  for (const Set& st : sets) {
    auto naive = [&](std::string_view s, size_t from) {
      for (size_t i = from; i < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        if ((st.controls && u < 0x20) || (st.high && u >= 0x80) ||
            st.chars.find(s[i]) != std::string_view::npos) {
          return i;
        }
      }
      return s.size();
    };
    for (int b = 0; b < 256; ++b) {
      // Positions 0, 1, 15, 16, 17 and 31 sit on either side of the first two step edges, and 40
      // lies inside the last of the three steps.
      for (size_t at : {0, 1, 15, 16, 17, 31, 40}) {
        std::string s(48, 'a');
        s[at] = static_cast<char>(b);
        // A start past the probe must skip it: a stop byte at 1 with from 2 gives 48, the string's
        // size.
        for (size_t from : {0, 2, 16}) {
          ASSERT_EQ(st.find(s, from), naive(s, from))
              << st.chars << " " << st.controls << st.high << " byte " << b << " at " << at
              << " from " << from;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orv::base
