#include "runner_actions.hpp"

#include <windows.h>

#include "agent_files.hpp"
#include "console.hpp"
#include "enrollment.hpp"
#include "http_post.hpp"
#include "os_error.hpp"
#include "service_control.hpp"
#include "text.hpp"
#include "token_source.hpp"

namespace setup::runner {

namespace {

std::expected<std::wstring, Failure> own_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::unexpected(last_os_error().with_context("finding the runner's own path"));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string host_name() {
    wchar_t name[256];
    DWORD length = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return "";
    return narrow(std::wstring_view(name, length));
}

std::expected<Enrollment, Failure> enroll(const Install& command, const EnrollEndpoint& endpoint) {
    auto token = read_enrollment_token(command.token_file);
    if (!token) return std::unexpected(std::move(token.error()));
    if (!is_enrollment_token(*token)) return std::unexpected(Failure("the enrollment token is not in the form the server issues"));
    auto answer = post_json(endpoint, *token, enroll_request_body(host_name()));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return read_enroll_response(command.server_url, answer->status, answer->body);
}

// The enrollment to use: the one kept for this server, or a new one, saved before the service
// changes, so that a later failure does not spend another use of the enrollment token.
std::expected<Enrollment, Failure> kept_or_new_enrollment(const Install& command) {
    auto endpoint = enroll_endpoint(command.server_url);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto kept = load_enrollment();
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) {
        if ((*kept)->server_url != command.server_url)
            return std::unexpected(Failure("this agent is enrolled with another server (" + (*kept)->server_url +
                                           "); run uninstall --purge first"));
        print("Keeping the enrollment as instance " + (*kept)->instance_id + ".\n");
        return **kept;
    }
    auto enrolled = enroll(command, *endpoint);
    if (!enrolled) return std::unexpected(std::move(enrolled.error()).with_context("enrolling with " + endpoint->url));
    if (auto saved = save_enrollment(*enrolled); !saved)
        return std::unexpected(std::move(saved.error()).with_context("saving the enrollment"));
    print("Enrolled as instance " + enrolled->instance_id + ".\n");
    return *enrolled;
}

}  // namespace

std::expected<void, Failure> install_runner(const Install& command) {
    auto path = own_path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto enrollment = kept_or_new_enrollment(command);
    if (!enrollment) return std::unexpected(std::move(enrollment.error()));
    if (auto installed = install_service(*path); !installed) return installed;
    print(std::string("The service ") + service_name + " is running.\n");
    return {};
}

std::expected<void, Failure> uninstall_runner(const Uninstall& command) {
    auto removal = remove_service();
    if (!removal) return std::unexpected(std::move(removal.error()));
    print(std::string("The service ") + service_name +
          (*removal == Removal::Removed ? " was removed.\n" : " is not installed.\n"));
    if (!command.purge) return {};
    if (auto purged = purge_agent_files(); !purged) return purged;
    print("Removed the enrollment, config and logs.\n");
    return {};
}

}  // namespace setup::runner
