#include "mail/server_address.h"

#include <string_view>

#include "common/text.h"

namespace tallyhawk {

namespace {

struct Scheme {
    std::string_view prefix;
    MailProtocol protocol;
    Security security;
    int port;
};

constexpr int kPop3TlsPort = 995;
constexpr int kImapTlsPort = 993;

constexpr Scheme kSchemes[] = {
    {"pop3://", MailProtocol::Pop3, Security::Plain, 110},
    {"pop3s://", MailProtocol::Pop3, Security::Implicit, kPop3TlsPort},
    {"pop3+starttls://", MailProtocol::Pop3, Security::StartTls, 110},
    {"imap://", MailProtocol::Imap, Security::Plain, 143},
    {"imaps://", MailProtocol::Imap, Security::Implicit, kImapTlsPort},
    {"imap+starttls://", MailProtocol::Imap, Security::StartTls, 143},
};

// port keeps its value when the text names none. why gets what is wrong.
bool splitHostPort(std::string_view text, std::string& host, int& port, const char*& why) {
    std::string_view portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            why = "no ] after the IPv6 address";
            return false;
        }
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                why = "only :port may follow the ]";
                return false;
            }
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        auto colon = text.find(':');
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) == std::string_view::npos) {
            host = text.substr(0, colon);
            hasPort = true;
            portText = text.substr(colon + 1);
        } else {
            host = text;  // no colon, or a bare IPv6 literal
        }
    }
    if (host.empty()) {
        why = "no host name";
        return false;
    }
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f) {
            why = "a blank in the host name";  // no name or address holds one
            return false;
        }
    }
    if (hasPort) {
        why = "the port must be from 1 to 65535";
        if (portText.empty() || portText.size() > 5) {
            return false;
        }
        int value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            return false;
        }
        port = value;
    }
    return true;
}

}  // namespace

const char* const kServerForms =
    "host or host:port  (POP3, port 110)\n"
    "pop3s://host[:port]  (POP3 over TLS, port 995)\n"
    "pop3+starttls://host[:port]  (POP3, then TLS by STLS)\n"
    "imap://host[:port]  (IMAP, port 143)\n"
    "imaps://host[:port]  (IMAP over TLS, port 993)\n"
    "imap+starttls://host[:port]  (IMAP, then TLS by STARTTLS)\n"
    "An IPv6 address goes in brackets: [::1]:110";

bool parseServerAddress(const std::string& text, int defaultPort, ServerAddress& address,
                        std::string* why) {
    std::string_view rest(text);
    Scheme scheme = kSchemes[0];  // no scheme: plain POP3
    bool named = false;
    for (const Scheme& s : kSchemes) {
        if (startsWithNoCase(rest, s.prefix)) {
            scheme = s;
            rest.remove_prefix(s.prefix.size());
            named = true;
            break;
        }
    }
    address.protocol = scheme.protocol;
    address.security = scheme.security;
    address.port = defaultPort != 0 ? defaultPort : scheme.port;
    const char* problem = "";
    bool ok = splitHostPort(rest, address.host, address.port, problem);
    if (!named && rest.find("://") != std::string_view::npos) {
        ok = false;  // "pop://host" would otherwise read as host "pop" with port "//host"
        problem = "not a kind of server known here";
    }
    if (!ok) {
        if (why) {
            *why = problem;
        }
        return false;
    }
    const int tlsPort = scheme.protocol == MailProtocol::Pop3 ? kPop3TlsPort : kImapTlsPort;
    if (address.port == tlsPort) {
        address.security = Security::Implicit;
    }
    return true;
}

}  // namespace tallyhawk
