// The connection a mail session talks over: one socket, its time-outs and what it has
// received past the last line end. Blocking, every wait bounded. Does not link Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pop3/socket_api.h"

namespace tallyhawk {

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
    std::string ReceiveLine();
    bool Close();

    // Puts TLS on the connected socket (see tlsStart); from then on every send
    // and receive goes through it, and Close ends it before releasing the socket.
    TlsOutcome startTls(const std::string& host);

    // Implementation detail shared with the session: bytes received past the last line end,
    // and a deadline for the operation in progress (0 = none).
    std::string m_buffer;
    std::size_t m_bufferPos = 0;  // first byte of m_buffer not yet returned
    std::int64_t m_deadlineMs = 0;
    TlsSession* m_pTls = nullptr;  // nullptr: plain connection
};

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
