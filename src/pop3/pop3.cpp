#include "pop3/pop3.h"

#include <charconv>
#include <string_view>

#include "pop3/ascii.h"
#include "pop3/server_address.h"
#include "pop3/socket_api.h"

namespace tallyhawk {

namespace {

bool isNegative(const std::string& reply) {
    return reply.rfind("-ERR", 0) == 0;
}

// CR or LF would end the command early and let the rest pass as a command of its own.
bool unsafeArgument(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isBlank(text[first])) {
        ++first;
    }
    while (last > first && isBlank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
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
        entry.size = leadingNumber(trimBlanks(line));
    } else {
        entry.number = trimBlanks(line.substr(0, blank));
        entry.size = leadingNumber(trimBlanks(line.substr(blank + 1)));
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

// A CAPA line naming STLS (capability names are case-insensitive).
bool namesStls(const std::string& line) {
    std::string_view word = trimBlanks(line);
    return word.size() == 4 && startsWithNoCase(word, "stls");
}

}  // namespace

// ---- TPOP3

std::unique_ptr<TPOP3> TPOP3::New() {
    return std::make_unique<TPOP3>();
}

bool TPOP3::Connect(const std::string& host, int port) {
    m_failure = ConnectFailure::None;
    ServerAddress address;
    if (!parseServerAddress(host, port, address) || address.protocol != MailProtocol::Pop3) {
        if (oSocket.m_hSocket != kNoSocket) {
            oSocket.Close();
        }
        m_failure = ConnectFailure::Address;
        return false;
    }
    OperationDeadline deadline(oSocket);
    m_failure = openConnection(oSocket, address);
    if (m_failure != ConnectFailure::None) {
        return false;
    }
    oSocket.ReceiveLine();  // greeting
    if (oSocket.m_readEnd == ReadEnd::Cancelled) {
        return fail(ConnectFailure::Cancelled);
    }
    if (address.security == Security::StartTls && !upgradeWithStls(address.host)) {
        return false;
    }
    return true;
}

// Ends a Connect that failed after the connection was made: nothing more goes over it.
bool TPOP3::fail(ConnectFailure why) {
    // A wait the user ended reads as whatever it broke off; it is the cancel that counts.
    m_failure = oSocket.cancelled() ? ConnectFailure::Cancelled : why;
    oSocket.Close();
    return false;
}

bool TPOP3::upgradeWithStls(const std::string& host) {
    if (!oSocket.SendString("CAPA\r\n")) {
        return fail(ConnectFailure::Network);
    }
    bool offered = false;
    if (isPositive(oSocket.ReceiveLine())) {
        for (std::size_t n = 0;; ++n) {
            std::string line = oSocket.ReceiveLine();
            if (line == ".") {
                break;
            }
            if (line.empty() || n == pop3_limits::kMaxCapaLines) {
                return fail(ConnectFailure::Network);
            }
            offered = offered || namesStls(line);
        }
    }
    if (!offered) {
        return fail(ConnectFailure::NoStartTls);
    }
    if (!oSocket.SendString("STLS\r\n")) {
        return fail(ConnectFailure::Network);
    }
    const std::string reply = oSocket.ReceiveLine();
    if (!isPositive(reply)) {
        return fail(reply.empty() ? ConnectFailure::Network : ConnectFailure::NoStartTls);
    }
    m_failure = secureConnection(oSocket, host);
    return m_failure == ConnectFailure::None;
}

bool TPOP3::Login(const std::string& user, const std::string& password) {
    if (oSocket.m_hSocket == kNoSocket) {
        return true;
    }
    if (unsafeArgument(user) || unsafeArgument(password)) {
        return false;
    }
    OperationDeadline deadline(oSocket);
    if (!oSocket.SendString("USER " + user + "\r\n")) {
        return true;
    }
    if (isNegative(oSocket.ReceiveLine())) {
        return false;
    }
    if (oSocket.SendString("PASS " + password + "\r\n") && isNegative(oSocket.ReceiveLine())) {
        return false;
    }
    return true;
}

std::vector<ListEntry> TPOP3::List(bool /*withSubjects: only the plain listing is offered*/) {
    std::vector<ListEntry> entries;
    if (oSocket.m_hSocket == kNoSocket) {
        return entries;
    }
    OperationDeadline deadline(oSocket);
    if (!oSocket.SendString("LIST\r\n")) {
        return entries;
    }
    const std::string status = oSocket.ReceiveLine();
    if (isNegative(status)) {
        return entries;
    }
    entries.reserve(announcedCount(status));
    for (;;) {
        std::string line = oSocket.ReceiveLine();
        if (line == "." || line.empty()) {
            break;
        }
        // Past the cap the lines are still read, so the session stays in step for QUIT.
        if (entries.size() < pop3_limits::kMaxListEntries) {
            entries.push_back(parseListLine(line));
        }
    }
    return entries;
}

bool TPOP3::Close() {
    if (oSocket.m_hSocket == kNoSocket) {
        return false;
    }
    OperationDeadline deadline(oSocket);
    if (oSocket.SendString("QUIT\r\n")) {
        oSocket.ReceiveLine();
    }
    return oSocket.Close();
}

}  // namespace tallyhawk
