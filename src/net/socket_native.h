// What the socket layer's own files share, and nothing outside them uses: the platform's socket
// calls, Winsock or POSIX, and the bounded waits that a CancelToken can end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "net/socket_api.h"
#include "net/socket_connect.h"

namespace tallyhawk {

// What the waits need of a token beyond its public face.
struct CancelAccess {
    static SocketHandle wakeEnd(const CancelToken& token) { return token.wakeRead_; }
    static std::mutex& gate(const CancelToken& token) { return token.gate_; }
};

namespace socket_native {

#ifdef _WIN32
using NativeSocket = SOCKET;
using PollFd = WSAPOLLFD;
using IoSize = int;
#else
using NativeSocket = int;
using PollFd = pollfd;
using IoSize = std::size_t;
#endif

int lastError();
bool wouldBlock(int err);
bool interrupted(int err);
bool refusedError(int err);
bool unreachableError(int err);
bool timedOutError(int err);
bool closeNative(NativeSocket s);

// A pair whose read end becomes readable for good once wakeUp has written to the other end.
bool makeWakePair(SocketHandle& readEnd, SocketHandle& writeEnd);
void wakeUp(SocketHandle writeEnd);
void closeWakeEnd(SocketHandle end);

inline NativeSocket native(SocketHandle h) {
    return static_cast<NativeSocket>(h);
}

// A socket created for the socket layer, non-blocking so that every wait goes through poll.
SocketHandle openSocket(int family);

inline bool isCancelled(const CancelToken* cancel) {
    return cancel && cancel->cancelled();
}

// How a wait ended.
enum class Waited { Ready, TimedOut, Failed, Cancelled };

// Waits until one of fds is ready (its revents say which), at most timeoutMs (-1: no limit), or
// until cancel is cancelled.
Waited pollFor(PollFd* fds, std::size_t count, int timeoutMs, const CancelToken* cancel);
Waited waitReady(SocketHandle h, short events, int timeoutMs, const CancelToken* cancel);

// Runs call (a send or a connect) unless cancel is cancelled; under the token's gate, so that
// none starts once cancel() has returned. False when it did not run.
template <class Call>
bool unlessCancelled(const CancelToken* cancel, Call call) {
    if (!cancel) {
        call();
        return true;
    }
    std::lock_guard lock(CancelAccess::gate(*cancel));
    if (cancel->cancelled()) {
        return false;
    }
    call();
    return true;
}

// What one send() or recv() did: n bytes, or n < 0 with err; cancelled when a send did not
// start.
struct IoResult {
    long long n = -1;
    int err = 0;
    bool cancelled = false;
};
// One send() of data, again when a signal interrupted it.
IoResult sendOnce(SocketHandle h, const char* data, std::size_t size, const CancelToken* cancel);
// One recv() into data, again when a signal interrupted it.
IoResult receiveOnce(SocketHandle h, char* data, std::size_t size);

// One address to connect to.
struct Endpoint {
    int family = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The addresses of host, waiting for the resolver at most the look-up bound and not past
// deadlineMs; through shared when given. An IP literal needs no resolver. False with why when
// there are none.
bool lookUp(const std::string& host, int port, std::int64_t deadlineMs, const CancelToken* cancel,
            NameLookups* shared, std::vector<Endpoint>& out, ConnectOutcome& why);

}  // namespace socket_native
}  // namespace tallyhawk
