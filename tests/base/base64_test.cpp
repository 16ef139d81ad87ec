/*
 * Checks standard padded Base64 and the unpadded URL-safe form: both round-trip inputs of every
 * length remainder, and each decoder rejects input that breaks its own alphabet or padding rules,
 * naming the zero-based offset of the bad byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::base {
namespace {

TEST(Base64, RoundTripAndStrictness) {
  // Lengths 0 to 6 hit each remainder of three twice, and the last input adds a NUL and high
  // bytes.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // A CRLF inside the text is skipped by the decoder.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmE="), "fooba");
  // Rejected: a missing pad, data after a pad, too many pads, a length not a multiple of four, an
  // illegal character and the URL alphabet.
  for (const char* bad : {"Zm8", "Zm8=x", "Z===", "Zg=", "Zm9v!", "Zm-_"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  // The ! sits at offset 4, counting from zero.
  EXPECT_EQ(Base64Decode("Zm9v!").error().message(), "illegal base64 data at input byte 4");
}

TEST(Base64URL, UnpaddedRoundTripAndStrictness) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xfb\xff\xfe", 3)}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64URLEncode("fo"), "Zm8");
  // These three bytes encode to the two characters that differ from the standard alphabet.
  EXPECT_EQ(Base64URLEncode(std::string("\xfb\xff\xfe", 3)), "-__-");
  for (const char* bad : {"Zm8=", "Z", "Zm9vY", "Zm+/", "Zm 8"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
  // Padding is refused in this form; the = is at offset 3.
  EXPECT_EQ(Base64URLDecode("Zm8=").error().message(), "illegal base64 data at input byte 3");
}

}  // namespace
}  // namespace orv::base
