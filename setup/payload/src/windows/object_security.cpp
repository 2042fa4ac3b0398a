#include "object_security.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "handle.hpp"
#include "os_error.hpp"
#include "text.hpp"

namespace setup::runner {

namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

constexpr wchar_t trusted_installer_sid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The account this process runs as: it could have written anything it finds itself.
std::vector<std::uint8_t> own_user_sid() {
    std::vector<std::uint8_t> sid;
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return sid;
    UniqueHandle token(opened);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size && GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        sid.assign(static_cast<std::uint8_t*>(user), static_cast<std::uint8_t*>(user) + GetLengthSid(user));
    }
    return sid;
}

Principal principal_of(PSID sid) {
    if (!sid || !IsValidSid(sid)) return Principal::Other;
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return Principal::Trusted;
    PSID installer = nullptr;
    if (ConvertStringSidToSidW(trusted_installer_sid, &installer)) {
        LocalMemory owned(installer);
        if (EqualSid(sid, installer)) return Principal::Trusted;
    }
    static const std::vector<std::uint8_t> own = own_user_sid();
    if (!own.empty() && EqualSid(sid, const_cast<std::uint8_t*>(own.data()))) return Principal::Trusted;
    return Principal::Other;
}

std::string account_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        return domain_size ? narrow(domain) + "\\" + narrow(name) : narrow(name);
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    LocalMemory owned(text);
    return narrow(text);
}

// The rules of the list; a rule of a kind not known here counts as granting everything to others.
std::vector<AccessRule> rules_of(PACL dacl) {
    std::vector<AccessRule> rules;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        auto* header = static_cast<ACE_HEADER*>(entry);
        const bool here = !(header->AceFlags & INHERIT_ONLY_ACE);
        switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE: {
            auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            rules.push_back({true, here, principal_of(&ace->SidStart), ace->Mask});
            break;
        }
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
            rules.push_back({false, here, Principal::Other, 0});
            break;
        default:
            rules.push_back({true, here, Principal::Other, GENERIC_ALL});
        }
    }
    return rules;
}

}  // namespace

std::expected<ObjectFacts, Failure> object_facts(HANDLE object, bool folder, std::string& owner_name) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(object, &information)) return std::unexpected(last_os_error());
    const DWORD attributes = information.dwFileAttributes;
    ObjectFacts facts;
    facts.plain = !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && bool(attributes & FILE_ATTRIBUTE_DIRECTORY) == folder;

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return std::unexpected(os_error(error));
    LocalMemory owned(descriptor);
    facts.owner = principal_of(owner);
    owner_name = owner ? account_name(owner) : "an unknown account";
    if (dacl) facts.rules = rules_of(dacl);
    else facts.rules = std::nullopt;
    return facts;
}

std::expected<void, Failure> make_private(HANDLE object, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return std::unexpected(last_os_error().with_context("building the private access rules"));
    LocalMemory owned(descriptor);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return std::unexpected(last_os_error());
    DWORD error = SetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr);
    if (error != ERROR_SUCCESS) return std::unexpected(os_error(error));
    return {};
}

}  // namespace setup::runner
