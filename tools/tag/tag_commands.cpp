#include "tag_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "installer/tag.hpp"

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

Bytes make_tag_block(const std::string& profile) {
    Bytes block(installer::tag_block_size, 0);
    std::copy(installer::tag_magic.begin(), installer::tag_magic.end(), block.begin());
    const auto length = static_cast<std::uint32_t>(profile.size());
    for (int i = 0; i < 4; ++i) block[installer::tag_length_offset + i] = (length >> (8 * i)) & 0xFF;
    std::copy(profile.begin(), profile.end(), block.begin() + installer::tag_profile_offset);
    return block;
}

std::expected<Bytes, std::string> write_unsigned_tag(std::span<const std::uint8_t> image, const std::string& profile) {
    auto directory = installer::read_certificate_directory(image);
    if (!directory) return std::unexpected(directory.error().display());
    if (directory->has_table()) {
        return std::unexpected(
            "the template is signed: a signature would no longer cover a written slot; write the tag into the "
            "unsigned template, or carry it in a certificate of the signature (see `extension`)");
    }
    auto block = installer::find_unsigned_tag(image, directory->security_entry + 8);
    if (!block) return std::unexpected(block.error().display());
    Bytes out(image.begin(), image.end());
    const Bytes tag = make_tag_block(profile);
    std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(block->start));
    return out;
}

std::string openssl_extension_section(const Bytes& block, const std::string& section) {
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

}  // namespace tag_tool
