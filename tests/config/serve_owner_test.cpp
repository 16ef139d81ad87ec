/*
 * Checks that a serve-owner record encodes to a fixed pretty-printed JSON layout and decodes back
 * to an equal value, and that decoding refuses non-JSON text and fields of the wrong type while
 * accepting a record that carries only a pid.
 */
#include "config/serve_owner.h"

#include <gtest/gtest.h>

namespace orv::config {
namespace {

TEST(ServeOwnerRecord, RoundTripAndShape) {
  ServeOwnerRecord rec{4242, "12345", "/usr/bin/orv", "2024-05-01T10:00:00Z"};
  const std::string text = EncodeServeOwnerRecord(rec);
  EXPECT_EQ(text,
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"start_token\": \"12345\",\n"
            "  \"executable\": \"/usr/bin/orv\",\n"
            "  \"recorded_at\": \"2024-05-01T10:00:00Z\"\n"
            "}");
  auto back = DecodeServeOwnerRecord(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, rec);
  // A pid given as a JSON string is refused, not converted.
  EXPECT_FALSE(DecodeServeOwnerRecord("{\"pid\": \"4242\"}"));
  EXPECT_FALSE(DecodeServeOwnerRecord("{\"pid\": 1, \"executable\": 5}"));
  EXPECT_FALSE(DecodeServeOwnerRecord("not json"));
  auto partial = DecodeServeOwnerRecord("{\"pid\": 7}");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Pid, 7);
}

}  // namespace
}  // namespace orv::config
