// The connection a mail session talks over: one socket, its time-outs and what it has
// received past the last line end. Blocking, every wait bounded. Does not link Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pop3/server_address.h"
#include "pop3/socket_api.h"

namespace tallyhawk {

// How the last ReceiveLine or ReceiveBytes ended.
enum class ReadEnd {
    Complete,  // the line's LF came, or all the bytes asked for
    TooLong,   // the line was longer than socket_limits::kMaxLineBytes; its start was kept
    Closed,    // the peer closed the connection first
    TimedOut,  // nothing came within the receive time-out
    TooSlow,   // the operation's deadline passed first
    Broken,    // the connection failed (reset, TLS error) or there is no socket
};

// What a long line does to ReceiveLine.
enum class LongLines {
    Skip,  // keep the first kMaxLineBytes, drop the rest up to the line end: the next line follows
    Stop,  // return at the cap, leaving the rest unread: for a session that gives up on it
};

class TSocket {
  public:
    TSocket();
    ~TSocket();
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    SocketHandle m_hSocket = kNoSocket;
    std::int32_t nSendTimeout;     // ms; a new object holds the send bound
    std::int32_t nReceiveTimeout;  // ms; a new object holds the receive bound

    void SetSendTimeout(std::int32_t ms);
    void SetReceiveTimeout(std::int32_t ms);

    bool Connect(const std::string& host, int port);
    bool SendString(const std::string& data);
    std::string ReceiveLine(LongLines longLines = LongLines::Skip);
    // Appends exactly count bytes to out, taking what was received past the last line first.
    // False when the connection ended before (m_readEnd says how).
    bool ReceiveBytes(std::size_t count, std::string& out);
    bool Close();

    // Puts TLS on the connected socket (see tlsStart); from then on every send and receive goes
    // through it, and Close ends it before releasing the socket. Failed when bytes received in
    // the clear are still unread: they would pass as protected.
    TlsOutcome startTls(const std::string& host);

    // Implementation detail shared with the session: bytes received past the last line end,
    // and a deadline for the operation in progress (0 = none).
    std::string m_buffer;
    std::size_t m_bufferPos = 0;  // first byte of m_buffer not yet returned
    std::int64_t m_deadlineMs = 0;
    TlsSession* m_pTls = nullptr;  // nullptr: plain connection
    ReadEnd m_readEnd = ReadEnd::Complete;

  private:
    bool refill();
};

// Why the last Connect of a session failed.
enum class ConnectFailure {
    None,         // it did not fail
    Address,      // the server text names no host and port we can use
    Network,      // no connection, or the connection broke during the set-up
    NoStartTls,   // STLS/STARTTLS was asked for but the server does not offer it, or refused it
    TlsRequired,  // a plain connection, and the server takes no credentials without TLS
    Tls,          // the TLS handshake failed for a reason other than the certificate
    Certificate,  // the server's certificate did not verify
    Protocol,     // the server's answer is not one the protocol allows
    NoTls,        // the server text asks for TLS and this build has none (kNoTlsReason)
};

// Why a build without TLS (the TALLYHAWK_TLS build option off) refuses a server that asks for
// TLS, from the first byte or by an upgrade: it is never tried in the clear instead.
inline constexpr const char* kNoTlsReason = "TLS not available in this build";

// Opens the connection to the address and, for TLS from the first byte, hand-shakes. Network
// leaves the socket as Connect handed it back; any other failure closes it. Without TLS in the
// build, an address that asks for it is refused (NoTls) before anything is sent.
ConnectFailure openConnection(TSocket& socket, const ServerAddress& address);
// Hand-shakes TLS on the connected socket now; closes it when that fails.
ConnectFailure secureConnection(TSocket& socket, const std::string& host);

// A server's own words fit for a reason shown to the user and logged: control bytes become
// blanks, blanks at the ends go, and at most kMaxServerTextBytes stay, never half a UTF-8
// character.
inline constexpr std::size_t kMaxServerTextBytes = 100;
std::string serverText(std::string_view text);

// Puts a deadline on one whole session operation, restoring the previous one afterwards.
class OperationDeadline {
  public:
    explicit OperationDeadline(TSocket& socket) : socket_(socket), saved_(socket.m_deadlineMs) {
        socket_.m_deadlineMs = monotonicMs() + socketBounds().operationMs;
    }
    ~OperationDeadline() { socket_.m_deadlineMs = saved_; }
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;

  private:
    TSocket& socket_;
    std::int64_t saved_;
};

}  // namespace tallyhawk
