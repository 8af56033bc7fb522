#include "black_hole.h"

#include <stdexcept>

#include "loopback.h"

namespace tallyhawk::test {

BlackHole::BlackHole(bool ipv6) : ipv6_(ipv6), address_(ipv6 ? "::1" : "127.0.0.1") {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    sockaddr_storage ss;
    socklen_t len = loopbackAddress(ipv6, ss);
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
    port_ = portOf(ss);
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
    return loopbackHostPort(port_, ipv6_);
}

}  // namespace tallyhawk::test
