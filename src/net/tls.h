// TLS on a connected socket (OpenSSL; without TLS in the build every handshake fails).
#pragma once

#include <cstdint>
#include <string>

#include "net/socket_api.h"

namespace tallyhawk {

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
// The file set by it ("" for the system's store): other TLS clients of the program (the
// sign-in's token endpoint) trust what mail does.
std::string trustAnchors();

}  // namespace tallyhawk
