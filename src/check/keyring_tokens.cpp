#include "check/keyring_tokens.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <map>
#include <utility>

#include "check/report.h"
#include "common/text.h"

namespace tallyhawk {

namespace {

std::pair<std::string, std::string> loginOf(const Account& a) {
    return {std::string(trimSpacesTabsCrLf(a.server)), std::string(trimSpacesTabsCrLf(a.login))};
}

// What the tokens of an account are told of their refresh token, on the GUI thread: the item,
// and the generation of the tokens it belongs to. GUI thread only.
struct ItemKeeper {
    std::weak_ptr<int> alive;  // the module's
    MainModule* module = nullptr;
    std::string item;
    std::uint64_t generation = 0;
};
std::map<std::uint64_t, ItemKeeper>& itemKeepers() {
    static std::map<std::uint64_t, ItemKeeper> all;
    return all;
}
std::uint64_t gLastKeeper = 0;

// What the keyring's answer on an item is to do: a trouble goes to the module's log, while the
// module lives.
Keyring::Answered logTrouble(std::weak_ptr<int> alive, MainModule* module, std::string item,
                             const char* what) {
    return
        [alive = std::move(alive), module, item = std::move(item), what](const KeyringAnswer& a) {
            if (!alive.expired() && a.outcome != KeyringAnswer::Outcome::Done &&
                a.outcome != KeyringAnswer::Outcome::NotFound) {
                logLine(*module,
                        std::string("Tallyhawk: ") + what + " " + item + ": " + keyringTrouble(a));
            }
        };
}

// What the renewing thread posts to, by name: Qt alone then makes and frees what crosses over.
class KeeperTarget : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE void changed(quint64 id, const QByteArray& token) {
        const SecretText refreshToken(token.toStdString());
        const auto found = itemKeepers().find(id);
        if (found == itemKeepers().end()) {
            return;
        }
        const ItemKeeper keeper = found->second;
        if (keeper.alive.expired()) {
            itemKeepers().erase(found);
            return;
        }
        keep(keeper, refreshToken);
    }

  private:
    // While they are still the tokens the item belongs to: tokens replaced by a newer sign-in,
    // or whose item went, write or remove nothing.
    static void keep(const ItemKeeper& keeper, const SecretText& token) {
        MainModule& m = *keeper.module;
        const auto kept = m.check.keptSignIns.find(keeper.item);
        if (kept == m.check.keptSignIns.end() || kept->second != keeper.generation || !m.keyring) {
            return;
        }
        auto said = [&keeper](const char* what) {
            return logTrouble(keeper.alive, keeper.module, keeper.item, what);
        };
        if (token.empty()) {
            // Refused: the next start must not try it again.
            m.check.keptSignIns.erase(kept);
            m.keyring->remove(keeper.item, said("could not remove"));
        } else if (keepsSignIns(m)) {
            m.keyring->write(keeper.item, token, said("could not keep the new"));
        }
    }
};

// Made on the GUI thread on first use, anew for each application.
QObject* keeperTarget() {
    static QPointer<KeeperTarget> target;
    QCoreApplication* app = QCoreApplication::instance();
    if (!target && app) {
        target = new KeeperTarget(app);
    }
    return target.data();
}

// What the tokens of account a are to call, from any thread, when their refresh token changes.
std::function<void(const SecretText&)> itemKeeper(MainModule& m, const std::string& item,
                                                  std::uint64_t generation) {
    std::erase_if(itemKeepers(), [](const auto& k) { return k.second.alive.expired(); });
    const quint64 id = ++gLastKeeper;
    itemKeepers()[id] = {m.alive, &m, item, generation};
    QObject* target = keeperTarget();
    return [target, id](const SecretText& token) {
        if (target) {
            QMetaObject::invokeMethod(target, "changed", Qt::QueuedConnection, Q_ARG(quint64, id),
                                      Q_ARG(QByteArray, QByteArray::fromStdString(token.str())));
        }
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
    if (inKeyring) {
        m.check.keptSignIns[item] = generation;
        m.check.heldSignIns.erase(item);
    } else {
        m.check.keptSignIns.erase(item);  // an older sign-in's tokens leave it alone
        m.check.heldSignIns[item] = {tokens, generation};
    }
    m.check.signIns[loginOf(a)] = std::move(tokens);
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

void keepHeldSignIns(MainModule& m) {
    if (!keepsSignIns(m)) {
        return;
    }
    for (const Account& a : m.aAccounts) {
        const std::string item = signInItem(a);
        const auto held = m.check.heldSignIns.find(item);
        if (held == m.check.heldSignIns.end()) {
            continue;
        }
        const auto tokens = m.check.signIns.find(loginOf(a));
        const bool same =
            tokens != m.check.signIns.end() && tokens->second == held->second.tokens.lock();
        const SecretText refreshToken = same ? tokens->second->refreshToken() : SecretText();
        const std::uint64_t generation = held->second.generation;
        m.check.heldSignIns.erase(held);
        if (refreshToken.empty()) {
            continue;  // replaced, or refused since
        }
        // From now on a new refresh token from the endpoint goes to the item too.
        m.check.keptSignIns[item] = generation;
        m.keyring->write(item, refreshToken, logTrouble(m.alive, &m, item, "could not keep"));
    }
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

#include "keyring_tokens.moc"
