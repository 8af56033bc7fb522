// The POP3 session. Blocking, every wait bounded. Does not link Qt.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pop3/tsocket.h"

namespace tallyhawk {

// Caps of the POP3 session of its own; the socket layer's bounds are in socket_limits.
namespace pop3_limits {
inline constexpr std::size_t kMaxListEntries = 1'000'000;
inline constexpr std::size_t kMaxCapaLines = 1'000;
}  // namespace pop3_limits

struct ListEntry {
    std::string number;  // message number as the server gives it, blanks trimmed
    double size = 0;     // size in octets

    bool operator==(const ListEntry&) const = default;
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

    ConnectFailure m_failure = ConnectFailure::None;
};

}  // namespace tallyhawk
