#pragma once
// "Domain to ASCII" of the URL host parser: UTS #46 processing of a (percent-decoded) domain.

#include <optional>
#include <string>
#include <string_view>

namespace installer::idna {

// Maps a UTF-8 domain to its ASCII form, or nullopt when the domain is invalid. With be_strict
// false this is what the URL Standard's host parser does (CheckHyphens off, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off, nontransitional, no DNS length check); an empty result
// is a failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace installer::idna
