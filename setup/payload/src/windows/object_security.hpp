#pragma once
// The owner and access rules of an open file or folder, as the runner's trust rules read them
// (folder_trust.hpp), and the private rules it gives its own.

#include <windows.h>

#include <expected>
#include <string>

#include "failure.hpp"
#include "folder_trust.hpp"

namespace setup::runner {

// Reads the owner and rules through the handle (opened with READ_CONTROL); `folder` is the kind
// expected. The owner's account name (or SID) goes to `owner_name`.
std::expected<ObjectFacts, Failure> object_facts(HANDLE object, bool folder, std::string& owner_name);

// Replaces the rules by the private ones (SYSTEM and Administrators, full access, nothing
// inherited) through the handle (opened with WRITE_DAC).
std::expected<void, Failure> make_private(HANDLE object, const wchar_t* sddl);

}  // namespace setup::runner
