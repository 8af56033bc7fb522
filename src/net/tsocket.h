// One connection: one socket, its time-outs and what it has received past the last line end.
// Blocking, every wait bounded, each visit's waits together bounded too. Used from one thread at a time; only its CancelToken's cancel() may come from
// another. Does not link Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/name_lookup.h"
#include "net/socket_api.h"
#include "net/socket_connect.h"
#include "net/tls.h"

namespace tallyhawk {

// How the last ReceiveLine or ReceiveBytes ended.
enum class ReadEnd {
    Complete,   // the line's LF came, or all the bytes asked for
    TooLong,    // the line was longer than socket_limits::kMaxLineBytes; its start was kept
    Closed,     // the peer closed the connection first
    TimedOut,   // nothing came within the receive time-out
    TooSlow,    // the operation's deadline passed first
    VisitOver,  // the visit's time ran out first
    Broken,     // the connection failed (reset, TLS error) or there is no socket
    Cancelled,  // the cancel token was cancelled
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

    // The token another thread may cancel to end this socket's waits; given before Connect and
    // kept for the socket's life (ignored while a socket is held). After a cancel, Connect,
    // startTls, every send and every read fail at once (m_readEnd Cancelled, m_connectEnd
    // Cancelled) and Close releases the socket without a goodbye.
    void setCancelToken(std::shared_ptr<CancelToken> token);
    bool cancelled() const { return m_pCancel && m_pCancel->cancelled(); }
    // The look-ups Connect shares with other sockets (a pass's visits); none: its own.
    void setNameLookups(std::shared_ptr<NameLookups> lookups) { m_pLookups = std::move(lookups); }

    bool Connect(const std::string& host, int port);
    bool SendString(const std::string& data);
    std::string ReceiveLine(LongLines longLines = LongLines::Skip);
    // One line that must come whole (a longer one stops the read): false when it did not, and
    // m_readEnd says why.
    bool ReceiveWholeLine(std::string& line);
    // Appends exactly count bytes to out, taking what was received past the last line first.
    // False when the connection ended before (m_readEnd says how).
    bool ReceiveBytes(std::size_t count, std::string& out);
    bool Close();

    // Puts TLS on the connected socket (see tlsStart); from then on every send and receive goes
    // through it, and Close ends it before releasing the socket. Failed when bytes received in
    // the clear are still unread: they would pass as protected. why as for tlsStart.
    TlsOutcome startTls(const std::string& host, std::string* why = nullptr);

    // Implementation detail shared with the session: bytes received past the last line end,
    // and a deadline for the operation in progress (0 = none).
    std::string m_buffer;
    std::size_t m_bufferPos = 0;  // first byte of m_buffer not yet returned
    std::int64_t m_deadlineMs = 0;
    // What is left of the visit's time. Each session operation (OperationDeadline) spends the
    // time it takes, and none of its waits runs past what was left when it began; a wait
    // outside an operation spends its own time. Time between operations (a password prompt)
    // is not spent. A new object holds the visit bound.
    std::int64_t m_visitLeftMs;
    std::int64_t m_visitEndMs = 0;  // while an operation is in force: when the visit's time ends
    TlsSession* m_pTls = nullptr;   // nullptr: plain connection
    // The fingerprint of the one certificate to accept (see tlsStart); "": the trust store's.
    std::string m_certPin;
    // The certificate the last TLS handshake was shown; empty when none came.
    PeerCertificate m_peerCertificate;
    ReadEnd m_readEnd = ReadEnd::Complete;
    ConnectOutcome m_connectEnd = ConnectOutcome::Failed;  // how the last Connect ended
    std::size_t m_receivedBytes = 0;  // read since the last Connect (a TLS handshake's not)

  private:
    bool refill();
    // The end of a wait starting now: the operation's deadline or the visit's end, whichever
    // comes first.
    std::int64_t waitEnd(std::int64_t now) const;
    // How a read that met the end of its wait (from waitEnd) ended.
    ReadEnd overEnd(std::int64_t end) const;
    void spend(std::int64_t since);

    std::shared_ptr<CancelToken> m_pCancel;
    std::shared_ptr<NameLookups> m_pLookups;
};

// A few words on why the last read of the socket came short: "connection closed", "no answer
// in 20 s", "no complete answer in 60 s", "visit not done in 30 s", "answer line too long",
// "cancelled", "connection broken".
std::string readEndReason(const TSocket& socket);
// A bound as people read it: "20 s", or "500 ms" when it is no whole number of seconds.
std::string waitText(int ms);

// Puts a deadline on one whole session operation: the operation bound, and never past what is
// left of the visit. Spends the operation's time from the visit and restores the previous
// deadline afterwards. An operation inside another keeps within the outer one's deadline.
class OperationDeadline {
  public:
    explicit OperationDeadline(TSocket& socket);
    ~OperationDeadline();
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;

  private:
    TSocket& socket_;
    std::int64_t saved_;
    std::int64_t started_;
};

}  // namespace tallyhawk
