// POP3 session and its socket layer. Blocking, every wait bounded. Does not link Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tallyhawk {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// Bounds on every wait, in milliseconds. The program always uses these; tests may lower them
// for their own process through setSocketBoundsForTesting (socket_api.h).
namespace pop3_limits {
inline constexpr int kConnectPerAddressMs = 15'000;
inline constexpr int kSendMs = 20'000;
inline constexpr int kReceiveMs = 20'000;
inline constexpr int kOperationMs = 60'000;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxListEntries = 1'000'000;
}  // namespace pop3_limits

// Network start-up and clean-up; the started flag is set once SOCKETINIT succeeds.
void SOCKETINIT();
void SOCKETEXIT();
bool socketStarted();

struct ListEntry {
    std::string number;  // message number as the server gives it, blanks trimmed
    double size = 0;     // size in octets

    bool operator==(const ListEntry&) const = default;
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
    std::string ReceiveLine();
    bool Close();

    // Implementation detail shared with the session: bytes received past the last line end,
    // and a deadline for the operation in progress (0 = none).
    std::string m_buffer;
    std::size_t m_bufferPos = 0;  // first byte of m_buffer not yet returned
    std::int64_t m_deadlineMs = 0;
};

class TPOP3 {
  public:
    static std::unique_ptr<TPOP3> New();

    TSocket oSocket;

    // host may carry a port: "host", "host:port", "[v6]", "[v6]:port"; port 0 means none given
    // (110, or the port in host).
    bool Connect(const std::string& host, int port = 0);
    // False when the server answers USER or PASS with -ERR, or when the credentials cannot be
    // sent safely (CR, LF or NUL); true otherwise.
    bool Login(const std::string& user, const std::string& password);
    std::vector<ListEntry> List(bool withSubjects = false);
    bool Close();
};

}  // namespace tallyhawk
