#include "mail/imap_data.h"

#include <algorithm>
#include <limits>

#include "common/text.h"
#include "mail/session.h"

namespace tallyhawk::imap_data {

std::pair<std::string_view, std::string_view> firstWord(std::string_view data) {
    const std::size_t blank = data.find(' ');
    if (blank == std::string_view::npos) {
        return {data, {}};
    }
    return {data.substr(0, blank), data.substr(blank + 1)};
}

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

std::string wordsOf(std::string_view data, const std::vector<SecretText>& secrets) {
    const std::string hidden = hideSecrets(data, secrets);
    const RespText r = respText(hidden);
    std::string words = serverText(r.text);
    return words.empty() ? serverText(r.code) : words;
}

bool capabilityList(std::string_view data, std::string_view& list) {
    auto [word, rest] = firstWord(data);
    if (!equalsNoCase(word, "capability")) {
        return false;
    }
    list = rest;
    return true;
}

namespace {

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

}  // namespace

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

namespace {

// A number of at most 32 bits, and what follows it.
bool number32(Cursor& c, std::uint32_t& value) {
    std::uint64_t n;
    if (!c.number(n) || n > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    value = static_cast<std::uint32_t>(n);
    return true;
}

}  // namespace

bool numberCode(std::string_view code, std::string_view lowerName, std::uint32_t& value) {
    auto [name, rest] = firstWord(code);
    Cursor c(rest);
    std::uint32_t n;
    if (!equalsNoCase(name, lowerName) || !number32(c, n) || !c.atEnd()) {
        return false;
    }
    value = n;
    return true;
}

bool numberedData(std::string_view data, std::uint32_t& number, std::string_view& word) {
    Cursor c(data);
    std::uint32_t n;
    std::string_view name;
    if (!number32(c, n) || !c.take(' ') || !c.atom(name)) {
        return false;
    }
    number = n;
    word = name;
    return true;
}

bool parseSearch(std::string_view data, std::uint32_t first, std::uint32_t next,
                 std::vector<std::uint32_t>& uids) {
    Cursor c(data);
    std::string_view word;
    if (!c.atom(word) || !equalsNoCase(word, "search")) {
        return false;
    }
    while (c.take(' ')) {
        if (c.atEnd()) {
            break;  // a blank at the end, as some servers send
        }
        std::uint32_t uid;
        if (!number32(c, uid) || uid == 0) {
            return false;
        }
        if (uid >= first && uid < next) {
            uids.push_back(uid);
        }
    }
    return c.atEnd();
}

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

bool quotable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x01 && u <= 0x7f && c != '\r' && c != '\n' && c != '"' && c != '\\';
    });
}

}  // namespace tallyhawk::imap_data
