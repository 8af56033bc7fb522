/*
 * Runs a POP3 session over one TSocket: connecting with an optional STLS upgrade, logging in,
 * listing messages and ids, and saying QUIT. Commands go out through command() and their first
 * answer comes back through readStatus(), while multi-line answers are then read line by line up
 * to a lone dot. Two flags steer the methods. m_failed is set by the first failure and makes
 * usable() turn later commands away, and m_inStep tells Close whether a QUIT still fits the
 * conversation. Connect has to come first, since it resets both.
 */
#include "pop3/pop3.h"

#include <charconv>
#include <string_view>

#include "common/secret.h"
#include "common/text.h"
#include "pop3/server_address.h"
#include "pop3/socket_api.h"

namespace tallyhawk {

namespace {

bool isNegative(const std::string& reply) {
    return reply.rfind("-ERR", 0) == 0;
}

// CR or LF would end the command early and let the rest pass as a command of its own.
bool unsafeArgument(const std::string& text) {
    // The length 3 is given because the literal holds a zero byte: taken as a plain C string, the
    // set would end after CR and LF, and a NUL in the text would pass.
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
        // This may wrap on a very long run of digits, which is well defined for an unsigned type.
        // The result is used only for up to 18 digits, and those fit in 64 bits.
        whole = whole * 10 + static_cast<unsigned>(text[end] - '0');
        ++end;
    }
    const std::size_t digits = end - digitsStart;
    if (digits == 0) {
        return 0;
    }
    // A point counts only with a digit after it, so "12." reads as 12 on the quick path and "12.5"
    // goes through from_chars.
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
    // from_chars takes a leading minus but no plus, so "+1.5" is converted from its second
    // character on.
    const std::size_t from = text[0] == '+' ? 1 : 0;
    double value = 0;
    auto result = std::from_chars(text.data() + from, text.data() + end, value);
    return result.ec == std::errc() ? value : 0;
}

// Splits at the first blank: "2 1500" gives number "2" and size 1500. A line without a blank is
// taken as a size alone, so "1500" leaves number empty.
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
        // Tested after each digit, so a long run cannot overflow count and a server that announces
        // a huge number cannot force a huge reservation. "+OK 3 messages" gives 3, and words
        // without a leading number give 0.
        if (count > pop3_limits::kMaxListEntries) {
            return pop3_limits::kMaxListEntries;
        }
    }
    return count;
}

bool isPositive(const std::string& reply) {
    return reply.rfind("+OK", 0) == 0;
}

// A CAPA line naming STLS (capability names are case-insensitive).
bool namesStls(const std::string& line) {
    return equalsNoCase(trimSpacesTabs(line), "stls");
}

// The server's own words after the status indicator of its reply.
std::string statusWords(const std::string& reply) {
    std::string_view rest(reply);
    // "-ERR" is four characters and "+OK" three; a reply that starts with neither keeps all its
    // words.
    rest.remove_prefix(isNegative(reply) ? 4 : isPositive(reply) ? 3 : 0);
    return serverText(rest);
}

// A UIDL line: message number, blank, unique id.
bool parseUidlLine(std::string_view line, std::string_view& id) {
    std::size_t i = 0;
    while (i < line.size() && isDigit(line[i])) {
        ++i;
    }
    // Refuses a line without a leading number, one that ends right after it, and one where
    // something other than a blank follows. For "3 abc" the loop stops at i = 1 and the id is
    // "abc".
    if (i == 0 || i == line.size() || line[i] != ' ') {
        return false;
    }
    id = trimSpacesTabs(line.substr(i + 1));
    return !id.empty();
}

}  // namespace

// ---- TPOP3

std::unique_ptr<TPOP3> TPOP3::New() {
    return std::make_unique<TPOP3>();
}

bool TPOP3::Connect(const std::string& host, int port) {
    ServerAddress address;
    // An address that does not parse is passed on as null, so open() reports it in the same way as
    // an address of another protocol.
    return connect(parseServerAddress(host, port, address) ? &address : nullptr);
}

bool TPOP3::Connect(const ServerAddress& address) {
    return connect(&address);
}

// The flag is up only while open() runs, so fail() sets m_failure for failures met while
// connecting, and a later failed Login or List leaves it alone.
bool TPOP3::connect(const ServerAddress* address) {
    m_connecting = true;
    const bool connected = open(address);
    m_connecting = false;
    return connected;
}

bool TPOP3::open(const ServerAddress* address) {
    // A new connect forgets the outcome of the one before; without this, usable() would go on
    // refusing commands after a successful reconnect.
    m_failure = ConnectFailure::None;
    m_failed = false;
    m_reason.clear();
    m_inStep = true;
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
    // The server speaks first, so its greeting is read before any command goes out. A -ERR
    // greeting leaves m_inStep set and Close can still send QUIT; a broken read clears it.
    if (!positive("server refused the connection")) {
        return false;
    }
    if (address->security == Security::StartTls && !upgradeWithStls(address->host)) {
        return false;
    }
    return true;
}

// Records the first failure and ignores later ones, so the reason names the cause and not what
// followed from it. The result is false in either case, which lets callers return it directly.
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

// Ends a connect that must not go on. The socket is closed here without a QUIT, and the reason is
// recorded afterwards.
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
    // The caller's wording replaces the general reason for a short read, but an overlong line
    // keeps its own, since nothing was cut off there.
    return fail(cutOff && !tooLong ? std::string(cutOff) : readEndReason(oSocket),
                readEndFailure(oSocket));
}

// After an earlier failure this returns false without recording anything new; a missing connection
// is recorded as a failure of its own.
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
    // The two extra bytes are for the CR LF, so that neither append has to move the text to a
    // larger buffer.
    bytes.reserve(line.size() + 2);
    const SecretText sent = std::move(bytes.append(line).append("\r\n"));
    if (oSocket.SendString(sent)) {
        return true;
    }
    m_inStep = false;
    return fail("connection broken", ConnectFailure::Network);
}

// Reads one status line and sorts it. For Broken the failure is already recorded here. Negative is
// left to the caller, because its meaning depends on the command: Login takes it as a refusal,
// Uidl as a missing feature.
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
    // An answer with neither indicator means replies and commands no longer match up, so Close
    // must not add a QUIT.
    m_inStep = false;
    fail("not a POP3 answer", ConnectFailure::Protocol);
    return Status::Broken;
}

// Reads a status line where -ERR counts as a failure, with refused put before the server's own
// words. status is filled only on success.
bool TPOP3::positive(const char* refused, std::string* status) {
    std::string line;
    switch (readStatus(line)) {
        case Status::Positive:
            if (status) {
                *status = std::move(line);
            }
            return true;
        case Status::Negative:
            return fail(withWords(refused, statusWords(line)), ConnectFailure::Protocol);
        case Status::Broken:
            break;
    }
    return false;
}

bool TPOP3::upgradeWithStls(const std::string& host) {
    // Every failure here closes the connection at once: nothing goes out in the clear.
    auto broken = [&] { return abandon(ConnectFailure::Network, readEndReason(oSocket)); };
    if (!oSocket.SendString("CAPA\r\n")) {
        return abandon(ConnectFailure::Network, "connection broken");
    }
    bool offered = false;
    std::string capa;
    if (!oSocket.ReceiveWholeLine(capa)) {
        return broken();
    }
    // After -ERR no list follows, and reading on would wait for lines that never come. offered
    // then stays false and the upgrade ends below.
    if (isPositive(capa)) {
        for (std::size_t n = 0;; ++n) {
            std::string line;
            if (!oSocket.ReceiveWholeLine(line)) {
                return broken();
            }
            if (line == ".") {
                break;
            }
            // n counts the lines already taken, so 1,000 lines pass and the next one ends the
            // connect unless it is the closing dot.
            if (n == pop3_limits::kMaxCapaLines) {
                return abandon(ConnectFailure::Protocol, "capability list too long");
            }
            // Reading goes on after STLS is found: the rest of the list has to be taken up to the
            // dot, or its lines would be read as the answer to STLS.
            offered = offered || namesStls(line);
        }
    }
    if (!offered) {
        return abandon(ConnectFailure::NoStartTls, "server offers no STLS");
    }
    if (!oSocket.SendString("STLS\r\n")) {
        return abandon(ConnectFailure::Network, "connection broken");
    }
    std::string reply;
    if (!oSocket.ReceiveWholeLine(reply)) {
        return broken();
    }
    if (!isPositive(reply)) {
        return abandon(ConnectFailure::NoStartTls, withWords("STLS refused", statusWords(reply)));
    }
    std::string why;
    const ConnectFailure secured = secureConnection(oSocket, host, &why);
    if (secured != ConnectFailure::None) {
        return abandon(secured, why);
    }
    return true;
}

LoginResult TPOP3::Login(const std::string& user, const std::string& password) {
    if (!usable()) {
        return LoginResult::Failed;
    }
    if (unsafeArgument(user) || unsafeArgument(password)) {
        // Nothing has been sent at this point, so the session stays in step and Close can still
        // send QUIT.
        fail("login name or password holds a line end or zero byte");
        return LoginResult::Refused;
    }
    OperationDeadline deadline(oSocket);
    for (const std::string& line : {SecretText("USER " + user), SecretText("PASS " + password)}) {
        if (!command(line)) {
            return LoginResult::Failed;
        }
        std::string reply;
        switch (readStatus(reply)) {
            case Status::Positive:
                // Leaves the switch and not the loop: after a positive answer to USER the loop
                // goes on to PASS, and after PASS it ends in Ok.
                break;
            case Status::Negative:
                fail(withWords("login refused", statusWords(reply)));
                return LoginResult::Refused;
            case Status::Broken:
                return LoginResult::Failed;
        }
    }
    return LoginResult::Ok;
}

// Returns whatever was read even when the listing fails partway, so a short or empty result is
// told from a complete one only by the recorded failure.
std::vector<ListEntry> TPOP3::List(bool /*withSubjects: only the plain listing is offered*/) {
    std::vector<ListEntry> entries;
    if (!usable()) {
        return entries;
    }
    OperationDeadline deadline(oSocket);
    std::string status;
    if (!command("LIST") || !positive("listing refused", &status)) {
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
    OperationDeadline deadline(oSocket);
    if (!command("UIDL")) {
        return UidlOutcome::Failed;
    }
    std::string line;
    switch (readStatus(line)) {
        case Status::Positive:
            break;
        case Status::Negative:
            // No failure is recorded for -ERR, so the session stays usable and the caller can go
            // on with another command.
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
            // Unlike List, this stops without reading up to the dot. The unread lines would be
            // taken for the answer to QUIT, so the session is marked out of step.
            m_inStep = false;
            fail(n == pop3_limits::kMaxListEntries ? "too many messages"
                                                   : "listing not understood");
            return UidlOutcome::Failed;
        }
        // The id is a view into line, which the next read overwrites; a callback that wants to
        // keep it has to copy it.
        each(id);
    }
}

bool TPOP3::Close() {
    if (oSocket.m_hSocket == kNoSocket) {
        return false;
    }
    if (m_inStep) {
        OperationDeadline deadline(oSocket);
        if (oSocket.SendString("QUIT\r\n")) {
            // The answer to QUIT is awaited but not judged; the result of Close is that of closing
            // the socket.
            oSocket.ReceiveLine();
        }
    }
    return oSocket.Close();
}

}  // namespace tallyhawk
