#include "check/mailbox_memory.h"

#include <algorithm>
#include <cmath>

namespace tallyhawk {

bool MailboxMemory::knows(int n) const {
    return seen_.count(n) != 0;
}

UidMark MailboxMemory::uidMark(int n) const {
    const auto seen = seen_.find(n);
    return seen != seen_.end() ? seen->second.uids : UidMark{};
}

MailboxMemory::Decision MailboxMemory::take(int n, const MailboxListing& listing,
                                            double storedCount) {
    Seen now;
    now.messages = listing.messages;
    now.haveIds = listing.haveIds;
    now.ids = listing.ids;
    std::sort(now.ids.begin(), now.ids.end());
    if (listing.imap && listing.uids.known()) {
        now.uids = listing.uids;
    }

    Decision d;
    const auto before = seen_.find(n);
    const auto messages = static_cast<long long>(listing.messages);
    if (before != seen_.end() && before->second.haveIds && now.haveIds) {
        // Both sorted: count what the listing holds that the last one did not.
        const std::vector<std::uint64_t>& old = before->second.ids;
        auto o = old.begin();
        for (std::uint64_t id : now.ids) {
            while (o != old.end() && *o < id) {
                ++o;
            }
            if (o != old.end() && *o == id) {
                ++o;
            } else {
                ++d.fresh;
            }
        }
        d.store = d.fresh > 0;
    } else if (before != seen_.end() && before->second.uids.known() && now.uids.known()) {
        const UidMark& last = before->second.uids;
        if (now.uids.uidValidity != last.uidValidity) {
            d.fresh = messages;  // a new mailbox under the old name
        } else if (now.uids.uidNext > last.uidNext) {
            // Without the exact count some of those UIDs may be of mail deleted meanwhile.
            d.fresh = listing.countedSince == last
                          ? static_cast<long long>(listing.countedNew)
                          : std::min<long long>(now.uids.uidNext - last.uidNext, messages);
        }
        d.store = d.fresh > 0;
    } else {
        const double base = before != seen_.end()
                                ? static_cast<double>(before->second.messages)
                                : (std::isfinite(storedCount) ? std::trunc(storedCount) : 0);
        const double beyond = static_cast<double>(messages) - base;
        d.fresh = beyond > 0 ? static_cast<long long>(beyond) : 0;
        d.store = d.fresh > 0 || (!now.haveIds && !now.uids.known() && beyond < 0);
    }
    seen_[n] = std::move(now);
    return d;
}

void MailboxMemory::forget() {
    seen_.clear();
}

}  // namespace tallyhawk
