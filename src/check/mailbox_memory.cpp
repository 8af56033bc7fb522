#include "check/mailbox_memory.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"

namespace tallyhawk {

std::string mailboxKey(const Account& account) {
    // A line break cannot be part of either, so the pair reads back one way only.
    return std::string(trimSpacesTabsCrLf(account.server)) + '\n' +
           std::string(trimSpacesTabsCrLf(account.login));
}

std::vector<int> followAccounts(const AccountList& before, const AccountList& after) {
    std::vector<int> numbers(before.size(), 0);
    std::vector<bool> matched(after.size(), false);
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string key = mailboxKey(before[i]);
        for (std::size_t j = 0; j < after.size(); ++j) {
            if (!matched[j] && mailboxKey(after[j]) == key) {
                matched[j] = true;
                numbers[i] = static_cast<int>(j + 1);
                break;
            }
        }
    }
    return numbers;
}

bool MailboxMemory::knows(int n) const {
    return seen_.count(n) != 0;
}

UidMark MailboxMemory::uidMark(int n) const {
    const auto seen = seen_.find(n);
    return seen != seen_.end() ? seen->second.uids : UidMark{};
}

MailboxMemory::Decision MailboxMemory::take(int n, const MailboxListing& listing,
                                            double storedCount, FirstVisit first) {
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
            const long long beyond = messages - static_cast<long long>(before->second.messages);
            d.fresh = std::clamp<long long>(beyond, 0, static_cast<long long>(listing.unseen));
            d.renumbered = true;
            d.uidValidityBefore = last.uidValidity;
        } else if (now.uids.uidNext > last.uidNext) {
            // Without the exact count some of those UIDs may be of mail deleted meanwhile.
            d.fresh = listing.countedSince == last
                          ? static_cast<long long>(listing.countedNew)
                          : std::min<long long>(now.uids.uidNext - last.uidNext, messages);
        }
        d.store = d.fresh > 0;
    } else if (before == seen_.end() && listing.imap && first == FirstVisit::ByUnseen) {
        // A mailbox never seen: its unread mail is the news, not all it has kept.
        d.fresh = std::min<long long>(static_cast<long long>(listing.unseen), messages);
        d.store = d.fresh > 0;
    } else {
        const double base = before != seen_.end()
                                ? static_cast<double>(before->second.messages)
                                : (std::isfinite(storedCount) ? std::trunc(storedCount) : 0);
        const double beyond = static_cast<double>(messages) - base;
        d.fresh = beyond > 0 ? static_cast<long long>(beyond) : 0;
        d.store = d.fresh > 0 || (!now.haveIds && !now.uids.known() && beyond < 0);
    }
    d.changed = before == seen_.end() || !(before->second == now);
    seen_[n] = std::move(now);
    return d;
}

void MailboxMemory::put(int n, Seen seen) {
    std::sort(seen.ids.begin(), seen.ids.end());
    seen_[n] = std::move(seen);
}

bool MailboxMemory::renumber(const std::vector<int>& newNumbers) {
    std::map<int, Seen> moved;
    bool dropped = false;
    for (auto& [n, seen] : seen_) {
        const int to = n >= 1 && static_cast<std::size_t>(n) <= newNumbers.size()
                           ? newNumbers[static_cast<std::size_t>(n - 1)]
                           : 0;
        if (to > 0) {
            moved[to] = std::move(seen);
        } else {
            dropped = true;
        }
    }
    seen_ = std::move(moved);
    return dropped;
}

void MailboxMemory::forget() {
    seen_.clear();
}

}  // namespace tallyhawk
