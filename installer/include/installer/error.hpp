#pragma once
// The error value of the installer library: a fixed message of one of two kinds.

#include <string>
#include <string_view>

namespace installer {

struct InstallerError {
    enum class Kind { Profile, Template };
    // What a caller may act on beyond showing the message.
    enum class Reason {
        Other,
        UntaggedSignature,  // a signed installer none of whose certificates carries a tag block
    };

    Kind kind;
    std::string_view message;  // always a string literal: no message has a variable part
    Reason reason = Reason::Other;

    // The text shown to a person: a template error is prefixed by "installer template: ".
    std::string display() const;

    friend bool operator==(const InstallerError&, const InstallerError&) = default;
};

inline InstallerError profile_error(std::string_view message) { return {InstallerError::Kind::Profile, message}; }
inline InstallerError template_error(std::string_view message) { return {InstallerError::Kind::Template, message}; }

}  // namespace installer
