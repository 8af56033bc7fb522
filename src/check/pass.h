// The pass as an object on the GUI thread that is told, not one that waits: STARTCHECK makes it
// and lets it go as far as it can; each visit's thread then tells it (through VisitWakeups) when
// its visit has moved on, and it goes on from there, taking the results in account order. It
// never waits itself: the only wait inside it is the modal password prompt, whose answer it
// takes. Once the last account is taken and the visits it dropped have ended, it reports; the
// next STARTCHECK (or the module's end) deletes it, never a step of its own.
#pragma once

#include <QTimer>
#include <cstddef>
#include <memory>

#include "check/main_module.h"
#include "check/report.h"
#include "check/wakeups.h"

namespace tallyhawk {

class PassVisits;

// How long a pass waits for the keyring's passwords before its visits start.
inline constexpr int kKeyringBoundMs = 4000;

class CheckPass {
  public:
    explicit CheckPass(MainModule& m);
    // Cancels the visits still under way and waits for their threads, which a cancel ends at
    // once. Shows nothing.
    ~CheckPass();
    CheckPass(const CheckPass&) = delete;
    CheckPass& operator=(const CheckPass&) = delete;

    // Goes on as far as it can without waiting for a visit. A call made while the prompt of an
    // earlier one is open only asks that one to look again once the prompt has gone.
    void step();

  private:
    enum class Phase {
        Keyring,     // until the keyring has answered for the passwords it holds, or the bound
        Next,        // account n_ is next: skipped, told at once, or its visit waited for
        Connecting,  // until the visit has connected or failed (queued or retried first)
        Listing,     // until the visit is done
        Ending,      // every account taken: until the visits dropped have ended
    };
    void advance();
    // Asks the keyring for the password of every account the pass visits whose password is
    // there, one request per item, all at once; false when there is nothing to ask.
    bool askKeyring();
    void take();
    void finish();
    // The tooltip names the account waited for and how long the pass has waited for it.
    void showWaiting();

    MainModule& m_;
    PassTally tally_;
    VisitWakeups wakeups_;
    std::unique_ptr<PassVisits> visits_;
    QTimer ticks_;  // the seconds of the wait, about four times a second
    Phase phase_ = Phase::Keyring;
    bool keyringAsked_ = false;
    std::size_t keyringWaiting_ = 0;  // requests not answered yet
    QTimer keyringBound_;
    // Held while the pass lives: an answer that comes after it looks at it first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::size_t n_ = 1;
    Account account_;  // account n_ as its visit was made for, without its password
    std::shared_ptr<AccountVisit> visit_;
    SecretText password_;  // typed at the prompt for visit_
    bool typed_ = false;
    bool remember_ = false;  // "Remember" was ticked at the prompt
    bool stepping_ = false;
    bool again_ = false;
    bool ended_ = false;
};

}  // namespace tallyhawk
