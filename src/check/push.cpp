#include "check/push.h"

#include <QMetaObject>
#include <string>
#include <utility>

#include "common/text.h"
#include "mail/server_address.h"

namespace tallyhawk {

std::optional<IdleOrder> idleOrderFor(const MainModule& m, int n) {
    if (!m.lPush || n < 1 || static_cast<std::size_t>(n) > m.aAccounts.size()) {
        return std::nullopt;
    }
    const Account& account = m.aAccounts[static_cast<std::size_t>(n - 1)];
    if (!account.check || isSampleAccount(account)) {
        return std::nullopt;
    }
    IdleOrder order{std::string(trimSpacesTabsCrLf(account.server)),
                    std::string(trimSpacesTabsCrLf(account.login)),
                    {},
                    std::string(trimSpacesTabsCrLf(account.certPin)),
                    false};
    ServerAddress address;
    if (!parseServerAddress(order.server, 0, address) || address.protocol != MailProtocol::Imap) {
        return std::nullopt;
    }
    order.hideLogin = order.login != account.name;
    if (!isAllSpacesTabsCrLf(account.password)) {
        order.password = std::string(trimSpacesTabsCrLf(account.password));
    } else if (const auto known = m.check.typedPasswords.find({order.server, order.login});
               known != m.check.typedPasswords.end()) {
        order.password = known->second;
    } else {
        return std::nullopt;  // never a prompt of its own: a pass asks
    }
    return order;
}

PushWatches::PushWatches(const MainModule& m, QObject* parent) : QObject(parent), m_(m) {
    gather_.setSingleShot(true);
    connect(&gather_, &QTimer::timeout, this, &PushWatches::visitSoon);
}

PushWatches::~PushWatches() {
    closeAll();
}

void PushWatches::follow() {
    for (int n = 1; n <= kMaxAccounts; ++n) {
        const std::optional<IdleOrder> order = idleOrderFor(m_, n);
        const auto have = watches_.find(n);
        if (have != watches_.end() && order && have->second.watch->madeFrom(*order)) {
            continue;
        }
        if (have != watches_.end()) {
            watches_.erase(have);  // joins its thread, which the cancel ends at once
        }
        if (!order) {
            continue;
        }
        // The watch's thread posts to this object, which joins every such thread before it
        // goes; a post about a watch closed meanwhile finds another generation.
        const unsigned generation = ++generation_;
        auto tell = [this, n, generation](bool arrivedNow) {
            if (arrivedNow) {
                QMetaObject::invokeMethod(this, "arrived", Qt::QueuedConnection, Q_ARG(int, n),
                                          Q_ARG(unsigned, generation));
            }
        };
        watches_[n] = {std::make_unique<IdleWatch>(*order, std::move(tell)), generation};
    }
}

void PushWatches::closeAll() {
    watches_.clear();
    visiting_.clear();  // each cancels its visit and waits for its thread, at once
    pending_.clear();
    done_.clear();
    gather_.stop();
}

std::optional<IdleWatch::Status> PushWatches::status(int n) const {
    const auto have = watches_.find(n);
    if (have == watches_.end()) {
        return std::nullopt;
    }
    return have->second.watch->status();
}

void PushWatches::arrived(int n, unsigned generation) {
    const auto have = watches_.find(n);
    if (have == watches_.end() || have->second.generation != generation) {
        return;  // closed or replaced meanwhile: its news is the next pass's
    }
    pending_.insert(n);
    if (!gather_.isActive()) {
        gather_.start(gatherMs);
    }
}

// Visits the accounts told of, unless visits of an earlier group are still under way: this
// group follows once they have been handed on.
void PushWatches::visitSoon() {
    if (!visiting_.empty() || !done_.empty()) {
        return;
    }
    for (const int n : pending_) {
        const std::optional<IdleOrder> idle = idleOrderFor(m_, n);
        if (!idle) {
            continue;  // turned off meanwhile
        }
        VisitOrder order{
            idle->server,  idle->login,    idle->password, false, m_.check.mailboxes.uidMark(n),
            idle->certPin, idle->hideLogin};
        // The visit's thread posts to this object, which ends every visit before it goes.
        visiting_[n] = std::make_shared<AccountVisit>(std::move(order), [this] {
            QMetaObject::invokeMethod(this, "visitsMoved", Qt::QueuedConnection);
        });
    }
    pending_.clear();
}

void PushWatches::visitsMoved() {
    for (auto it = visiting_.begin(); it != visiting_.end();) {
        if (it->second->progress().stage == AccountVisit::Stage::Done) {
            done_.emplace_back(it->first, it->second->result());
            it = visiting_.erase(it);
        } else {
            ++it;
        }
    }
    if (visiting_.empty() && !done_.empty()) {
        deliver();
    }
}

void PushWatches::deliver() {
    // Taken out first: the report may handle events (the blink), and a wake-up of the ended
    // visits must not hand the same listings on a second time.
    PushedListings listings = std::move(done_);
    done_.clear();
    if (listings.empty()) {
        return;
    }
    if (onListings) {
        onListings(listings);
    }
    if (!pending_.empty() && visiting_.empty() && done_.empty()) {
        visitSoon();
    }
}

}  // namespace tallyhawk
