// A loopback address and port that answer no connect: a listener whose backlog is full, so the
// kernel drops every further handshake and a connect waits for its own bound.
#pragma once

#include <string>

#include "test_sockets.h"

namespace tallyhawk::test {

class BlackHole {
  public:
    // Throws std::runtime_error when it cannot be set up.
    explicit BlackHole(bool ipv6 = false);
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    const std::string& address() const { return address_; }  // "127.0.0.1" or "::1"
    int port() const { return port_; }
    std::string hostPort() const;  // as a server text: "127.0.0.1:N" or "[::1]:N"

  private:
    bool ipv6_;
    std::string address_;
    int port_ = 0;
    TestSocket listener_ = -1;
    TestSocket filler_ = -1;
};

}  // namespace tallyhawk::test
