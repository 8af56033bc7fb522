#include "check/idle_watch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>
#include <utility>

#include "mail/imap.h"
#include "mail/server_address.h"

namespace tallyhawk {

namespace {

std::mutex gBoundsMutex;
IdleBounds gBounds;

}  // namespace

IdleBounds idleBounds() {
    std::lock_guard lock(gBoundsMutex);
    return gBounds;
}

void setIdleBoundsForTesting(const IdleBounds& bounds) {
    std::lock_guard lock(gBoundsMutex);
    gBounds = bounds;
}

const char* idleStateName(IdleWatch::State state) {
    switch (state) {
        case IdleWatch::State::Connecting:
            return "connecting";
        case IdleWatch::State::Idling:
            return "idling";
        case IdleWatch::State::Waiting:
            return "retrying";
        case IdleWatch::State::NoIdle:
            return "no IDLE";
        case IdleWatch::State::Refused:
            break;
    }
    return "login refused";
}

// Everything the two threads share. tell and token are set before the thread starts and never
// change; the rest is read and written under mutex only.
struct IdleWatch::Shared {
    std::function<void(bool)> tell;
    std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stop = false;
    Status status;

    template <class Change>
    void update(Change change, bool arrived = false) {
        {
            std::lock_guard lock(mutex);
            change(status);
        }
        tell(arrived);
    }

    // Sleeps ms unless stopped first; false when stopped.
    bool pause(int ms) {
        std::unique_lock lock(mutex);
        return !stopping.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop; });
    }
};

IdleWatch::IdleWatch(IdleOrder order, std::function<void(bool arrived)> tell)
    : order_(order), shared_(std::make_shared<Shared>()) {
    passwordDigest_ = std::hash<std::string>{}(order.password.str());
    order_.password = SecretText();
    shared_->tell = std::move(tell);
    try {
        thread_ = std::thread(&IdleWatch::run, shared_, std::move(order));
    } catch (const std::system_error&) {
        // Out of threads: no push for this account; the passes still visit it.
        shared_->status.state = State::Waiting;
        shared_->status.reason = "no thread for the push connection";
    }
}

IdleWatch::~IdleWatch() {
    // The token first: the thread's waits end at once, and no goodbye goes out.
    shared_->token->cancel();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->stopping.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool IdleWatch::madeFrom(const IdleOrder& order) const {
    IdleOrder bare = order;
    bare.password = SecretText();
    return bare == order_ && std::hash<std::string>{}(order.password.str()) == passwordDigest_;
}

IdleWatch::Status IdleWatch::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

namespace {

// How one connection ended.
enum class Ended { Lost, NoIdle, Refused };

struct Connection {
    const IdleBounds& bounds;
    TIMAP imap;
    std::int64_t idlingSince = 0;  // monotonicMs() when IDLE first stood; 0: it never did

    // Every exchange gets the answer bound afresh: the connection lives for hours, not a visit.
    // Each wait for the server is the answer bound; the exchange as a whole twice that.
    void fresh() {
        imap.oSocket.m_visitLeftMs = 2 * std::int64_t{bounds.answerMs};
        imap.oSocket.nReceiveTimeout = bounds.answerMs;
        imap.oSocket.nSendTimeout = bounds.answerMs;
    }
};

}  // namespace

void IdleWatch::run(std::shared_ptr<Shared> s, IdleOrder order) {
    const IdleBounds bounds = idleBounds();
    int delay = std::max(bounds.firstRetryMs, 1);
    ServerAddress address;
    const bool parsed = parseServerAddress(order.server, 0, address);
    while (!s->token->cancelled()) {
        s->update([](Status& st) {
            st.state = State::Connecting;
            ++st.connections;
        });
        Connection c{bounds, {}};
        TIMAP& imap = c.imap;
        imap.oSocket.setCancelToken(s->token);
        imap.oSocket.m_certPin = order.certPin;
        if (order.hideLogin && order.login.size() >= 4) {
            imap.hideInReasons(order.login);
        }
        // Runs the connection until it ends; the reason is the session's.
        const Ended ended = [&] {
            c.fresh();
            if (!parsed || !imap.Connect(address)) {
                return Ended::Lost;
            }
            c.fresh();
            switch (imap.Login(order.login, order.password)) {
                case LoginResult::Ok:
                    break;
                case LoginResult::Refused:
                    return Ended::Refused;
                default:
                    return Ended::Lost;
            }
            c.fresh();
            if (!imap.CanIdle()) {
                return imap.failed() ? Ended::Lost : Ended::NoIdle;
            }
            c.fresh();
            if (!imap.ExamineInbox()) {
                return imap.failed() ? Ended::Lost : Ended::NoIdle;
            }
            for (;;) {
                c.fresh();
                if (!imap.IdleStart()) {
                    return imap.failed() ? Ended::Lost : Ended::NoIdle;
                }
                if (c.idlingSince == 0) {
                    c.idlingSince = monotonicMs();
                    s->update([](Status& st) {
                        st.state = State::Idling;
                        st.reason.clear();
                    });
                }
                const std::int64_t reIdleAt = monotonicMs() + bounds.reIdleMs;
                for (std::int64_t left = bounds.reIdleMs; left > 0;
                     left = reIdleAt - monotonicMs()) {
                    c.fresh();
                    const TIMAP::IdleNews news =
                        imap.IdleWait(static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
                    if (news == TIMAP::IdleNews::Failed) {
                        return Ended::Lost;
                    }
                    if (news == TIMAP::IdleNews::Arrived) {
                        s->update([](Status& st) { ++st.arrivals; }, true);
                    }
                }
                c.fresh();
                if (!imap.IdleDone()) {
                    return Ended::Lost;
                }
            }
        }();
        std::string reason = parsed ? imap.reason() : "not a server address";
        c.fresh();
        imap.Close();
        if (s->token->cancelled()) {
            return;
        }
        if (ended != Ended::Lost) {
            s->update([&](Status& st) {
                st.state = ended == Ended::NoIdle ? State::NoIdle : State::Refused;
                st.reason = std::move(reason);
            });
            return;  // passes alone serve this account until its settings change
        }
        if (c.idlingSince != 0 && monotonicMs() - c.idlingSince >= bounds.stableMs) {
            delay = std::max(bounds.firstRetryMs, 1);
        }
        s->update([&](Status& st) {
            st.state = State::Waiting;
            st.reason = std::move(reason);
        });
        if (!s->pause(delay)) {
            return;
        }
        delay = static_cast<int>(
            std::min<std::int64_t>(std::int64_t{delay} * 2, std::max(bounds.lastRetryMs, 1)));
    }
}

}  // namespace tallyhawk
