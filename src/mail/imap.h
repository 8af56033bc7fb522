// The IMAP4rev1 session: what one visit needs of an IMAP server and nothing more (greeting,
// CAPABILITY, STARTTLS, LOGIN, STATUS of the INBOX, EXAMINE and UID SEARCH of it to count what
// arrived, LOGOUT). Blocking, every wait bounded, over
// the same connection as the POP3 session. Does not link Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "mail/imap_data.h"
#include "mail/session.h"
#include "mail/sasl_bearer.h"

namespace tallyhawk {

class TIMAP final : public MailSessionOf<TIMAP> {
  public:
    // server is "imap://host[:port]" (143), "imap+starttls://host[:port]" (143, STARTTLS before
    // anything else) or "imaps://host[:port]" (993, TLS from the first byte), as
    // parseServerAddress reads it; port 0 means none given. Reads the greeting and, where the
    // greeting does not list them, asks for the capabilities it has to know: a plain server
    // that takes no LOGIN without TLS is refused (TlsRequired), and under STARTTLS nothing but
    // CAPABILITY and STARTTLS is sent before the handshake. A failure closes the connection.
    using MailSession::Connect;
    // LOGIN with both texts as IMAP strings: quoted, or literals when they hold quotes,
    // backslashes, line ends or 8-bit bytes. Ok at once when the server greeted with PREAUTH.
    LoginResult Login(const std::string& user, const std::string& password) override {
        return Login(user, password, Then::Nothing);
    }
    // then: what goes out with LOGIN, in its last write (after the server's "+" for each
    // synchronizing literal), LOGOUT last: STATUS; or STATUS, EXAMINE INBOX and UID SEARCH of
    // the UIDs from countFrom on, for a CountUids from countFrom. Their answers are read by
    // Status, CountUids and Close in turn; after a refused LOGIN none of their data counts.
    enum class Then { Nothing, StatusAndLogout, StatusCountAndLogout };
    LoginResult Login(const std::string& user, const std::string& password, Then then,
                      std::uint32_t countFrom = 0);
    // After a login that carried nothing (AUTHENTICATE, PREAUTH): the same commands in one write
    // of their own; nothing when Login sent them already. False when the session is not logged
    // in or broke.
    bool SendAhead(Then then, std::uint32_t countFrom = 0);
    // AUTHENTICATE with an OAuth2 access token: OAUTHBEARER where the server offers it, else
    // XOAUTH2, the response in the command where the server announces SASL-IR. Over TLS only:
    // on a plain connection nothing is sent (TlsRequired). A refusal (Refused) is the server's
    // NO, after its error challenge has been answered as the mechanism wants; the session
    // stays unauthenticated, for one more try with a fresh token.
    LoginResult Authenticate(const std::string& user, const SecretText& token) override;
    // STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN), after a successful Login.
    ImapStatus Status();
    // How many messages of the INBOX have a UID from first up to before next, after a Status
    // that gave uidValidity: EXAMINE INBOX, then UID SEARCH UID first:next-1 (a range never
    // wider than imap_limits::kMaxSearchUids, so that any answer the server may give fits).
    // NotCounted, with nothing more sent, when the range is wider or empty, when the server
    // refuses either command, or when EXAMINE tells another UIDVALIDITY or none; the session
    // goes on then (also after a LOGOUT sent with LOGIN). Failed when the session broke or the
    // answer is not one IMAP allows. When the count went with LOGIN, its answers are read
    // instead and nothing is sent; it counts only from the countFrom given there.
    enum class UidCount { Counted, NotCounted, Failed };
    UidCount CountUids(std::uint32_t uidValidity, std::uint32_t first, std::uint32_t next,
                       std::uint32_t& count);
    // Push (RFC 2177), after a successful Login. Whether the server announced IDLE; the
    // capabilities are asked for again when those known do not list it.
    bool CanIdle();
    // EXAMINE INBOX: selects it read-only, for IDLE, and learns how many messages it holds.
    bool ExamineInbox();
    // IDLE: true once the server's continuation came; false when it refused or the session broke
    // (reason() says which, and failed() is true only for the latter).
    bool IdleStart();
    enum class IdleNews {
        Arrived,  // the server told of more messages than known (EXISTS above, RECENT up)
        Quiet,    // nothing came within the wait, or nothing that tells of new mail
        Failed,   // the session broke: BYE, the connection closed, an answer not IMAP's
    };
    // While idling: waits up to ms for the server's next response and reads it.
    IdleNews IdleWait(int ms);
    // DONE: true once the server's tagged OK to IDLE came, within the bounds of a command.
    bool IdleDone();
    bool failed() const { return m_state == State::Closed; }

    // LOGOUT when the session is still in step with the server, then closes the connection.
    // True when an open connection was closed.
    bool Close() override;

    // reason(): why the last Connect, Login or Status failed ("server offers no STARTTLS").

  private:
    struct Response;
    enum class Reply { Ok, No, Bad, Failed };

    bool open(const ServerAddress* address) override;
    bool fail(ConnectFailure why, const std::string& reason);
    bool readFailed();
    // Sets the reason and is false unless the session is logged in.
    bool loggedIn();
    bool greeting();
    bool upgrade(const std::string& host);
    bool askCapabilities();
    bool hasCapability(const std::string& lowerName) const;
    void takeCapabilities(std::string_view list);
    bool literalsNeedNoWait(std::size_t size) const;
    enum class Ahead { Status, Examine, Search, Logout };
    using AheadLines = std::vector<std::pair<Ahead, std::string>>;
    // What then asks for, LOGOUT last; the search's first UID is kept for CountUids.
    AheadLines flight(Then then, std::uint32_t countFrom);
    // The lines, each with its own tag; their kinds and tags go into ahead.
    std::string tagLines(const AheadLines& after, std::deque<std::pair<Ahead, std::string>>& ahead);
    // Sends the command in its pieces and reads its answer; after is sent with the last piece,
    // each line a command of its own with its tag, their answers left for later (m_ahead).
    Reply command(std::vector<std::string> chunks, const AheadLines& after = {});
    // Reads the tagged answer to the command of m_tag.
    Reply answer();
    // The next answer due is to which: its tag becomes m_tag. False when another one is.
    bool takeAhead(Ahead which);
    bool nextResponse(Response& response);
    bool readResponse(Response& response);
    bool completeResponse(std::string line, Response& response);
    void messageData(std::uint32_t number, std::string_view word);
    bool untagged(const std::string& data);
    Reply tagged(const Response& response);

    enum class State { Closed, NotAuthenticated, Authenticated };
    State m_state = State::Closed;
    std::vector<std::string> m_capabilities;  // lower case; empty: not known
    unsigned m_tagCount = 0;
    std::string m_tag;
    std::string m_replyText;  // the server's text of the last tagged reply
    bool m_loggingOut = false;
    std::deque<std::pair<Ahead, std::string>> m_ahead;  // sent, answers due, with their tags
    std::uint32_t m_countFrom = 0;  // the first UID of the UID SEARCH in m_ahead
    bool m_wantStatus = false;
    ImapStatus m_status;
    bool m_examining = false;
    std::uint32_t m_examinedValidity = 0;  // from EXAMINE's UIDVALIDITY code; 0: none came
    std::vector<std::uint32_t>* m_searchUids = nullptr;  // while UID SEARCH runs
    std::uint32_t m_searchFirst = 0;
    std::uint32_t m_searchNext = 0;
    bool m_watching = false;  // the INBOX is selected: its message data counts
    std::uint32_t m_exists = 0;
    std::uint32_t m_recent = 0;
    bool m_arrived = false;  // more messages were told of than known
};

}  // namespace tallyhawk
