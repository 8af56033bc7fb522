// The few socket calls the test servers make, on POSIX sockets and on Winsock alike. Sockets
// are held as std::intptr_t: a Winsock SOCKET fits, and "no socket" is -1 on both.
#pragma once

#include <cstdint>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tallyhawk::test {

using TestSocket = std::intptr_t;

#ifdef _WIN32
using NativeTestSocket = SOCKET;
inline constexpr int kNoSigpipe = 0;  // Winsock raises no signal
inline constexpr int kShutWrite = SD_SEND;
#else
using NativeTestSocket = int;
inline constexpr int kNoSigpipe = MSG_NOSIGNAL;
inline constexpr int kShutWrite = SHUT_WR;
#endif

// Starts Winsock for the test process (once; nothing to do elsewhere).
void startTestSockets();

// A TCP socket of the family, not inherited by child processes; -1 on failure.
TestSocket openTestSocket(int family);
// Accepts one connection, made non-blocking; -1 when there is none.
TestSocket acceptNonBlocking(TestSocket listener);
void closeTestSocket(TestSocket s);
int pollOne(TestSocket s, short events, int timeoutMs, short* revents = nullptr);
// Whether the last call failed only because it would have had to wait or was interrupted.
bool lastCallWouldWait();

// Whether the test runs under Wine rather than on Windows or Linux itself: Wine's Winsock
// reports a reset connection as a closed one.
bool runningUnderWine();

// What the socket calls themselves take.
inline NativeTestSocket nativeOf(TestSocket s) {
    return static_cast<NativeTestSocket>(s);
}

// setsockopt for an int-sized option (Winsock takes it as const char*).
inline int setIntOption(TestSocket s, int level, int name, int value) {
    return setsockopt(nativeOf(s), level, name, reinterpret_cast<const char*>(&value),
                      sizeof value);
}

}  // namespace tallyhawk::test
