#include "listener_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace setup_test {

ListenerStandIn::ListenerStandIn(int status, std::string body, std::function<void()> before_answer)
    : status_(status), body_(std::move(body)), before_answer_(std::move(before_answer)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 8) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("listener stand-in: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ListenerStandIn::~ListenerStandIn() {
    shutdown(socket_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    close(socket_);
}

std::string ListenerStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> ListenerStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ListenerStandIn::serve() {
    for (;;) {
        const int connection = accept(socket_, nullptr, nullptr);
        if (connection < 0) return;
        answer(connection);
        close(connection);
    }
}

void ListenerStandIn::answer(int connection) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    HttpRequest request;
    std::size_t content_length = 0;
    for (;;) {
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
            std::size_t line_end = data.find("\r\n");
            const std::string first = data.substr(0, line_end);
            request.method = first.substr(0, first.find(' '));
            request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
            while (line_end < header_end) {
                const std::size_t next = data.find("\r\n", line_end + 2);
                const std::string line = data.substr(line_end + 2, next - line_end - 2);
                const std::size_t colon = line.find(':');
                std::string name = line.substr(0, colon);
                std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
                std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers[name] = value;
                line_end = next;
            }
            if (auto found = request.headers.find("content-length"); found != request.headers.end())
                content_length = std::stoul(found->second);
        }
        if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = data.substr(header_end + 4, content_length);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    if (before_answer_) before_answer_();
    const std::string response = "HTTP/1.1 " + std::to_string(status_) + " Answer\r\nContent-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    send(connection, response.data(), response.size(), MSG_NOSIGNAL);
}

}  // namespace setup_test
