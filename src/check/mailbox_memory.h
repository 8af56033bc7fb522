// What this program has seen in each mailbox since the account list was last loaded, and the
// rule that tells how many messages of a visit are new. Kept in memory only; loading the list
// resets every "MailBox" to "0", and the memory is forgotten with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "pop3/visit.h"

namespace tallyhawk {

class MailboxMemory {
  public:
    struct Decision {
        long long fresh = 0;  // messages to report as new (0 or more)
        bool store = false;   // write the listing's number of messages as "MailBox"
    };

    // Whether a complete listing of account n has been taken since the last forget().
    bool knows(int n) const;

    // Where the UIDs of account n's IMAP INBOX stood at the last complete listing; not known()
    // when there was none or it was not over IMAP.
    UidMark uidMark(int n) const;

    // Decides how much of this complete listing of account n is new, and remembers it as
    // seen. storedCount is the account's "MailBox"; it is used only while nothing is known of
    // the account.
    //
    // With unique ids on both sides, the messages whose id was not seen before are new. Over
    // IMAP, with UIDs on both sides, the messages with a UID at or above the UIDNEXT seen last
    // are new: as UID SEARCH counted them from that mark, or else as many as UIDNEXT moved on,
    // at most all messages; a changed UIDVALIDITY is a new mailbox, every message in it new.
    // Else the count rule: what the listing holds beyond the count seen last (or the stored
    // one) is new. Whenever something is new, the number of messages is to be stored; without
    // unique ids or UIDs also when it fell, so that the next arrival is seen.
    Decision take(int n, const MailboxListing& listing, double storedCount);

    void forget();

  private:
    struct Seen {
        std::size_t messages = 0;
        bool haveIds = false;
        std::vector<std::uint64_t> ids;  // sorted
        UidMark uids;                    // known() over IMAP with UIDs
    };
    std::map<int, Seen> seen_;
};

}  // namespace tallyhawk
