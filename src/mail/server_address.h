// What the server text of an account says: which protocol, how the connection is secured,
// host and port. The one reader of that text, for every session.
#pragma once

#include <string>

namespace tallyhawk {

enum class MailProtocol { Pop3, Imap };

enum class Security {
    Plain,     // clear text throughout
    Implicit,  // TLS from the first byte
    StartTls,  // clear text until the session's upgrade command, TLS before any credential
};

struct ServerAddress {
    MailProtocol protocol = MailProtocol::Pop3;
    Security security = Security::Plain;
    std::string host;  // a name or an IP literal, without brackets
    int port = 0;
};

// Reads "host", "host:port", "[v6]" or "[v6]:port" (a bare IPv6 literal with several colons is
// a host without port), optionally after a scheme in any letter case:
//   (none), pop3://    POP3, plain, port 110     imap://           IMAP, plain, port 143
//   pop3+starttls://   POP3, STLS, port 110      imap+starttls://  IMAP, STARTTLS, port 143
//   pop3s://           POP3, TLS, port 995       imaps://          IMAP, TLS, port 993
// A port given in the text wins over defaultPort, which (when not 0) wins over the scheme's.
// Port 995 for POP3 and 993 for IMAP mean TLS from the first byte whatever the scheme says:
// those ports speak nothing else. False when the host is empty or the port is not a number
// from 1 to 65535; why, when given, then says what is wrong in a few words ("no host name").
bool parseServerAddress(const std::string& text, int defaultPort, ServerAddress& address,
                        std::string* why = nullptr);

// The forms parseServerAddress reads, one a line, for people.
extern const char* const kServerForms;

}  // namespace tallyhawk
