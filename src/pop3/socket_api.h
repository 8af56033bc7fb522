// The socket functions under TSocket: POSIX sockets, Winsock on Windows. Every wait is bounded
// by the time-out given, and a send never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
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
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
}  // namespace socket_limits

// Network start-up and clean-up; the started flag is set once SOCKETINIT succeeds.
void SOCKETINIT();
void SOCKETEXIT();
bool socketStarted();

// Connects to host (a name, or an IPv4/IPv6 literal without brackets) on port, trying every
// address the host resolves to, each for at most the per-address bound and all of them before
// deadlineMs (monotonicMs() time; 0 = no overall deadline). The socket of the last attempt is
// handed back in handle even when it did not connect, so that a later SOCKETCLOSE releases it;
// handle is kNoSocket when no socket was created or the host did not resolve.
bool SOCKETCONNECT(SocketHandle& handle, const std::string& host, int port,
                   std::int64_t deadlineMs = 0);
// Sends all of data, waiting at most timeoutMs (-1: no limit) for the peer to take it.
bool SOCKETSEND(SocketHandle handle, const std::string& data, int timeoutMs);
// One receive of at most buffer.size() bytes into buffer, waiting at most timeoutMs (-1: no
// limit). Returns the byte count, 0 when the peer closed, -1 on failure or time-out.
int SOCKETRECEIVE(SocketHandle handle, std::string& buffer, int timeoutMs);
// Releases the socket; true when there was one and closing it succeeded. handle becomes
// kNoSocket in every case.
bool SOCKETCLOSE(SocketHandle& handle);

// TLS on a connected socket. The session wraps the socket; the socket itself stays owned by
// whoever holds the handle (SOCKETCLOSE after tlsClose).
struct TlsSession;

enum class TlsOutcome {
    Ok,
    Failed,          // no handshake: the peer closed, timed out or speaks no acceptable TLS
    BadCertificate,  // the peer's certificate did not verify for this host name or address
};

// Runs the client handshake on handle (TLS 1.2 or newer), sending host as SNI when it is a
// name, and verifying the chain against the trust anchors and the certificate against host
// (an IP literal against the certificate's IP addresses). Each wait is at most waitMs (-1: no
// limit) and the whole handshake ends by deadlineMs (monotonicMs() time; 0 = none). On Ok,
// session holds the new TLS session; otherwise it stays nullptr.
TlsOutcome tlsStart(SocketHandle handle, const std::string& host, TlsSession*& session, int waitMs,
                    std::int64_t deadlineMs);
// SOCKETSEND and SOCKETRECEIVE through the TLS session, with the same results.
bool tlsSend(TlsSession* session, const std::string& data, int timeoutMs);
int tlsReceive(TlsSession* session, std::string& buffer, int timeoutMs);
// Says goodbye to the peer when the session is still sound (without waiting for its answer)
// and frees the session; session becomes nullptr. The socket is not closed.
void tlsClose(TlsSession*& session);
// Test-only: verify peers against the certificates in this PEM file instead of the system's
// trust store ("" restores the system store). Not called by the program.
void setTrustAnchorsForTesting(const std::string& caFile);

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
};
SocketBounds socketBounds();
// Test-only: replaces the bounds for the whole process (new socket objects and operations
// started afterwards use them). Not called by the program.
void setSocketBoundsForTesting(const SocketBounds& bounds);
// Test-only: sets or clears the started flag, to show what a failed start-up does.
void setSocketStartedForTesting(bool started);

}  // namespace tallyhawk
