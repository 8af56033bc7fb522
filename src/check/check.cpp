#include "check/check.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "check/report.h"
#include "check/state_file.h"
#include "common/text.h"
#include "pop3/visit.h"

namespace tallyhawk {

namespace {

// What a visit of account n is made from now.
VisitOrder orderFor(const MainModule& m, std::size_t n, const Account& account) {
    VisitOrder order{std::string(trimSpacesTabsCrLf(account.server)),
                     std::string(trimSpacesTabsCrLf(account.login)),
                     {},
                     false,
                     m.check.mailboxes.uidMark(static_cast<int>(n)),
                     std::string(trimSpacesTabsCrLf(account.certPin))};
    if (!isAllSpacesTabsCrLf(account.password)) {
        order.password = trimSpacesTabsCrLf(account.password);
    } else if (const auto known = m.check.typedPasswords.find({order.server, order.login});
               known != m.check.typedPasswords.end()) {
        order.password = known->second;
    } else {
        order.typed = m.prompt != nullptr;  // without a prompt: no password, nothing but QUIT
    }
    return order;
}

// Whether a pass goes to the account's server: it is enabled and set up.
bool visited(const Account& a) {
    return a.check && !isSampleAccount(a);
}

// The visits of one pass, by account number. Each runs on its own thread from the moment it is
// started; the pass takes them in account order.
class PassVisits {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PassVisits(MainModule& m) : m_(m), loads_(m.check.loads) {}
    ~PassVisits() { end(); }

    // Makes the visits of accounts from on agree with the list as it is now: a visit for an
    // account that is off, gone or no longer the same is dropped, and one is started for every
    // enabled account without one, as many at once as the module allows.
    void follow(std::size_t from) {
        loads_ = m_.check.loads;
        const AccountList& list = m_.aAccounts;
        if (byAccount_.size() < list.size()) {
            byAccount_.resize(list.size());
            started_.resize(list.size());
        }
        const std::size_t atOnce = std::max<std::size_t>(m_.visitsAtOnce, 1);
        std::size_t going = 0;
        for (std::size_t n = from; n <= byAccount_.size(); ++n) {
            std::shared_ptr<AccountVisit>& visit = byAccount_[n - 1];
            const bool wanted = n <= list.size() && visited(list[n - 1]);
            if (visit && !(wanted && visit->order() == orderFor(m_, n, list[n - 1]))) {
                drop(n);
            }
            if (wanted && !visit && going < atOnce) {
                visit =
                    std::make_shared<AccountVisit>(orderFor(m_, n, list[n - 1]), waiter_.waker());
                started_[n - 1] = Clock::now();
                showAccountState(m_, static_cast<int>(n), kCheckingState);
            }
            going += visit ? 1 : 0;
        }
    }

    // Account n's visit; follow(n) has started it.
    std::shared_ptr<AccountVisit> at(std::size_t n) const { return byAccount_[n - 1]; }
    // Whole seconds since account n's visit was started.
    long long seconds(std::size_t n) const {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_[n - 1])
            .count();
    }

    // Whether the list has been reloaded since the last follow() and account n is no longer the
    // one its visit was started for; the visit is dropped then.
    bool outdated(std::size_t n) {
        const AccountList& list = m_.aAccounts;
        if (m_.check.loads == loads_ ||
            (n <= list.size() && visited(list[n - 1]) &&
             byAccount_[n - 1]->order() == orderFor(m_, n, list[n - 1]))) {
            return false;
        }
        drop(n);
        return true;
    }

    // Account n's visit has been taken.
    void taken(std::size_t n) { ended_.push_back(std::move(byAccount_[n - 1])); }

    // Drops every visit not taken and waits for all to end, which a cancel makes quick.
    void end() {
        for (std::size_t n = 1; n <= byAccount_.size(); ++n) {
            if (byAccount_[n - 1]) {
                drop(n);
            }
        }
        waiter_.waitUntil([&] {
            for (const auto& visit : ended_) {
                if (visit->progress().stage != AccountVisit::Stage::Done) {
                    return false;
                }
            }
            return true;
        });
        ended_.clear();
    }

    Waiter& waiter() { return waiter_; }

  private:
    void drop(std::size_t n) {
        byAccount_[n - 1]->Close();
        ended_.push_back(std::move(byAccount_[n - 1]));
    }

    MainModule& m_;
    unsigned loads_;
    Waiter waiter_;
    std::vector<std::shared_ptr<AccountVisit>> byAccount_;  // element n - 1: account n
    std::vector<std::shared_ptr<AccountVisit>> ended_;      // taken or dropped, ending
    std::vector<Clock::time_point> started_;                // element n - 1: account n
};

// Takes account n's visit in turn, showing what a pass that visited one account after the other
// showed: the account waited for and for how long, "ICON_1" once connected, the prompt, then
// what the visit means (in the short texts the "Login to" tooltip before that).
// False when a reload of the list meanwhile made the visit one for another account.
bool takeAccount(MainModule& m, PassVisits& visits, std::size_t n, PassTally& pass) {
    using Stage = AccountVisit::Stage;
    const Account account = m.aAccounts[n - 1];
    const std::shared_ptr<AccountVisit> visit = visits.at(n);
    m.oPop3 = visit;
    m.lChecking = true;
    const auto waiting = [&] {
        if (!pass.shortText) {
            showProgressTooltip(m, checkingLine(account.name, visits.seconds(n)), false);
        }
    };
    waiting();
    visits.waiter().waitUntil([&] { return visit->progress().stage != Stage::Going; }, waiting);
    if (visits.outdated(n)) {
        return false;
    }
    if (visit->progress().connected) {
        showProgressIcon(m, "ICON_1");
    }
    std::string password;
    bool typed = false;
    if (visit->progress().stage == Stage::WantsPassword) {
        if (m.prompt) {
            password = trimSpacesTabsCrLf(m.prompt->CGETPASSWORD(
                255, "Enter password for " + account.login, account.name, visit->order().server));
            typed = true;
        }
        visit->givePassword(password);
        if (visits.outdated(n)) {
            return false;
        }
    }
    visits.waiter().waitUntil([&] { return visit->progress().stage == Stage::Done; }, waiting);
    if (visits.outdated(n)) {
        return false;
    }
    const VisitResult r = visit->result();
    if (visit->progress().loggedIn) {
        // Kept while an account of the list, also one saved meanwhile, logs in with it.
        if (typed && usesLogin(m.aAccounts, visit->order().server, visit->order().login)) {
            m.check.typedPasswords[{visit->order().server, visit->order().login}] = password;
        }
        if (pass.shortText) {
            showProgressTooltip(m, loginLine(account.name), true);
        }
    } else if (r.loginRefused) {
        // Asked for again next time.
        m.check.typedPasswords.erase({visit->order().server, visit->order().login});
    }
    visits.taken(n);
    takeVisit(m, static_cast<int>(n), account, visit->order().server, r, pass);
    return true;
}

}  // namespace

void STARTCHECK(MainModule& m) {
    PassTally pass(m);
    pass.shortText = shortTexts(
        m.tooltipRoom, static_cast<std::size_t>(std::count_if(
                           m.aAccounts.begin(), m.aAccounts.end(),
                           [](const Account& a) { return a.check; })));
    m.check.progressIcon.clear();
    m.check.progressTooltip.clear();
    PassVisits visits(m);
    // The bound and the account are read afresh every time: the list may be replaced, or a
    // flag toggled, while this pass waits.
    for (std::size_t n = 1; n <= m.aAccounts.size();) {
        visits.follow(n);
        if (!m.aAccounts[n - 1].check) {
            ++n;
            continue;
        }
        pass.visited = true;
        if (isSampleAccount(m.aAccounts[n - 1])) {
            // Nothing to look up: the sample names no server. Not the server's failure either.
            pass.lines.push_back({ReportLine::Kind::NotSetUp, m.aAccounts[n - 1].name, "", ""});
            showAccountState(m, static_cast<int>(n), kNotSetUpState);
            ++n;
            continue;
        }
        if (takeAccount(m, visits, n, pass)) {
            ++n;
        }  // else the list was reloaded: again with what it holds there now
    }
    visits.end();
    if (!pass.visited) {
        return;
    }
    m.lChecking = false;
    if (pass.saveFailed) {
        pass.lines.push_back({ReportLine::Kind::SaveFailed, m.CINIFILE, "", ""});
    }
    m.check.lastLines = std::move(pass.lines);
    m.check.lastShort = pass.shortText;
    pass.followReloads(m);
    for (const auto& [n, item] : pass.news) {
        auto& shown = m.check.news[n];
        shown.first = item.first;
        shown.second += item.second;
        m.check.stateChanged = true;
    }
    // Before the blink: a program ended during it keeps what this pass saw.
    saveRemembered(m);
    showReport(m, !pass.news.empty());
}

void newsSeen(MainModule& m) {
    if (m.check.news.empty()) {
        return;
    }
    m.check.news.clear();
    m.check.stateChanged = true;
    saveRemembered(m);
    ++m.check.newsSeen;
    if (m.lChecking) {
        showProgressWithoutNews(m);
    } else {
        showReport(m, false);
    }
}

}  // namespace tallyhawk
