// Reads the profile's JSON object through the JSON reader's event interface, so that every key is
// seen: a repeated key is refused instead of the last one silently winning, and a number keeps its
// written form (integer, negative or fraction).
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "installer/profile.hpp"

namespace installer {

namespace {

using nlohmann::json;

constexpr std::string_view invalid_profile = "invalid installer profile";

enum Field : unsigned { Format, Agent, Mode, AgentUrl, EnrollmentToken, NoField };

constexpr std::string_view field_names[] = {"format", "agent", "mode", "agent_url", "enrollment_token"};

constexpr unsigned bit(Field field) { return 1u << field; }
constexpr unsigned required_fields = bit(Format) | bit(Agent) | bit(AgentUrl) | bit(EnrollmentToken);

// Accepts exactly one flat object of the five known keys; any other event stops the reader.
class ProfileReader {
public:
    bool null() { return false; }
    bool boolean(bool) { return false; }
    bool number_integer(json::number_integer_t) { return false; }  // only ever a negative number
    bool number_unsigned(json::number_unsigned_t value) {
        if (!expecting(Format) || value > std::numeric_limits<std::uint32_t>::max()) return false;
        profile_.format = static_cast<std::uint32_t>(value);
        return true;
    }
    bool number_float(json::number_float_t, const json::string_t&) { return false; }
    bool binary(json::binary_t&) { return false; }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool start_object(std::size_t) {
        if (object_started_) return false;
        object_started_ = true;
        return true;
    }
    bool end_object() {
        object_ended_ = true;
        return true;
    }
    bool key(json::string_t& name) {
        current_ = NoField;
        for (unsigned i = 0; i < std::size(field_names); ++i)
            if (field_names[i] == name) current_ = static_cast<Field>(i);
        if (current_ == NoField || (seen_ & bit(current_))) return false;
        seen_ |= bit(current_);
        return true;
    }
    bool string(json::string_t& value) {
        if (expecting(Agent)) {
            const auto kind = agent_kind_from_id(value);
            if (kind) profile_.agent = *kind;
            return kind.has_value();
        }
        if (expecting(Mode)) {
            if (value != "enroll" && value != "class") return false;
            profile_.mode = value == "class" ? ProfileMode::Class : ProfileMode::Enroll;
            return true;
        }
        if (expecting(AgentUrl)) {
            profile_.agent_url = std::move(value);
            return true;
        }
        if (expecting(EnrollmentToken)) {
            profile_.enrollment_token = std::move(value);
            return true;
        }
        return false;
    }

    std::optional<Profile> result() const {
        if (!object_ended_ || (seen_ & required_fields) != required_fields) return std::nullopt;
        return profile_;
    }

private:
    // Whether the value now being read belongs to the field (a value directly inside the object).
    bool expecting(Field field) const { return object_started_ && !object_ended_ && current_ == field; }

    Profile profile_{};
    unsigned seen_ = 0;
    Field current_ = NoField;
    bool object_started_ = false;
    bool object_ended_ = false;
};

bool starts_with_byte_order_mark(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

}  // namespace

std::expected<Profile, InstallerError> decode_profile(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_profile_bytes) return std::unexpected(profile_error("installer profile is too large"));
    // The JSON reader would skip a byte order mark, but it is not JSON whitespace.
    if (starts_with_byte_order_mark(bytes)) return std::unexpected(profile_error(invalid_profile));
    ProfileReader reader;
    if (!json::sax_parse(bytes.begin(), bytes.end(), &reader)) return std::unexpected(profile_error(invalid_profile));
    const auto profile = reader.result();
    if (!profile) return std::unexpected(profile_error(invalid_profile));
    if (auto valid = validate_profile(*profile); !valid) return std::unexpected(valid.error());
    return *profile;
}

}  // namespace installer
