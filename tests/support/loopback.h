// Small loopback helpers shared by the test servers.
#pragma once

#include <string>

#include "test_sockets.h"

namespace tallyhawk::test {

// The loopback address of the family with port 0 (any) in ss; returns its length.
socklen_t loopbackAddress(bool ipv6, sockaddr_storage& ss);
// The port of an IPv4 or IPv6 socket address.
int portOf(const sockaddr_storage& ss);

// A TCP port on loopback that nothing listens on at the moment of the call.
int freeLoopbackPort(bool ipv6 = false);

// A TCP port on loopback that refuses connections for the rest of the test process: it stays
// bound without listening, so a server started by a parallel test cannot take it.
int closedLoopbackPort(bool ipv6 = false);

// "127.0.0.1:PORT" or "[::1]:PORT".
std::string loopbackHostPort(int port, bool ipv6 = false);

}  // namespace tallyhawk::test
