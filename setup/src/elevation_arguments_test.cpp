#include "elevation_arguments.hpp"

#include <gtest/gtest.h>

namespace setup {
namespace {

TEST(ElevationParameters, JoinsPlainArgumentsWithBlanksAndNoQuotes) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"--uninstall", "telegraf", "--purge"}, "--uninstall telegraf --purge"},
        {{"--quiet", "", "--activate", "vector"}, "--quiet  --activate vector"},
        {{"AZaz09-"}, "AZaz09-"},
    };
    for (const auto& [arguments, joined] : cases) EXPECT_EQ(elevation_parameters(arguments), joined);
}

TEST(ElevationParameters, RefusesAnyOtherByte) {
    for (const std::string& bad : std::vector<std::string>{"--uninstall=telegraf", "a b", "\"", "a\\b", "tel\xC3\xA9graf", "_", "a.b", std::string(1, '\0')}) {
        auto joined = elevation_parameters({"--quiet", bad});
        ASSERT_FALSE(joined.has_value()) << bad;
        EXPECT_EQ(joined.error().report_text(), "unsupported elevation argument");
    }
}

}  // namespace
}  // namespace setup
