#include "pop3/visit.h"

#include <functional>

namespace tallyhawk {

namespace {

// A LIST line must at least begin with its message number.
bool numbered(const ListEntry& entry) {
    if (entry.number.empty()) {
        return false;
    }
    for (char c : entry.number) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::uint64_t uniqueIdDigest(std::string_view id) {
    return std::hash<std::string_view>{}(id);
}

bool MailboxVisit::going() const {
    return result_.outcome == VisitResult::Outcome::Ok;
}

void MailboxVisit::done(VisitResult::Outcome outcome, const char* step, std::string reason) {
    result_.outcome = outcome;
    result_.step = step;
    if (!password_.empty()) {
        for (std::size_t at; (at = reason.find(password_)) != std::string::npos;) {
            reason.replace(at, password_.size(), "***");
        }
    }
    result_.reason = std::move(reason);
}

bool MailboxVisit::failed(const char* step, VisitResult::Outcome outcome) {
    if (session_.oSocket.cancelled()) {
        outcome = VisitResult::Outcome::Cancelled;  // the user ended it: not the server's fault
    }
    done(outcome, step, session_.reason());
    return false;
}

bool MailboxVisit::connect(const std::string& server) {
    if (session_.Connect(server)) {
        return true;
    }
    result_.connectFailure = session_.connectFailure();
    return failed("connect");
}

bool MailboxVisit::login(const std::string& user, const std::string& password) {
    if (!going()) {
        return false;
    }
    if (session_.oSocket.m_hSocket == kNoSocket) {
        // Closed from outside while the visit waited for its password.
        return failed("login", VisitResult::Outcome::Cancelled);
    }
    password_ = password;
    switch (session_.Login(user, password)) {
        case LoginResult::Ok:
            return true;
        case LoginResult::Refused:
            result_.loginRefused = true;
            break;
        case LoginResult::Failed:
            break;
    }
    return failed("login");
}

bool MailboxVisit::list() {
    if (!going()) {
        return false;
    }
    MailboxListing listing;
    listing.haveIds = true;
    const UidlOutcome uidl =
        session_.Uidl([&](std::string_view id) { listing.ids.push_back(uniqueIdDigest(id)); });
    if (uidl == UidlOutcome::Failed) {
        return failed("listing");
    }
    if (uidl == UidlOutcome::Listed) {
        listing.messages = listing.ids.size();
    } else {
        listing = MailboxListing{};
        const std::vector<ListEntry> entries = session_.List(false);
        if (session_.failed()) {
            return failed("listing");
        }
        for (const ListEntry& entry : entries) {
            if (!numbered(entry)) {
                done(VisitResult::Outcome::Failed, "listing", "listing not understood");
                return false;
            }
        }
        listing.messages = entries.size();
    }
    result_.listing = std::move(listing);
    return true;
}

void MailboxVisit::noPassword() {
    if (going()) {
        done(VisitResult::Outcome::NoPassword, "login", "no password given");
    }
}

void MailboxVisit::close() {
    session_.Close();
}

}  // namespace tallyhawk
