#include "mail/visit.h"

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

MailboxVisit::MailboxVisit(std::shared_ptr<CancelToken> token, std::shared_ptr<NameLookups> lookups)
    : token_(std::move(token)), lookups_(std::move(lookups)) {}

void MailboxVisit::remembered(const Pop3Capabilities& capabilities, const UidMark& since) {
    capabilities_ = capabilities;
    since_ = since;
}

VisitResult MailboxVisit::result() const {
    VisitResult r = result_;
    if (session_) {
        r.loginDelay = session_->loginDelay();
    }
    if (pop3_) {
        r.capabilities = pop3_->capabilities();
    }
    return r;
}

bool MailboxVisit::going() const {
    return result_.outcome == VisitResult::Outcome::Ok;
}

const char* visitStepName(VisitStep step) {
    switch (step) {
        case VisitStep::Connect:
            return "connect";
        case VisitStep::Login:
            return "login";
        case VisitStep::Listing:
            break;
    }
    return "listing";
}

// The sessions keep the password (and a hidden login) out of their reasons themselves.
void MailboxVisit::done(VisitResult::Outcome outcome, VisitStep step, std::string reason) {
    result_.outcome = outcome;
    result_.step = step;
    result_.reason = std::move(reason);
}

bool MailboxVisit::failed(VisitStep step, VisitResult::Outcome outcome) {
    if (session_->oSocket.cancelled()) {
        outcome = VisitResult::Outcome::Cancelled;  // the user ended it: not the server's fault
    }
    done(outcome, step, session_->reason());
    return false;
}

bool MailboxVisit::connect(const std::string& server, const std::string& certPin) {
    ServerAddress address;
    if (!parseServerAddress(server, 0, address)) {
        result_.connectFailure = ConnectFailure::Address;
        done(VisitResult::Outcome::Failed, VisitStep::Connect, "not a server address");
        return false;
    }
    if (address.protocol == MailProtocol::Imap) {
        imap_ = TIMAP::New();
        session_ = imap_.get();
    } else {
        pop3_ = TPOP3::New();
        session_ = pop3_.get();
    }
    TSocket& s = session_->oSocket;
    s.m_certPin = certPin;
    s.setCancelToken(token_);
    s.setNameLookups(lookups_);
    if (session_->Connect(address)) {
        return true;
    }
    result_.connectFailure = session_->connectFailure();
    if (result_.connectFailure == ConnectFailure::Certificate) {
        result_.certificate = s.m_peerCertificate;
    }
    result_.closedBeforeGreeting =
        result_.connectFailure == ConnectFailure::Network &&
        s.m_connectEnd == ConnectOutcome::Connected && s.m_receivedBytes == 0 &&
        (s.m_readEnd == ReadEnd::Closed || s.m_readEnd == ReadEnd::Broken);
    return failed(VisitStep::Connect);
}

bool MailboxVisit::login(const std::string& user, const std::string& password, bool hideUser) {
    if (!going()) {
        return false;
    }
    if (session_->oSocket.m_hSocket == kNoSocket) {
        // Closed from outside while the visit waited for its password.
        return failed(VisitStep::Login, VisitResult::Outcome::Cancelled);
    }
    // A login of 3 bytes or fewer shows no piece longer than that; hiding it would blank every
    // word it stands in.
    if (hideUser && user.size() >= 4) {
        session_->hideInReasons(user);
    }
    LoginResult login;
    if (imap_) {
        login = imap_->Login(user, password, imapFlight(), since_.uidNext);
    } else {
        // Whether the server takes the visit in one flight: asked once, then remembered.
        pop3_->knowCapabilities(capabilities_);
        if (!pop3_->askCapabilities()) {
            return failed(VisitStep::Login);
        }
        login = pop3_->Login(user, password, true);
    }
    switch (login) {
        case LoginResult::Ok:
            return true;
        case LoginResult::Refused:
            result_.loginRefused = true;
            break;
        case LoginResult::Deferred:
            result_.loginDeferred = true;
            break;
        case LoginResult::TlsRequired:
            result_.connectFailure = ConnectFailure::TlsRequired;
            break;
        case LoginResult::Failed:
            break;
    }
    return failed(VisitStep::Login);
}

bool MailboxVisit::list(const UidMark& since) {
    if (!going()) {
        return false;
    }
    return imap_ ? listImap(*imap_, since) : listPop3(*pop3_);
}

bool MailboxVisit::listPop3(TPOP3& pop3) {
    MailboxListing listing;
    const UidlOutcome uidl =
        pop3.Uidl([&](std::string_view id) { listing.ids.push_back(uniqueIdDigest(id)); });
    if (uidl == UidlOutcome::Failed) {
        return failed(VisitStep::Listing);
    }
    if (uidl == UidlOutcome::Listed) {
        listing.haveIds = true;
        listing.messages = listing.ids.size();
    } else {  // refused before any id came
        const std::vector<ListEntry> entries = pop3.List(false);
        if (pop3.failed()) {
            return failed(VisitStep::Listing);
        }
        for (const ListEntry& entry : entries) {
            if (!numbered(entry)) {
                done(VisitResult::Outcome::Failed, VisitStep::Listing, "listing not understood");
                return false;
            }
        }
        listing.messages = entries.size();
    }
    result_.listing = std::move(listing);
    return true;
}

TIMAP::Then MailboxVisit::imapFlight() const {
    // The whole visit goes in one write: with the INBOX's UIDs known, also what counts the mail
    // that arrived since, whether STATUS then shows any or not.
    return since_.known() ? TIMAP::Then::StatusCountAndLogout : TIMAP::Then::StatusAndLogout;
}

bool MailboxVisit::listImap(TIMAP& imap, const UidMark& since) {
    // After AUTHENTICATE (or PREAUTH) nothing went with the login: the rest goes now, at once.
    if (!imap.SendAhead(imapFlight(), since_.uidNext)) {
        return failed(VisitStep::Listing);
    }
    const ImapStatus status = imap.Status();
    if (!status.ok) {
        return failed(VisitStep::Listing);
    }
    if (status.uidValidity == 0) {
        // Taken as it stands, the mailbox would pass for empty and its mail would go unreported.
        result_.notNumberedYet = true;
        done(VisitResult::Outcome::Failed, VisitStep::Listing,
             "INBOX not numbered yet (UIDVALIDITY 0)");
        return false;
    }
    MailboxListing listing;
    listing.imap = true;
    listing.messages = status.messages;
    listing.uids = {status.uidValidity, status.uidNext};
    listing.unseen = status.unseen;
    // Only when something arrived: a visit that finds nothing new stays with STATUS.
    if (since.known() && since.uidValidity == status.uidValidity &&
        status.uidNext > since.uidNext) {
        std::uint32_t count = 0;
        switch (imap.CountUids(status.uidValidity, since.uidNext, status.uidNext, count)) {
            case TIMAP::UidCount::Counted:
                listing.countedSince = since;
                listing.countedNew = count;
                break;
            case TIMAP::UidCount::NotCounted:
                break;
            case TIMAP::UidCount::Failed:
                return failed(VisitStep::Listing);
        }
    }
    result_.listing = std::move(listing);
    return true;
}

bool MailboxVisit::signIn(const std::string& user, BearerTokens& tokens) {
    if (!going()) {
        return false;
    }
    if (session_->oSocket.m_hSocket == kNoSocket) {
        return failed(VisitStep::Login, VisitResult::Outcome::Cancelled);
    }
    const auto cancelled = [this] { return session_->oSocket.cancelled(); };
    for (int attempt = 0; attempt < 2; ++attempt) {
        SecretText token;
        std::string why;
        switch (tokens.accessToken(attempt > 0, cancelled, token, why)) {
            case BearerTokens::Got::Ok:
                break;
            case BearerTokens::Got::SignInNeeded:
                result_.signInNeeded = true;
                done(VisitResult::Outcome::Failed, VisitStep::Login, kSignInNeeded);
                return false;
            case BearerTokens::Got::Cancelled:
                done(VisitResult::Outcome::Cancelled, VisitStep::Login, "cancelled");
                return false;
            case BearerTokens::Got::Failed:
                done(VisitResult::Outcome::Failed, VisitStep::Login, why);
                return false;
        }
        switch (session_->Authenticate(user, token)) {
            case LoginResult::Ok:
                return true;
            case LoginResult::Refused:
                if (attempt == 0 && !session_->oSocket.cancelled()) {
                    continue;  // perhaps only that token: a fresh one, once
                }
                result_.loginRefused = true;
                result_.signInNeeded = true;
                done(VisitResult::Outcome::Failed, VisitStep::Login,
                     withWords(kSignInNeeded, session_->reason()));
                return false;
            case LoginResult::Deferred:
                result_.loginDeferred = true;
                break;
            case LoginResult::TlsRequired:
                result_.connectFailure = ConnectFailure::TlsRequired;
                break;
            case LoginResult::Failed:
                break;
        }
        return failed(VisitStep::Login);
    }
    return false;
}

void MailboxVisit::noPassword() {
    if (going()) {
        done(VisitResult::Outcome::NoPassword, VisitStep::Login, kNoPasswordGiven);
    }
}

void MailboxVisit::close() {
    if (session_) {
        session_->Close();
    }
}

}  // namespace tallyhawk
