#include "check/check.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/text.h"
#include "pop3/visit.h"

namespace tallyhawk {

namespace {

void showIcon(MainModule& m, const std::string& name) {
    m.check.shownIcon = name;
    if (m.tray) {
        m.tray->setNotifyIcon(name);
    }
}

void showTooltip(MainModule& m, const std::string& text) {
    m.check.shownTooltip = text;
    if (m.tray) {
        m.tray->setNotifyTooltip(text);
    }
}

// The report sets only what differs from what the visits left shown.
void keepIcon(MainModule& m, const std::string& name) {
    if (m.check.shownIcon != name) {
        showIcon(m, name);
    }
}

void keepTooltip(MainModule& m, const std::string& text) {
    if (m.check.shownTooltip != text) {
        showTooltip(m, text);
    }
}

void writeLog(const MainModule& m, std::string line) {
    for (char& c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';  // one line, no terminal controls
        }
    }
    if (m.log) {
        m.log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

std::string failureLine(const Account& account, const std::string& server, const VisitResult& r) {
    switch (r.outcome) {
        case VisitResult::Outcome::NoPassword:
            return "Tallyhawk: No password for " + account.name;
        case VisitResult::Outcome::Cancelled:
            return "Tallyhawk: Check of " + account.name + " cancelled";
        case VisitResult::Outcome::Ok:
        case VisitResult::Outcome::Failed:
            break;
    }
    if (r.loginRefused) {
        return "Tallyhawk: Bad login to " + account.name + ": " + r.reason;
    }
    if (r.connectFailure == ConnectFailure::Certificate) {
        // Told apart from a dead server: the user can act on it.
        return "Tallyhawk: Bad certificate from " + server + ": " + r.reason;
    }
    return "Tallyhawk: Bad connect to " + server + ": " + r.reason;
}

struct PassTally {
    bool visited = false;
    bool saveFailed = false;
    std::vector<ReportLine> lines;
    // What this pass found, kept apart until its report: a click meanwhile sees only the news
    // already shown. A reload of the list drops it, as it drops the news shown before.
    std::map<int, std::pair<std::string, long long>> news;
    unsigned loads = 0;

    void dropIfReloaded(const MainModule& m) {
        if (loads != m.check.loads) {
            news.clear();
            loads = m.check.loads;
        }
    }
};

// What one visit means: new mail and "MailBox" for a complete listing, a report line otherwise.
void takeVisit(MainModule& m, int n, const Account& account, const std::string& server,
               const VisitResult& r, PassTally& pass) {
    if (r.outcome == VisitResult::Outcome::Ok) {
        const std::string section = accountSection(n);
        const double stored = m.check.mailboxes.knows(n)
                                  ? 0
                                  : numberFromText(GETINI(section, "MailBox", "0", m.CINIFILE));
        const MailboxMemory::Decision d = m.check.mailboxes.take(n, r.listing, stored);
        if (d.store &&
            !WRITEINI(section, "MailBox", numberText(static_cast<long long>(r.listing.messages)),
                      m.CINIFILE)) {
            // The memory keeps the news from coming back; the file will not have it.
            pass.saveFailed = true;
            writeLog(
                m, "Tallyhawk: " + account.name + ": could not save \"MailBox\" to " + m.CINIFILE);
        }
        if (d.fresh > 0) {
            pass.dropIfReloaded(m);
            auto& item = pass.news[n];
            item.first = account.name;
            item.second += d.fresh;
        }
        return;
    }
    const std::string line = failureLine(account, server, r);
    if (r.outcome == VisitResult::Outcome::Cancelled) {
        pass.lines.push_back({line, false});
        return;
    }
    pass.lines.push_back({line, true});
    showIcon(m, "ICON_3");
    showTooltip(m, line);
    writeLog(
        m, "Tallyhawk: " + account.name + " (" + server + "): " + r.step + " failed: " + r.reason);
}

std::string newsSummary(const MainModule& m) {
    std::string summary;
    for (const auto& [n, item] : m.check.news) {
        if (!summary.empty()) {
            summary += ", ";
        }
        summary += item.first + ": " + numberText(item.second);
    }
    return summary;
}

// False when the user saw the news meanwhile (and the tray already shows so).
bool blink(MainModule& m) {
    const unsigned seen = m.check.newsSeen;
    for (int i = 0; i < 5; ++i) {
        for (const char* frame : {"ICON_2", "ICON_4"}) {
            showIcon(m, frame);
            SYSWAIT(0.5);
            if (m.check.newsSeen != seen) {
                return false;
            }
        }
    }
    return true;
}

// The news first, then the last pass's lines; sound and blink when announce.
void showReport(MainModule& m, bool announce) {
    const std::string summary = newsSummary(m);
    std::string text = summary;
    bool failure = false;
    for (const ReportLine& line : m.check.lastLines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += line.text;
        failure = failure || line.failure;
    }
    if (!summary.empty()) {
        keepTooltip(m, text);
        if (!announce) {
            keepIcon(m, "ICON_2");
            return;
        }
        if (m.tray) {
            m.tray->reportNewMail(summary);
        }
        if (!isAllSpacesTabsCrLf(m.cSoundFile) && m.wave) {
            m.wave->play(m.cSoundFile);
        }
        if (blink(m)) {
            showIcon(m, "ICON_2");
        }
        return;
    }
    if (text.empty()) {
        text = "Tallyhawk: No new mail";  // every enabled account was checked
    }
    if (failure) {
        keepIcon(m, "ICON_3");
        keepTooltip(m, text);
    } else {
        keepTooltip(m, text);
        keepIcon(m, "ICON_1");
    }
}

// Lets the GUI thread wait for the visits while window events go on being handled: a visit's
// thread posts a wake-up, which ends the innermost wait of this pass so it looks again.
class Waiter {
  public:
    std::function<void()> waker() const {
        QCoreApplication* app = QCoreApplication::instance();
        return [app, state = state_] {
            if (app) {
                QMetaObject::invokeMethod(
                    app,
                    [state] {
                        if (state->loop) {
                            state->loop->quit();
                        }
                    },
                    Qt::QueuedConnection);
            }
        };
    }

    template <class Ready>
    void waitUntil(Ready ready) {
        while (!ready()) {
            if (!QCoreApplication::instance()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // no events to handle
                continue;
            }
            // A wake-up posted since ready() was asked is handled inside exec().
            QEventLoop loop;
            QEventLoop* outer = std::exchange(state_->loop, &loop);
            loop.exec();
            state_->loop = outer;
        }
    }

  private:
    struct State {
        QEventLoop* loop = nullptr;  // GUI thread only
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What a visit of account n is made from now.
VisitOrder orderFor(const MainModule& m, std::size_t n, const Account& account) {
    VisitOrder order{std::string(trimSpacesTabsCrLf(account.server)),
                     std::string(trimSpacesTabsCrLf(account.login)),
                     {},
                     false,
                     m.check.mailboxes.uidMark(static_cast<int>(n))};
    if (!isAllSpacesTabsCrLf(account.password)) {
        order.password = trimSpacesTabsCrLf(account.password);
    } else if (const auto known = m.check.typedPasswords.find(static_cast<int>(n));
               known != m.check.typedPasswords.end()) {
        order.password = known->second;
    } else {
        order.typed = m.prompt != nullptr;  // without a prompt: no password, nothing but QUIT
    }
    return order;
}

// The visits of one pass, by account number. Each runs on its own thread from the moment it is
// started; the pass takes them in account order.
class PassVisits {
  public:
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
        }
        const std::size_t atOnce = std::max<std::size_t>(m_.visitsAtOnce, 1);
        std::size_t going = 0;
        for (std::size_t n = from; n <= byAccount_.size(); ++n) {
            std::shared_ptr<AccountVisit>& visit = byAccount_[n - 1];
            const bool wanted = n <= list.size() && list[n - 1].check;
            if (visit && !(wanted && visit->order() == orderFor(m_, n, list[n - 1]))) {
                drop(n);
            }
            if (wanted && !visit && going < atOnce) {
                visit =
                    std::make_shared<AccountVisit>(orderFor(m_, n, list[n - 1]), waiter_.waker());
            }
            going += visit ? 1 : 0;
        }
    }

    // Account n's visit; follow(n) has started it.
    std::shared_ptr<AccountVisit> at(std::size_t n) const { return byAccount_[n - 1]; }

    // Whether the list has been reloaded since the last follow() and account n is no longer the
    // one its visit was started for; the visit is dropped then.
    bool outdated(std::size_t n) {
        const AccountList& list = m_.aAccounts;
        if (m_.check.loads == loads_ ||
            (n <= list.size() && list[n - 1].check &&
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
};

// Takes account n's visit in turn, showing what a pass that visited one account after the other
// showed: "ICON_1" once connected, the prompt, the "Login to" tooltip, then what the visit means.
// False when a reload of the list meanwhile made the visit one for another account.
bool takeAccount(MainModule& m, PassVisits& visits, std::size_t n, PassTally& pass) {
    using Stage = AccountVisit::Stage;
    const Account account = m.aAccounts[n - 1];
    const std::shared_ptr<AccountVisit> visit = visits.at(n);
    m.oPop3 = visit;
    m.lChecking = true;
    visits.waiter().waitUntil([&] { return visit->progress().stage != Stage::Going; });
    if (visits.outdated(n)) {
        return false;
    }
    if (visit->progress().connected) {
        showIcon(m, "ICON_1");
    }
    std::string password;
    bool typed = false;
    if (visit->progress().stage == Stage::WantsPassword) {
        const unsigned loads = m.check.loads;
        if (m.prompt) {
            password = trimSpacesTabsCrLf(
                m.prompt->CGETPASSWORD(255, "Enter password for " + account.login));
        }
        // A save meanwhile forgets typed passwords; this one is not kept either.
        typed = loads == m.check.loads;
        visit->givePassword(password);
        if (visits.outdated(n)) {
            return false;
        }
    }
    visits.waiter().waitUntil([&] { return visit->progress().stage == Stage::Done; });
    if (visits.outdated(n)) {
        return false;
    }
    const VisitResult r = visit->result();
    if (visit->progress().loggedIn) {
        if (typed) {
            m.check.typedPasswords[static_cast<int>(n)] = password;
        }
        showTooltip(m, "Tallyhawk: Login to " + account.name);
    } else if (r.loginRefused) {
        m.check.typedPasswords.erase(static_cast<int>(n));  // asked for again next time
    }
    visits.taken(n);
    takeVisit(m, static_cast<int>(n), account, visit->order().server, r, pass);
    return true;
}

}  // namespace

void MainModule::RIGHTMENU() {
    ConfigModule::RIGHTMENU();
    check.mailboxes.forget();
    check.typedPasswords.clear();
    check.news.clear();  // the next pass reports everything waiting anew
    ++check.loads;
}

void STARTCHECK(MainModule& m) {
    PassTally pass;
    pass.loads = m.check.loads;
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
        pass.lines.push_back({"Tallyhawk: Could not save to " + m.CINIFILE, true});
    }
    m.check.lastLines = std::move(pass.lines);
    pass.dropIfReloaded(m);
    for (const auto& [n, item] : pass.news) {
        auto& shown = m.check.news[n];
        shown.first = item.first;
        shown.second += item.second;
    }
    showReport(m, !pass.news.empty());
}

void newsSeen(MainModule& m) {
    if (m.check.news.empty()) {
        return;
    }
    m.check.news.clear();
    ++m.check.newsSeen;
    if (!m.lChecking) {
        showReport(m, false);
    }
}

void SYSWAIT(double nSeconds) {
    if (!(nSeconds > 0)) {
        return;
    }
    const qint64 total = static_cast<qint64>(std::ceil(nSeconds * 1000.0));
    QElapsedTimer clock;  // monotonic
    clock.start();
    for (qint64 left = total; left > 0; left = total - clock.elapsed()) {
        if (!QCoreApplication::instance()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
            continue;
        }
        // Blocks until the next event or the time-out; events that arrive meanwhile, nested
        // actions included, run inside. The clock is looked at only once they have returned.
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(left), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

}  // namespace tallyhawk
