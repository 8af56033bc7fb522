#include "mail/sasl_bearer.h"

#include <optional>

#include "common/base64.h"

namespace tallyhawk {

const char* mechanismName(BearerMechanism mechanism) {
    switch (mechanism) {
        case BearerMechanism::OAuthBearer: return "OAUTHBEARER";
        case BearerMechanism::XOAuth2: return "XOAUTH2";
        case BearerMechanism::None: break;
    }
    return "";
}

BearerMechanism chooseBearer(bool offersOAuthBearer, bool offersXOAuth2) {
    if (offersOAuthBearer) {
        return BearerMechanism::OAuthBearer;
    }
    return offersXOAuth2 ? BearerMechanism::XOAuth2 : BearerMechanism::None;
}

bool bearerSendable(const std::string& user, const SecretText& token) {
    if (user.find('\x01') != std::string::npos || user.find('\0') != std::string::npos ||
        token.empty()) {
        return false;
    }
    // RFC 6750's b64token: what a bearer token is made of.
    for (char c : token.str()) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
                        c == '=';
        if (!ok) {
            return false;
        }
    }
    return true;
}

SecretText bearerResponse(BearerMechanism mechanism, const std::string& user,
                          const SecretText& token) {
    std::string out;
    out.reserve(64 + 3 * user.size() + token.size());
    if (mechanism == BearerMechanism::OAuthBearer) {
        out += "n,a=";
        for (char c : user) {
            if (c == ',') {
                out += "=2C";
            } else if (c == '=') {
                out += "=3D";
            } else {
                out += c;
            }
        }
        out += ",\x01";
    } else {
        out += "user=";
        out += user;
        out += '\x01';
    }
    out += "auth=Bearer ";
    out += token.str();
    out += "\x01\x01";
    return SecretText(std::move(out));
}

std::string bearerErrorAnswer(BearerMechanism mechanism) {
    return mechanism == BearerMechanism::OAuthBearer ? std::string("\x01") : std::string();
}

std::string bearerErrorStatus(std::string_view challengeBase64) {
    const std::optional<std::string> json = fromBase64(challengeBase64);
    if (!json) {
        return {};
    }
    // {"status":"invalid_token",...}: the value of "status", if it is a plain short text.
    const std::size_t key = json->find("\"status\"");
    if (key == std::string::npos) {
        return {};
    }
    std::size_t i = json->find_first_not_of(" \t\r\n", key + 8);
    if (i == std::string::npos || (*json)[i] != ':') {
        return {};
    }
    i = json->find_first_not_of(" \t\r\n", i + 1);
    if (i == std::string::npos || (*json)[i] != '"') {
        return {};
    }
    const std::size_t end = json->find('"', i + 1);
    if (end == std::string::npos || end - i - 1 > 40) {
        return {};
    }
    std::string status = json->substr(i + 1, end - i - 1);
    for (char c : status) {
        if (c <= 0x20 || c >= 0x7F || c == '\\') {
            return {};
        }
    }
    return status;
}

}  // namespace tallyhawk
