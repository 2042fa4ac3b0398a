#pragma once
// Per-code-point Unicode data that host-name processing needs, read from the generated tables.

#include <cstdint>
#include <optional>
#include <string>

namespace installer::idna {

// A code point's status in the IDNA mapping table.
enum class IdnaStatus : std::uint8_t { valid, ignored, disallowed, deviation, mapped };

// Appends to `out` what the mapping step makes of `cp` (its mapping when mapped, nothing when
// ignored, the code point itself otherwise) and returns its status.
IdnaStatus append_idna_mapping(char32_t cp, std::u32string& out);
IdnaStatus idna_status(char32_t cp);

std::uint8_t canonical_combining_class(char32_t cp);
bool is_mark(char32_t cp);  // General_Category Mark (Mn, Mc, Me)

// The order matches the generator's BIDI_CLASSES list.
enum class BidiClass : std::uint8_t {
    L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM, B, S, WS, LRE, LRO, RLE, RLO, PDF, LRI, RLI, FSI, PDI
};
BidiClass bidi_class(char32_t cp);

// The order matches the generator's JOINING_TYPES list.
enum class JoiningType : std::uint8_t { U, L, R, D, C, T };
JoiningType joining_type(char32_t cp);

// The one- or two-code-point canonical decomposition of `cp` (Hangul syllables excluded, they
// decompose by arithmetic), or nothing when it has none.
struct Decomposition {
    char32_t first;
    char32_t second;  // 0 for a singleton
};
std::optional<Decomposition> canonical_decomposition(char32_t cp);

// The primary composite of the pair, Hangul syllables excluded.
std::optional<char32_t> primary_composite(char32_t first, char32_t second);

}  // namespace installer::idna
