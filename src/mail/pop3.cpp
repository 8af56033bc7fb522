#include "mail/pop3.h"

#include <charconv>
#include <string_view>

#include "common/base64.h"
#include "common/secret.h"
#include "common/text.h"
#include "mail/server_address.h"
#include "net/socket_api.h"

namespace tallyhawk {

namespace {

bool isNegative(const std::string& reply) {
    return reply.rfind("-ERR", 0) == 0;
}

// CR or LF would end the command early and let the rest pass as a command of its own.
bool unsafeArgument(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The number the text begins with (sign, digits, fraction); 0 when it begins with none.
double leadingNumber(std::string_view text) {
    std::size_t end = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        ++end;
    }
    const std::size_t digitsStart = end;
    std::uint64_t whole = 0;
    while (end < text.size() && isDigit(text[end])) {
        whole = whole * 10 + static_cast<unsigned>(text[end] - '0');
        ++end;
    }
    const std::size_t digits = end - digitsStart;
    if (digits == 0) {
        return 0;
    }
    const bool fraction = end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1]);
    if (!fraction && digits <= 18) {  // the usual case, exact without a general conversion
        double value = static_cast<double>(whole);
        return negative ? -value : value;
    }
    if (fraction) {
        ++end;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
        }
    }
    const std::size_t from = text[0] == '+' ? 1 : 0;
    double value = 0;
    auto result = std::from_chars(text.data() + from, text.data() + end, value);
    return result.ec == std::errc() ? value : 0;
}

ListEntry parseListLine(std::string_view line) {
    ListEntry entry;
    std::size_t blank = 0;  // a plain loop: listing lines are too short for memchr to pay
    while (blank < line.size() && line[blank] != ' ') {
        ++blank;
    }
    if (blank == line.size()) {
        entry.size = leadingNumber(trimSpacesTabs(line));
    } else {
        entry.number = trimSpacesTabs(line.substr(0, blank));
        entry.size = leadingNumber(trimSpacesTabs(line.substr(blank + 1)));
    }
    return entry;
}

// The message count a status line such as "+OK 3 messages" announces, to size the result
// once; never more than the entries List keeps.
std::size_t announcedCount(const std::string& status) {
    std::string_view rest(status);
    if (rest.rfind("+OK ", 0) != 0) {
        return 0;
    }
    rest.remove_prefix(4);
    std::size_t count = 0;
    for (char c : rest) {
        if (!isDigit(c)) {
            break;
        }
        count = count * 10 + static_cast<unsigned>(c - '0');
        if (count > pop3_limits::kMaxListEntries) {
            return pop3_limits::kMaxListEntries;
        }
    }
    return count;
}

bool isPositive(const std::string& reply) {
    return reply.rfind("+OK", 0) == 0;
}

// The server's own words after the status indicator of its reply, the secrets hidden.
std::string statusWords(const std::string& reply, const std::vector<SecretText>& secrets) {
    std::string_view rest(reply);
    rest.remove_prefix(isNegative(reply) ? 4 : isPositive(reply) ? 3 : 0);
    return serverText(rest, secrets);
}

// The response code a reply begins with ("[IN-USE] ..."), in lower case; empty without one.
// words gets what follows it.
std::string responseCode(const std::string& reply, std::string_view& words) {
    std::string_view rest(reply);
    rest.remove_prefix(isNegative(reply) ? 4 : isPositive(reply) ? 3 : 0);
    rest = trimSpacesTabs(rest);
    words = rest;
    const std::size_t close = rest.find(']');
    if (rest.empty() || rest[0] != '[' || close == std::string_view::npos) {
        return {};
    }
    std::string code;
    for (char c : rest.substr(1, close - 1)) {
        code += asciiLower(c);
    }
    words = rest.substr(close + 1);
    return code;
}

// Whether code is name or one of its finer kinds ("sys/temp/disk" is a "sys/temp").
bool isCode(const std::string& code, std::string_view name) {
    return code.rfind(name, 0) == 0 && (code.size() == name.size() || code[name.size()] == '/');
}

// The codes of a login put off for now, and what each means.
const char* deferredReason(const std::string& code) {
    if (isCode(code, "in-use")) {
        return "mailbox in use";
    }
    if (isCode(code, "login-delay")) {
        return "server asks to wait between logins";
    }
    if (isCode(code, "sys/temp")) {
        return "temporary server trouble";
    }
    return nullptr;
}

// The seconds of a "LOGIN-DELAY 900" or "LOGIN-DELAY 900 USER" line; 0 for any other line.
int loginDelayOf(std::string_view line) {
    if (!startsWithNoCase(line, "login-delay") || line.size() == 11 || !isSpaceOrTab(line[11])) {
        return 0;
    }
    line = trimSpacesTabs(line.substr(11));
    int seconds = 0;
    const auto end = std::from_chars(line.data(), line.data() + line.size(), seconds);
    const bool whole =
        end.ec == std::errc() && (end.ptr == line.data() + line.size() || isSpaceOrTab(*end.ptr));
    return whole && seconds > 0 ? seconds : 0;
}

// A UIDL line: message number, blank, unique id.
bool parseUidlLine(std::string_view line, std::string_view& id) {
    std::size_t i = 0;
    while (i < line.size() && isDigit(line[i])) {
        ++i;
    }
    if (i == 0 || i == line.size() || line[i] != ' ') {
        return false;
    }
    id = trimSpacesTabs(line.substr(i + 1));
    return !id.empty();
}

}  // namespace

// ---- TPOP3

bool TPOP3::open(const ServerAddress* address) {
    m_failure = ConnectFailure::None;
    m_failed = false;
    m_reason.clear();
    m_inStep = true;
    m_capabilitiesKnown = false;
    m_capabilities.clear();
    m_loginDelay = 0;
    m_ahead.clear();
    m_loggedIn = false;
    if (!address || address->protocol != MailProtocol::Pop3) {
        return abandon(ConnectFailure::Address, "not a POP3 server address");
    }
    OperationDeadline deadline(oSocket);
    std::string why;
    const ConnectFailure opened = openConnection(oSocket, *address, &why);
    if (opened != ConnectFailure::None) {
        // After a refused connection the socket handed back stays for Close: nothing went out.
        m_inStep = false;
        return fail(why, opened);
    }
    if (!positive("server refused the connection")) {
        return false;
    }
    if (address->security == Security::StartTls && !upgradeWithStls(address->host)) {
        return false;
    }
    return true;
}

bool TPOP3::fail(std::string reason, ConnectFailure connect) {
    if (!m_failed) {
        // A wait the user ended reads as whatever it broke off; it is the cancel that counts.
        const bool cancelled = oSocket.cancelled();
        m_failed = true;
        m_reason = cancelled ? "cancelled" : std::move(reason);
        if (m_connecting) {
            m_failure = cancelled ? ConnectFailure::Cancelled : connect;
        }
    }
    return false;
}

bool TPOP3::abandon(ConnectFailure why, std::string reason) {
    m_inStep = false;
    if (oSocket.m_hSocket != kNoSocket) {
        oSocket.Close();
    }
    return fail(std::move(reason), why);
}

// A read that came short puts the session out of step.
bool TPOP3::readFailed(const char* cutOff) {
    m_inStep = false;
    const bool tooLong = oSocket.m_readEnd == ReadEnd::TooLong;
    return fail(cutOff && !tooLong ? std::string(cutOff) : readEndReason(oSocket),
                readEndFailure(oSocket));
}

bool TPOP3::usable() {
    if (m_failed) {
        return false;
    }
    if (oSocket.m_hSocket == kNoSocket) {
        return fail("not connected");
    }
    return true;
}

bool TPOP3::command(const std::string& line) {
    // It may carry the password: one buffer, wiped at the end, never a grown copy left behind.
    std::string bytes;
    bytes.reserve(line.size() + 2);
    const SecretText sent = std::move(bytes.append(line).append("\r\n"));
    if (oSocket.SendString(sent)) {
        return true;
    }
    m_inStep = false;
    return fail("connection broken", ConnectFailure::Network);
}

TPOP3::Status TPOP3::readStatus(std::string& line) {
    if (!oSocket.ReceiveWholeLine(line)) {
        readFailed();
        return Status::Broken;
    }
    if (isPositive(line)) {
        return Status::Positive;
    }
    if (isNegative(line)) {
        return Status::Negative;
    }
    m_inStep = false;
    fail("not a POP3 answer", ConnectFailure::Protocol);
    return Status::Broken;
}

bool TPOP3::positive(const char* refused, std::string* status) {
    std::string line;
    switch (readStatus(line)) {
        case Status::Positive:
            if (status) {
                *status = std::move(line);
            }
            return true;
        case Status::Negative:
            return fail(withWords(refused, statusWords(line, m_secrets)), ConnectFailure::Protocol);
        case Status::Broken:
            break;
    }
    return false;
}

TPOP3::CapaRead TPOP3::readCapabilities() {
    m_capabilitiesKnown = true;  // asked once: a second CAPA would tell no more
    m_capabilities.clear();
    std::string line;
    if (!oSocket.SendString("CAPA\r\n") || !oSocket.ReceiveWholeLine(line)) {
        m_inStep = false;
        return CapaRead::Broken;
    }
    if (!isPositive(line)) {
        return CapaRead::NoList;
    }
    for (;;) {
        if (!oSocket.ReceiveWholeLine(line)) {
            m_inStep = false;
            return CapaRead::Broken;
        }
        if (line == ".") {
            return CapaRead::Listed;
        }
        if (m_capabilities.size() == pop3_limits::kMaxCapaLines) {
            m_inStep = false;
            return CapaRead::TooLong;
        }
        if (const int delay = loginDelayOf(trimSpacesTabs(line))) {
            m_loginDelay = delay;
        }
        m_capabilities.emplace_back(trimSpacesTabs(line));
    }
}

// Capability names are case-insensitive; a capability may carry arguments after a blank.
bool TPOP3::hasCapability(std::string_view lowerName) const {
    for (const std::string& line : m_capabilities) {
        if (startsWithNoCase(line, lowerName) &&
            (line.size() == lowerName.size() || isSpaceOrTab(line[lowerName.size()]))) {
            return true;
        }
    }
    return false;
}

void TPOP3::knowCapabilities(const Pop3Capabilities& known) {
    if (m_capabilitiesKnown || !known.known) {
        return;
    }
    m_capabilitiesKnown = true;
    m_capabilities = known.lines;
    for (const std::string& line : m_capabilities) {
        if (const int delay = loginDelayOf(line)) {
            m_loginDelay = delay;
        }
    }
}

bool TPOP3::askCapabilities() {
    if (!usable()) {
        return false;
    }
    if (m_capabilitiesKnown) {
        return true;
    }
    OperationDeadline deadline(oSocket);
    switch (readCapabilities()) {
        case CapaRead::Broken:
            return readFailed();
        case CapaRead::TooLong:
            return fail("capability list too long");
        case CapaRead::Listed:
        case CapaRead::NoList:
            break;
    }
    return true;
}

bool TPOP3::pipelines() const {
    return m_capabilitiesKnown && hasCapability("pipelining") && hasCapability("user");
}

bool TPOP3::upgradeWithStls(const std::string& host) {
    // Every failure here closes the connection at once: nothing goes out in the clear.
    switch (readCapabilities()) {
        case CapaRead::Broken:
            return abandon(ConnectFailure::Network, readEndReason(oSocket));
        case CapaRead::TooLong:
            return abandon(ConnectFailure::Protocol, "capability list too long");
        case CapaRead::Listed:
        case CapaRead::NoList:
            break;
    }
    if (!hasCapability("stls")) {
        return abandon(ConnectFailure::NoStartTls, "server offers no STLS");
    }
    // What the server said in the clear counts no more once TLS stands; the delay is the
    // server's, whatever the connection.
    m_capabilitiesKnown = false;
    m_capabilities.clear();
    if (!oSocket.SendString("STLS\r\n")) {
        return abandon(ConnectFailure::Network, "connection broken");
    }
    std::string reply;
    if (!oSocket.ReceiveWholeLine(reply)) {
        return abandon(ConnectFailure::Network, readEndReason(oSocket));
    }
    if (!isPositive(reply)) {
        return abandon(ConnectFailure::NoStartTls,
                       withWords("STLS refused", statusWords(reply, m_secrets)));
    }
    std::string why;
    const ConnectFailure secured = secureConnection(oSocket, host, &why);
    if (secured != ConnectFailure::None) {
        return abandon(secured, why);
    }
    return true;
}

LoginResult TPOP3::Login(const std::string& user, const std::string& password, bool thenList) {
    if (!usable()) {
        return LoginResult::Failed;
    }
    if (unsafeArgument(user) || unsafeArgument(password)) {
        fail("login name or password holds a line end or zero byte");
        return LoginResult::Refused;
    }
    m_secrets.push_back(password);
    OperationDeadline deadline(oSocket);
    const bool flight = thenList && pipelines() && m_ahead.empty();
    if (flight) {
        // RFC 2449's PIPELINING: the server takes each command in turn, so all of the visit goes
        // in one write and the answers come back in one round trip.
        const Ahead listing = hasCapability("uidl") ? Ahead::Uidl : Ahead::List;
        std::string bytes;
        bytes.reserve(user.size() + password.size() + 32);
        bytes.append("USER ").append(user).append("\r\nPASS ").append(password);
        const SecretText lines =
            std::move(bytes.append(listing == Ahead::Uidl ? "\r\nUIDL" : "\r\nLIST")
                          .append("\r\nQUIT"));
        if (!command(lines)) {
            return LoginResult::Failed;
        }
        m_ahead = {Ahead::Pass, listing, Ahead::Quit};
    }
    for (const char* name : {"USER ", "PASS "}) {
        const bool toUser = name[0] == 'U';
        if (!flight && !command(SecretText(name + (toUser ? user : password)))) {
            return LoginResult::Failed;
        }
        if (!toUser && flight) {
            m_ahead.pop_front();  // PASS's answer is the one read now
        }
        std::string reply;
        switch (readStatus(reply)) {
            case Status::Positive:
                break;
            case Status::Negative:
                return refusedLogin(reply, toUser);
            case Status::Broken:
                return LoginResult::Failed;
        }
    }
    m_loggedIn = true;
    return LoginResult::Ok;
}

LoginResult TPOP3::refusedLogin(const std::string& reply, bool toUser) {
    std::string_view rest;
    const std::string code = responseCode(reply, rest);
    const char* deferred = deferredReason(code);
    const bool plain = oSocket.m_pTls == nullptr;
    // Only here, off the usual path, is the extra round trip worth it: the capabilities tell
    // a server that wants TLS first, one whose refusals of credentials carry [AUTH], and how
    // long it wants between logins. The session stays in AUTHORIZATION state after a -ERR.
    // Never after a flight: its QUIT has gone out already (and the capabilities are known).
    if (!m_capabilitiesKnown && m_ahead.empty() &&
        (isCode(code, "login-delay") || (!deferred && (code.empty() || (toUser && plain))))) {
        readCapabilities();
    }
    const std::string words = statusWords(reply, m_secrets);
    if (toUser && plain && hasCapability("stls") && !hasCapability("user")) {
        fail("server demands TLS first: use pop3+starttls:// or pop3s://");
        return LoginResult::TlsRequired;
    }
    if (deferred) {
        fail(withWords(deferred, serverText(rest, m_secrets)));
        return LoginResult::Deferred;
    }
    if (isCode(code, "auth") || (code.empty() && !hasCapability("auth-resp-code"))) {
        fail(withWords("login refused", words));
        return LoginResult::Refused;
    }
    fail(withWords("login failed", words));
    return LoginResult::Failed;
}

std::vector<ListEntry> TPOP3::List(bool /*withSubjects: only the plain listing is offered*/) {
    std::vector<ListEntry> entries;
    if (!usable()) {
        return entries;
    }
    OperationDeadline deadline(oSocket);
    std::string status;
    if (!m_ahead.empty() ? !listingAhead(Ahead::List) : !command("LIST")) {
        return entries;
    }
    if (!positive("listing refused", &status)) {
        return entries;
    }
    entries.reserve(announcedCount(status));
    bool tooMany = false;
    for (;;) {
        std::string line;
        if (!oSocket.ReceiveWholeLine(line)) {
            readFailed("listing cut off");
            return entries;
        }
        if (line == ".") {
            break;
        }
        // Past the cap the lines are still read, so the session stays in step for QUIT.
        if (entries.size() < pop3_limits::kMaxListEntries) {
            entries.push_back(parseListLine(line));
        } else {
            tooMany = true;
        }
    }
    if (tooMany) {
        fail("too many messages");
    }
    return entries;
}

UidlOutcome TPOP3::Uidl(const std::function<void(std::string_view id)>& each) {
    if (!usable()) {
        return UidlOutcome::Failed;
    }
    if (!m_ahead.empty() && m_ahead.front() == Ahead::List) {
        return UidlOutcome::Unsupported;  // the flight asked for the plain listing
    }
    OperationDeadline deadline(oSocket);
    const bool flown = !m_ahead.empty();
    if (flown ? !listingAhead(Ahead::Uidl) : !command("UIDL")) {
        return UidlOutcome::Failed;
    }
    std::string line;
    switch (readStatus(line)) {
        case Status::Positive:
            break;
        case Status::Negative:
            if (flown) {
                // Its QUIT is on its way: no LIST can follow. The next visit flies LIST.
                std::erase_if(m_capabilities,
                              [](const std::string& c) { return equalsNoCase(c, "uidl"); });
                fail(withWords("listing refused", statusWords(line, m_secrets)));
                return UidlOutcome::Failed;
            }
            return UidlOutcome::Unsupported;
        case Status::Broken:
            return UidlOutcome::Failed;
    }
    for (std::size_t n = 0;; ++n) {
        if (!oSocket.ReceiveWholeLine(line)) {
            readFailed("listing cut off");
            return UidlOutcome::Failed;
        }
        if (line == ".") {
            return UidlOutcome::Listed;
        }
        std::string_view id;
        if (!parseUidlLine(line, id) || n == pop3_limits::kMaxListEntries) {
            m_inStep = false;
            fail(n == pop3_limits::kMaxListEntries ? "too many messages"
                                                   : "listing not understood");
            return UidlOutcome::Failed;
        }
        each(id);
    }
}

bool TPOP3::listingAhead(Ahead which) {
    if (m_ahead.front() != which) {
        m_inStep = false;
        return fail("listing not in this flight");
    }
    m_ahead.pop_front();
    return true;
}

bool TPOP3::Close() {
    if (oSocket.m_hSocket == kNoSocket) {
        return false;
    }
    if (m_inStep) {
        OperationDeadline deadline(oSocket);
        if (!m_ahead.empty()) {
            // The answers still due, in turn, QUIT's last: the server has closed its side by
            // then, and the connection ends cleanly. After a refused login each is one line.
            std::string line;
            for (const Ahead ahead : m_ahead) {
                if (!oSocket.ReceiveWholeLine(line)) {
                    break;
                }
                if (ahead != Ahead::Quit && ahead != Ahead::Pass && m_loggedIn && isPositive(line)) {
                    while (oSocket.ReceiveWholeLine(line) && line != ".") {
                    }
                }
            }
        } else if (oSocket.SendString("QUIT\r\n")) {
            oSocket.ReceiveLine();
        }
    }
    m_ahead.clear();
    return oSocket.Close();
}

// Whether CAPA's "SASL" line names the mechanism.
bool TPOP3::offersSasl(std::string_view lowerMechanism) const {
    for (const std::string& line : m_capabilities) {
        if (!startsWithNoCase(line, "sasl") || line.size() < 5 || !isSpaceOrTab(line[4])) {
            continue;
        }
        std::string_view rest(line);
        rest.remove_prefix(5);
        while (!rest.empty()) {
            const std::size_t blank = rest.find_first_of(" \t");
            const std::string_view word = rest.substr(0, blank);
            if (word.size() == lowerMechanism.size() && startsWithNoCase(word, lowerMechanism)) {
                return true;
            }
            if (blank == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(blank + 1);
        }
    }
    return false;
}

LoginResult TPOP3::Authenticate(const std::string& user, const SecretText& token) {
    if (!usable()) {
        return LoginResult::Failed;
    }
    // Whoever can read the connection could use the token: TLS or nothing.
    if (oSocket.m_pTls == nullptr) {
        fail("the sign-in's token is never sent without TLS");
        return LoginResult::TlsRequired;
    }
    if (!bearerSendable(user, token)) {
        fail("login name or token cannot be sent");
        return LoginResult::Refused;
    }
    OperationDeadline deadline(oSocket);
    if (!m_capabilitiesKnown) {
        const CapaRead read = readCapabilities();
        if (read == CapaRead::Broken || read == CapaRead::TooLong) {
            readFailed("capability list cut off");
            return LoginResult::Failed;
        }
    }
    const BearerMechanism mechanism = chooseBearer(offersSasl("oauthbearer"), offersSasl("xoauth2"));
    if (mechanism == BearerMechanism::None) {
        fail("server offers no OAuth2 sign-in (SASL OAUTHBEARER or XOAUTH2)");
        return LoginResult::Refused;
    }
    m_secrets.push_back(token);
    const SecretText response = base64(bearerResponse(mechanism, user, token).str());
    m_secrets.push_back(response);
    const std::string auth = std::string("AUTH ") + mechanismName(mechanism);
    // A command line stays within 255 octets: a longer initial response waits for the "+".
    const bool initial = auth.size() + 1 + response.size() + 2 <= 255;
    std::string line;
    std::string bytes;
    bytes.reserve(auth.size() + 1 + response.size());
    bytes.append(auth);
    if (initial) {
        bytes.append(" ").append(response.str());
    }
    if (!command(SecretText(std::move(bytes)))) {
        return LoginResult::Failed;
    }
    if (!oSocket.ReceiveWholeLine(line)) {
        m_inStep = false;
        readFailed();
        return LoginResult::Failed;
    }
    if (!initial) {
        if (line != "+" && line.rfind("+ ", 0) != 0) {
            const std::string words = statusWords(line, m_secrets);
            fail(withWords("sign-in refused", words));
            return isNegative(line) ? LoginResult::Refused : LoginResult::Failed;
        }
        if (!command(response) || !oSocket.ReceiveWholeLine(line)) {
            m_inStep = false;
            readFailed();
            return LoginResult::Failed;
        }
    }
    std::string status;
    if (line == "+" || line.rfind("+ ", 0) == 0) {
        // The server's error, then its -ERR once the client has answered it.
        status = bearerErrorStatus(line.size() > 2 ? std::string_view(line).substr(2) : "");
        if (!command(base64(bearerErrorAnswer(mechanism))) || !oSocket.ReceiveWholeLine(line)) {
            m_inStep = false;
            readFailed();
            return LoginResult::Failed;
        }
    }
    if (isPositive(line)) {
        return LoginResult::Ok;
    }
    if (!isNegative(line)) {
        m_inStep = false;
        fail("not a POP3 answer");
        return LoginResult::Failed;
    }
    // The session stays in step and usable: one more AUTH, with a fresh token, may follow.
    m_reason = withWords(status.empty() ? "token refused" : "token refused (" + status + ")",
                         statusWords(line, m_secrets));
    return LoginResult::Refused;
}

}  // namespace tallyhawk
