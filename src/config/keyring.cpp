#include "config/keyring.h"

#include "common/text.h"

namespace tallyhawk {

std::string keyringKey(const std::string& server, const std::string& login) {
    return std::string(trimSpacesTabsCrLf(login)) + "@" + std::string(trimSpacesTabsCrLf(server));
}

std::string refreshTokenKey(const std::string& providerKey, const std::string& server,
                            const std::string& login) {
    return "oauth2-" + providerKey + " refresh token: " + keyringKey(server, login);
}

std::string keyringTrouble(const KeyringAnswer& answer) {
    switch (answer.outcome) {
        case KeyringAnswer::Outcome::Done:
            return {};
        case KeyringAnswer::Outcome::NotFound:
            return "not in the keyring";
        case KeyringAnswer::Outcome::Locked:
            return "keyring locked";
        case KeyringAnswer::Outcome::Failed:
            return answer.why.empty() ? "keyring failed" : "keyring failed: " + answer.why;
        case KeyringAnswer::Outcome::NoKeyring:
            break;
    }
    return answer.why.empty() ? "no keyring" : "no keyring: " + answer.why;
}

}  // namespace tallyhawk
