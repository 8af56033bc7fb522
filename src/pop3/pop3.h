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

// A TLS session over a socket (socket_api.cpp); opaque here so that this header needs no
// TLS library.
struct TlsSession;

enum class TlsOutcome {
    Ok,
    Failed,          // no handshake: the peer closed, timed out or speaks no acceptable TLS
    BadCertificate,  // the peer's certificate did not verify for this host name or address
};

// Bounds on every wait, in milliseconds. The program always uses these; tests may lower them
// for their own process through setSocketBoundsForTesting (socket_api.h).
namespace pop3_limits {
inline constexpr int kConnectPerAddressMs = 15'000;
inline constexpr int kSendMs = 20'000;
inline constexpr int kReceiveMs = 20'000;
inline constexpr int kOperationMs = 60'000;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxListEntries = 1'000'000;
inline constexpr std::size_t kMaxCapaLines = 1'000;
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

    // Puts TLS on the connected socket (see tlsStart in socket_api.h); from then on every send
    // and receive goes through it, and Close ends it before releasing the socket.
    TlsOutcome startTls(const std::string& host);

    // Implementation detail shared with the session: bytes received past the last line end,
    // and a deadline for the operation in progress (0 = none).
    std::string m_buffer;
    std::size_t m_bufferPos = 0;  // first byte of m_buffer not yet returned
    std::int64_t m_deadlineMs = 0;
    TlsSession* m_pTls = nullptr;  // nullptr: plain connection
};

// Why the last TPOP3::Connect failed.
enum class ConnectFailure {
    None,         // it did not fail
    Address,      // the server text names no host and port we can use
    Network,      // no connection, or the connection broke during the set-up
    NoStartTls,   // STLS was asked for but the server does not offer it, or refused it
    Tls,          // the TLS handshake failed for a reason other than the certificate
    Certificate,  // the server's certificate did not verify
};

class TPOP3 {
  public:
    static std::unique_ptr<TPOP3> New();

    TSocket oSocket;

    // host may carry a port: "host", "host:port", "[v6]", "[v6]:port"; port 0 means none given
    // (110, or the port in host). These forms, and "pop3://" before them, are plain POP3;
    // "pop3s://" (default port 995) and any port 995 are TLS from the first byte;
    // "pop3+starttls://" is plain until STLS, which must be offered and accepted, and the TLS
    // handshake, all before Connect returns. Nothing is ever sent in the clear after a failed
    // upgrade: the connection is closed.
    bool Connect(const std::string& host, int port = 0);
    ConnectFailure connectFailure() const { return m_failure; }
    // False when the server answers USER or PASS with -ERR, or when the credentials cannot be
    // sent safely (CR, LF or NUL); true otherwise.
    bool Login(const std::string& user, const std::string& password);
    std::vector<ListEntry> List(bool withSubjects = false);
    bool Close();

  private:
    bool fail(ConnectFailure why);
    bool upgradeWithStls(const std::string& host);
    bool secure(const std::string& host);

    ConnectFailure m_failure = ConnectFailure::None;
};

}  // namespace tallyhawk
