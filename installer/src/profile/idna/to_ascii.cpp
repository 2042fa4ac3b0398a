#include "to_ascii.hpp"

#include <vector>

#include "bidi_rule.hpp"
#include "joiner_rule.hpp"
#include "normalize.hpp"
#include "punycode.hpp"
#include "unicode_data.hpp"

namespace installer::idna {
namespace {

constexpr char32_t full_stop = U'.';
constexpr std::u32string_view ace_prefix = U"xn--";

struct Label {
    std::u32string text;
    bool from_punycode = false;
};

std::vector<Label> split_labels(std::u32string_view domain) {
    std::vector<Label> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = domain.find(full_stop, start);
        labels.push_back({std::u32string(domain.substr(start, stop - start))});
        if (stop == std::u32string_view::npos) return labels;
        start = stop + 1;
    }
}

bool is_ascii(std::u32string_view text) {
    for (const char32_t cp : text)
        if (cp >= 0x80) return false;
    return true;
}

bool std3_ascii(char32_t cp) { return (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'-'; }

// The validity criteria for a non-empty label, without the Bidi rule (it depends on the whole
// domain name).
bool is_valid_label(const Label& label, const ToAsciiOptions& options) {
    const std::u32string_view text = label.text;
    if (label.from_punycode && to_nfc(text) != text) return false;
    if (options.check_hyphens) {
        if (text.size() >= 4 && text[2] == U'-' && text[3] == U'-') return false;
        if (text.front() == U'-' || text.back() == U'-') return false;
    } else if (text.starts_with(ace_prefix)) {
        return false;
    }
    if (text.find(full_stop) != std::u32string_view::npos) return false;
    if (is_mark(text.front())) return false;
    for (const char32_t cp : text) {
        const IdnaStatus status = idna_status(cp);
        if (status != IdnaStatus::valid && status != IdnaStatus::deviation) return false;
        if (options.use_std3_ascii_rules && cp < 0x80 && !std3_ascii(cp)) return false;
    }
    return !options.check_joiners || joiners_in_context(text);
}

// Replaces an "xn--" label by its decoded form; false when that records an error.
bool decode_ace_label(Label& label) {
    std::string encoded;
    for (const char32_t cp : label.text.substr(ace_prefix.size())) {
        if (cp >= 0x80) return false;
        encoded.push_back(static_cast<char>(cp));
    }
    auto decoded = punycode_decode(encoded);
    if (!decoded || decoded->empty() || is_ascii(*decoded)) return false;
    label = {std::move(*decoded), true};
    return true;
}

bool dns_lengths_fit(const std::string& domain, std::size_t label_count, const std::vector<std::size_t>& lengths) {
    std::size_t total = domain.size();
    std::size_t counted = label_count;
    if (counted > 1 && lengths.back() == 0) {  // the root label and its dot do not count
        --counted;
        --total;
    }
    if (total < 1 || total > 253) return false;
    for (std::size_t i = 0; i < counted; ++i)
        if (lengths[i] < 1 || lengths[i] > 63) return false;
    return true;
}

}  // namespace

std::optional<std::string> to_ascii(std::u32string_view domain, const ToAsciiOptions& options) {
    std::u32string mapped;
    mapped.reserve(domain.size());
    for (const char32_t cp : domain) append_idna_mapping(cp, mapped);  // disallowed ones fail below

    std::vector<Label> labels = split_labels(to_nfc(mapped));
    for (Label& label : labels) {
        if (label.text.starts_with(ace_prefix) && !decode_ace_label(label)) return std::nullopt;
        if (!label.text.empty() && !is_valid_label(label, options)) return std::nullopt;
    }
    if (options.check_bidi) {
        bool bidi_domain = false;
        for (const Label& label : labels) bidi_domain = bidi_domain || has_right_to_left(label.text);
        if (bidi_domain)
            for (const Label& label : labels)
                if (!satisfies_bidi_rule(label.text)) return std::nullopt;
    }

    std::string out;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out.push_back('.');
        const std::size_t start = out.size();
        const std::u32string& text = labels[i].text;
        if (is_ascii(text)) {
            for (const char32_t cp : text) out.push_back(static_cast<char>(cp));
        } else {
            const auto encoded = punycode_encode(text);
            if (!encoded) return std::nullopt;
            out += "xn--";
            out += *encoded;
        }
        lengths.push_back(out.size() - start);
    }
    if (options.verify_dns_length && !dns_lengths_fit(out, labels.size(), lengths)) return std::nullopt;
    return out;
}

}  // namespace installer::idna
