#include "net/tsocket.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace tallyhawk {

namespace {
constexpr std::size_t kReceiveBlock = 64 * 1024;
}  // namespace

TSocket::TSocket() {
    const SocketBounds bounds = socketBounds();
    nSendTimeout = bounds.sendMs;
    nReceiveTimeout = bounds.receiveMs;
    m_visitLeftMs = bounds.visitMs;
}

TSocket::~TSocket() {
    tlsClose(m_pTls);
    if (m_hSocket != kNoSocket) {
        SOCKETCLOSE(m_hSocket);
    }
}

void TSocket::SetSendTimeout(std::int32_t ms) {
    nSendTimeout = ms;
}

void TSocket::SetReceiveTimeout(std::int32_t ms) {
    nReceiveTimeout = ms;
}

void TSocket::setCancelToken(std::shared_ptr<CancelToken> token) {
    if (m_hSocket == kNoSocket) {
        m_pCancel = std::move(token);
    }
}

std::int64_t TSocket::waitEnd(std::int64_t now) const {
    if (m_deadlineMs != 0) {
        return m_deadlineMs;  // set within the visit's end when the operation began
    }
    return now + std::max<std::int64_t>(m_visitLeftMs, 0);
}

ReadEnd TSocket::overEnd(std::int64_t end) const {
    return m_deadlineMs == 0 || end >= m_visitEndMs ? ReadEnd::VisitOver : ReadEnd::TooSlow;
}

void TSocket::spend(std::int64_t since) {
    if (m_deadlineMs == 0) {
        m_visitLeftMs -= monotonicMs() - since;
    }
}

// m_deadlineMs is set only here, and never to 0, so 0 means no operation is in force.
OperationDeadline::OperationDeadline(TSocket& socket)
    : socket_(socket), saved_(socket.m_deadlineMs), started_(monotonicMs()) {
    std::int64_t end = started_ + socketBounds().operationMs;
    if (saved_ == 0) {
        socket.m_visitEndMs = started_ + std::max<std::int64_t>(socket.m_visitLeftMs, 0);
    } else {
        end = std::min(end, saved_);
    }
    socket.m_deadlineMs = std::min(end, socket.m_visitEndMs);
}

OperationDeadline::~OperationDeadline() {
    if (saved_ == 0) {
        socket_.m_visitLeftMs -= monotonicMs() - started_;
    }
    socket_.m_deadlineMs = saved_;
}

bool TSocket::Connect(const std::string& host, int port) {
    if (m_hSocket != kNoSocket) {
        Close();
    }
    SocketHandle handle = kNoSocket;
    const std::int64_t started = monotonicMs();
    m_receivedBytes = 0;
    m_connectEnd =
        connectSocket(handle, host, port, waitEnd(started), m_pCancel.get(), m_pLookups.get());
    spend(started);
    m_hSocket = handle;
    return m_connectEnd == ConnectOutcome::Connected;
}

bool TSocket::SendString(const std::string& data) {
    const std::int64_t started = monotonicMs();
    int wait;
    if (cancelled() || !nextWait(nSendTimeout, waitEnd(started), wait)) {
        return false;
    }
    const bool sent =
        m_pTls ? tlsSend(m_pTls, data, wait) : SOCKETSEND(m_hSocket, data, wait, m_pCancel.get());
    spend(started);
    return sent;
}

bool TSocket::ReceiveWholeLine(std::string& line) {
    line = ReceiveLine(LongLines::Stop);
    return m_readEnd == ReadEnd::Complete;
}

std::string TSocket::ReceiveLine(LongLines longLines) {
    std::string line;
    if (cancelled()) {
        m_readEnd = ReadEnd::Cancelled;
        return line;
    }
    bool cut = false;  // the line is longer than kept; the rest is being dropped
    auto keep = [&](const char* bytes, std::size_t n) {
        std::size_t room = socket_limits::kMaxLineBytes - line.size();
        if (n > room) {
            n = room;
            cut = true;
        }
        line.append(bytes, n);
    };
    for (;;) {
        if (m_bufferPos < m_buffer.size()) {
            const char* start = m_buffer.data() + m_bufferPos;
            const std::size_t avail = m_buffer.size() - m_bufferPos;
            const char* lf = start;  // a plain loop: reply lines are too short for memchr to pay
            const char* const stop = start + avail;
            while (lf != stop && *lf != '\n') {
                ++lf;
            }
            if (lf != stop) {
                const auto n = static_cast<std::size_t>(lf - start);
                keep(start, n);
                m_bufferPos += n + 1;
                if (!cut && !line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                m_readEnd = cut ? ReadEnd::TooLong : ReadEnd::Complete;
                return line;
            }
            keep(start, avail);
            m_bufferPos = m_buffer.size();
            if (cut && longLines == LongLines::Stop) {
                m_readEnd = ReadEnd::TooLong;
                return line;
            }
        }
        if (!refill()) {
            return line;
        }
    }
}

bool TSocket::ReceiveBytes(std::size_t count, std::string& out) {
    if (cancelled()) {
        m_readEnd = ReadEnd::Cancelled;
        return false;
    }
    for (;;) {
        const std::size_t take = std::min(count, m_buffer.size() - m_bufferPos);
        out.append(m_buffer, m_bufferPos, take);
        m_bufferPos += take;
        count -= take;
        if (count == 0) {
            m_readEnd = ReadEnd::Complete;
            return true;
        }
        if (!refill()) {
            return false;
        }
    }
}

// Receives the next block into the emptied buffer; false when none came, m_readEnd saying why.
bool TSocket::refill() {
    m_buffer.clear();
    m_bufferPos = 0;
    if (cancelled()) {
        m_readEnd = ReadEnd::Cancelled;
        return false;
    }
    if (m_hSocket == kNoSocket) {
        m_readEnd = ReadEnd::Broken;
        return false;
    }
    const std::int64_t started = monotonicMs();
    const std::int64_t end = waitEnd(started);
    int wait;
    if (!nextWait(nReceiveTimeout, end, wait)) {
        m_readEnd = overEnd(end);
        return false;
    }
    m_buffer.resize(kReceiveBlock);
    int n = m_pTls ? tlsReceive(m_pTls, m_buffer, wait)
                   : SOCKETRECEIVE(m_hSocket, m_buffer, wait, m_pCancel.get());
    spend(started);
    m_buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) {
        m_receivedBytes += static_cast<std::size_t>(n);
        return true;
    }
    // A receive that fails says no more; the clock tells a silent peer from a broken one.
    const std::int64_t now = monotonicMs();
    if (cancelled()) {
        m_readEnd = ReadEnd::Cancelled;
    } else if (n == 0) {
        m_readEnd = ReadEnd::Closed;
    } else if (now >= end) {
        m_readEnd = overEnd(end);
    } else if (now - started >= wait) {
        m_readEnd = ReadEnd::TimedOut;
    } else {
        m_readEnd = ReadEnd::Broken;
    }
    return false;
}

bool TSocket::Close() {
    m_buffer.clear();
    m_bufferPos = 0;
    tlsClose(m_pTls);
    return SOCKETCLOSE(m_hSocket);
}

TlsOutcome TSocket::startTls(const std::string& host, std::string* why) {
    if (cancelled()) {
        return TlsOutcome::Cancelled;
    }
    const std::int64_t started = monotonicMs();
    const std::int64_t end = waitEnd(started);
    int wait;
    if (m_hSocket == kNoSocket || m_pTls || m_bufferPos != m_buffer.size() ||
        !nextWait(nReceiveTimeout, end, wait)) {
        if (why) {
            *why = m_bufferPos != m_buffer.size() ? "clear text before the TLS handshake"
                                                  : "TLS handshake failed";
        }
        return TlsOutcome::Failed;
    }
    m_peerCertificate = {};
    const TlsOutcome outcome = tlsStart(m_hSocket, host, m_pTls, wait, end, m_pCancel.get(), why,
                                        m_certPin, &m_peerCertificate);
    spend(started);
    return outcome;
}

std::string waitText(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string readEndReason(const TSocket& socket) {
    switch (socket.m_readEnd) {
        case ReadEnd::Closed:
            return "connection closed";
        case ReadEnd::TimedOut:
            return "no answer in " + waitText(socket.nReceiveTimeout);
        case ReadEnd::TooSlow:
            return "no complete answer in " + waitText(socketBounds().operationMs);
        case ReadEnd::VisitOver:
            return "visit not done in " + waitText(socketBounds().visitMs);
        case ReadEnd::TooLong:
            return "answer line too long";
        case ReadEnd::Cancelled:
            return "cancelled";
        case ReadEnd::Complete:
        case ReadEnd::Broken:
            break;
    }
    return "connection broken";
}

}  // namespace tallyhawk
