// Punycode: the sample strings of RFC 3492 and others both ways, malformed input, and the 32-bit
// overflow limits.
#include "punycode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace installer::idna {
namespace {

struct RoundTrip {
    std::u32string text;
    std::string encoded;
};

class PunycodeRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(PunycodeRoundTrip, EncodesAndDecodes) {
    const RoundTrip& c = GetParam();
    EXPECT_EQ(punycode_encode(c.text), c.encoded);
    EXPECT_EQ(punycode_decode(c.encoded), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, PunycodeRoundTrip,
    testing::Values(RoundTrip{U"b\u00FCcher", "bcher-kva"}, RoundTrip{U"\u00FC", "tda"}, RoundTrip{U"\u00DF", "zca"},
                    RoundTrip{U"\u2603-\u2318", "--dqo34k"},  // the delimiter itself as a basic code point
                    RoundTrip{U"\U0001F600x", "x-iv3s"},      // beyond the BMP
                    RoundTrip{U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
                    RoundTrip{U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
                    RoundTrip{U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
                              U"\u0628\u064A\u061F",
                              "egbpdaj6bu4bxfgehfvwxn"},
                    RoundTrip{U"", ""}));

TEST(PunycodeDecode, RefusesMalformedInput) {
    for (const char* encoded : {
             "td",           // ends inside a number
             "a-!",          // not a digit
             "-abc",         // a leading delimiter separates nothing, so "-" is read as a digit
             "a\xC3\xA9-x",  // non-ASCII before the delimiter
             "9999999999a",  // the position overflows 32 bits
             "99999999999",
         })
        EXPECT_EQ(punycode_decode(encoded), std::nullopt) << encoded;
}

TEST(PunycodeDecode, AcceptsUppercaseDigits) { EXPECT_EQ(punycode_decode("BCHER-KVA"), U"B\u00FCCHER"); }

TEST(PunycodeEncode, RefusesWhatOverflowsTheDelta) {
    // The first delta is (U+10FFFF - 0x80) times one more than the basic count: it fits with 3,800
    // basic code points and does not with 4,000.
    const std::u32string fits = std::u32string(3800, U'a') + U'\U0010FFFF';
    const std::u32string overflows = std::u32string(4000, U'a') + U'\U0010FFFF';
    const auto encoded = punycode_encode(fits);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_TRUE(encoded->ends_with("-nh746765a"));
    EXPECT_EQ(punycode_decode(*encoded), fits);
    EXPECT_EQ(punycode_encode(overflows), std::nullopt);
}

}  // namespace
}  // namespace installer::idna
