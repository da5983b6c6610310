/*
 * Checks that base64 text decodes back to the bytes it came from, and that malformed text is
 * refused.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Base64, RoundTripsAndRefusesInvalidText) {
    // Lengths 0 to 6 meet each padding form at least twice.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto enc = base64Encode(asBytes(s));
        auto dec = base64Decode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(asString(*dec), s);
    }
    EXPECT_EQ(base64Encode(asBytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(asBytes("fo")), "Zm8=");
    // Line breaks inside the text are skipped.
    EXPECT_EQ(asString(*base64Decode("Zm9v\nYmFy\n")), "foobar");
    // Among these, "Zm9" lacks its padding and "-_8=" uses the URL-safe alphabet.
    for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm=v", "Zm8=Zm8=", "Zm9vYmFy=", "-_8="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace qel
