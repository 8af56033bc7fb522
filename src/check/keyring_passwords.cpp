#include "check/keyring_passwords.h"

#include <memory>

#include "check/report.h"
#include "common/text.h"
#include "config/values.h"

namespace tallyhawk {

bool offersRemember(const MainModule& m) {
    return m.keyring && m.lKeyring && m.keyringAnswers.value_or(false);
}

void learnKeyring(MainModule& m, const KeyringAnswer& answer) {
    switch (answer.outcome) {
        case KeyringAnswer::Outcome::Done:
        case KeyringAnswer::Outcome::NotFound:
        case KeyringAnswer::Outcome::Locked:
            m.keyringAnswers = true;
            break;
        case KeyringAnswer::Outcome::NoKeyring:
            m.keyringAnswers = false;
            break;
        case KeyringAnswer::Outcome::Failed:
            break;  // it answered, but says nothing of next time
    }
}

void keepTypedInKeyring(MainModule& m, const std::string& server, const std::string& login,
                        const SecretText& password) {
    if (!offersRemember(m) || password.empty()) {
        return;
    }
    const std::string key = keyringKey(server, login);
    const std::weak_ptr<int> alive = m.alive;
    MainModule* module = &m;
    m.keyring->write(key, password, [alive, module, server, login, key](const KeyringAnswer& a) {
        if (alive.expired()) {
            return;
        }
        MainModule& m = *module;
        learnKeyring(m, a);
        if (a.outcome != KeyringAnswer::Outcome::Done) {
            logLine(m, "Tallyhawk: the password typed for " + login + " on " + server +
                           " is not kept: " + keyringTrouble(a));
            return;
        }
        for (std::size_t i = 0; i < m.aAccounts.size(); ++i) {
            Account& account = m.aAccounts[i];
            if (trimSpacesTabsCrLf(account.server) == server &&
                trimSpacesTabsCrLf(account.login) == login && account.keyringItem.empty() &&
                isAllSpacesTabsCrLf(account.password)) {
                account.keyringItem = key;
                WRITEINI(accountSection(static_cast<int>(i + 1)), kPasswordInKey,
                         kPasswordInKeyring, m.CINIFILE);
            }
        }
    });
}

}  // namespace tallyhawk
