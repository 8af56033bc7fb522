#include "test_sockets.h"

#include <cerrno>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace tallyhawk::test {

void startTestSockets() {
#ifdef _WIN32
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
#endif
}

TestSocket openTestSocket(int family) {
    startTestSockets();
#ifdef _WIN32
    SOCKET s = WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<TestSocket>(s);
#else
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

TestSocket acceptNonBlocking(TestSocket listener) {
#ifdef _WIN32
    SOCKET s = accept(nativeOf(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        return -1;
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return static_cast<TestSocket>(s);
#else
    return accept4(nativeOf(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#endif
}

void closeTestSocket(TestSocket s) {
#ifdef _WIN32
    closesocket(nativeOf(s));
#else
    ::close(nativeOf(s));
#endif
}

int pollOne(TestSocket s, short events, int timeoutMs, short* revents) {
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = nativeOf(s);
    p.events = events;
    int r = WSAPoll(&p, 1, timeoutMs);
#else
    pollfd p{};
    p.fd = nativeOf(s);
    p.events = events;
    int r = poll(&p, 1, timeoutMs);
#endif
    if (revents) {
        *revents = p.revents;
    }
    return r;
}

bool lastCallWouldWait() {
#ifdef _WIN32
    int err = WSAGetLastError();
    return err == WSAEWOULDBLOCK || err == WSAEINTR;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#endif
}

bool runningUnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

}  // namespace tallyhawk::test
