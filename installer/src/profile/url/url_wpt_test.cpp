// The URL parser against the web-platform-tests URL vectors (the entries without a base URL).
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "installer/url.hpp"

namespace installer {
namespace {

using nlohmann::json;

json load_vectors() {
    const std::string path = std::string(BW_SHARED_DIR) + "/testdata/url/urltestdata.json";
    std::ifstream file(path);
    if (!file) ADD_FAILURE() << "cannot read " << path;
    return file ? json::parse(file) : json::array();
}

TEST(UrlParser, AgreesWithTheUrlTestVectorsWithoutBase) {
    int checked = 0;
    for (const json& entry : load_vectors()) {
        if (!entry.is_object() || !entry["base"].is_null()) continue;
        const std::string input = entry["input"].get<std::string>();
        ++checked;
        const std::optional<Url> url = parse_url(input);
        if (entry.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << json(input).dump() << " parsed as " << url->href();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << json(input).dump() << " failed to parse; expected " << entry["href"];
            continue;
        }
        const std::pair<const char*, std::string> actual[] = {
            {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username},
            {"password", url->password},   {"host", url->host_and_port()}, {"hostname", url->hostname()},
            {"port", url->port_text()},    {"pathname", url->pathname()}, {"search", url->search()},
            {"hash", url->hash()},
        };
        for (const auto& [field, value] : actual)
            EXPECT_EQ(value, entry[field].get<std::string>()) << field << " of " << json(input).dump();
    }
    std::cout << "URL test vectors without base: " << checked << " checked\n";
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace installer
