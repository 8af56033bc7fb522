// One mailbox visit's network part, step by step: connect, log in, take the listing, close.
// Plain values in, one result out; no toolkit and no program state, so that the caller decides
// where the visit runs and what the result means to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "mail/imap.h"
#include "mail/pop3.h"
#include "mail/sasl_bearer.h"

namespace tallyhawk {

// Where the UIDs of an IMAP INBOX stand: UIDNEXT under UIDVALIDITY; 0 and 0 when not known.
struct UidMark {
    std::uint32_t uidValidity = 0;
    std::uint32_t uidNext = 0;

    bool known() const { return uidValidity != 0 && uidNext != 0; }
    bool operator==(const UidMark&) const = default;
};

// What a complete listing of a mailbox showed.
struct MailboxListing {
    std::size_t messages = 0;
    // POP3: the unique-id listing.
    bool haveIds = false;            // the server told each message's unique id
    std::vector<std::uint64_t> ids;  // uniqueIdDigest of each message's id, in listing order
    // IMAP: STATUS of the INBOX gave messages and where its UIDs stand.
    bool imap = false;
    UidMark uids;
    // The messages with a UID from countedSince.uidNext up to before uids.uidNext, as UID SEARCH
    // found them; countedSince is not known() when they were not counted.
    UidMark countedSince;
    std::size_t countedNew = 0;
    std::size_t unseen = 0;  // STATUS UNSEEN: messages not marked read
};

// Stands for a unique id in memory: a mailbox of 100,000 messages keeps 800 KB, not its ids.
std::uint64_t uniqueIdDigest(std::string_view id);

// The steps of a visit, in their order.
enum class VisitStep { Connect, Login, Listing };
// "connect", "login", "listing".
const char* visitStepName(VisitStep step);

// The reason of a visit that ended for want of a password.
inline constexpr const char* kNoPasswordGiven = "no password given";
// The reason of a visit of an account that signs in and has no token to log in with.
inline constexpr const char* kSignInNeeded = "sign-in needed";

struct VisitResult {
    enum class Outcome {
        Ok,          // the listing came whole
        Failed,      // see step, reason and what failed
        NoPassword,  // none was given: nothing was sent but QUIT (LOGOUT)
        Cancelled,   // the user ended it: closed its session or cancelled its waits
    };
    Outcome outcome = Outcome::Ok;
    VisitStep step = VisitStep::Connect;  // the step that failed (with every outcome but Ok)
    // Why the connect failed; TlsRequired also when a POP3 server refused the login name on a
    // plain connection because it wants TLS first (step Login then).
    ConnectFailure connectFailure = ConnectFailure::None;
    bool loginRefused = false;   // the server said no to the login (or it could not be sent)
    bool loginDeferred = false;  // the server put the login off: the password may well be right
    // The account signs in with OAuth2, and no token it has will do: the user must sign in
    // again (its refresh token was revoked or ran out, or the server refused a fresh token).
    bool signInNeeded = false;
    // Seconds the server asks to leave between two logins, as far as this visit learnt it
    // (POP3 CAPA, asked where the visit needed it anyway); 0 when it did not.
    int loginDelay = 0;
    // The server took the connection and closed it before a byte of its greeting, as one does
    // past its cap of connections from one address: another try may well succeed.
    bool closedBeforeGreeting = false;
    // IMAP: STATUS showed an INBOX the server had not numbered yet (UIDVALIDITY 0, which no
    // mailbox has; Dovecot answers so, with no messages, while another session builds the
    // mailbox's index): no count at all, and another try may well succeed.
    bool notNumberedYet = false;
    std::string reason;      // short, for people ("connection refused"); never the password
    MailboxListing listing;  // with Ok only
    // With ConnectFailure::Certificate: the certificate the server showed.
    PeerCertificate certificate;
    // POP3: what the server said of itself, for the next visit (known when it was asked or
    // given).
    Pop3Capabilities capabilities;
};

// Each step returns false when the visit has failed (then or before); the later steps then
// send nothing, and close sends QUIT (LOGOUT) only while the session is in step with the server.
class MailboxVisit {
  public:
    // The session's connection gets the token (the user may end its waits) and the look-ups
    // shared with other visits; without them it has neither.
    explicit MailboxVisit(std::shared_ptr<CancelToken> token = {},
                          std::shared_ptr<NameLookups> lookups = {});

    // What the last visit of the same mailbox left: the POP3 server's capabilities, and where
    // the IMAP INBOX's UIDs stood (since, as list takes it). With them the login can carry the
    // listing: POP3 asks the capabilities (CAPA) first when none are known.
    void remembered(const Pop3Capabilities& capabilities, const UidMark& since);
    // Makes the one session the server text names (POP3 or IMAP) and connects it. certPin: the
    // fingerprint of the one certificate to accept over TLS ("": the trust store).
    bool connect(const std::string& server, const std::string& certPin = {});
    // hideUser: the login name is kept out of every reason too, when it is 4 bytes or longer
    // (the password always is).
    bool login(const std::string& user, const std::string& password, bool hideUser = false);
    // POP3: the unique-id listing (UIDL); the plain listing (LIST) where the server has none.
    // IMAP: STATUS of the INBOX; when since is under the same UIDVALIDITY and UIDNEXT has moved
    // past it, also the count of the messages from since on (TIMAP::CountUids).
    bool list(const UidMark& since = {});
    // Logs in with the account's OAuth2 access token instead of a password (over TLS only). A
    // token the server refuses is renewed once and tried once more; refused again, or with
    // none to be had, the visit fails with signInNeeded.
    bool signIn(const std::string& user, BearerTokens& tokens);
    // The visit ends without a login: no password was given.
    void noPassword();
    // The goodbye (QUIT, LOGOUT) and the end of the connection; the result stands before it.
    void close();

    VisitResult result() const;
    // The POP3 session, once connect made one; nullptr for IMAP or before.
    TPOP3* pop3() const { return pop3_.get(); }

  private:
    bool going() const;
    bool failed(VisitStep step, VisitResult::Outcome outcome = VisitResult::Outcome::Failed);
    void done(VisitResult::Outcome outcome, VisitStep step, std::string reason);
    bool listPop3(TPOP3& pop3);
    bool listImap(TIMAP& imap, const UidMark& since);
    // What goes with the IMAP login, or right after it.
    TIMAP::Then imapFlight() const;

    std::shared_ptr<CancelToken> token_;
    std::shared_ptr<NameLookups> lookups_;
    // One of the two, as the server text says; session_ is that one.
    std::unique_ptr<TPOP3> pop3_;
    std::unique_ptr<TIMAP> imap_;
    MailSession* session_ = nullptr;
    Pop3Capabilities capabilities_;
    UidMark since_;
    VisitResult result_;
};

}  // namespace tallyhawk
