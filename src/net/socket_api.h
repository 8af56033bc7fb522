// The socket functions under TSocket: POSIX sockets, Winsock on Windows. Every wait is bounded
// by the time-out given, can be ended from another thread through a CancelToken, and a send
// never raises SIGPIPE. Connecting is in socket_connect.h, TLS in tls.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tallyhawk {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// Bounds on every wait, in milliseconds, and on a line's length. The program always uses
// these; tests may lower the waits for their own process through setSocketBoundsForTesting.
namespace socket_limits {
inline constexpr int kConnectPerAddressMs = 15'000;
inline constexpr int kSendMs = 20'000;
inline constexpr int kReceiveMs = 20'000;
inline constexpr int kOperationMs = 60'000;
// A host name look-up; it runs on a thread of its own, so giving up on it never waits for it.
inline constexpr int kLookupMs = 15'000;
// Look-up threads that may run at one time, those given up on included: a resolver that never
// answers gathers no more than this many, and later look-ups fail at once ("too many name
// look-ups pending"). A pass makes one look-up per host name, so that is two passes of 16
// accounts on names of their own.
inline constexpr int kMaxLookupThreads = 32;
// All the waits of one visit together (TSocket): whatever the server does, a visit's network
// time ends within this.
inline constexpr int kVisitMs = 30'000;
// How long an unanswered connect attempt runs alone before the next address is tried beside it.
inline constexpr int kAttemptDelayMs = 250;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
}  // namespace socket_limits

// Ends the waits of one session from another thread: a left click on the tray while a visit is
// waiting for its server. The session's thread gives the token to everything it calls;
// cancel() is the one call that may come from any thread, at any time, any number of times,
// and nothing else of the socket layer, TSocket or the sessions may be used from two threads.
// Once cancel() has returned, every wait that was given the token ends at once with its own
// outcome (not a network failure), no send, connect or TLS goodbye starts any more, and reads
// return nothing. The token must outlive every call it was given to (share it).
class CancelToken {
  public:
    CancelToken();
    ~CancelToken();
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel();
    bool cancelled() const { return cancelled_.load(); }

  private:
    friend struct CancelAccess;
    std::atomic<bool> cancelled_{false};
    // Held around each send and connect, so that none starts after cancel() has returned.
    mutable std::mutex gate_;
    // What the waits poll beside their sockets: readable once cancelled. kNoSocket when it
    // could not be made; the waits then look at the flag every few milliseconds instead.
    SocketHandle wakeRead_ = kNoSocket;
    SocketHandle wakeWrite_ = kNoSocket;
};

// Network start-up and clean-up; the started flag is set once SOCKETINIT succeeds.
void SOCKETINIT();
void SOCKETEXIT();
bool socketStarted();

// Sends all of data, waiting at most timeoutMs (-1: no limit) for the peer to take it.
bool SOCKETSEND(SocketHandle handle, const std::string& data, int timeoutMs,
                const CancelToken* cancel = nullptr);
// One receive of at most buffer.size() bytes into buffer, waiting at most timeoutMs (-1: no
// limit). Returns the byte count, 0 when the peer closed, -1 on failure, time-out or cancel.
int SOCKETRECEIVE(SocketHandle handle, std::string& buffer, int timeoutMs,
                  const CancelToken* cancel = nullptr);
// Releases the socket; true when there was one and closing it succeeded. handle becomes
// kNoSocket in every case.
bool SOCKETCLOSE(SocketHandle& handle);

// Milliseconds of a monotonic clock, for deadlines.
std::int64_t monotonicMs();

// How long the next wait may take: at most perWaitMs (negative: no limit of its own) and not
// past endMs (0: none). False when endMs has passed.
bool nextWait(int perWaitMs, std::int64_t endMs, int& waitMs);

// The bounds in force, in milliseconds. The program always runs with the constants of
// socket_limits; only tests lower them, so that a bounded wait can be shown in seconds.
struct SocketBounds {
    int connectPerAddressMs = socket_limits::kConnectPerAddressMs;
    int sendMs = socket_limits::kSendMs;
    int receiveMs = socket_limits::kReceiveMs;
    int operationMs = socket_limits::kOperationMs;
    int lookupMs = socket_limits::kLookupMs;
    int lookupThreads = socket_limits::kMaxLookupThreads;
    int visitMs = socket_limits::kVisitMs;
    int attemptDelayMs = socket_limits::kAttemptDelayMs;
};
SocketBounds socketBounds();
// Test-only: replaces the bounds for the whole process (new socket objects and operations
// started afterwards use them). Not called by the program.
void setSocketBoundsForTesting(const SocketBounds& bounds);
// Test-only: sets or clears the started flag, to show what a failed start-up does.
void setSocketStartedForTesting(bool started);

}  // namespace tallyhawk
