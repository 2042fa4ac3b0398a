// Domain to ASCII against the UTS #46 conformance vectors as the URL host parser uses them, and
// the cases those vectors leave out (strict mode, the ASCII shortcut).
#include "domain_to_ascii.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace installer::idna {
namespace {

using nlohmann::json;

bool is_escape_in(std::string_view text, std::size_t at, unsigned low, unsigned high) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    const unsigned value = std::stoul(std::string(text.substr(at + 2, 4)), nullptr, 16);
    return value >= low && value <= high;
}

// The vectors hold lone surrogates (\ud900) that a browser turns into U+FFFD before parsing; the
// JSON reader refuses them, so they are replaced here the same way.
std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        if (is_escape_in(text, i, 0xD800, 0xDBFF) && is_escape_in(text, i + 6, 0xDC00, 0xDFFF)) {
            out += text.substr(i, 12);
            i += 11;
        } else if (is_escape_in(text, i, 0xD800, 0xDFFF)) {
            out += "\\ufffd";
            i += 5;
        } else {
            out += text.substr(i, 2);
            ++i;
        }
    }
    return out;
}

json load_vectors(const std::string& name) {
    const std::string path = std::string(BW_SHARED_DIR) + "/testdata/url/" + name;
    std::ifstream file(path);
    if (!file) ADD_FAILURE() << "cannot read " << path;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return file ? json::parse(replace_lone_surrogates(text)) : json::array();
}

std::string shown(const std::optional<std::string>& value) { return value ? json(*value).dump() : "failure"; }

TEST(DomainToAscii, AgreesWithIdnaTestV2) {
    int passed = 0, failed = 0, skipped = 0;
    for (const json& entry : load_vectors("IdnaTestV2.json")) {
        if (!entry.is_object()) continue;
        const std::string input = entry["input"].get<std::string>();
        // The vectors' own runner skips the empty input too: it cannot be written as a URL host,
        // and domain to ASCII fails on an empty result.
        if (input.empty()) {
            ++skipped;
            continue;
        }
        const std::optional<std::string> expected =
            entry["output"].is_null() ? std::nullopt : std::optional(entry["output"].get<std::string>());
        const std::optional<std::string> actual = domain_to_ascii(input, false);
        if (actual == expected) {
            ++passed;
            continue;
        }
        ++failed;
        ADD_FAILURE() << json(input).dump() << " (" << entry.value("comment", "") << "): expected "
                      << shown(expected) << ", got " << shown(actual);
    }
    std::cout << "IdnaTestV2: " << passed << " passed, " << failed << " failed, " << skipped << " skipped\n";
    EXPECT_GT(passed, 0);
}

struct Case {
    const char* input;
    bool strict;
    std::optional<std::string> expected;
};

class DomainToAsciiCases : public testing::TestWithParam<Case> {};

TEST_P(DomainToAsciiCases, GivesTheAsciiFormOrFails) {
    const Case& c = GetParam();
    EXPECT_EQ(domain_to_ascii(c.input, c.strict), c.expected) << json(c.input).dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, DomainToAsciiCases,
    testing::Values(
        // ASCII without "xn--" labels is only lower-cased, even where full processing would be
        // needed for anything else (empty labels, a trailing dot).
        Case{"Example.COM", false, "example.com"}, Case{"a..b.", false, "a..b."},
        Case{"", false, std::nullopt}, Case{"xN--Fa-HiA.de", false, "xn--fa-hia.de"},
        // Labels that map to nothing leave an empty result, which fails.
        Case{"\xC2\xAD", false, std::nullopt}, Case{"\xE2\x80\x8B", false, std::nullopt},
        // Full stops other than U+002E separate labels after mapping.
        Case{"\xEF\xBD\x8C\xEF\xBD\x8F\xE3\x80\x82\xEF\xBD\x83", false, "lo.c"},
        // Ill-formed UTF-8 becomes U+FFFD, which is disallowed.
        Case{"a\xFF" "b", false, std::nullopt}, Case{"\xED\xA0\x80", false, std::nullopt},
        // In a domain with non-ASCII text, an "xn--" label whose Punycode does not decode, or
        // decodes to ASCII only or to a label that itself starts with "xn--", fails.
        Case{"\xC3\xA9.xn--abc-", false, std::nullopt}, Case{"\xC3\xA9.xn--", false, std::nullopt},
        Case{"\xC3\xA9.xn--99999999999", false, std::nullopt},
        Case{"\xC3\xA9.xn--xn--a-fsa", false, std::nullopt},
        Case{"\xC3\xA9.XN--A-FSA", false, "xn--9ca.xn--a-fsa"},
        // A decoded label must be in NFC and hold only valid code points ("xn--tca" is upper-case
        // U+00D9); ASCII letters are lower-cased before decoding.
        Case{"\xC3\xA9.xn--e-xbb", false, std::nullopt}, Case{"\xC3\xA9.xn--tca", false, std::nullopt},
        Case{"\xC3\xA9.xn--B-eha", false, "xn--9ca.xn--b-eha"},
        // Bidi rule, once any label holds right-to-left text.
        Case{"\xD7\x90\xD7\x91", false, "xn--4dbc"},
        Case{"a.\xD7\x90", false, "a.xn--4db"},                   // an LTR label beside an RTL one
        Case{"\xD7\x90" "1", false, "xn--1-zhc"},                 // RTL may end in a European digit
        Case{"\xD8\xA8\xD9\x8E", false, "xn--ngb0f"},           // or in a mark after a letter
        Case{"\xD7\x90\xD9\xA1", false, "xn--4db40a"},          // Arabic-Indic digits alone are fine
        Case{"1.\xD7\x90", false, std::nullopt},                  // 1: a label must start L, R or AL
        Case{"\xD9\xA1", false, std::nullopt},                     // 1, in a domain made bidi by AN
        Case{"\xD7\x90" "a", false, std::nullopt},                // 2: no L in an RTL label
        Case{"\xD7\x90-", false, std::nullopt},                   // 3: RTL ends badly
        Case{"\xD7\x90" "1\xD9\xA1", false, std::nullopt},      // 4: European and Arabic digits mixed
        Case{"a\xD7\x90", false, std::nullopt},                   // 5: no R in an LTR label
        Case{"a-.\xD7\x90", false, std::nullopt},                 // 6: LTR ends badly
        // Joiners: ZWNJ after a virama or between joining letters, ZWJ only after a virama.
        Case{"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C\xE0\xA4\xB7", false, "xn--11b2ezcs70k"},
        Case{"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7", false, "xn--11b2ezcw70k"},
        Case{"\xD8\xA8\xE2\x80\x8C\xD8\xA8", false, "xn--ngba799q"},
        Case{"a\xE2\x80\x8C" "b", false, std::nullopt}, Case{"a\xE2\x80\x8D" "b", false, std::nullopt},
        // All-ASCII hosts are kept, lower-cased, even where those labels fail, unless they hold a
        // code point that no domain may hold.
        Case{"XN--abc-.example", false, "xn--abc-.example"}, Case{"xn--xn--a-fsa", false, "xn--xn--a-fsa"},
        Case{"xn--abc-%.example", false, std::nullopt},
        // Strict mode checks DNS lengths and the STD3 ASCII rules.
        Case{"a_b.example", false, "a_b.example"}, Case{"a_b.example", true, std::nullopt},
        Case{"a..b", true, std::nullopt}, Case{"example.com.", true, "example.com."},
        Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.b", true,
             "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.b"},
        Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.b", true, std::nullopt},
        Case{"B\xC3\xBC" "cher.example", true, "xn--bcher-kva.example"}));

}  // namespace
}  // namespace installer::idna
