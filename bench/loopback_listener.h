// The listening socket of the benchmarks' own servers, on loopback.
#pragma once

#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tallyhawk::bench {

inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Listens on 127.0.0.1:port (0: a free port the system picks) and prints "port N" as the first
// line of standard output, line-buffered from then on, for the script that started the server.
// Returns the socket, or -1 with the reason on standard error.
inline int listenOnLoopback(int port, const char* who) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr = loopbackAddress(port);
    socklen_t len = sizeof addr;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror(who);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("port %d\n", ntohs(addr.sin_port));
    return fd;
}

}  // namespace tallyhawk::bench
