#include "tag_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tag_tool {

std::expected<std::string, std::string> canonical_profile(std::span<const std::uint8_t> profile_file) {
    auto profile = installer::decode_profile(profile_file);
    if (!profile) return std::unexpected(profile.error().display());
    auto encoded = installer::encode_profile(*profile);
    if (!encoded) return std::unexpected(encoded.error().display());
    // The compact form is what installers carry: it must pass the reader's limit too.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size());
    if (auto again = installer::decode_profile(bytes); !again) return std::unexpected(again.error().display());
    return *encoded;
}

std::string openssl_extension_section(std::span<const std::uint8_t> block, const std::string& section) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "[" + section + "]\n" + std::string(installer::tag_extension_oid_text) + " = DER:";
    text.reserve(text.size() + 2 * block.size() + 1);
    for (std::uint8_t b : block) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    text.push_back('\n');
    return text;
}

std::string masked_profile_json(const installer::Profile& profile) {
    const std::string& token = profile.enrollment_token;
    const std::size_t shown = std::min(token.size(), installer::enrollment_token_prefix.size());
    nlohmann::ordered_json json;
    json["format"] = profile.format;
    json["agent"] = installer::agent_kind_id(profile.agent);
    json["mode"] = installer::profile_mode_name(profile.mode);
    json["agent_url"] = profile.agent_url;
    json["enrollment_token"] = {{"prefix", token.substr(0, shown)}, {"length", token.size()}};
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string location_json(const installer::TagLocation& location, std::uint64_t file_size) {
    nlohmann::ordered_json json;
    json["form"] = location.form == installer::TagForm::Signed ? "signed" : "unsigned";
    json["block_offset"] = location.block.start;
    json["block_size"] = location.block.end - location.block.start;
    json["file_size"] = file_size;
    return json.dump();
}

}  // namespace tag_tool
