// The POP3 session. Blocking, every wait bounded. Does not link Qt.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/session.h"
#include "mail/sasl_bearer.h"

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

enum class UidlOutcome {
    Listed,       // the whole unique-id listing came
    Unsupported,  // the server answered -ERR: it has no UIDL; the session can go on with LIST
    Failed,       // see reason()
};

// What a POP3 server said of itself (CAPA), kept from one visit of a mailbox to the next so that
// the next visit knows at once whether it may send its commands in one flight.
struct Pop3Capabilities {
    bool known = false;              // CAPA was asked; an -ERR to it lists nothing
    std::vector<std::string> lines;  // CAPA's lines, trimmed

    bool operator==(const Pop3Capabilities&) const = default;
};

// A session either succeeds or fails, and says why (reason()). The first failure sticks:
// afterwards nothing is sent, and Close sends QUIT only while the session is in step with the
// server (no reply outstanding or half read).
class TPOP3 final : public MailSessionOf<TPOP3> {
  public:
    // host may carry a port: "host", "host:port", "[v6]", "[v6]:port"; port 0 means none given
    // (110, or the port in host). These forms, and "pop3://" before them, are plain POP3;
    // "pop3s://" (default port 995) and any port 995 are TLS from the first byte;
    // "pop3+starttls://" is plain until STLS, which must be offered and accepted, and the TLS
    // handshake, all before Connect returns. Nothing is ever sent in the clear after a failed
    // upgrade: the connection is closed. The greeting must be a positive status line.
    using MailSession::Connect;
    // What a -ERR to USER or PASS means comes from its response code: [AUTH] is Refused;
    // [IN-USE], [LOGIN-DELAY] and [SYS/TEMP] are Deferred; another code is Failed. One without
    // a code is Refused unless the server announces AUTH-RESP-CODE (its credential refusals carry
    // [AUTH]), then Failed. A refused USER on a plain connection from a server that offers STLS
    // and not USER is TlsRequired: the password is never sent. The capabilities are asked for
    // (CAPA) only after a -ERR, where the answer needs them. Refused too when the credentials
    // cannot be sent safely (CR, LF or NUL); Failed when the session breaks, has failed before
    // or holds no connection (nothing is sent then). The password is kept out of every reason.
    LoginResult Login(const std::string& user, const std::string& password) override {
        return Login(user, password, false);
    }
    //
    // thenList: the caller goes on with the listing and Close, nothing else. Where the server
    // pipelines (its capabilities list PIPELINING and USER), USER, PASS, the listing command
    // (UIDL where the capabilities list it, else LIST) and QUIT then go out in one write; the
    // answers are read in turn, and after a refused USER or PASS nothing of the listing counts.
    // Without it, or where the server does not pipeline, one command after another.
    LoginResult Login(const std::string& user, const std::string& password, bool thenList);
    // AUTH with an OAuth2 access token (RFC 5034): OAUTHBEARER where CAPA's SASL line offers
    // it, else XOAUTH2; the response in the command while the line stays within 255 octets,
    // else after the server's "+". Over TLS only: on a plain connection nothing is sent
    // (TlsRequired). A refusal of the token (Refused) is the server's -ERR, after its error
    // challenge has been answered as the mechanism wants: reason() says so, and unlike every
    // other failure it leaves the session usable, for one more try with a fresh token.
    LoginResult Authenticate(const std::string& user, const SecretText& token) override;
    // Seconds the server asks to leave between two logins (CAPA LOGIN-DELAY), as far as this
    // session asked for the capabilities; 0 when it did not say.
    int loginDelay() const override { return m_loginDelay; }
    // The capabilities this session goes by: asked in it, or given by knowCapabilities.
    Pop3Capabilities capabilities() const { return {m_capabilitiesKnown, m_capabilities}; }
    // What an earlier visit of the same mailbox learnt, after Connect; ignored when this session
    // has asked itself (a STLS upgrade forgets what was said in the clear, so after it the caller
    // gives only what was learnt over TLS).
    void knowCapabilities(const Pop3Capabilities& known);
    // Asks CAPA now (one round trip) unless the capabilities are known. False when the session
    // has failed or breaks (then failed, with the reason); a server without CAPA is no failure.
    bool askCapabilities();
    // Whether Login(..., true) goes as one flight.
    bool pipelines() const;
    // The entries in the order of the server's lines. The listing counts only when the session
    // has not failed(): a negative answer, a connection that ends or goes silent midway, a line
    // cut by the length cap or more entries than kMaxListEntries fail it, and the entries read
    // until then are returned.
    std::vector<ListEntry> List(bool withSubjects = false);
    // The unique-id listing: each message's id handed to each, in the server's order.
    UidlOutcome Uidl(const std::function<void(std::string_view id)>& each);
    // QUIT and its answer while in step (after a flight: the answers still due, QUIT's last);
    // the socket is released in every case.
    bool Close() override;

    // Whether the session has failed; reason() says why ("listing cut off").
    bool failed() const { return m_failed; }

  private:
    enum class Status { Positive, Negative, Broken };

    bool open(const ServerAddress* address) override;
    // Each records the failure (the first one sticks; connect is what Connect failed with) and
    // returns false.
    bool fail(std::string reason, ConnectFailure connect = ConnectFailure::Protocol);
    bool abandon(ConnectFailure why, std::string reason);  // a Connect failure; closes
    bool readFailed(const char* cutOff = nullptr);
    // False when the session has failed or holds no connection.
    bool usable();
    bool command(const std::string& line);
    // Reads a status line; Broken when none came whole, the failure recorded.
    Status readStatus(std::string& line);
    // True for a positive status line (kept in status when given); a negative one fails the
    // session with the reason refused, followed by the server's text.
    bool positive(const char* refused, std::string* status = nullptr);
    bool upgradeWithStls(const std::string& host);
    enum class CapaRead { Listed, NoList, Broken, TooLong };
    // Sends CAPA and takes its list into m_capabilities; records no failure (a broken read
    // puts the session out of step).
    CapaRead readCapabilities();
    bool hasCapability(std::string_view lowerName) const;
    bool offersSasl(std::string_view lowerMechanism) const;
    LoginResult refusedLogin(const std::string& reply, bool toUser);
    // Commands of a flight sent ahead, in the order their answers are due.
    enum class Ahead { Pass, Uidl, List, Quit };
    // The listing command is the next answer due: taken off; false (the session failed) when
    // another is.
    bool listingAhead(Ahead which);

    bool m_failed = false;
    bool m_inStep = true;
    bool m_capabilitiesKnown = false;
    std::vector<std::string> m_capabilities;  // CAPA's lines, trimmed
    int m_loginDelay = 0;
    std::deque<Ahead> m_ahead;
    bool m_loggedIn = false;  // PASS was accepted
};

}  // namespace tallyhawk
