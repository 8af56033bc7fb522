#include "mail/session.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace tallyhawk {

bool MailSession::Connect(const std::string& server, int port) {
    ServerAddress address;
    return connect(parseServerAddress(server, port, address) ? &address : nullptr);
}

bool MailSession::Connect(const ServerAddress& address) {
    return connect(&address);
}

bool MailSession::connect(const ServerAddress* address) {
    m_connecting = true;
    const bool connected = open(address);
    m_connecting = false;
    return connected;
}

namespace {

std::string connectText(ConnectOutcome outcome) {
    switch (outcome) {
        case ConnectOutcome::NoSuchHost:
            return "host not found";
        case ConnectOutcome::LookupFailed:
            return "name lookup failed";
        case ConnectOutcome::TooManyLookups:
            return "too many name look-ups pending";
        case ConnectOutcome::Refused:
            return "connection refused";
        case ConnectOutcome::Unreachable:
            return "host unreachable";
        case ConnectOutcome::TimedOut:
            return "no answer in " + waitText(socketBounds().connectPerAddressMs);
        case ConnectOutcome::Cancelled:
            return "cancelled";
        case ConnectOutcome::Connected:
        case ConnectOutcome::Failed:
            break;
    }
    return "no connection";
}

void tell(std::string* why, std::string text) {
    if (why) {
        *why = std::move(text);
    }
}

}  // namespace

ConnectFailure openConnection(TSocket& socket, const ServerAddress& address, std::string* why) {
#if !TALLYHAWK_TLS
    if (address.security != Security::Plain) {
        // Asked for TLS: without it nothing at all goes to that server.
        if (socket.m_hSocket != kNoSocket) {
            socket.Close();
        }
        tell(why, kNoTlsReason);
        return ConnectFailure::NoTls;
    }
#endif
    if (!socket.Connect(address.host, address.port)) {
        tell(why, connectText(socket.m_connectEnd));
        return socket.m_connectEnd == ConnectOutcome::Cancelled ? ConnectFailure::Cancelled
                                                                : ConnectFailure::Network;
    }
    if (address.security == Security::Implicit) {
        return secureConnection(socket, address.host, why);
    }
    return ConnectFailure::None;
}

ConnectFailure secureConnection(TSocket& socket, const std::string& host, std::string* why) {
    switch (socket.startTls(host, why)) {
        case TlsOutcome::Ok:
            return ConnectFailure::None;
        case TlsOutcome::BadCertificate:
            socket.Close();
            return ConnectFailure::Certificate;
        case TlsOutcome::Cancelled:
            socket.Close();
            tell(why, "cancelled");
            return ConnectFailure::Cancelled;
        case TlsOutcome::Failed:
            break;
    }
    socket.Close();
    return ConnectFailure::Tls;
}

ConnectFailure readEndFailure(const TSocket& socket) {
    return socket.m_readEnd == ReadEnd::TooLong ? ConnectFailure::Protocol
                                                : ConnectFailure::Network;
}

std::string withWords(const std::string& what, const std::string& words) {
    return words.empty() ? what : what + ": " + words;
}

namespace {

constexpr std::size_t kSecretPiece = 4;

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool isAlnum(char c) {
    const char lower = asciiLower(c);
    return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9');
}

bool continuesCharacter(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// kSecretPiece bytes as one number, control bytes as blanks.
std::uint32_t piece(const char* bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < kSecretPiece; ++i) {
        value = value << 8 | static_cast<unsigned char>(isControl(bytes[i]) ? ' ' : bytes[i]);
    }
    return value;
}

}  // namespace

std::string hideSecrets(std::string_view text, const std::vector<SecretText>& secrets) {
    std::vector<bool> hidden(text.size(), false);
    bool any = false;
    auto hide = [&](std::size_t from, std::size_t size) {
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(from),
                  hidden.begin() + static_cast<std::ptrdiff_t>(from + size), true);
        any = true;
    };
    std::vector<std::uint32_t> pieces;
    for (const std::string& secret : secrets) {  // each SecretText reads as its text
        if (secret.size() < kSecretPiece) {
            for (std::size_t at = 0;
                 !secret.empty() && (at = text.find(secret, at)) != std::string_view::npos;
                 at += secret.size()) {
                const std::size_t end = at + secret.size();
                if ((at == 0 || !isAlnum(text[at - 1])) &&
                    (end == text.size() || !isAlnum(text[end]))) {
                    hide(at, secret.size());
                }
            }
        }
        for (std::size_t i = 0; i + kSecretPiece <= secret.size(); ++i) {
            pieces.push_back(piece(secret.data() + i));
        }
    }
    std::sort(pieces.begin(), pieces.end());
    for (std::size_t i = 0; !pieces.empty() && i + kSecretPiece <= text.size(); ++i) {
        if (std::binary_search(pieces.begin(), pieces.end(), piece(text.data() + i))) {
            hide(i, kSecretPiece);
        }
    }
    if (!any) {
        return std::string(text);
    }
    // Whole characters: no half of one is left beside the mark.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (hidden[i - 1] && !hidden[i] && continuesCharacter(text[i])) {
            hidden[i] = true;
        }
    }
    for (std::size_t i = text.size() - 1; i > 0; --i) {
        if (hidden[i] && !hidden[i - 1] && continuesCharacter(text[i])) {
            hidden[i - 1] = true;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i]) {
            out += text[i];
        } else if (i == 0 || !hidden[i - 1]) {
            out += "***";
        }
    }
    return out;
}

std::string serverText(std::string_view raw, const std::vector<SecretText>& secrets) {
    const std::string text = hideSecrets(raw, secrets);
    std::string out;
    for (char c : text) {
        out += isControl(c) ? ' ' : c;
    }
    out = std::string(trimSpaces(out));
    if (out.size() > kMaxServerTextBytes) {
        std::size_t end = kMaxServerTextBytes;
        while (end > 0 && continuesCharacter(out[end])) {
            --end;  // out[end] continues a character: cut before the character starts
        }
        out.resize(trimTrailingSpaces(std::string_view(out).substr(0, end)).size());
    }
    return out;
}

}  // namespace tallyhawk
