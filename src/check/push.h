// Push: one IDLE connection (idle_watch.h) for every enabled IMAP account while "Push" is on,
// following the account list. When servers tell of new mail, the accounts told of at about the
// same time are visited at once, each on its thread as a pass visits it (from the mark the
// memory holds), and their listings are handed on together, to be taken and reported as a pass
// takes and reports them. Lives on the GUI thread.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "check/account_visit.h"
#include "check/idle_watch.h"
#include "check/main_module.h"

namespace tallyhawk {

// What account n's push connection is made from now; none when it is to have none: "Push"
// off, the account off or the sample, not an IMAP server, or no password known yet (one typed
// into the prompt serves once a pass has had it accepted).
std::optional<IdleOrder> idleOrderFor(const MainModule& m, int n);

// Account n's listings that push visits brought, in account order.
using PushedListings = std::vector<std::pair<int, VisitResult>>;

class PushWatches : public QObject {
    Q_OBJECT
  public:
    explicit PushWatches(const MainModule& m, QObject* parent = nullptr);
    ~PushWatches() override;

    // Gives every account that is to have a connection one, replaces those made from other
    // values, and closes the rest. A connection whose server offers no IDLE, or refused the
    // login, stays closed until the account's values change or closeAll.
    void follow();
    // Closes every connection and drops the visits under way at once (suspend, no network,
    // the way out); follow opens them again.
    void closeAll();

    // Called on the GUI thread with the listings of the accounts whose servers told of new mail
    // within gatherMs of the first of them, once all their visits have ended (those that failed
    // too: the next pass says why).
    std::function<void(const PushedListings& listings)> onListings;
    int gatherMs = 250;

    // Account n's connection as it stands; none when it has none.
    std::optional<IdleWatch::Status> status(int n) const;
    std::size_t size() const { return watches_.size(); }

    // What the threads call, by name, so that Qt makes and frees all that crosses the threads.
    Q_INVOKABLE void arrived(int n, unsigned generation);
    Q_INVOKABLE void visitsMoved();

  private:
    void visitSoon();
    void deliver();

    const MainModule& m_;
    struct Watch {
        std::unique_ptr<IdleWatch> watch;
        unsigned generation = 0;
    };
    std::map<int, Watch> watches_;
    unsigned generation_ = 0;
    std::set<int> pending_;  // told of mail, not visited yet
    std::map<int, std::shared_ptr<AccountVisit>> visiting_;
    PushedListings done_;  // visits ended, not handed on yet
    QTimer gather_;
};

}  // namespace tallyhawk
