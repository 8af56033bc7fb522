#include "black_hole.h"

#include <stdexcept>

namespace tallyhawk::test {

BlackHole::BlackHole(bool ipv6) : address_(ipv6 ? "::1" : "127.0.0.1") {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    listener_ = openTestSocket(family);
    // A backlog of 0 holds one connection: the filler's. Nothing accepts it.
    if (listener_ < 0 || bind(nativeOf(listener_), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        listen(nativeOf(listener_), 0) != 0 ||
        getsockname(nativeOf(listener_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        if (listener_ >= 0) {
            closeTestSocket(listener_);
        }
        throw std::runtime_error("black hole: cannot listen on " + address_);
    }
    port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    filler_ = openTestSocket(family);
    if (filler_ < 0 || connect(nativeOf(filler_), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (filler_ >= 0) {
            closeTestSocket(filler_);
        }
        closeTestSocket(listener_);
        throw std::runtime_error("black hole: cannot fill the backlog");
    }
}

BlackHole::~BlackHole() {
    closeTestSocket(filler_);
    closeTestSocket(listener_);
}

std::string BlackHole::hostPort() const {
    return address_.find(':') == std::string::npos ? address_ + ":" + std::to_string(port_)
                                                   : "[" + address_ + "]:" + std::to_string(port_);
}

}  // namespace tallyhawk::test
