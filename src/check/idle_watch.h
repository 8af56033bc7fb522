// One IMAP account's push connection (IDLE, RFC 2177) on a thread of its own: it logs in,
// selects the INBOX read-only and waits in IDLE, telling when the server announces more
// messages; what is new is then counted by a visit, as a pass counts it. It leaves and re-enters
// IDLE at a fixed period, takes an unanswered DONE as a dead link, and connects again after a
// failure with a growing delay. Plain values in; all it tells the GUI thread goes through one
// callback, and the only call from outside is the cancel in its destructor.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/secret.h"
#include "net/socket_api.h"

namespace tallyhawk {

// What a push connection is made from: the account's values as a visit takes them (trimmed).
struct IdleOrder {
    std::string server;
    std::string login;
    SecretText password;
    std::string certPin;
    bool hideLogin = false;

    bool operator==(const IdleOrder&) const = default;
};

// The times of a push connection, in milliseconds. The program always uses these; tests may
// shorten them for their process through setIdleBoundsForTesting.
struct IdleBounds {
    // IDLE is left and entered again at least this often: servers may end an IDLE after 30
    // minutes of silence, and NAT routers forget quiet connections.
    int reIdleMs = 25 * 60 * 1000;
    // The link is taken as dead when DONE (or another command) gets no answer in this time.
    int answerMs = 30'000;
    // The delay before connecting again after a failure: the first, doubled after each failure
    // up to the last. It starts over once a connection has stood in IDLE for stableMs.
    int firstRetryMs = 5'000;
    int lastRetryMs = 10 * 60 * 1000;
    int stableMs = 60'000;
};
IdleBounds idleBounds();
void setIdleBoundsForTesting(const IdleBounds& bounds);

class IdleWatch {
  public:
    enum class State {
        Connecting,  // connecting or logging in
        Idling,      // in IDLE on the INBOX
        Waiting,     // the last connection failed; the next comes after the retry delay
        NoIdle,      // the server does not offer IDLE (or refused it): passes alone serve
        Refused,     // the server refused the login: passes will say so; no more tries
    };
    struct Status {
        State state = State::Connecting;
        std::string reason;   // why the last connection failed or ended; never the password
        int connections = 0;  // connections made so far
        int arrivals = 0;     // times the server told of new mail
    };

    // Starts the thread. tell is called on that thread after each change of status() and on
    // every arrival of mail (arrived true); it must only hand the news on, never call back.
    IdleWatch(IdleOrder order, std::function<void(bool arrived)> tell);
    // Cancels the connection's waits and waits for the thread, which a cancel ends at once.
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Whether the watch was made from this order. The watch keeps no copy of the password on
    // this side: its thread's is the one it needs.
    bool madeFrom(const IdleOrder& order) const;
    Status status() const;

  private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared, IdleOrder order);

    IdleOrder order_;  // without the password
    std::size_t passwordDigest_ = 0;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// "idling", "connecting", "retrying", "no IDLE", "login refused": the state in a word or two.
const char* idleStateName(IdleWatch::State state);

}  // namespace tallyhawk
