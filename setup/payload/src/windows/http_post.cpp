#include "http_post.hpp"

#include <windows.h>
#include <winhttp.h>

#include "handle.hpp"
#include "os_error.hpp"
#include "text.hpp"

namespace setup::runner {

namespace {

constexpr int timeout_ms = 60'000;
constexpr std::size_t max_answer_size = 1 << 20;

std::unexpected<Failure> failed(const char* step) { return std::unexpected(last_os_error().with_context(step)); }

// The session finds its proxy as the system does (the machine's settings, then WPAD and PAC
// scripts), so the runner enrolls wherever the setup script's own web requests get through.
// Windows before 8.1 knows no automatic proxy and refuses it: there the configured proxy is used.
HINTERNET open_session() {
    const std::wstring agent = wide("brindlewave-agent/" BW_VERSION);
    HINTERNET session =
        WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session || GetLastError() != ERROR_INVALID_PARAMETER) return session;
    return WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

}  // namespace

std::expected<HttpAnswer, Failure> post_json(const EnrollEndpoint& endpoint, std::string_view bearer, std::string_view body) {
    InternetHandle session(open_session());
    if (!session) return failed("opening an HTTP session");
    WinHttpSetTimeouts(session.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms);
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system without TLS 1.3
        WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }

    InternetHandle connection(WinHttpConnect(session.get(), wide(endpoint.host).c_str(), endpoint.port, 0));
    if (!connection) return failed("connecting");
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"POST", wide(endpoint.path).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        endpoint.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failed("opening the request");
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects))
        return failed("turning off redirects");

    const std::wstring headers = wide("Authorization: Bearer " + std::string(bearer) +
                                      "\r\nAccept: application/json\r\nContent-Type: application/json\r\n");
    if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0))
        return failed("sending the request");
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return failed("receiving the answer");

    HttpAnswer answer;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return failed("reading the answer's status");
    answer.status = status;
    for (;;) {
        char buffer[8192];
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) return failed("reading the answer");
        if (read == 0) break;
        answer.body.append(buffer, read);
        if (answer.body.size() > max_answer_size) return std::unexpected(Failure("the server's answer is too long"));
    }
    return answer;
}

}  // namespace setup::runner
