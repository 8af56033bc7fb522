#include "check/account_visit.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "mail/imap.h"
#include "mail/pop3.h"

namespace tallyhawk {

// Everything the two threads share. wake and token are set before the thread starts and never
// change; the rest is read and written under mutex only.
struct AccountVisit::Shared {
    std::function<void()> wake;
    std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();

    std::mutex mutex;
    std::condition_variable passwordCame;  // also: started, cancelled
    Progress progress;
    bool cancelled = false;
    bool passwordGiven = false;
    bool orphaned = false;  // the visit object went during the goodbye: no one to wake
    // Once the visit object goes, its thread wakes no one: the GUI thread's wake target may
    // go with the application while a goodbye still runs.
    std::mutex wakeMutex;
    bool silenced = false;
    SecretText password;
    VisitResult result;

    // Changes the progress under the lock, then tells the GUI thread.
    template <class Change>
    void update(Change change) {
        {
            std::lock_guard lock(mutex);
            change(progress);
        }
        tell();
    }
    void tell() {
        std::lock_guard lock(wakeMutex);
        if (!silenced) {
            wake();
        }
    }
    void silence() {
        std::lock_guard lock(wakeMutex);
        silenced = true;
    }
};

AccountVisit::AccountVisit(VisitOrder order, std::function<void()> wake,
                           std::shared_ptr<NameLookups> lookups, bool queued)
    : order_(std::move(order)), shared_(std::make_shared<Shared>()) {
    shared_->wake = std::move(wake);
    shared_->progress.stage = queued ? Stage::Queued : Stage::Going;
    try {
        thread_ = std::thread(&AccountVisit::run, shared_, order_, std::move(lookups));
    } catch (const std::system_error&) {
        // Out of threads: the visit fails here and now, rather than on the GUI thread.
        shared_->result.outcome = VisitResult::Outcome::Failed;
        shared_->result.step = VisitStep::Connect;
        shared_->result.reason = "no thread for the visit";
        shared_->progress.stage = Stage::Done;
    }
}

namespace {

// The threads of visits that went while their goodbye was under way. Each ends on its own
// within the visit's bounds; the ended ones are joined as more come, and at exit the rest are
// cancelled (their connections simply close) and joined.
class Goodbyes {
  public:
    using Ended = std::function<bool()>;

    void add(std::thread thread, Ended ended, std::shared_ptr<CancelToken> token) {
        std::lock_guard lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->ended()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        threads_.push_back({std::move(thread), std::move(ended), std::move(token)});
    }
    void end() {
        std::vector<Entry> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (Entry& e : threads) {
            e.token->cancel();
            e.thread.join();
        }
    }
    ~Goodbyes() { end(); }

  private:
    struct Entry {
        std::thread thread;
        Ended ended;
        std::shared_ptr<CancelToken> token;
    };
    std::mutex mutex_;
    std::vector<Entry> threads_;
};

Goodbyes& goodbyes() {
    static Goodbyes g;
    return g;
}

}  // namespace

void endGoodbyes() {
    goodbyes().end();
}

AccountVisit::~AccountVisit() {
    Close();
    shared_->silence();
    if (!thread_.joinable()) {
        return;
    }
    const std::shared_ptr<Shared> s = shared_;
    bool closing;
    {
        std::lock_guard lock(s->mutex);
        closing = s->progress.closing;
        s->orphaned = closing;
    }
    if (closing) {
        goodbyes().add(
            std::move(thread_),
            [s] {
                std::lock_guard lock(s->mutex);
                return !s->progress.closing;
            },
            s->token);
        return;
    }
    thread_.join();
}

AccountVisit::Progress AccountVisit::progress() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->progress;
}

VisitResult AccountVisit::result() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->result;
}

void AccountVisit::start() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->progress.stage != Stage::Queued) {
            return;
        }
        shared_->progress.stage = Stage::Going;
    }
    shared_->passwordCame.notify_all();
}

void AccountVisit::givePassword(const std::string& password) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->progress.stage != Stage::WantsPassword || shared_->passwordGiven) {
            return;
        }
        shared_->password = password;
        shared_->passwordGiven = true;
    }
    shared_->passwordCame.notify_all();
}

bool AccountVisit::Close() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->progress.stage == Stage::Done || shared_->cancelled) {
            return false;
        }
    }
    // The token first: a visit that sees cancelled finds its session's waits cancelled too.
    shared_->token->cancel();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->cancelled = true;
    }
    shared_->passwordCame.notify_all();
    return true;
}

void AccountVisit::run(std::shared_ptr<Shared> s, VisitOrder order,
                       std::shared_ptr<NameLookups> lookups) {
    {
        // Queued: as long as the pass holds it back, which ends with the visits before it, or
        // its Close.
        std::unique_lock lock(s->mutex);
        s->passwordCame.wait(lock,
                             [&] { return s->progress.stage != Stage::Queued || s->cancelled; });
        if (s->progress.stage == Stage::Queued) {
            s->result.outcome = VisitResult::Outcome::Cancelled;
            s->result.step = VisitStep::Connect;
            s->result.connectFailure = ConnectFailure::Cancelled;
            s->result.reason = "cancelled";
            s->progress.stage = Stage::Done;
            lock.unlock();
            s->tell();
            return;
        }
    }
    MailboxVisit visit(s->token, std::move(lookups));
    visit.remembered(order.capabilities, order.since);
    if (visit.connect(order.server, order.certPin)) {
        SecretText password = order.password;
        if (order.typed) {
            s->update([](Progress& p) {
                p.connected = true;
                p.stage = Stage::WantsPassword;
            });
            std::unique_lock lock(s->mutex);
            s->passwordCame.wait_for(lock, std::chrono::milliseconds(kPasswordWaitMs),
                                     [&] { return s->passwordGiven || s->cancelled; });
            password = s->passwordGiven ? s->password : SecretText();
            s->progress.stage = Stage::Going;
        } else {
            s->update([](Progress& p) { p.connected = true; });
        }
        // After a cancel the login sends nothing and ends the visit as cancelled.
        if (order.tokens) {
            if (visit.signIn(order.login, *order.tokens)) {
                s->update([](Progress& p) { p.loggedIn = true; });
                visit.list(order.since);
            }
        } else if (password.empty() && !s->token->cancelled()) {
            visit.noPassword();
        } else if (visit.login(order.login, password, order.hideLogin)) {
            s->update([](Progress& p) { p.loggedIn = true; });
            visit.list(order.since);
        }
    }
    // The result stands once the listing has ended: the goodbye is not waited for.
    {
        std::lock_guard lock(s->mutex);
        s->result = visit.result();
        s->progress.stage = Stage::Done;
        s->progress.closing = true;
    }
    s->tell();
    visit.close();
    bool orphaned;
    {
        std::lock_guard lock(s->mutex);
        s->progress.closing = false;
        orphaned = s->orphaned;
    }
    if (!orphaned) {
        s->tell();
    }
}

}  // namespace tallyhawk
