// One account's visit to its server on a thread of its own, so that the GUI thread never waits
// for a server itself. The thread works on copies; all it tells the GUI thread passes through
// one mutex, and the only other call that reaches it is the cancel of its session's waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/secret.h"
#include "mail/visit.h"
#include "net/socket_api.h"

namespace tallyhawk {

// What a POP3 server said of itself at the last visit. It does not make the visit another:
// orders that differ only in it are equal.
struct KnownCapabilities : Pop3Capabilities {
    bool operator==(const KnownCapabilities&) const { return true; }
};

// What a visit is made from: plain values, copied to its thread.
struct VisitOrder {
    std::string server;   // trimmed
    std::string login;    // trimmed
    SecretText password;  // trimmed
    // The password is to be typed: the visit connects, then waits for givePassword before USER.
    bool typed = false;
    UidMark since;        // IMAP: where the INBOX's UIDs stood at the last complete listing
    std::string certPin;  // the one certificate to accept over TLS ("": the trust store's)
    // The login is not the account's name, which the report shows anyway: keep it out of the
    // reasons as the password is.
    bool hideLogin = false;
    KnownCapabilities capabilities = {};
    // The account signs in with a provider: the visit logs in with these tokens, never with a
    // password (none is sent or asked for).
    std::shared_ptr<BearerTokens> tokens = {};

    bool operator==(const VisitOrder&) const = default;
};

// How long a connected visit waits for its typed password before it gives up with QUIT: as long
// as a server must keep an idle session open.
inline constexpr int kPasswordWaitMs = 10 * 60 * 1000;

class AccountVisit {
  public:
    enum class Stage {
        Queued,         // waiting for start(): nothing sent, no connection
        Going,          // connecting, or on its way with the password it was given
        WantsPassword,  // connected, waiting for givePassword
        Done,           // result() holds the outcome; the connection is closed
    };
    struct Progress {
        Stage stage = Stage::Going;
        bool connected = false;  // the connection stood (the greeting was read)
        bool loggedIn = false;   // the server took the login
        // Done, and its goodbye (QUIT, LOGOUT) still under way on the visit's thread: the
        // connection is still the server's to count.
        bool closing = false;
    };

    // Starts the visit's thread. wake is called on that thread after every change of
    // progress(); it must only hand the news on (post an event), never call back. The visit
    // looks names up through lookups (when given) and, unless queued, connects at once; a
    // queued one waits for start() or Close().
    AccountVisit(VisitOrder order, std::function<void()> wake,
                 std::shared_ptr<NameLookups> lookups = nullptr, bool queued = false);
    // Cancels the visit and waits for its thread, which a cancel ends at once; a visit whose
    // goodbye is still under way is left to end it on its own (bounded), not waited for.
    ~AccountVisit();
    AccountVisit(const AccountVisit&) = delete;
    AccountVisit& operator=(const AccountVisit&) = delete;

    const VisitOrder& order() const { return order_; }
    std::chrono::steady_clock::time_point started() const { return started_; }
    Progress progress() const;
    VisitResult result() const;  // once Done

    // Lets a queued visit connect; does nothing to any other.
    void start();
    // The typed password for a visit that wants one; blank: none was given, and the visit ends
    // with QUIT. Ignored once the visit has stopped waiting for it.
    void givePassword(const std::string& password);
    // Ends the visit's waits now (a left click on the tray): nothing more goes to the server and
    // the visit ends as cancelled. True when the visit was still under way.
    bool Close();

  private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared, VisitOrder order,
                    std::shared_ptr<NameLookups> lookups);

    const VisitOrder order_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Ends the goodbyes of visits that have gone (their connections simply close) and waits for
// their threads: before the program ends.
void endGoodbyes();

}  // namespace tallyhawk
