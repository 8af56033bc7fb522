// What this program has seen in each mailbox, and the rule that tells how many messages of a
// visit are new. Held in memory by account number; with "Remember" on it follows each account
// through reloads of the list and is kept across runs in the state file (state_file.h), else a
// load of the list forgets it as it resets every "MailBox" to "0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/accounts.h"
#include "mail/visit.h"

namespace tallyhawk {

// What a mailbox is known by across reloads and runs: its server and login as the visit uses
// them (trimmed), never its name or place in the list.
std::string mailboxKey(const Account& account);

// For every account of before (1-based), its number in after: the first account there with the
// same server and login not already matched, or 0 when there is none.
std::vector<int> followAccounts(const AccountList& before, const AccountList& after);

class MailboxMemory {
  public:
    // What the last complete listing of one mailbox showed.
    struct Seen {
        std::size_t messages = 0;
        bool haveIds = false;
        std::vector<std::uint64_t> ids;  // sorted
        UidMark uids;                    // known() over IMAP with UIDs

        bool operator==(const Seen&) const = default;
    };

    // How an account not known yet is judged on its first visit.
    enum class FirstVisit {
        ByCount,   // what the listing holds beyond the stored count
        ByUnseen,  // over IMAP the unread messages (STATUS UNSEEN); over POP3 as ByCount
    };

    struct Decision {
        long long fresh = 0;   // messages to report as new (0 or more)
        bool store = false;    // write the listing's number of messages as "MailBox"
        bool changed = false;  // what is remembered of the account is not what it was
        // The INBOX came under another UIDVALIDITY: the server renumbered it.
        bool renumbered = false;
        std::uint32_t uidValidityBefore = 0;
    };

    // Whether a complete listing of account n has been taken (or restored).
    bool knows(int n) const;

    // Where the UIDs of account n's IMAP INBOX stood at the last complete listing; not known()
    // when there was none or it was not over IMAP.
    UidMark uidMark(int n) const;

    // Decides how much of this complete listing of account n is new, and remembers it as
    // seen. storedCount is the account's "MailBox"; it is used only while nothing is known of
    // the account and first is ByCount (or the visit is over POP3).
    //
    // With unique ids on both sides, the messages whose id was not seen before are new. Over
    // IMAP, with UIDs on both sides, the messages with a UID at or above the UIDNEXT seen last
    // are new: as UID SEARCH counted them from that mark, or else as many as UIDNEXT moved on,
    // at most all messages. Under another UIDVALIDITY the server has renumbered the INBOX (some
    // servers do so at every change of the folder), so the UIDs tell nothing: what it holds
    // beyond the number of messages seen last is new, never more than its unread ones.
    // Else the count rule: what the listing holds beyond the count seen last (or the stored
    // one) is new. Whenever something is new, the number of messages is to be stored; without
    // unique ids or UIDs also when it fell, so that the next arrival is seen.
    Decision take(int n, const MailboxListing& listing, double storedCount,
                  FirstVisit first = FirstVisit::ByCount);

    const std::map<int, Seen>& all() const { return seen_; }
    void put(int n, Seen seen);
    // The accounts renumbered as followAccounts gave it (element n - 1: account n's new number,
    // 0: gone). Returns whether anything was dropped.
    bool renumber(const std::vector<int>& newNumbers);
    void forget();

  private:
    std::map<int, Seen> seen_;
};

}  // namespace tallyhawk
