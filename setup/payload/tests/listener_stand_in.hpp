#pragma once
// A stand-in for the server's agent listener on 127.0.0.1: records every HTTP request and gives
// each the one answer it was set up with, after running `before_answer` (if any) on its thread.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace setup_test {

struct HttpRequest {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
};

class ListenerStandIn {
public:
    ListenerStandIn(int status, std::string body, std::function<void()> before_answer = {});
    ~ListenerStandIn();
    ListenerStandIn(const ListenerStandIn&) = delete;
    ListenerStandIn& operator=(const ListenerStandIn&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT"
    std::vector<HttpRequest> requests() const;

private:
    void serve();
    void answer(int connection);

    int status_;
    std::string body_;
    std::function<void()> before_answer_;
    int socket_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

}  // namespace setup_test
