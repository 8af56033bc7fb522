#include "pop3/imap.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "pop3/ascii.h"
#include "pop3/server_address.h"

namespace tallyhawk {

namespace {

// Servers with LITERAL- take literals up to this size without a continuation.
constexpr std::size_t kLiteralMinusBytes = 4096;

// The first word of data and what follows the blank after it.
std::pair<std::string_view, std::string_view> firstWord(std::string_view data) {
    const std::size_t blank = data.find(' ');
    if (blank == std::string_view::npos) {
        return {data, {}};
    }
    return {data.substr(0, blank), data.substr(blank + 1)};
}

// resp-text: an optional "[code]", then the human text.
struct RespText {
    std::string_view code;
    std::string_view text;
};

RespText respText(std::string_view data) {
    RespText r{{}, data};
    if (!data.empty() && data.front() == '[') {
        const std::size_t close = data.find(']');
        if (close != std::string_view::npos) {
            r.code = data.substr(1, close - 1);
            r.text = data.substr(close + 1);
            if (!r.text.empty() && r.text.front() == ' ') {
                r.text.remove_prefix(1);
            }
        }
    }
    return r;
}

// What the server says in a resp-text, its words rather than its code when it gives both.
std::string wordsOf(std::string_view data) {
    const RespText r = respText(data);
    std::string words = serverText(r.text);
    return words.empty() ? serverText(r.code) : words;
}

std::string withWords(const std::string& what, const std::string& words) {
    return words.empty() ? what : what + ": " + words;
}

// The capability list of a CAPABILITY response or response code, if the code is one.
bool capabilityList(std::string_view data, std::string_view& list) {
    auto [word, rest] = firstWord(data);
    if (!equalsNoCase(word, "capability")) {
        return false;
    }
    list = rest;
    return true;
}

bool isAtomChar(char c, bool astring) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
        return false;
    }
    if (c == ']') {
        return astring;
    }
    return std::string_view("(){%*\"\\").find(c) == std::string_view::npos;
}

// Reads IMAP data left to right: the wire form of one response, where each literal's "{n}" is
// followed by CR LF and its n bytes.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool atom(std::string_view& out, bool astring = false) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isAtomChar(text_[pos_], astring)) {
            ++pos_;
        }
        out = text_.substr(start, pos_ - start);
        return pos_ > start;
    }
    bool number(std::uint64_t& out) {
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
            ++pos_;
        }
        out = value;
        return pos_ > start;
    }
    // An atom, a quoted string or a literal.
    bool astring(std::string& out) {
        if (take('"')) {
            return quotedRest(out);
        }
        if (take('{')) {
            std::uint64_t size;
            if (!number(size) || !take('}') || !take('\r') || !take('\n') ||
                size > text_.size() - pos_) {
                return false;
            }
            out = text_.substr(pos_, size);
            pos_ += size;
            return true;
        }
        std::string_view a;
        if (!atom(a, true)) {
            return false;
        }
        out = a;
        return true;
    }

  private:
    bool quotedRest(std::string& out) {
        out.clear();
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                if (pos_ == text_.size() || (text_[pos_] != '"' && text_[pos_] != '\\')) {
                    return false;
                }
                c = text_[pos_++];
            } else if (c == '\r' || c == '\n' || c == '\0') {
                return false;
            }
            out += c;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

enum class StatusData { OtherMailbox, Inbox, Incomplete, Malformed };

// "STATUS" SP mailbox SP "(" [att SP number *(SP att SP number)] ")"
StatusData parseStatus(std::string_view data, ImapStatus& status) {
    Cursor c(data);
    std::string_view word;
    std::string mailbox;
    if (!c.atom(word) || !c.take(' ') || !c.astring(mailbox) || !c.take(' ') || !c.take('(')) {
        return StatusData::Malformed;
    }
    struct Field {
        std::string_view name;
        std::uint32_t* value;
        bool seen;
    };
    ImapStatus s;
    Field fields[] = {{"messages", &s.messages, false},
                      {"uidnext", &s.uidNext, false},
                      {"uidvalidity", &s.uidValidity, false},
                      {"unseen", &s.unseen, false}};
    if (!c.take(')')) {
        for (;;) {
            std::string_view name;
            std::uint64_t value;
            if (!c.atom(name) || !c.take(' ') || !c.number(value)) {
                return StatusData::Malformed;
            }
            for (Field& f : fields) {
                if (equalsNoCase(name, f.name)) {
                    if (value > std::numeric_limits<std::uint32_t>::max()) {
                        return StatusData::Malformed;
                    }
                    *f.value = static_cast<std::uint32_t>(value);
                    f.seen = true;
                }
            }
            if (c.take(')')) {
                break;
            }
            if (!c.take(' ')) {
                return StatusData::Malformed;
            }
        }
    }
    while (c.take(' ')) {
    }
    if (!c.atEnd()) {
        return StatusData::Malformed;
    }
    if (!equalsNoCase(mailbox, "inbox")) {  // INBOX is INBOX in any letter case
        return StatusData::OtherMailbox;
    }
    for (const Field& f : fields) {
        if (!f.seen) {
            return StatusData::Incomplete;
        }
    }
    s.ok = true;
    status = s;
    return StatusData::Inbox;
}

enum class Literal { None, Announced, TooLarge };

// A line that ends in "{n}" announces n bytes that follow its line end.
Literal literalAtEnd(std::string_view line, std::size_t& size) {
    if (line.empty() || line.back() != '}') {
        return Literal::None;
    }
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos || open + 2 > line.size() - 1) {
        return Literal::None;
    }
    const std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return Literal::None;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > imap_limits::kMaxLiteralBytes) {
            return Literal::TooLarge;
        }
    }
    size = static_cast<std::size_t>(value);
    return Literal::Announced;
}

// A text that can go as a quoted string as it is: 7-bit, no line end, no quote or backslash.
bool quotable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x01 && u <= 0x7f && c != '\r' && c != '\n' && c != '"' && c != '\\';
    });
}

std::string duration(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string connectReason(ConnectFailure failure) {
    switch (failure) {
        case ConnectFailure::Certificate:
            return "certificate did not verify";
        case ConnectFailure::Tls:
            return "TLS handshake failed";
        default:
            return "no connection";
    }
}

}  // namespace

struct TIMAP::Response {
    enum class Kind { Untagged, Continuation, Tagged };
    Kind kind = Kind::Untagged;
    std::string tag;   // Tagged only
    std::string data;  // after "* ", "+ " or the tag and its blank; literals in their wire form
};

std::unique_ptr<TIMAP> TIMAP::New() {
    return std::make_unique<TIMAP>();
}

bool TIMAP::Connect(const std::string& server, int port) {
    m_connecting = true;
    const bool connected = open(server, port);
    m_connecting = false;
    return connected;
}

bool TIMAP::open(const std::string& server, int port) {
    m_failure = ConnectFailure::None;
    m_reason.clear();
    m_capabilities.clear();
    m_state = State::Closed;
    m_tagCount = 0;
    if (oSocket.m_hSocket != kNoSocket) {
        oSocket.Close();
    }
    ServerAddress address;
    if (!parseServerAddress(server, port, address) || address.protocol != MailProtocol::Imap) {
        return fail(ConnectFailure::Address, "not an IMAP server address");
    }
    OperationDeadline deadline(oSocket);
    const ConnectFailure opened = openConnection(oSocket, address);
    if (opened != ConnectFailure::None) {
        return fail(opened, connectReason(opened));
    }
    if (!greeting()) {
        return false;
    }
    if (address.security == Security::StartTls && !upgrade(address.host)) {
        return false;
    }
    if (address.security == Security::Plain && m_state == State::NotAuthenticated) {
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
    if (m_connecting) {
        m_failure = why;
    }
    m_reason = reason;
    m_state = State::Closed;
    oSocket.Close();
    return false;
}

bool TIMAP::readFailed() {
    switch (oSocket.m_readEnd) {
        case ReadEnd::Closed:
            return fail(ConnectFailure::Network, "connection closed");
        case ReadEnd::TimedOut:
            return fail(ConnectFailure::Network,
                        "no answer in " + duration(oSocket.nReceiveTimeout));
        case ReadEnd::TooSlow:
            return fail(ConnectFailure::Network,
                        "no complete answer in " + duration(socketBounds().operationMs));
        case ReadEnd::TooLong:
            return fail(ConnectFailure::Protocol, "answer line too long");
        case ReadEnd::Complete:
        case ReadEnd::Broken:
            break;
    }
    return fail(ConnectFailure::Network, "connection broken");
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
                        withWords("server refused the connection", wordsOf(rest)));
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
    const ConnectFailure secured = secureConnection(oSocket, host);
    if (secured != ConnectFailure::None) {
        return fail(secured, connectReason(secured));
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

LoginResult TIMAP::Login(const std::string& user, const std::string& password) {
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
    // The command in pieces: each synchronizing literal waits for the server's "+".
    std::vector<std::string> chunks{"LOGIN"};
    for (const std::string* text : {&user, &password}) {
        if (quotable(*text)) {
            chunks.back() += " \"" + *text + "\"";
            continue;
        }
        const bool noWait = literalsNeedNoWait(text->size());
        chunks.back() += " {" + std::to_string(text->size()) + (noWait ? "+}\r\n" : "}\r\n");
        if (!noWait) {
            chunks.emplace_back();
        }
        chunks.back() += *text;
    }
    chunks.back() += "\r\n";
    OperationDeadline deadline(oSocket);
    switch (command(std::move(chunks))) {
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

ImapStatus TIMAP::Status() {
    if (m_state != State::Authenticated) {
        m_reason = m_state == State::Closed ? "not connected" : "not logged in";
        return {};
    }
    OperationDeadline deadline(oSocket);
    m_status = {};
    m_wantStatus = true;
    const Reply reply = command({"STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n"});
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

bool TIMAP::Close() {
    if (oSocket.m_hSocket == kNoSocket) {
        m_state = State::Closed;
        return false;
    }
    if (m_state != State::Closed) {
        const std::string reason = m_reason;  // why an earlier step failed stays the news
        OperationDeadline deadline(oSocket);
        m_loggingOut = true;
        command({"LOGOUT\r\n"});
        m_loggingOut = false;
        m_reason = reason;
    }
    m_state = State::Closed;
    oSocket.Close();  // LOGOUT may have closed it already
    return true;
}

TIMAP::Reply TIMAP::command(std::vector<std::string> chunks) {
    m_tag = "A" + std::to_string(++m_tagCount);
    chunks.front().insert(0, m_tag + " ");
    Response r;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) {
            if (!nextResponse(r)) {
                return Reply::Failed;
            }
            if (r.kind == Response::Kind::Tagged) {
                return tagged(r);  // the server turned the literal down
            }
        }
        if (!oSocket.SendString(chunks[i])) {
            fail(ConnectFailure::Network, "connection broken");
            return Reply::Failed;
        }
    }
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
    std::string line = oSocket.ReceiveLine(LongLines::Stop);
    if (oSocket.m_readEnd != ReadEnd::Complete) {
        return readFailed();
    }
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
        line = oSocket.ReceiveLine(LongLines::Stop);
        if (oSocket.m_readEnd != ReadEnd::Complete) {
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
        return m_loggingOut || fail(ConnectFailure::Network,
                                    withWords("server closed the connection", wordsOf(rest)));
    }
    if (equalsNoCase(word, "capability")) {
        takeCapabilities(rest);
    } else if (equalsNoCase(word, "ok") && capabilityList(respText(rest).code, list)) {
        takeCapabilities(list);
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
    m_replyText = wordsOf(rest);
    return reply;
}

}  // namespace tallyhawk
