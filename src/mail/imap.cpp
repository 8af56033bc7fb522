#include "mail/imap.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/base64.h"
#include "common/secret.h"
#include "common/text.h"
#include "mail/imap_data.h"
#include "mail/server_address.h"

namespace tallyhawk {

using namespace imap_data;

namespace {

// Servers with LITERAL- take literals up to this size without a continuation.
constexpr std::size_t kLiteralMinusBytes = 4096;

const char* const kStatusCommand = "STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n";

}  // namespace

struct TIMAP::Response {
    enum class Kind { Untagged, Continuation, Tagged };
    Kind kind = Kind::Untagged;
    std::string tag;   // Tagged only
    std::string data;  // after "* ", "+ " or the tag and its blank; literals in their wire form
};

bool TIMAP::open(const ServerAddress* address) {
    m_failure = ConnectFailure::None;
    m_reason.clear();
    m_capabilities.clear();
    m_state = State::Closed;
    m_tagCount = 0;
    m_ahead.clear();
    m_countFrom = 0;
    if (oSocket.m_hSocket != kNoSocket) {
        oSocket.Close();
    }
    if (!address || address->protocol != MailProtocol::Imap) {
        return fail(ConnectFailure::Address, "not an IMAP server address");
    }
    OperationDeadline deadline(oSocket);
    std::string why;
    const ConnectFailure opened = openConnection(oSocket, *address, &why);
    if (opened != ConnectFailure::None) {
        return fail(opened, why);
    }
    if (!greeting()) {
        return false;
    }
    if (address->security == Security::StartTls && !upgrade(address->host)) {
        return false;
    }
    if (address->security == Security::Plain && m_state == State::NotAuthenticated) {
        if (m_capabilities.empty() && !askCapabilities()) {
            return false;
        }
        if (hasCapability("logindisabled")) {
            return fail(ConnectFailure::TlsRequired, "server demands TLS first");
        }
    }
    return true;
}

// Ends the session after a failure: nothing more goes over the connection.
bool TIMAP::fail(ConnectFailure why, const std::string& reason) {
    // A wait the user ended reads as whatever it broke off; it is the cancel that counts.
    const bool cancelled = oSocket.cancelled();
    if (m_connecting) {
        m_failure = cancelled ? ConnectFailure::Cancelled : why;
    }
    m_reason = cancelled ? "cancelled" : reason;
    m_state = State::Closed;
    oSocket.Close();
    return false;
}

bool TIMAP::readFailed() {
    // A cancelled read is told as cancelled by fail itself.
    return fail(readEndFailure(oSocket), readEndReason(oSocket));
}

bool TIMAP::greeting() {
    Response r;
    if (!readResponse(r)) {
        return false;
    }
    auto [word, rest] = firstWord(r.data);
    if (r.kind == Response::Kind::Untagged) {
        if (equalsNoCase(word, "bye")) {
            return fail(ConnectFailure::Network,
                        withWords("server refused the connection", wordsOf(rest, m_secrets)));
        }
        const bool ok = equalsNoCase(word, "ok");
        if (ok || equalsNoCase(word, "preauth")) {
            m_state = ok ? State::NotAuthenticated : State::Authenticated;
            std::string_view list;
            if (capabilityList(respText(rest).code, list)) {
                takeCapabilities(list);
            }
            return true;
        }
    }
    return fail(ConnectFailure::Protocol, "not an IMAP greeting");
}

bool TIMAP::upgrade(const std::string& host) {
    if (m_state == State::Authenticated) {
        return fail(ConnectFailure::NoStartTls, "server skips STARTTLS (PREAUTH)");
    }
    if (m_capabilities.empty() && !askCapabilities()) {
        return false;
    }
    if (!hasCapability("starttls")) {
        return fail(ConnectFailure::NoStartTls, "server offers no STARTTLS");
    }
    const Reply reply = command({"STARTTLS\r\n"});
    if (reply == Reply::Failed) {
        return false;
    }
    if (reply != Reply::Ok) {
        return fail(ConnectFailure::NoStartTls, withWords("STARTTLS refused", m_replyText));
    }
    // What the server said in the clear is not to be trusted once TLS is on.
    m_capabilities.clear();
    std::string why;
    const ConnectFailure secured = secureConnection(oSocket, host, &why);
    if (secured != ConnectFailure::None) {
        return fail(secured, why);
    }
    return true;
}

bool TIMAP::askCapabilities() {
    const Reply reply = command({"CAPABILITY\r\n"});
    if (reply == Reply::Failed) {
        return false;
    }
    if (reply != Reply::Ok || m_capabilities.empty()) {
        return fail(ConnectFailure::Protocol, withWords("no capabilities", m_replyText));
    }
    return true;
}

bool TIMAP::hasCapability(const std::string& lowerName) const {
    return std::find(m_capabilities.begin(), m_capabilities.end(), lowerName) !=
           m_capabilities.end();
}

void TIMAP::takeCapabilities(std::string_view list) {
    m_capabilities.clear();
    while (!list.empty()) {
        auto [word, rest] = firstWord(list);
        if (!word.empty()) {
            std::string name(word);
            std::transform(name.begin(), name.end(), name.begin(), asciiLower);
            m_capabilities.push_back(std::move(name));
        }
        list = rest;
    }
}

bool TIMAP::literalsNeedNoWait(std::size_t size) const {
    return hasCapability("literal+") || (hasCapability("literal-") && size <= kLiteralMinusBytes);
}

LoginResult TIMAP::Login(const std::string& user, const std::string& password, Then then,
                         std::uint32_t countFrom) {
    if (m_state == State::Authenticated) {
        return LoginResult::Ok;  // PREAUTH
    }
    if (m_state != State::NotAuthenticated) {
        m_reason = "not connected";
        return LoginResult::Failed;
    }
    if (hasCapability("logindisabled")) {
        m_reason = "server offers no LOGIN";
        return LoginResult::Refused;
    }
    // No IMAP string can carry a zero byte.
    if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
        m_reason = "login name or password holds a zero byte";
        return LoginResult::Refused;
    }
    m_secrets.push_back(password);
    // The command in pieces: each synchronizing literal waits for the server's "+". Each piece
    // has room for all of it from the start, so that no piece holding the password moves.
    std::vector<std::string> chunks;
    chunks.reserve(3);
    const std::size_t room = 64 + user.size() + password.size();
    auto piece = [&chunks, room] {
        chunks.emplace_back().reserve(room);
        return &chunks.back();
    };
    piece()->append("LOGIN");
    for (const std::string* text : {&user, &password}) {
        if (quotable(*text)) {
            chunks.back().append(" \"").append(*text).append("\"");
            continue;
        }
        const bool noWait = literalsNeedNoWait(text->size());
        chunks.back() += " {" + std::to_string(text->size()) + (noWait ? "+}\r\n" : "}\r\n");
        (noWait ? &chunks.back() : piece())->append(*text);
    }
    chunks.back() += "\r\n";
    // No extension needed: IMAP lets a client send the next command before the last one's
    // answer, and a server takes them in turn. What meets a refused LOGIN is refused too (LOGOUT
    // aside), and none of its data is taken.
    const AheadLines after = flight(then, countFrom);
    OperationDeadline deadline(oSocket);
    switch (command(std::move(chunks), after)) {
        case Reply::Ok:
            m_state = State::Authenticated;
            return LoginResult::Ok;
        case Reply::Failed:
            return LoginResult::Failed;
        case Reply::No:
        case Reply::Bad:
            break;
    }
    m_reason = withWords("login refused", m_replyText);
    return LoginResult::Refused;
}

TIMAP::AheadLines TIMAP::flight(Then then, std::uint32_t countFrom) {
    AheadLines after;
    if (then == Then::Nothing) {
        return after;
    }
    after.emplace_back(Ahead::Status, kStatusCommand);
    if (then == Then::StatusCountAndLogout && countFrom > 0) {
        // The count is asked before STATUS tells whether anything arrived: nothing in it depends
        // on STATUS's answer, and UIDs, unlike message numbers, stay what they are meanwhile. An
        // end of the range given, not "*": "n:*" would also name the last message below n, and
        // the answer stays within what CountUids takes.
        const std::uint64_t last = std::min<std::uint64_t>(
            std::uint64_t{countFrom} + imap_limits::kMaxSearchUids - 1, UINT32_MAX);
        m_countFrom = countFrom;
        after.emplace_back(Ahead::Examine, "EXAMINE INBOX\r\n");
        after.emplace_back(Ahead::Search, "UID SEARCH UID " + std::to_string(countFrom) + ":" +
                                              std::to_string(last) + "\r\n");
    }
    after.emplace_back(Ahead::Logout, "LOGOUT\r\n");
    return after;
}

std::string TIMAP::tagLines(const AheadLines& after,
                            std::deque<std::pair<Ahead, std::string>>& ahead) {
    std::string lines;
    for (const auto& [which, line] : after) {
        const std::string tag = "A" + std::to_string(++m_tagCount);
        lines.append(tag).append(" ").append(line);
        ahead.emplace_back(which, tag);
    }
    return lines;
}

bool TIMAP::SendAhead(Then then, std::uint32_t countFrom) {
    if (!loggedIn()) {
        return false;
    }
    if (!m_ahead.empty() || then == Then::Nothing) {
        return true;
    }
    std::deque<std::pair<Ahead, std::string>> ahead;
    const std::string lines = tagLines(flight(then, countFrom), ahead);
    OperationDeadline deadline(oSocket);
    if (!oSocket.SendString(lines)) {
        return fail(ConnectFailure::Network, "connection broken");
    }
    m_ahead = std::move(ahead);
    return true;
}

bool TIMAP::loggedIn() {
    if (m_state != State::Authenticated) {
        m_reason = m_state == State::Closed ? "not connected" : "not logged in";
        return false;
    }
    return true;
}

ImapStatus TIMAP::Status() {
    if (!loggedIn()) {
        return {};
    }
    OperationDeadline deadline(oSocket);
    m_status = {};
    m_wantStatus = true;
    Reply reply = Reply::Failed;
    if (m_ahead.empty()) {
        reply = command({kStatusCommand});
    } else if (takeAhead(Ahead::Status)) {
        reply = answer();
    }
    m_wantStatus = false;
    if (reply == Reply::Failed) {
        return {};
    }
    if (reply != Reply::Ok) {
        m_reason = withWords("STATUS refused", m_replyText);
        return {};
    }
    if (!m_status.ok) {
        m_reason = "no STATUS answer for the INBOX";
    }
    return m_status;
}

TIMAP::UidCount TIMAP::CountUids(std::uint32_t uidValidity, std::uint32_t first, std::uint32_t next,
                                 std::uint32_t& count) {
    count = 0;
    if (!loggedIn()) {
        return UidCount::Failed;
    }
    // Asked with LOGIN: its answers are on their way, and nothing more may be sent.
    const bool flown = !m_ahead.empty() && m_ahead.front().first == Ahead::Examine;
    if (first == 0 || next <= first || next - first > imap_limits::kMaxSearchUids ||
        (flown ? first != m_countFrom : !m_ahead.empty())) {
        return UidCount::NotCounted;
    }
    auto ahead = [this](Ahead which) { return takeAhead(which) ? answer() : Reply::Failed; };
    Reply reply;
    {
        OperationDeadline deadline(oSocket);
        m_examinedValidity = 0;
        m_examining = true;
        reply = flown ? ahead(Ahead::Examine) : command({"EXAMINE INBOX\r\n"});
        m_examining = false;
    }
    if (reply == Reply::Failed) {
        return UidCount::Failed;
    }
    // Under another UIDVALIDITY the UIDs are not the ones STATUS spoke of. A search already
    // asked is answered to Close, which takes none of its data.
    if (reply != Reply::Ok || m_examinedValidity != uidValidity) {
        return UidCount::NotCounted;
    }
    std::vector<std::uint32_t> uids;
    {
        OperationDeadline deadline(oSocket);
        m_searchUids = &uids;
        m_searchFirst = first;
        m_searchNext = next;  // a search asked further counts up to here only, as STATUS does
        reply = flown ? ahead(Ahead::Search)
                      : command({"UID SEARCH UID " + std::to_string(first) + ":" +
                                 std::to_string(next - 1) + "\r\n"});
        m_searchUids = nullptr;
    }
    if (reply == Reply::Failed) {
        return UidCount::Failed;
    }
    if (reply != Reply::Ok) {
        return UidCount::NotCounted;
    }
    std::sort(uids.begin(), uids.end());
    count = static_cast<std::uint32_t>(std::unique(uids.begin(), uids.end()) - uids.begin());
    return UidCount::Counted;
}

bool TIMAP::Close() {
    if (oSocket.m_hSocket == kNoSocket) {
        m_state = State::Closed;
        return false;
    }
    if (m_state != State::Closed) {
        const std::string reason = m_reason;  // why an earlier step failed stays the news
        OperationDeadline deadline(oSocket);
        m_loggingOut = true;
        // What went out with LOGIN and was not read yet is answered first; none of its data is
        // taken here (after a refused LOGIN it is refused too, or a hostile server's).
        bool loggedOut = false;
        while (!m_ahead.empty() && m_state != State::Closed) {
            loggedOut = m_ahead.front().first == Ahead::Logout;
            takeAhead(m_ahead.front().first);
            answer();
        }
        if (!loggedOut && m_state != State::Closed) {
            command({"LOGOUT\r\n"});
        }
        m_loggingOut = false;
        m_reason = reason;
    }
    m_ahead.clear();
    m_state = State::Closed;
    oSocket.Close();  // LOGOUT may have closed it already
    return true;
}

bool TIMAP::takeAhead(Ahead which) {
    if (m_ahead.empty() || m_ahead.front().first != which) {
        fail(ConnectFailure::Protocol, "command out of turn");
        return false;
    }
    m_tag = std::move(m_ahead.front().second);
    m_ahead.pop_front();
    return true;
}

TIMAP::Reply TIMAP::command(std::vector<std::string> chunks, const AheadLines& after) {
    // The pieces may carry the password (LOGIN): wiped on the way out.
    struct Wiped {
        std::vector<std::string>& pieces;
        ~Wiped() {
            for (std::string& p : pieces) {
                wipe(p);
            }
        }
    } wiped{chunks};
    m_tag = "A" + std::to_string(++m_tagCount);
    std::string first;
    first.reserve(m_tag.size() + 1 + chunks.front().size());
    first.append(m_tag).append(" ").append(chunks.front());
    chunks.front().swap(first);
    wipe(first);
    Response r;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) {
            if (!nextResponse(r)) {
                return Reply::Failed;
            }
            if (r.kind == Response::Kind::Tagged) {
                return tagged(r);  // the server turned the literal down: nothing went after
            }
        }
        std::deque<std::pair<Ahead, std::string>> ahead;
        if (i + 1 == chunks.size() && !after.empty()) {
            const std::string more = tagLines(after, ahead);
            // One buffer of the whole size: the piece with the password is not moved and left.
            std::string joined;
            joined.reserve(chunks[i].size() + more.size());
            joined.append(chunks[i]).append(more);
            chunks[i].swap(joined);
            wipe(joined);
        }
        if (!oSocket.SendString(chunks[i])) {
            fail(ConnectFailure::Network, "connection broken");
            return Reply::Failed;
        }
        for (auto& a : ahead) {
            m_ahead.push_back(std::move(a));
        }
    }
    return answer();
}

TIMAP::Reply TIMAP::answer() {
    Response r;
    if (!nextResponse(r)) {
        return Reply::Failed;
    }
    if (r.kind == Response::Kind::Continuation) {
        fail(ConnectFailure::Protocol, "unexpected continuation");
        return Reply::Failed;
    }
    return tagged(r);
}

// The next response that is not untagged; untagged ones are taken in on the way.
bool TIMAP::nextResponse(Response& response) {
    for (std::size_t n = 0;; ++n) {
        if (!readResponse(response)) {
            return false;
        }
        if (response.kind != Response::Kind::Untagged) {
            return true;
        }
        if (n == imap_limits::kMaxUntagged) {
            return fail(ConnectFailure::Protocol, "too many answers");
        }
        if (!untagged(response.data)) {
            return false;
        }
    }
}

bool TIMAP::readResponse(Response& response) {
    std::string line;
    if (!oSocket.ReceiveWholeLine(line)) {
        return readFailed();
    }
    return completeResponse(std::move(line), response);
}

bool TIMAP::completeResponse(std::string line, Response& response) {
    response = {};
    if (line == "+" || line.rfind("+ ", 0) == 0) {
        response.kind = Response::Kind::Continuation;
        response.data = line.substr(std::min<std::size_t>(line.size(), 2));
        return true;
    }
    if (line.rfind("* ", 0) != 0) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0) {
            return fail(ConnectFailure::Protocol, "not an IMAP answer");
        }
        response.kind = Response::Kind::Tagged;
        response.tag = line.substr(0, blank);
        response.data = line.substr(blank + 1);
        return true;
    }
    // Untagged data may hold literals: their bytes are read by count, then the line goes on.
    response.data = line.substr(2);
    for (;;) {
        std::size_t size = 0;
        const Literal literal = literalAtEnd(line, size);
        if (literal == Literal::None) {
            return true;
        }
        if (literal == Literal::TooLarge ||
            response.data.size() + size > imap_limits::kMaxResponseBytes) {
            return fail(ConnectFailure::Protocol, "answer too large");
        }
        response.data += "\r\n";
        if (!oSocket.ReceiveBytes(size, response.data)) {
            return readFailed();
        }
        if (!oSocket.ReceiveWholeLine(line)) {
            return readFailed();
        }
        response.data += line;
        if (response.data.size() > imap_limits::kMaxResponseBytes) {
            return fail(ConnectFailure::Protocol, "answer too large");
        }
    }
}

bool TIMAP::untagged(const std::string& data) {
    auto [word, rest] = firstWord(data);
    std::string_view list;
    if (equalsNoCase(word, "bye")) {
        return m_loggingOut ||
               fail(ConnectFailure::Network,
                    withWords("server closed the connection", wordsOf(rest, m_secrets)));
    }
    std::uint32_t number = 0;
    std::string_view kind;
    if (m_watching && numberedData(data, number, kind)) {
        messageData(number, kind);
    } else if (equalsNoCase(word, "capability")) {
        takeCapabilities(rest);
    } else if (equalsNoCase(word, "ok")) {
        const std::string_view code = respText(rest).code;
        if (capabilityList(code, list)) {
            takeCapabilities(list);
        } else if (m_examining) {
            numberCode(code, "uidvalidity", m_examinedValidity);
        }
    } else if (m_searchUids && equalsNoCase(word, "search")) {
        if (!parseSearch(data, m_searchFirst, m_searchNext, *m_searchUids)) {
            return fail(ConnectFailure::Protocol, "malformed SEARCH answer");
        }
        // Each UID of the range once at most: more is no answer to what was asked.
        if (m_searchUids->size() > m_searchNext - m_searchFirst) {
            return fail(ConnectFailure::Protocol, "SEARCH answer too large");
        }
    } else if (m_wantStatus && equalsNoCase(word, "status")) {
        switch (parseStatus(data, m_status)) {
            case StatusData::Malformed:
                return fail(ConnectFailure::Protocol, "malformed STATUS answer");
            case StatusData::Incomplete:
                return fail(ConnectFailure::Protocol, "incomplete STATUS answer");
            case StatusData::OtherMailbox:
            case StatusData::Inbox:
                break;
        }
    }
    return true;
}

void TIMAP::messageData(std::uint32_t number, std::string_view word) {
    if (equalsNoCase(word, "exists")) {
        m_arrived = m_arrived || number > m_exists;
        m_exists = number;
    } else if (equalsNoCase(word, "recent")) {
        m_arrived = m_arrived || number > m_recent;
        m_recent = number;
    } else if (equalsNoCase(word, "expunge") && m_exists > 0) {
        --m_exists;
    }
}

bool TIMAP::CanIdle() {
    if (!loggedIn()) {
        return false;
    }
    if (hasCapability("idle")) {
        return true;
    }
    // What came before the login may not be all the server offers after it.
    OperationDeadline deadline(oSocket);
    const Reply reply = command({"CAPABILITY\r\n"});
    if (reply != Reply::Failed && reply != Reply::Ok) {
        m_reason = withWords("CAPABILITY refused", m_replyText);
    }
    return reply == Reply::Ok && hasCapability("idle");
}

bool TIMAP::ExamineInbox() {
    if (!loggedIn()) {
        return false;
    }
    OperationDeadline deadline(oSocket);
    m_watching = true;
    m_exists = 0;
    m_recent = 0;
    const Reply reply = command({"EXAMINE INBOX\r\n"});
    m_arrived = false;  // what the INBOX held when selected is no news
    if (reply == Reply::Ok) {
        return true;
    }
    m_watching = false;
    if (reply != Reply::Failed) {
        m_reason = withWords("EXAMINE refused", m_replyText);
    }
    return false;
}

bool TIMAP::IdleStart() {
    if (!loggedIn()) {
        return false;
    }
    OperationDeadline deadline(oSocket);
    m_tag = "A" + std::to_string(++m_tagCount);
    if (!oSocket.SendString(m_tag + " IDLE\r\n")) {
        return fail(ConnectFailure::Network, "connection broken");
    }
    Response r;
    if (!nextResponse(r)) {
        return false;
    }
    if (r.kind == Response::Kind::Continuation) {
        return true;
    }
    if (tagged(r) == Reply::Failed) {
        return false;
    }
    m_reason = withWords("IDLE refused", m_replyText);
    return false;
}

TIMAP::IdleNews TIMAP::IdleWait(int ms) {
    if (m_state == State::Closed) {
        return IdleNews::Failed;
    }
    if (std::exchange(m_arrived, false)) {
        return IdleNews::Arrived;  // told before IDLE stood
    }
    std::string line;
    {
        // The wait is as long as asked, not a command's; the line once begun comes within those.
        const std::int32_t receive = oSocket.nReceiveTimeout;
        const std::int64_t visitLeft = oSocket.m_visitLeftMs;
        oSocket.nReceiveTimeout = std::max(ms, 0);
        oSocket.m_visitLeftMs = std::max<std::int64_t>(ms, 0) + socketBounds().operationMs;
        const bool whole = oSocket.ReceiveWholeLine(line);
        oSocket.nReceiveTimeout = receive;
        oSocket.m_visitLeftMs = visitLeft;
        if (!whole) {
            if (oSocket.m_readEnd == ReadEnd::TimedOut && line.empty()) {
                return IdleNews::Quiet;
            }
            readFailed();
            return IdleNews::Failed;
        }
    }
    OperationDeadline deadline(oSocket);
    Response r;
    if (!completeResponse(std::move(line), r)) {
        return IdleNews::Failed;
    }
    if (r.kind != Response::Kind::Untagged) {
        fail(ConnectFailure::Protocol, "answer while idling");
        return IdleNews::Failed;
    }
    if (!untagged(r.data)) {
        return IdleNews::Failed;
    }
    return std::exchange(m_arrived, false) ? IdleNews::Arrived : IdleNews::Quiet;
}

bool TIMAP::IdleDone() {
    if (m_state == State::Closed) {
        return false;
    }
    OperationDeadline deadline(oSocket);
    if (!oSocket.SendString("DONE\r\n")) {
        return fail(ConnectFailure::Network, "connection broken");
    }
    Response r;
    if (!nextResponse(r)) {
        return false;
    }
    if (r.kind == Response::Kind::Continuation) {
        return fail(ConnectFailure::Protocol, "unexpected continuation");
    }
    const Reply reply = tagged(r);
    if (reply == Reply::Ok) {
        return true;
    }
    if (reply != Reply::Failed) {
        fail(ConnectFailure::Protocol, withWords("IDLE ended with", m_replyText));
    }
    return false;
}

TIMAP::Reply TIMAP::tagged(const Response& response) {
    if (response.tag != m_tag) {
        fail(ConnectFailure::Protocol, "answer to a command not sent");
        return Reply::Failed;
    }
    auto [word, rest] = firstWord(response.data);
    Reply reply;
    if (equalsNoCase(word, "ok")) {
        reply = Reply::Ok;
    } else if (equalsNoCase(word, "no")) {
        reply = Reply::No;
    } else if (equalsNoCase(word, "bad")) {
        reply = Reply::Bad;
    } else {
        fail(ConnectFailure::Protocol, "not an IMAP answer");
        return Reply::Failed;
    }
    std::string_view list;
    if (reply == Reply::Ok && capabilityList(respText(rest).code, list)) {
        takeCapabilities(list);
    }
    m_replyText = wordsOf(rest, m_secrets);
    return reply;
}

LoginResult TIMAP::Authenticate(const std::string& user, const SecretText& token) {
    if (m_state == State::Authenticated) {
        return LoginResult::Ok;  // PREAUTH
    }
    if (m_state != State::NotAuthenticated) {
        m_reason = "not connected";
        return LoginResult::Failed;
    }
    // Whoever can read the connection could use the token: TLS or nothing.
    if (oSocket.m_pTls == nullptr) {
        m_reason = "the sign-in's token is never sent without TLS";
        return LoginResult::TlsRequired;
    }
    const BearerMechanism mechanism =
        chooseBearer(hasCapability("auth=oauthbearer"), hasCapability("auth=xoauth2"));
    if (mechanism == BearerMechanism::None) {
        m_reason = "server offers no OAuth2 sign-in (AUTH=OAUTHBEARER or AUTH=XOAUTH2)";
        return LoginResult::Refused;
    }
    if (!bearerSendable(user, token)) {
        m_reason = "login name or token cannot be sent";
        return LoginResult::Refused;
    }
    m_secrets.push_back(token);
    const SecretText response = base64(bearerResponse(mechanism, user, token).str());
    m_secrets.push_back(response);
    OperationDeadline deadline(oSocket);
    m_tag = "A" + std::to_string(++m_tagCount);
    std::string line;
    line.reserve(64 + response.size());
    line.append(m_tag).append(" AUTHENTICATE ").append(mechanismName(mechanism));
    const bool initial = hasCapability("sasl-ir");
    if (initial) {
        line.append(" ").append(response.str());
    }
    line.append("\r\n");
    const SecretText first(std::move(line));
    Response r;
    auto send = [this](const std::string& bytes) {
        if (oSocket.SendString(bytes)) {
            return true;
        }
        fail(ConnectFailure::Network, "connection broken");
        return false;
    };
    if (!send(first)) {
        return LoginResult::Failed;
    }
    if (!initial) {
        if (!nextResponse(r)) {
            return LoginResult::Failed;
        }
        if (r.kind == Response::Kind::Continuation) {
            std::string bytes;
            bytes.reserve(response.size() + 2);
            if (!send(SecretText(std::move(bytes.append(response.str()).append("\r\n"))))) {
                return LoginResult::Failed;
            }
        } else if (tagged(r) == Reply::Failed) {
            return LoginResult::Failed;
        } else {
            m_reason = withWords("sign-in refused", m_replyText);
            return LoginResult::Refused;
        }
    }
    if (!nextResponse(r)) {
        return LoginResult::Failed;
    }
    std::string status;
    if (r.kind == Response::Kind::Continuation) {
        // The server's error, then its NO once the client has answered it.
        status = bearerErrorStatus(r.data);
        if (!send(base64(bearerErrorAnswer(mechanism)) + "\r\n") || !nextResponse(r)) {
            return LoginResult::Failed;
        }
        if (r.kind == Response::Kind::Continuation) {
            fail(ConnectFailure::Protocol, "unexpected continuation");
            return LoginResult::Failed;
        }
    }
    switch (tagged(r)) {
        case Reply::Ok:
            m_state = State::Authenticated;
            return LoginResult::Ok;
        case Reply::Failed:
            return LoginResult::Failed;
        case Reply::No:
        case Reply::Bad:
            break;
    }
    m_reason = withWords(status.empty() ? "token refused" : "token refused (" + status + ")",
                         m_replyText);
    return LoginResult::Refused;
}

}  // namespace tallyhawk
