#include "ui/keyring_save.h"

#include <QPointer>
#include <set>
#include <utility>

#include "common/secret.h"

namespace tallyhawk {

namespace {

// Whether the account's item is to move: it is named for another server or login now, or
// the passwords go back into the file.
bool moves(const Account& a, bool on) {
    return !a.keyringItem.empty() && (!on || a.keyringItem != keyringKey(a.server, a.login));
}

// Whether the account has a password in hand that goes into the keyring.
bool goesIn(const Account& a, bool on) {
    return on && a.keyringItem.empty() && !a.password.empty();
}

}  // namespace

bool placementAsks(const AccountList& accounts, bool keyringUsable, bool keyringOn) {
    if (!keyringUsable) {
        return false;
    }
    for (const Account& a : accounts) {
        if (moves(a, keyringOn) || goesIn(a, keyringOn)) {
            return true;
        }
    }
    return false;
}

PasswordPlacer::PasswordPlacer(Keyring* keyring, bool keyringUsable, bool keyringOn,
                               AccountList accounts, std::function<void(Placement)> done,
                               int boundMs, QObject* parent)
    : QObject(parent),
      keyring_(keyring),
      usable_(keyringUsable && keyring),
      on_(keyringOn),
      done_(std::move(done)) {
    result_.accounts = std::move(accounts);
    bound_.setSingleShot(true);
    connect(&bound_, &QTimer::timeout, this, [this] {
        for (const auto& [i, what] : asked_) {
            const Account& a = result_.accounts[i];
            if (what == "read") {
                result_.stop = "The password of " + a.name +
                               " could not be read from the desktop's keyring: no answer.";
            } else {
                result_.refused.push_back(a.name + ": no answer from the keyring");
            }
        }
        asked_.clear();
        finish();
    });
    if (!usable_) {
        QMetaObject::invokeMethod(
            this, [this] { finish(); }, Qt::QueuedConnection);
        return;
    }
    ++pending_;  // held until every request is out, so that no early answer finishes
    for (std::size_t i = 0; i < result_.accounts.size(); ++i) {
        Account& a = result_.accounts[i];
        if (!moves(a, on_)) {
            place(i);
            continue;
        }
        ++pending_;
        asked_[i] = "read";
        const QPointer<PasswordPlacer> self(this);
        keyring_->read(a.keyringItem, [self, i](const KeyringAnswer& r) {
            if (!self || self->finished_ || !self->asked_.count(i)) {
                return;
            }
            self->asked_.erase(i);
            Account& a = self->result_.accounts[i];
            if (r.outcome == KeyringAnswer::Outcome::Done) {
                a.password = r.password;
                a.keyringItem.clear();
                self->place(i);
            } else {
                self->result_.stop = "The password of " + a.name +
                                     " could not be read from the desktop's keyring (" +
                                     keyringTrouble(r) + "); nothing was saved.";
            }
            self->answered();
        });
    }
    bound_.start(boundMs);
    if (--pending_ == 0) {
        QMetaObject::invokeMethod(
            this, [this] { finish(); }, Qt::QueuedConnection);
    }
}

void PasswordPlacer::place(std::size_t i) {
    Account& a = result_.accounts[i];
    if (!goesIn(a, on_)) {
        return;
    }
    ++pending_;
    asked_[i] = "write";
    const std::string key = keyringKey(a.server, a.login);
    const QPointer<PasswordPlacer> self(this);
    keyring_->write(key, a.password, [self, i, key](const KeyringAnswer& r) {
        if (!self || self->finished_ || !self->asked_.count(i)) {
            return;
        }
        self->asked_.erase(i);
        Account& a = self->result_.accounts[i];
        if (r.outcome == KeyringAnswer::Outcome::Done) {
            a.keyringItem = key;
            wipe(a.password);
            self->result_.written.push_back(key);
        } else {
            self->result_.refused.push_back(a.name + ": " + keyringTrouble(r));
        }
        self->answered();
    });
}

void PasswordPlacer::answered() {
    if (--pending_ == 0) {
        finish();
    }
}

void PasswordPlacer::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    bound_.stop();
    // Passwords that could not be read back stay where they are, named as before.
    auto done = std::move(done_);
    done(std::move(result_));
}

void removeUnusedItems(Keyring* keyring, const AccountList& before,
                       const std::vector<std::string>& written, const AccountList& after) {
    if (!keyring) {
        return;
    }
    std::set<std::string> used;
    for (const Account& a : after) {
        if (!a.keyringItem.empty()) {
            used.insert(a.keyringItem);
        }
    }
    std::set<std::string> gone(written.begin(), written.end());
    for (const Account& a : before) {
        if (!a.keyringItem.empty()) {
            gone.insert(a.keyringItem);
        }
    }
    for (const std::string& key : gone) {
        if (!used.count(key)) {
            keyring->remove(key, [](const KeyringAnswer&) {});
        }
    }
}

}  // namespace tallyhawk
