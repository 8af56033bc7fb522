// What a POP3 and an IMAP session both are, over one connection: the server text, connect,
// login, close and a reason for people; and the mail words the two share on top of the
// connection (how a connect or a login failed, the server's own words in a reason). Blocking,
// every wait bounded. Does not link Qt.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "mail/server_address.h"
#include "net/tsocket.h"

namespace tallyhawk {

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
    Cancelled,    // the socket's cancel token was cancelled
};

// How a login went, in either session.
enum class LoginResult {
    Ok,
    Refused,      // the server said no to the credentials, or they cannot be sent
    Deferred,     // the server put the login off: mailbox in use, too soon, a passing fault
    TlsRequired,  // a plain connection, and the server takes no login name without TLS
    Failed,       // the session broke, the server's no was about something else, or no connection
};

// The face both sessions show a visit. Connect is written here once; each protocol opens its
// own way (open) and logs in and closes its own way.
class MailSession {
  public:
    MailSession() = default;
    virtual ~MailSession() = default;
    MailSession(const MailSession&) = delete;
    MailSession& operator=(const MailSession&) = delete;

    TSocket oSocket;

    // server as parseServerAddress reads it; port 0 means none given (the scheme's, or the port
    // in the text). False when it did not connect: connectFailure() and reason() say why.
    bool Connect(const std::string& server, int port = 0);
    // The same for an address parseServerAddress has read already.
    bool Connect(const ServerAddress& address);
    ConnectFailure connectFailure() const { return m_failure; }
    virtual LoginResult Login(const std::string& user, const std::string& password) = 0;
    // Logs in with an OAuth2 access token over SASL (OAUTHBEARER or XOAUTH2), over TLS only.
    virtual LoginResult Authenticate(const std::string& user, const SecretText& token) = 0;
    // Keeps this text out of every reason from now on, as the password is (see serverText).
    void hideInReasons(const std::string& secret) { m_secrets.push_back(secret); }
    // Seconds the server asks to leave between two logins, as far as the session learnt it; 0
    // when it did not say.
    virtual int loginDelay() const { return 0; }
    // The goodbye while in step with the server; the socket is released in every case.
    virtual bool Close() = 0;
    // Why the session failed, in a few words ("connection refused", "login refused: <the
    // server's text>"); empty while it has not.
    const std::string& reason() const { return m_reason; }

  protected:
    // The protocol's opening, from a fresh start: connection, greeting, upgrade. nullptr: the
    // server text did not parse.
    virtual bool open(const ServerAddress* address) = 0;

    ConnectFailure m_failure = ConnectFailure::None;
    std::string m_reason;
    std::vector<SecretText> m_secrets;  // kept out of the server's words in every reason
    bool m_connecting = false;          // failures are Connect's, with a ConnectFailure

  private:
    bool connect(const ServerAddress* address);
};

// A session type with its New: a new object whose oSocket holds no socket.
template <class Session>
class MailSessionOf : public MailSession {
  public:
    static std::unique_ptr<Session> New() { return std::make_unique<Session>(); }
};

// Why a build without TLS (the TALLYHAWK_TLS build option off) refuses a server that asks for
// TLS, from the first byte or by an upgrade: it is never tried in the clear instead.
inline constexpr const char* kNoTlsReason = "TLS not available in this build";

// Opens the connection to the address and, for TLS from the first byte, hand-shakes. Network
// and a cancelled connect leave the socket as Connect handed it back; any other failure
// closes it. Without TLS in the build, an address that asks for it is refused (NoTls) before
// anything is sent. On a failure why, when given, gets a few words for the user ("host not
// found", "connection refused", "no answer in 15 s", "too many name look-ups pending",
// "certificate expired").
ConnectFailure openConnection(TSocket& socket, const ServerAddress& address,
                              std::string* why = nullptr);
// Hand-shakes TLS on the connected socket now; closes it when that fails. why as above.
ConnectFailure secureConnection(TSocket& socket, const std::string& host,
                                std::string* why = nullptr);

// What such a read means for the session: a line too long breaks the protocol, anything else the
// connection.
ConnectFailure readEndFailure(const TSocket& socket);
// A server's own words fit for a reason shown to the user and logged: control bytes become
// blanks, blanks at the ends go, and at most kMaxServerTextBytes stay, never half a UTF-8
// character. The secrets (the password, perhaps the login) are hidden first, in the raw words,
// so that neither the cut nor a control byte inside a secret lets a piece of it through: each
// run of 4 or more bytes that also stands in a secret becomes "***" (control bytes match one
// another as the blanks they turn into); a secret shorter than 4 bytes is hidden wherever it
// stands whole, not inside a longer run of letters and digits.
inline constexpr std::size_t kMaxServerTextBytes = 100;
std::string serverText(std::string_view text, const std::vector<SecretText>& secrets = {});
std::string hideSecrets(std::string_view text, const std::vector<SecretText>& secrets);
// what, then ": " and the server's words when there are any ("login refused: bad password").
std::string withWords(const std::string& what, const std::string& words);

}  // namespace tallyhawk
