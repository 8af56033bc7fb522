// Small loopback helpers shared by the test servers.
#pragma once

#include <string>

namespace tallyhawk::test {

// A TCP port on loopback that nothing listens on at the moment of the call.
int freeLoopbackPort(bool ipv6 = false);

// "127.0.0.1:PORT" or "[::1]:PORT".
std::string loopbackHostPort(int port, bool ipv6 = false);

}  // namespace tallyhawk::test
