#include "recording_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tallyhawk::test {

RecordingRelay::RecordingRelay(int upstreamPort, const std::string& sourceAddress)
    : upstreamPort_(upstreamPort), sourceAddress_(sourceAddress) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        listen(listenFd_, 1) != 0) {
        throw std::runtime_error("relay cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

RecordingRelay::~RecordingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

std::string RecordingRelay::fromClient() {
    std::lock_guard lock(mutex_);
    return fromClient_;
}

void RecordingRelay::run() {
    int client = -1;
    while (!stop_ && client < 0) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    if (client < 0) {
        return;
    }
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!sourceAddress_.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress_.c_str(), &from.sin_addr);
        bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pump(client, server);
    }
    ::close(server);
    if (client >= 0) {
        ::close(client);
    }
}

void RecordingRelay::pump(int& client, int server) {
    char buf[16384];
    while (!stop_) {
        if (closeClient_ && client >= 0) {
            ::close(client);
            client = -1;
        }
        if (client < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, 20) <= 0) {
            continue;
        }
        if (p[0].revents) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                fromClient_.append(buf, static_cast<std::size_t>(n));
            }
            send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        if (p[1].revents) {
            ssize_t n = recv(server, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
    }
}

}  // namespace tallyhawk::test
