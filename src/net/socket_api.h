// The socket functions under TSocket: POSIX sockets, Winsock on Windows. Every wait is bounded
// by the time-out given, can be ended from another thread through a CancelToken, and a send
// never raises SIGPIPE.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// How a connect ended.
enum class ConnectOutcome {
    Connected,
    NoSuchHost,      // the name has no address
    LookupFailed,    // the resolver failed, or did not answer within the look-up bound
    TooManyLookups,  // so many look-ups are still waiting for the resolver that none may start
    Refused,         // every address refused the connection (at least one did, none timed out)
    Unreachable,     // no route to any address
    TimedOut,        // an address did not answer within its bound, or the deadline passed
    Cancelled,       // the CancelToken was cancelled
    Failed,          // not started, an unusable host or port, no socket could be made
};

namespace socket_native {
struct Lookup;
}

// Look-ups that the connects given this share: a host name is looked up once for all of them,
// a connect to a name whose look-up is under way waits for that one, and the answer (or the
// look-up bound having passed without one) stands for every later connect to that name. The
// addresses of a name looked up for one port serve every port. A check pass holds one for its
// visits. Connects on several threads may share it.
class NameLookups {
  public:
    NameLookups();
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

  private:
    friend struct NameLookupsAccess;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<socket_native::Lookup>> byHost_;
};

// Network start-up and clean-up; the started flag is set once SOCKETINIT succeeds.
void SOCKETINIT();
void SOCKETEXIT();
bool socketStarted();

// Connects to host (a name, or an IPv4/IPv6 literal without brackets) on port. A name is looked
// up on a thread of its own for at most the look-up bound. The addresses are tried side by side
// (happy eyeballs): the families alternate, starting with the resolver's first; the next address
// starts when the attempt before it has run for the attempt delay unanswered, or at once when
// it failed; the first to connect wins and the others are closed. Each attempt runs for at most
// the per-address bound and all of it ends by deadlineMs (monotonicMs() time; 0 = no overall
// deadline). When no attempt connected, a socket that never tried to connect is handed back in
// handle once any socket was made, so that a later SOCKETCLOSE releases it and nothing can go
// out over it; handle is kNoSocket when no socket was made or the host did not resolve. A name
// is looked up through lookups when given.
ConnectOutcome connectSocket(SocketHandle& handle, const std::string& host, int port,
                             std::int64_t deadlineMs = 0, const CancelToken* cancel = nullptr,
                             NameLookups* lookups = nullptr);
// connectSocket, true when it connected.
bool SOCKETCONNECT(SocketHandle& handle, const std::string& host, int port,
                   std::int64_t deadlineMs = 0, const CancelToken* cancel = nullptr);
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

// TLS on a connected socket. The session wraps the socket; the socket itself stays owned by
// whoever holds the handle (SOCKETCLOSE after tlsClose).
struct TlsSession;

enum class TlsOutcome {
    Ok,
    Failed,          // no handshake: the peer closed, timed out or speaks no acceptable TLS
    BadCertificate,  // the peer's certificate did not verify for this host name or address
    Cancelled,       // the CancelToken was cancelled
};

// What a server's certificate says, for its user to decide whether to trust it.
struct PeerCertificate {
    std::string subject;
    std::string issuer;
    std::string notBefore;  // "2026-12-25 15:04 UTC"
    std::string notAfter;
    std::string sha256;  // of the certificate's DER form: 32 hex pairs joined by colons
    // It was refused for a reason its user may overrule by trusting this very certificate: not
    // trusted, naming another server, or not the one trusted before.
    bool trustable = false;

    bool operator==(const PeerCertificate&) const = default;
};

// Whether two fingerprints are the same, whatever their letter case and colons.
bool sameFingerprint(const std::string& a, const std::string& b);

// Runs the client handshake on handle (TLS 1.2 or newer), sending host as SNI when it is a
// name, and verifying the chain against the trust anchors and the certificate against host
// (an IP literal against the certificate's IP addresses). With a pin (a SHA-256 fingerprint,
// as PeerCertificate gives it), the one certificate with that fingerprint is accepted instead,
// while its dates hold, and any other is refused as "certificate changed". Each wait is at
// most waitMs (-1: no limit) and the whole handshake ends by deadlineMs (monotonicMs() time;
// 0 = none). On Ok, session holds the new TLS session, which keeps cancel for all its waits;
// otherwise it stays nullptr and why, when given, gets a few words on the certificate or the
// handshake ("certificate expired"). peer, when given, gets the server's certificate whenever
// one came.
TlsOutcome tlsStart(SocketHandle handle, const std::string& host, TlsSession*& session, int waitMs,
                    std::int64_t deadlineMs, const CancelToken* cancel = nullptr,
                    std::string* why = nullptr, const std::string& pin = {},
                    PeerCertificate* peer = nullptr);
// SOCKETSEND and SOCKETRECEIVE through the TLS session, with the same results.
bool tlsSend(TlsSession* session, const std::string& data, int timeoutMs);
int tlsReceive(TlsSession* session, std::string& buffer, int timeoutMs);
// Says goodbye to the peer when the session is still sound and not cancelled (without waiting
// for its answer) and frees the session; session becomes nullptr. The socket is not closed.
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

// Test-only: answers host name look-ups in place of the system's resolver: the addresses
// (numeric IPv4 or IPv6, each with its port) in the order given; none means no such host. It
// runs on the look-up thread and may take as long as it likes. An empty function restores the
// system's resolver. Numeric hosts never reach it.
using NameResolverForTesting =
    std::function<std::vector<std::pair<std::string, int>>(const std::string& host, int port)>;
void setNameResolverForTesting(NameResolverForTesting resolver);
// Look-ups whose thread has not finished yet, including those a connect has given up on.
int nameLookupsInFlight();

}  // namespace tallyhawk
