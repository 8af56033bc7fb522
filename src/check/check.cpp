#include "check/check.h"

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "check/keyring_passwords.h"
#include "check/keyring_tokens.h"
#include "check/pass.h"
#include "check/report.h"
#include "check/state_file.h"
#include "common/text.h"
#include "mail/server_address.h"
#include "mail/visit.h"

namespace tallyhawk {

namespace {

// The tokens of an account that has not signed in (yet): every visit needs a sign-in.
class NoSignIn : public BearerTokens {
  public:
    Got accessToken(bool, const std::function<bool()>&, SecretText&, std::string& why) override {
        why = "sign-in needed";
        return Got::SignInNeeded;
    }
};

// What a visit of account n is made from now.
VisitOrder orderFor(const MainModule& m, std::size_t n, const Account& account) {
    VisitOrder order{std::string(trimSpacesTabsCrLf(account.server)),
                     std::string(trimSpacesTabsCrLf(account.login)),
                     {},
                     false,
                     m.check.mailboxes.uidMark(static_cast<int>(n)),
                     std::string(trimSpacesTabsCrLf(account.certPin))};
    order.hideLogin = order.login != account.name;
    if (const auto known = m.check.capabilities.find(mailboxKey(account));
        known != m.check.capabilities.end()) {
        static_cast<Pop3Capabilities&>(order.capabilities) = known->second;
    }
    const auto fromKeyring = account.keyringItem.empty()
                                 ? m.check.keyringPasswords.end()
                                 : m.check.keyringPasswords.find(account.keyringItem);
    if (!oauthProviderKey(account).empty()) {
        // Signed in with a provider: its tokens, never a password or the prompt.
        const auto tokens = m.check.signIns.find({order.server, order.login});
        order.tokens = tokens != m.check.signIns.end() && tokens->second
                           ? tokens->second
                           : std::make_shared<NoSignIn>();
    } else if (!isAllSpacesTabsCrLf(account.password)) {
        order.password = std::string(trimSpacesTabsCrLf(account.password));
    } else if (fromKeyring != m.check.keyringPasswords.end()) {
        order.password = std::string(trimSpacesTabsCrLf(fromKeyring->second.str()));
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

// Which server a visit talks to, as far as connections at once go: host and port.
std::string serverKey(const VisitOrder& order) {
    ServerAddress address;
    if (!parseServerAddress(order.server, 0, address)) {
        return "?" + order.server;  // connects nowhere
    }
    return asciiLowered(address.host) + " " + std::to_string(address.port);
}

// How long account n must still wait before its server takes another login; zero or less
// when it may be visited now.
std::chrono::steady_clock::duration paceLeft(const MainModule& m, std::size_t n,
                                             const Account& account) {
    const auto known = m.check.paces.find(static_cast<int>(n));
    if (known == m.check.paces.end()) {
        return {};
    }
    const LoginPace& pace = known->second;
    if (pace.server != trimSpacesTabsCrLf(account.server) ||
        pace.login != trimSpacesTabsCrLf(account.login)) {
        return {};
    }
    return pace.lastVisit + std::chrono::seconds(pace.delaySeconds) -
           std::chrono::steady_clock::now();
}

// What a pass that comes too soon for account n's server says instead of visiting it.
ReportLine pacedLine(const MainModule& m, std::size_t n, const Account& account,
                     std::chrono::steady_clock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const QString at = QDateTime::currentDateTime().addMSecs(ms).toString("HH:mm:ss");
    const int wait = m.check.paces.at(static_cast<int>(n)).delaySeconds;
    return {ReportLine::Kind::Paced, account.name, std::string(trimSpacesTabsCrLf(account.server)),
            at.toStdString(), std::to_string(wait) + " s"};
}

// Learns the pace of account n's server from a visit of it.
void notePace(MainModule& m, std::size_t n, const AccountVisit& visit, const VisitResult& r) {
    const auto key = static_cast<int>(n);
    const VisitOrder& order = visit.order();
    auto known = m.check.paces.find(key);
    if (known != m.check.paces.end() &&
        (known->second.server != order.server || known->second.login != order.login)) {
        m.check.paces.erase(known);
        known = m.check.paces.end();
    }
    if (r.loginDelay > 0) {
        m.check.paces[key] = {order.server, order.login, r.loginDelay, visit.started()};
    } else if (known != m.check.paces.end()) {
        known->second.lastVisit = visit.started();
    }
}

// Keeps what a POP3 server said of itself for the next visit of the mailbox, while an account
// of the list has it.
void noteCapabilities(MainModule& m, const VisitOrder& order, const VisitResult& r) {
    auto& known = m.check.capabilities;
    if (r.capabilities.known && usesLogin(m.aAccounts, order.server, order.login)) {
        Pop3Capabilities& kept = known[order.server + '\n' + order.login];
        // The state file keeps whether the server flies.
        m.check.stateChanged = m.check.stateChanged ||
                               keptCapabilities(kept) != keptCapabilities(r.capabilities);
        kept = r.capabilities;
    }
    std::erase_if(known, [&](const auto& entry) {
        const std::size_t cut = entry.first.find('\n');
        return !usesLogin(m.aAccounts, entry.first.substr(0, cut), entry.first.substr(cut + 1));
    });
}

}  // namespace

// The visits of one pass, by account number. Each runs on its own thread; the pass takes them
// in account order. A visit is made queued and started once its server has room: no more than
// the module's connections per server are under way to one host and port at a time, the
// others start in account order as earlier ones end. One whose connection the server closed
// before its greeting goes once more, after the others of that server; one whose IMAP server had
// not numbered its INBOX yet, once nothing else goes to that server. The visits share their name
// look-ups.
class PassVisits {
  public:
    using Clock = std::chrono::steady_clock;

    PassVisits(MainModule& m, PassTally& tally, std::function<void()> wake)
        : m_(m),
          tally_(tally),
          wake_(std::move(wake)),
          loads_(m.check.loads),
          lookups_(std::make_shared<NameLookups>()) {}
    ~PassVisits() { dropAll(); }

    // Makes the visits of accounts from on agree with the list as it is now: a visit for an
    // account that is off, gone or no longer the same is dropped, and one is made for every
    // enabled account without one, as many at once as the module allows; then starts those
    // whose server has room.
    void follow(std::size_t from) {
        from_ = from;
        loads_ = m_.check.loads;
        const AccountList& list = m_.aAccounts;
        fit(list.size());
        const std::size_t atOnce = std::max<std::size_t>(m_.visitsAtOnce, 1);
        std::size_t going = 0;
        for (std::size_t n = from; n <= byAccount_.size(); ++n) {
            std::shared_ptr<AccountVisit>& visit = byAccount_[n - 1];
            const bool wanted = n <= list.size() && visited(list[n - 1]) &&
                                paceLeft(m_, n, list[n - 1]) <= std::chrono::seconds(0);
            if (visit && !(wanted && visit->order() == orderFor(m_, n, list[n - 1]))) {
                drop(n);
            }
            if (wanted && !visit && going < atOnce) {
                visit = std::make_shared<AccountVisit>(orderFor(m_, n, list[n - 1]), wake_,
                                                       lookups_, true);
                started_[n - 1] = Clock::now();
                showAccountState(m_, static_cast<int>(n), kCheckingState);
            }
            going += visit ? 1 : 0;
        }
        startWhatMay();
    }

    // Account n's visit; follow(n) has made it.
    std::shared_ptr<AccountVisit> at(std::size_t n) const { return byAccount_[n - 1]; }
    // Whole seconds since account n's visit was started.
    long long seconds(std::size_t n) const {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_[n - 1])
            .count();
    }

    // Whether the list has been reloaded since the last follow() and account n is no longer the
    // one its visit was made for; the visit is dropped then.
    bool outdated(std::size_t n) {
        if (!stale(n)) {
            return false;
        }
        drop(n);
        return true;
    }
    // outdated(n), but the visit stays.
    bool stale(std::size_t n) const {
        const AccountList& list = m_.aAccounts;
        return m_.check.loads != loads_ &&
               !(n <= list.size() && visited(list[n - 1]) &&
                 byAccount_[n - 1]->order() == orderFor(m_, n, list[n - 1]));
    }

    // Whether account n's visit, when done, is to be replaced by its second try.
    bool goesAgain(std::size_t n) const {
        const std::shared_ptr<AccountVisit>& visit = byAccount_[n - 1];
        if (retry_[n - 1] || visit->progress().stage != AccountVisit::Stage::Done) {
            return false;
        }
        const VisitResult r = visit->result();
        return r.closedBeforeGreeting || r.notNumberedYet;
    }

    // Account n's visit has been taken.
    void taken(std::size_t n) { drop(n); }

    // Drops every visit not taken; a cancel makes them end soon.
    void dropAll() {
        for (std::size_t n = 1; n <= byAccount_.size(); ++n) {
            if (byAccount_[n - 1]) {
                drop(n);
            }
        }
    }
    // Whether every visit taken or dropped has ended.
    bool allEnded() const {
        return std::all_of(ended_.begin(), ended_.end(), [](const auto& visit) {
            return visit->progress().stage == Stage::Done;
        });
    }

    // What a visit's news calls for: visits start as their servers have room, and those ended
    // before their turn show in the menu.
    void service() {
        startWhatMay();
        showEnded();
    }

  private:
    using Stage = AccountVisit::Stage;

    void fit(std::size_t size) {
        if (byAccount_.size() < size) {
            byAccount_.resize(size);
            retry_.resize(size);
            afterOthers_.resize(size);
            started_.resize(size);
            shown_.resize(size);
        }
    }

    // Shows in the menu the result of every visit after the one the pass waits for that has
    // ended for good, before its turn: the menu need not wait for the slower accounts before it.
    void showEnded() {
        if (m_.check.loads != loads_) {
            return;  // a reload: their turn sorts them out
        }
        for (std::size_t k = from_ + 1; k <= byAccount_.size(); ++k) {
            const std::shared_ptr<AccountVisit>& visit = byAccount_[k - 1];
            if (visit && !shown_[k - 1] && visit->progress().stage == Stage::Done &&
                !goesAgain(k)) {
                shown_[k - 1] = true;
                showAccountState(m_, static_cast<int>(k),
                                 visitState(m_, static_cast<int>(k), visit->result(), tally_));
            }
        }
    }

    void drop(std::size_t n) {
        byAccount_[n - 1]->Close();
        retry_[n - 1] = false;
        afterOthers_[n - 1] = false;
        shown_[n - 1] = false;
        ended_.push_back(std::move(byAccount_[n - 1]));
    }

    // Retries the visits closed before their greeting, then starts queued visits while their
    // server has room: first visits in account order, then retries. The visit the pass waits
    // for goes first when every visit holding its server's room waits for a typed password,
    // which only the pass can give: the last of those is dropped to make room, and goes again
    // later.
    void startWhatMay() {
        const std::size_t perServer = std::max<std::size_t>(m_.connectionsPerServer, 1);
        std::map<std::string, std::size_t> busy;     // visits under way, by server
        std::map<std::string, std::size_t> waiting;  // of those, waiting for a password
        auto count = [&](const AccountVisit& visit) {
            const AccountVisit::Progress progress = visit.progress();
            const Stage stage = progress.stage;
            // A goodbye still under way holds its connection.
            if (stage != Stage::Queued && (stage != Stage::Done || progress.closing)) {
                const std::string key = serverKey(visit.order());
                ++busy[key];
                waiting[key] += stage == Stage::WantsPassword ? 1 : 0;
            }
        };
        for (const auto& visit : ended_) {
            count(*visit);
        }
        for (std::size_t n = from_; n <= byAccount_.size(); ++n) {
            std::shared_ptr<AccountVisit>& visit = byAccount_[n - 1];
            if (visit && goesAgain(n)) {
                auto again = std::make_shared<AccountVisit>(visit->order(), wake_, lookups_, true);
                afterOthers_[n - 1] = visit->result().notNumberedYet;
                ended_.push_back(std::exchange(visit, std::move(again)));
                retry_[n - 1] = true;
            }
            if (visit) {
                count(*visit);
            }
        }
        std::string held;  // a server whose room is kept for the visit the pass waits for
        if (from_ <= byAccount_.size() && byAccount_[from_ - 1] &&
            byAccount_[from_ - 1]->progress().stage == Stage::Queued) {
            const std::string key = serverKey(byAccount_[from_ - 1]->order());
            if (busy[key] > 0 && waiting[key] == busy[key]) {
                if (busy[key] < perServer) {
                    byAccount_[from_ - 1]->start();
                    ++busy[key];
                } else {
                    dropLastWaiting(key);  // the head starts once it has let go of its connection
                    held = key;
                }
            }
        }
        for (const bool retries : {false, true}) {
            for (std::size_t n = from_; n <= byAccount_.size(); ++n) {
                const std::shared_ptr<AccountVisit>& visit = byAccount_[n - 1];
                if (!visit || retry_[n - 1] != retries ||
                    visit->progress().stage != Stage::Queued) {
                    continue;
                }
                const std::string key = serverKey(visit->order());
                std::size_t& under = busy[key];
                // Another visit of the server may be what is building the mailbox's index.
                if (retries && afterOthers_[n - 1] && under > 0) {
                    continue;
                }
                if (under < perServer && (key != held || n == from_)) {
                    visit->start();
                    ++under;
                }
            }
        }
    }

    void dropLastWaiting(const std::string& key) {
        for (std::size_t n = byAccount_.size(); n > from_; --n) {
            const std::shared_ptr<AccountVisit>& visit = byAccount_[n - 1];
            if (visit && visit->progress().stage == Stage::WantsPassword &&
                serverKey(visit->order()) == key) {
                drop(n);
                return;
            }
        }
    }

    MainModule& m_;
    PassTally& tally_;
    const std::function<void()> wake_;
    unsigned loads_;
    std::size_t from_ = 1;  // the account the pass takes next
    const std::shared_ptr<NameLookups> lookups_;
    std::vector<std::shared_ptr<AccountVisit>> byAccount_;  // element n - 1: account n
    std::vector<bool> retry_;  // element n - 1: account n's visit is its second try
    // element n - 1: account n's second try waits until nothing else goes to its server
    std::vector<bool> afterOthers_;
    std::vector<std::shared_ptr<AccountVisit>> ended_;  // taken or dropped, ending
    std::vector<bool> shown_;  // element n - 1: account n's ended visit is in the menu
    std::vector<Clock::time_point> started_;  // element n - 1: when account n's visit was made
};

CheckPass::CheckPass(MainModule& m) : m_(m), tally_(m), wakeups_([this] { step(); }) {
    tally_.shortText = shortTexts(m.tooltipRoom, static_cast<std::size_t>(std::count_if(
                                                     m.aAccounts.begin(), m.aAccounts.end(),
                                                     [](const Account& a) { return a.check; })));
    visits_ = std::make_unique<PassVisits>(m, tally_, wakeups_.waker());
    m.passTally = &tally_;
    ticks_.setInterval(250);
    QObject::connect(&ticks_, &QTimer::timeout, [this] {
        if (!stepping_ && (phase_ == Phase::Connecting || phase_ == Phase::Listing)) {
            showWaiting();
        }
    });
    ticks_.start();
}

CheckPass::~CheckPass() {
    if (m_.passTally == &tally_) {
        m_.passTally = nullptr;
    }
}

void CheckPass::step() {
    if (ended_) {
        return;  // reported: a late wake-up of a visit it dropped changes nothing
    }
    if (stepping_) {
        again_ = true;  // the prompt is open in the call that runs: it looks again after it
        return;
    }
    stepping_ = true;
    do {
        again_ = false;
        advance();
    } while (again_ && !ended_);
    stepping_ = false;
    if (ended_) {
        finish();
    }
}

void CheckPass::showWaiting() {
    if (!tally_.shortText) {
        showProgressTooltip(m_, checkingLine(account_.name, visits_->seconds(n_)), false);
    }
}

// The bound and the account are read afresh at every step: the list may be replaced, or a flag
// toggled, while the pass waits. A visit that a reload of the list made one for another account
// is dropped, and that account goes again with what the list holds there now.
void CheckPass::advance() {
    using Stage = AccountVisit::Stage;
    for (;;) {
        switch (phase_) {
            case Phase::Keyring:
                if (!keyringAsked_) {
                    keyringAsked_ = true;
                    if (askKeyring()) {
                        return;  // the last answer, or the bound, steps again
                    }
                } else if (keyringWaiting_ > 0) {
                    return;
                }
                phase_ = Phase::Next;
                break;
            case Phase::Next: {
                if (n_ > m_.aAccounts.size()) {
                    visits_->dropAll();
                    phase_ = Phase::Ending;
                    break;
                }
                visits_->follow(n_);
                const Account& a = m_.aAccounts[n_ - 1];
                if (!a.check) {
                    ++n_;
                    break;
                }
                tally_.visited = true;
                if (isSampleAccount(a)) {
                    // Nothing to look up: the sample names no server. Not the server's failure.
                    tally_.lines.push_back({ReportLine::Kind::NotSetUp, a.name, "", "", ""});
                    showAccountState(m_, static_cast<int>(n_), kNotSetUpState);
                    ++n_;
                    break;
                }
                if (const auto left = paceLeft(m_, n_, a); left > std::chrono::seconds(0)) {
                    const ReportLine line = pacedLine(m_, n_, a, left);
                    tally_.lines.push_back(line);
                    showAccountState(m_, static_cast<int>(n_), "next check " + line.reason);
                    ++n_;
                    break;
                }
                // Shown as a pass that visited one account after the other showed it: the
                // account waited for and for how long, "ICON_1" once connected, the prompt,
                // then what the visit means.
                account_ = a;
                wipe(account_.password);  // the visit has its own; the report needs the rest
                showWaiting();
                phase_ = Phase::Connecting;
                break;
            }
            case Phase::Connecting: {
                // The visit may be queued for its server's room first, and one closed before
                // the greeting is replaced by its second try.
                visits_->service();
                visit_ = visits_->at(n_);
                m_.oPop3 = visit_;
                const Stage stage = visit_->progress().stage;
                if (!visits_->stale(n_) &&
                    (stage == Stage::Queued || stage == Stage::Going || visits_->goesAgain(n_))) {
                    return;
                }
                if (visits_->outdated(n_)) {
                    phase_ = Phase::Next;
                    break;
                }
                if (visit_->progress().connected) {
                    showProgressIcon(m_, "ICON_1");
                }
                password_ = SecretText();
                typed_ = false;
                remember_ = false;
                if (visit_->progress().stage == Stage::WantsPassword) {
                    if (m_.prompt) {
                        // What the pass has counted is in the file while the prompt waits.
                        storeMailBoxes(m_, tally_);
                        const std::string title = "Enter password for " + account_.login;
                        const std::string& server = visit_->order().server;
                        const SecretText typedText =
                            offersRemember(m_)
                                ? m_.prompt->askPassword(255, title, account_.name, server,
                                                         &remember_)
                                : m_.prompt->CGETPASSWORD(255, title, account_.name, server);
                        password_ = std::string(trimSpacesTabsCrLf(typedText.str()));
                        typed_ = true;
                    }
                    visit_->givePassword(password_);
                    if (visits_->outdated(n_)) {
                        phase_ = Phase::Next;
                        break;
                    }
                }
                phase_ = Phase::Listing;
                break;
            }
            case Phase::Listing:
                visits_->service();
                if (visit_->progress().stage != Stage::Done) {
                    return;
                }
                if (visits_->outdated(n_)) {
                    phase_ = Phase::Next;
                    break;
                }
                take();
                ++n_;
                phase_ = Phase::Next;
                break;
            case Phase::Ending:
                ended_ = visits_->allEnded();
                return;
        }
    }
}

// What account n_'s done visit leaves behind: a typed password kept or forgotten, the pace of
// its server, and what it means for the report.
void CheckPass::take() {
    VisitResult r = visit_->result();
    const VisitOrder& order = visit_->order();
    if (const auto trouble = m_.check.keyringTrouble.find(account_.keyringItem);
        r.outcome == VisitResult::Outcome::NoPassword && !account_.keyringItem.empty() &&
        trouble != m_.check.keyringTrouble.end()) {
        r.reason = trouble->second;  // why there was none: "keyring locked"
    }
    if (const auto trouble = m_.check.keyringTrouble.find(signInItem(account_));
        r.signInNeeded && !r.loginRefused && trouble != m_.check.keyringTrouble.end() &&
        trouble->second != keyringTrouble({KeyringAnswer::Outcome::NotFound, {}, {}})) {
        r.reason = trouble->second;  // a sign-in the keyring may hold but did not give
    }
    if (visit_->progress().loggedIn) {
        // Kept while an account of the list, also one saved meanwhile, logs in with it.
        if (typed_ && usesLogin(m_.aAccounts, order.server, order.login)) {
            m_.check.typedPasswords[{order.server, order.login}] = password_;
            if (remember_) {
                keepTypedInKeyring(m_, order.server, order.login, password_);
            }
        }
        if (tally_.shortText) {
            showProgressTooltip(m_, loginLine(account_.name), true);
        }
    } else if (r.loginRefused) {
        // Asked for again next time.
        m_.check.typedPasswords.erase({order.server, order.login});
    } else if (r.loginDeferred && typed_ && usesLogin(m_.aAccounts, order.server, order.login)) {
        // The server put the login off (mailbox in use, too soon): not a word against the
        // password, so it is not asked for again.
        m_.check.typedPasswords[{order.server, order.login}] = password_;
    }
    notePace(m_, n_, *visit_, r);
    noteCapabilities(m_, order, r);
    const std::string server = order.server;
    visits_->taken(n_);
    visit_.reset();
    password_ = SecretText();
    takeVisit(m_, static_cast<int>(n_), account_, server, r, tally_);
}

bool CheckPass::askKeyring() {
    if (!m_.keyring) {
        return false;
    }
    std::set<std::string> keys;
    // The accounts that sign in and have no tokens this run, by the item of their refresh token.
    std::map<std::string, Account> signIns;
    bool mayPrompt = false;  // an account with no password to hand but what the prompt gives
    for (const Account& a : m_.aAccounts) {
        const std::pair<std::string, std::string> login{std::string(trimSpacesTabsCrLf(a.server)),
                                                        std::string(trimSpacesTabsCrLf(a.login))};
        if (!visited(a)) {
            continue;
        }
        if (!oauthProviderKey(a).empty()) {
            if (keepsSignIns(m_) && m_.makeTokens && !m_.check.signIns.count(login)) {
                signIns.emplace(signInItem(a), withoutPasswords({a})[0]);
                keys.insert(signInItem(a));
            }
        } else if (isAllSpacesTabsCrLf(a.password) && !m_.check.typedPasswords.count(login)) {
            mayPrompt = true;
            if (!a.keyringItem.empty()) {
                keys.insert(a.keyringItem);
            }
        }
    }
    // Whether the prompt may offer "Remember": asked until a keyring has answered, and waited
    // for only while nothing is known; not asked at all when no account can be prompted for, so
    // that a list with its passwords in the file never starts the keyring's client.
    const bool probe =
        m_.lKeyring && m_.prompt && mayPrompt && !m_.keyringAnswers.value_or(false);
    const bool waitForProbe = probe && !m_.keyringAnswers.has_value();
    if (probe) {
        const std::weak_ptr<int> module = m_.alive;
        const std::weak_ptr<int> alive = alive_;
        MainModule* m = &m_;
        m_.keyring->probe([this, m, module, alive, waitForProbe](const KeyringAnswer& a) {
            if (module.expired()) {
                return;
            }
            learnKeyring(*m, a);
            if (waitForProbe && !alive.expired() && keyringWaiting_ > 0 &&
                --keyringWaiting_ == 0) {
                keyringBound_.stop();
                step();
            }
        });
    }
    if (keys.empty() && !waitForProbe) {
        return false;
    }
    // An unlock dialog of the keyring's own may be up meanwhile; the pass does not wait for the
    // user beyond the bound: an account whose answer has not come is prompted for.
    keyringBound_.setSingleShot(true);
    QObject::connect(&keyringBound_, &QTimer::timeout, [this, keys] {
        for (const std::string& key : keys) {
            if (!m_.check.keyringPasswords.count(key) && !m_.check.keyringTrouble.count(key)) {
                m_.check.keyringTrouble[key] = "no answer from the keyring";
            }
        }
        keyringWaiting_ = 0;
        step();
    });
    keyringBound_.start(kKeyringBoundMs);
    keyringWaiting_ = keys.size() + (waitForProbe ? 1 : 0);
    const std::weak_ptr<int> alive = alive_;
    for (const std::string& key : keys) {
        const auto signIn = signIns.find(key);
        std::optional<Account> signsIn;
        if (signIn != signIns.end()) {
            signsIn = signIn->second;
        }
        m_.keyring->read(key, [this, alive, key, signsIn](const KeyringAnswer& a) {
            if (alive.expired() || keyringWaiting_ == 0) {
                return;  // the pass is gone, or went on at its bound
            }
            learnKeyring(m_, a);
            if (a.outcome == KeyringAnswer::Outcome::Done && signsIn) {
                takeSignIn(m_, *signsIn, a.password);
            } else if (a.outcome == KeyringAnswer::Outcome::Done) {
                m_.check.keyringPasswords[key] = a.password;
            } else {
                m_.check.keyringTrouble[key] = keyringTrouble(a);
            }
            if (--keyringWaiting_ == 0) {
                keyringBound_.stop();
                step();
            }
        });
    }
    return true;
}

void CheckPass::finish() {
    ticks_.stop();
    m_.check.keyringPasswords.clear();  // each wipes itself
    m_.check.keyringTrouble.clear();
    m_.oPop3.reset();  // a finished session is of no more use, and holds the password
    m_.passTally = nullptr;
    m_.lChecking = false;
    if (tally_.visited) {
        reportPass(m_, tally_);
    }
    // Every visit has ended: their threads are joined now, not when the next pass replaces
    // this one.
    visits_.reset();
    m_.passEnded();
}

void STARTCHECK(MainModule& m) {
    if (m.lChecking) {
        return;  // one pass at a time
    }
    m.pass.reset();  // the last one, which has reported
    m.lChecking = true;
    m.check.progressIcon.clear();
    m.check.progressTooltip.clear();
    m.pass = std::make_unique<CheckPass>(m);
    m.pass->step();
}

void newsSeen(MainModule& m) {
    if (m.check.news.empty()) {
        return;
    }
    stopBlink(m);
    m.check.news.clear();
    m.check.stateChanged = true;
    saveRemembered(m);
    if (m.lChecking) {
        showProgressWithoutNews(m);
    } else {
        showReport(m, false);
    }
}

}  // namespace tallyhawk
