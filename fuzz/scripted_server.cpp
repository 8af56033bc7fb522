#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/socket_api.h"

namespace tallyhawk::fuzz {

namespace {

std::mutex scriptMutex;
std::string script;

void serve(int listener) {
    for (;;) {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) {
            continue;
        }
        std::string bytes;
        {
            std::lock_guard<std::mutex> lock(scriptMutex);
            bytes = script;  // copied before the client can see a byte or the end
        }
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;  // the client gave up first
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(peer, SHUT_WR);
        char sink[4096];
        while (::recv(peer, sink, sizeof sink, 0) > 0) {
        }
        ::close(peer);
    }
}

int start() {
    SOCKETINIT();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("scripted server");
        std::abort();
    }
    std::thread(serve, listener).detach();
    return ntohs(address.sin_port);
}

}  // namespace

int scriptedServerPort() {
    static const int port = start();
    return port;
}

void setScript(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    script.assign(bytes);
}

}  // namespace tallyhawk::fuzz
