#pragma once
// Whether the runner may use a folder or file below %ProgramData%\Brindlewave, judged from its
// owner and access rules. Every local user may create folders in ProgramData, so a folder of ours
// may have been made, or a file put into it, by someone who wants the agent to run with their
// enrollment: only what SYSTEM, Administrators or TrustedInstaller own is used (or the account
// the runner itself runs as, which could have written it anyway), and a folder whose rules let
// anyone else create or change things in it is protected before anything in it is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace setup::runner {

// SYSTEM, Administrators, TrustedInstaller or the runner's own account; anyone else is Other.
enum class Principal { Trusted, Other };

// One entry of an object's access rules.
struct AccessRule {
    bool allows = true;        // deny rules only take rights away
    bool applies_here = true;  // false for a rule that only passes on to what is created inside
    Principal principal = Principal::Other;
    std::uint32_t rights = 0;  // the access mask
};

struct ObjectFacts {
    bool plain = true;  // the kind expected (folder or file) and no junction or link
    Principal owner = Principal::Trusted;
    // Nothing when the object has no rules at all, which lets everyone do everything.
    std::optional<std::vector<AccessRule>> rules = std::vector<AccessRule>{};
};

enum class Verdict {
    Use,          // trusted as it is
    Protect,      // trusted owner, but others may change it: give it the private rules first
    RefuseLink,   // a junction, a link or the wrong kind of object
    RefuseOwner,  // owned by someone else: never read, never changed
};

// True when the rules let anyone but the trusted principals create, write, delete or re-own
// anything in the object, or change its rules.
bool others_may_change(const std::optional<std::vector<AccessRule>>& rules);

// A folder on the runner's path.
Verdict judge_folder(const ObjectFacts& facts);
// A file the runner reads or appends to; its rules are made private by whoever writes it.
Verdict judge_file(const ObjectFacts& facts);

// The refusal of an object owned by someone else: names it, its owner and how to remove it.
std::string foreign_owner_message(std::string_view path, std::string_view owner, bool folder);

}  // namespace setup::runner
