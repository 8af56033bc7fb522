/*
 * Takes a server text apart into protocol, security, host and port. A known scheme prefix sets the
 * defaults, then splitHostPort separates host and port and replaces the port if the text names
 * one. The final port can still change the security, because the protocol's TLS port means TLS
 * from the first byte.
 */
#include "pop3/server_address.h"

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

// The first entry also serves texts without a scheme, so it has to stay first. The order of the
// others is free, since no prefix is the beginning of another.
constexpr Scheme kSchemes[] = {
    {"pop3://", MailProtocol::Pop3, Security::Plain, 110},
    {"pop3s://", MailProtocol::Pop3, Security::Implicit, kPop3TlsPort},
    {"pop3+starttls://", MailProtocol::Pop3, Security::StartTls, 110},
    {"imap://", MailProtocol::Imap, Security::Plain, 143},
    {"imaps://", MailProtocol::Imap, Security::Implicit, kImapTlsPort},
    {"imap+starttls://", MailProtocol::Imap, Security::StartTls, 143},
};

// port keeps its value when the text names none.
bool splitHostPort(std::string_view text, std::string& host, int& port) {
    std::string_view portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // For "[::1]:995" close is 4, so host becomes "::1" and rest is ":995".
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        // Exactly one colon separates host and port. With two or more the whole text is the host,
        // so an IPv6 literal needs brackets to carry a port.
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
        return false;
    }
    if (hasPort) {
        // At most five digits keep value at 99999 or below, so it cannot overflow before the range
        // check.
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

bool parseServerAddress(const std::string& text, int defaultPort, ServerAddress& address) {
    std::string_view rest(text);
    Scheme scheme = kSchemes[0];  // no scheme: plain POP3
    for (const Scheme& s : kSchemes) {
        if (startsWithNoCase(rest, s.prefix)) {
            scheme = s;
            rest.remove_prefix(s.prefix.size());
            break;
        }
    }
    address.protocol = scheme.protocol;
    address.security = scheme.security;
    address.port = defaultPort != 0 ? defaultPort : scheme.port;
    // A port in the text wins over defaultPort, which wins over the scheme's own. On false,
    // address is already partly overwritten.
    if (!splitHostPort(rest, address.host, address.port)) {
        return false;
    }
    const int tlsPort = scheme.protocol == MailProtocol::Pop3 ? kPop3TlsPort : kImapTlsPort;
    if (address.port == tlsPort) {
        address.security = Security::Implicit;
    }
    return true;
}

}  // namespace tallyhawk
