// Normalization Form C on the cases that exercise each part: decomposition (recursive, singleton,
// Hangul), canonical ordering, blocking, composition exclusions.
#include "normalize.hpp"

#include <gtest/gtest.h>

namespace installer::idna {
namespace {

struct Case {
    std::u32string input;
    std::u32string nfc;
};

class Nfc : public testing::TestWithParam<Case> {};

TEST_P(Nfc, Normalises) { EXPECT_EQ(to_nfc(GetParam().input), GetParam().nfc); }

INSTANTIATE_TEST_SUITE_P(
    Table, Nfc,
    testing::Values(Case{U"e\u0301", U"\u00E9"},                      // composes
                    Case{U"\u1E0B\u0323", U"\u1E0D\u0307"},           // decomposes, reorders, recomposes
                    Case{U"a\u0302\u0323", U"\u1EAD"},                // reordered marks both compose
                    Case{U"a\u0301\u0301", U"\u00E1\u0301"},          // same class: the second is blocked
                    Case{U"\u212B", U"\u00C5"},                       // singleton
                    Case{U"\u0958", U"\u0915\u093C"},                 // excluded from composition
                    Case{U"\u0F73", U"\u0F71\u0F72"},                 // excluded, two marks
                    Case{U"\u0B47\u0B3E", U"\u0B4B"},                 // two starters compose
                    Case{U"\u1100\u1161\u11A8", U"\uAC01"},           // Hangul L V T
                    Case{U"\uAC00\u11A8", U"\uAC01"},                 // Hangul LV T
                    Case{U"\uAC01\u11A8", U"\uAC01\u11A8"},           // LVT takes no second T
                    Case{U"\u0301a", U"\u0301a"},                     // leading mark stays
                    Case{U"\U0001D15E", U"\U0001D157\U0001D165"}));   // excluded beyond the BMP

}  // namespace
}  // namespace installer::idna
