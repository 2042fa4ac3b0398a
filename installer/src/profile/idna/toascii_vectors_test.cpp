// The URL host parser, with domain to ASCII inside it, against the web-platform-tests host cases
// (toascii.json): each input is a host as written, each output its serialisation or failure.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "profile/url/host.hpp"

namespace installer::idna {
namespace {

using nlohmann::json;

TEST(HostParser, AgreesWithTheToAsciiVectors) {
    const std::string path = std::string(BW_SHARED_DIR) + "/testdata/url/toascii.json";
    std::ifstream file(path);
    ASSERT_TRUE(file) << "cannot read " << path;
    int checked = 0;
    for (const json& entry : json::parse(file)) {
        if (!entry.is_object()) continue;
        const std::string input = entry["input"].get<std::string>();
        const std::optional<std::string> expected =
            entry["output"].is_null() ? std::nullopt : std::optional(entry["output"].get<std::string>());
        ++checked;
        EXPECT_EQ(url::parse_host(input, false), expected)
            << json(input).dump() << " (" << entry.value("comment", "") << ")";
    }
    std::cout << "toascii.json: " << checked << " host cases checked\n";
}

}  // namespace
}  // namespace installer::idna
