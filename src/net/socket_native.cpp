// The platform's socket calls, Winsock or POSIX, and the waits and sends built on them.
#include "net/socket_native.h"

#include <cerrno>
#include <vector>

namespace tallyhawk::socket_native {

#ifdef _WIN32
constexpr int kSendFlags = 0;
int lastError() {
    return WSAGetLastError();
}
bool wouldBlock(int err) {
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}
bool interrupted(int err) {
    return err == WSAEINTR;
}
bool refusedError(int err) {
    return err == WSAECONNREFUSED;
}
bool unreachableError(int err) {
    return err == WSAENETUNREACH || err == WSAEHOSTUNREACH || err == WSAENETDOWN ||
           err == WSAEADDRNOTAVAIL;
}
bool timedOutError(int err) {
    return err == WSAETIMEDOUT;
}
bool closeNative(NativeSocket s) {
    return closesocket(s) == 0;
}
namespace {
int pollSockets(PollFd* fds, std::size_t count, int timeoutMs) {
    return WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
}
bool setNonBlocking(NativeSocket s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
NativeSocket newSocket(int family) {
    return socket(family, SOCK_STREAM, 0);
}
}  // namespace

// A connected pair of loopback sockets: WSAPoll waits on sockets only. Closes what it made and
// returns false when any step fails, or when the connection accepted is not its own.
bool makeWakePair(SocketHandle& readEnd, SocketHandle& writeEnd) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        return false;
    }
    BOOL exclusive = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    SOCKET w = INVALID_SOCKET;
    SOCKET r = INVALID_SOCKET;
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), len) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
        listen(listener, 1) == 0) {
        w = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (w != INVALID_SOCKET && connect(w, reinterpret_cast<sockaddr*>(&at), len) == 0) {
            sockaddr_in mine{};
            sockaddr_in peer{};
            int mineLen = sizeof mine;
            int peerLen = sizeof peer;
            r = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
            if (r != INVALID_SOCKET &&
                (getsockname(w, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
                 mine.sin_port != peer.sin_port || mine.sin_addr.s_addr != peer.sin_addr.s_addr)) {
                closesocket(r);
                r = INVALID_SOCKET;
            }
        }
    }
    closesocket(listener);
    if (r == INVALID_SOCKET || !setNonBlocking(r) || !setNonBlocking(w)) {
        if (r != INVALID_SOCKET) {
            closesocket(r);
        }
        if (w != INVALID_SOCKET) {
            closesocket(w);
        }
        return false;
    }
    readEnd = static_cast<SocketHandle>(r);
    writeEnd = static_cast<SocketHandle>(w);
    return true;
}
void wakeUp(SocketHandle writeEnd) {
    send(static_cast<SOCKET>(writeEnd), "x", 1, 0);
}
void closeWakeEnd(SocketHandle end) {
    closesocket(static_cast<SOCKET>(end));
}
#else
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif
int lastError() {
    return errno;
}
bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}
bool interrupted(int err) {
    return err == EINTR;
}
bool refusedError(int err) {
    return err == ECONNREFUSED;
}
bool unreachableError(int err) {
    return err == ENETUNREACH || err == EHOSTUNREACH || err == ENETDOWN || err == EADDRNOTAVAIL;
}
bool timedOutError(int err) {
    return err == ETIMEDOUT;
}
bool closeNative(NativeSocket s) {
    return close(s) == 0;
}
namespace {
int pollSockets(PollFd* fds, std::size_t count, int timeoutMs) {
    return poll(fds, static_cast<nfds_t>(count), timeoutMs);
}
bool setNonBlocking(NativeSocket s) {
    int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
NativeSocket newSocket(int family) {
    NativeSocket s = socket(family, SOCK_STREAM, 0);
    if (s >= 0) {
        fcntl(s, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    }
    return s;
}
}  // namespace

// A pipe: one byte written makes the read end readable for good (it is never read).
bool makeWakePair(SocketHandle& readEnd, SocketHandle& writeEnd) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        setNonBlocking(fd);
    }
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}
void wakeUp(SocketHandle writeEnd) {
    [[maybe_unused]] auto n = write(writeEnd, "x", 1);
}
void closeWakeEnd(SocketHandle end) {
    close(end);
}
#endif

SocketHandle openSocket(int family) {
    NativeSocket s = newSocket(family);
    SocketHandle h = static_cast<SocketHandle>(s);
    if (h == kNoSocket) {
        return kNoSocket;
    }
    if (!setNonBlocking(s)) {
        closeNative(s);
        return kNoSocket;
    }
    return h;
}

namespace {
// A token without a wake end is looked at this often.
constexpr int kCancelSliceMs = 20;
}  // namespace

Waited pollFor(PollFd* fds, std::size_t count, int timeoutMs, const CancelToken* cancel) {
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    const SocketHandle wake = cancel ? CancelAccess::wakeEnd(*cancel) : kNoSocket;
    const bool sliced = cancel && wake == kNoSocket;
    std::vector<PollFd> all(fds, fds + count);
    if (wake != kNoSocket) {
        PollFd p{};
        p.fd = native(wake);
        p.events = POLLIN;
        all.push_back(p);
    }
    for (;;) {
        if (isCancelled(cancel)) {
            return Waited::Cancelled;
        }
        int wait = -1;
        if (end != 0) {
            std::int64_t left = end - monotonicMs();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        if (sliced && (wait < 0 || wait > kCancelSliceMs)) {
            wait = kCancelSliceMs;
        }
        for (PollFd& p : all) {
            p.revents = 0;
        }
        int r = pollSockets(all.data(), all.size(), wait);
        if (r < 0) {
            if (interrupted(lastError())) {
                continue;
            }
            return Waited::Failed;
        }
        if (isCancelled(cancel)) {
            return Waited::Cancelled;
        }
        bool ready = false;
        for (std::size_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            ready = ready || all[i].revents != 0;
        }
        if (ready) {
            return Waited::Ready;
        }
        if (r == 0 && (!sliced || (end != 0 && monotonicMs() >= end))) {
            return Waited::TimedOut;
        }
    }
}

Waited waitReady(SocketHandle h, short events, int timeoutMs, const CancelToken* cancel) {
    PollFd p{};
    p.fd = native(h);
    p.events = events;
    return pollFor(&p, 1, timeoutMs, cancel);
}

IoResult sendOnce(SocketHandle h, const char* data, std::size_t size, const CancelToken* cancel) {
    IoResult s;
    do {
        s.cancelled = !unlessCancelled(cancel, [&] {
            s.n = send(native(h), data, static_cast<IoSize>(size), kSendFlags);
            s.err = s.n < 0 ? lastError() : 0;
        });
    } while (!s.cancelled && s.n < 0 && interrupted(s.err));
    return s;
}

IoResult receiveOnce(SocketHandle h, char* data, std::size_t size) {
    IoResult r;
    do {
        r.n = recv(native(h), data, static_cast<IoSize>(size), 0);
        r.err = r.n < 0 ? lastError() : 0;
    } while (r.n < 0 && interrupted(r.err));
    return r;
}

}  // namespace tallyhawk::socket_native
