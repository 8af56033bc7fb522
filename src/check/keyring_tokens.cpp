#include "check/keyring_tokens.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <utility>

#include "check/report.h"
#include "common/text.h"

namespace tallyhawk {

namespace {

std::pair<std::string, std::string> loginOf(const Account& a) {
    return {std::string(trimSpacesTabsCrLf(a.server)), std::string(trimSpacesTabsCrLf(a.login))};
}

// What the tokens of account a are told of their refresh token reaches the GUI thread, and
// there its item, while they are still the ones the item belongs to: tokens replaced by a newer
// sign-in, or whose item went, write or remove nothing.
std::function<void(const SecretText&)> itemKeeper(MainModule& m, const std::string& item,
                                                  std::uint64_t generation) {
    const std::weak_ptr<int> alive = m.alive;
    MainModule* module = &m;
    return [alive, module, item, generation](const SecretText& token) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            return;
        }
        QMetaObject::invokeMethod(
            app,
            [alive, module, item, generation, token] {
                if (alive.expired()) {
                    return;
                }
                MainModule& m = *module;
                const auto kept = m.check.keptSignIns.find(item);
                if (kept == m.check.keptSignIns.end() || kept->second != generation ||
                    !m.keyring) {
                    return;
                }
                const std::weak_ptr<int> stillAlive = m.alive;
                auto said = [stillAlive, module, item](const char* what) {
                    return [stillAlive, module, item, what](const KeyringAnswer& a) {
                        if (!stillAlive.expired() && a.outcome != KeyringAnswer::Outcome::Done &&
                            a.outcome != KeyringAnswer::Outcome::NotFound) {
                            logLine(*module, std::string("Tallyhawk: ") + what + " " + item +
                                                 ": " + keyringTrouble(a));
                        }
                    };
                };
                if (token.empty()) {
                    // Refused: the next start must not try it again.
                    m.check.keptSignIns.erase(kept);
                    m.keyring->remove(item, said("could not remove"));
                } else if (keepsSignIns(m)) {
                    m.keyring->write(item, token, said("could not keep the new"));
                }
            },
            Qt::QueuedConnection);
    };
}

// Makes account a's tokens and keeps them for the passes; the item's generation is theirs.
void adopt(MainModule& m, const Account& a, const TokenMaker& make, bool inKeyring) {
    const std::string item = signInItem(a);
    const std::uint64_t generation = ++m.check.signInGeneration;
    std::shared_ptr<BearerTokens> tokens = make(itemKeeper(m, item, generation));
    if (!tokens) {
        return;
    }
    m.check.signIns[loginOf(a)] = std::move(tokens);
    if (inKeyring) {
        m.check.keptSignIns[item] = generation;
    } else {
        m.check.keptSignIns.erase(item);  // an older sign-in's tokens leave it alone
    }
}

}  // namespace

bool keepsSignIns(const MainModule& m) {
    return m.keyring && m.lKeyring;
}

std::string signInItem(const Account& a) {
    const std::string provider = oauthProviderKey(a);
    if (provider.empty()) {
        return {};
    }
    const auto [server, login] = loginOf(a);
    return refreshTokenKey(provider, server, login);
}

std::set<std::string> signInItems(const AccountList& list, bool keyringOn) {
    std::set<std::string> items;
    if (keyringOn) {
        for (const Account& a : list) {
            if (std::string item = signInItem(a); !item.empty()) {
                items.insert(std::move(item));
            }
        }
    }
    return items;
}

bool keepSignIn(MainModule& m, const Account& a, const SecretText& refreshToken,
                const TokenMaker& make, Keyring::Answered answered) {
    const bool keep = keepsSignIns(m) && !refreshToken.empty() && !signInItem(a).empty();
    adopt(m, a, make, keep);
    if (keep) {
        m.keyring->write(signInItem(a), refreshToken, std::move(answered));
    }
    return keep;
}

void takeSignIn(MainModule& m, const Account& a, const SecretText& refreshToken) {
    if (!m.makeTokens || refreshToken.empty() || signInItem(a).empty()) {
        return;
    }
    adopt(
        m, a,
        [&](std::function<void(const SecretText&)> changed) {
            return m.makeTokens(a, refreshToken, std::move(changed));
        },
        true);
}

void removeUnusedSignIns(MainModule& m, const std::set<std::string>& items) {
    if (!m.keyring) {
        return;
    }
    const std::set<std::string> used = signInItems(m.aAccounts, keepsSignIns(m));
    for (const std::string& item : items) {
        if (!used.count(item)) {
            m.check.keptSignIns.erase(item);
            m.keyring->remove(item, [](const KeyringAnswer&) {});
        }
    }
}

}  // namespace tallyhawk
