#include "loopback.h"

#include <stdexcept>

#include "test_sockets.h"

namespace tallyhawk::test {

socklen_t loopbackAddress(bool ipv6, sockaddr_storage& ss) {
    ss = {};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        return sizeof(*a);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(*a);
}

int portOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

namespace {

// A TCP socket bound to a port of loopback chosen by the system; the port in port.
TestSocket boundLoopbackSocket(bool ipv6, int& port) {
    TestSocket fd = openTestSocket(ipv6 ? AF_INET6 : AF_INET);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_storage ss;
    socklen_t len = loopbackAddress(ipv6, ss);
    if (bind(nativeOf(fd), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(nativeOf(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        closeTestSocket(fd);
        throw std::runtime_error("bind to a loopback port failed");
    }
    port = portOf(ss);
    return fd;
}

}  // namespace

int freeLoopbackPort(bool ipv6) {
    int port = 0;
    closeTestSocket(boundLoopbackSocket(ipv6, port));
    return port;
}

int closedLoopbackPort(bool ipv6) {
    int port = 0;
    boundLoopbackSocket(ipv6, port);  // kept open on purpose until the process ends
    return port;
}

std::string loopbackHostPort(int port, bool ipv6) {
    return (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

}  // namespace tallyhawk::test
