// The socket layer's face: start-up and its bounds, the cancel token, sends, receives and close.
#include "net/socket_api.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "net/socket_native.h"

namespace tallyhawk {

using namespace socket_native;

namespace {

std::atomic<bool> gStarted{false};
std::once_flag gInitOnce;
std::mutex gBoundsMutex;
SocketBounds gBounds;

}  // namespace

CancelToken::CancelToken() {
    makeWakePair(wakeRead_, wakeWrite_);  // on failure both stay kNoSocket: the waits poll the flag
}

CancelToken::~CancelToken() {
    if (wakeRead_ != kNoSocket) {
        closeWakeEnd(wakeRead_);
        closeWakeEnd(wakeWrite_);
    }
}

void CancelToken::cancel() {
    {
        std::lock_guard lock(gate_);
        if (cancelled_.exchange(true)) {
            return;
        }
    }
    if (wakeWrite_ != kNoSocket) {
        wakeUp(wakeWrite_);
    }
}

std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool nextWait(int perWaitMs, std::int64_t endMs, int& waitMs) {
    waitMs = perWaitMs;
    if (endMs == 0) {
        return true;
    }
    std::int64_t left = endMs - monotonicMs();
    if (left <= 0) {
        return false;
    }
    if (waitMs < 0 || left < waitMs) {
        waitMs = static_cast<int>(left);
    }
    return true;
}

void SOCKETINIT() {
    std::call_once(gInitOnce, [] {
#ifdef _WIN32
        // 2.2 rather than 1.1: name lookup for IPv6 needs it.
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
            gStarted = true;
        }
#else
        gStarted = true;
#endif
    });
}

void SOCKETEXIT() {
    if (gStarted) {
#ifdef _WIN32
        WSACleanup();
#endif
    }
}

bool socketStarted() {
    return gStarted;
}

void setSocketStartedForTesting(bool started) {
    gStarted = started;
}

SocketBounds socketBounds() {
    std::lock_guard lock(gBoundsMutex);
    return gBounds;
}

void setSocketBoundsForTesting(const SocketBounds& bounds) {
    std::lock_guard lock(gBoundsMutex);
    gBounds = bounds;
}

bool SOCKETSEND(SocketHandle handle, const std::string& data, int timeoutMs,
                const CancelToken* cancel) {
    if (!gStarted || handle == kNoSocket || isCancelled(cancel)) {
        return false;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const IoResult s = sendOnce(handle, p, left, cancel);
        if (s.cancelled) {
            return false;
        }
        if (s.n > 0) {
            p += s.n;
            left -= static_cast<std::size_t>(s.n);
            continue;
        }
        if (s.n < 0 && !wouldBlock(s.err)) {
            return false;
        }
        int wait = -1;
        if (!nextWait(-1, end, wait)) {
            return false;
        }
        if (waitReady(handle, POLLOUT, wait, cancel) != Waited::Ready) {
            return false;
        }
    }
    return true;
}

int SOCKETRECEIVE(SocketHandle handle, std::string& buffer, int timeoutMs,
                  const CancelToken* cancel) {
    if (!gStarted || handle == kNoSocket || buffer.empty()) {
        return 0;
    }
    if (isCancelled(cancel)) {
        return -1;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
        const IoResult r = receiveOnce(handle, buffer.data(), buffer.size());
        if (r.n >= 0) {
            return static_cast<int>(r.n);
        }
        if (!wouldBlock(r.err)) {
            return -1;
        }
        int wait = -1;
        if (!nextWait(-1, end, wait)) {
            return -1;
        }
        if (waitReady(handle, POLLIN, wait, cancel) != Waited::Ready) {
            return -1;
        }
    }
}
bool SOCKETCLOSE(SocketHandle& handle) {
    bool closed = false;
    if (gStarted && handle != kNoSocket) {
        closed = closeNative(native(handle));
    }
    handle = kNoSocket;
    return closed;
}

}  // namespace tallyhawk
