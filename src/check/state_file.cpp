#include "check/state_file.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "check/report.h"
#include "common/text.h"
#include "config/atomic_file.h"

namespace tallyhawk {

namespace {

// A first line that says what the file is, then records, then a checksum of all before it.
// Numbers are little-endian whatever the machine.
constexpr std::string_view kMagic = "Tallyhawk state 1\n";

enum Flags : std::uint8_t {
    kKnown = 1,
    kHaveIds = 2,
    kUids = 4,
    kFlies = 8,  // POP3 server with PIPELINING and USER
    kUidl = 16,
    kAuthRespCode = 32,
};

bool listed(const Pop3Capabilities& c, std::string_view lowerName) {
    for (const std::string& line : c.lines) {
        const std::string_view name = std::string_view(line).substr(0, line.find(' '));
        if (equalsNoCase(name, lowerName)) {
            return true;
        }
    }
    return false;
}

std::uint8_t capabilityFlags(const Pop3Capabilities& c) {
    if (!c.known || !listed(c, "pipelining") || !listed(c, "user") || listed(c, "login-delay")) {
        return 0;
    }
    return kFlies | (listed(c, "uidl") ? kUidl : 0) |
           (listed(c, "auth-resp-code") ? kAuthRespCode : 0);
}

Pop3Capabilities capabilitiesOf(std::uint64_t flags) {
    Pop3Capabilities c;
    if (flags & kFlies) {
        c.known = true;
        c.lines = {"PIPELINING", "USER"};
        if (flags & kUidl) {
            c.lines.emplace_back("UIDL");
        }
        if (flags & kAuthRespCode) {
            c.lines.emplace_back("AUTH-RESP-CODE");
        }
    }
    return c;
}

std::uint64_t loadLittle(const char* p, int bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        if (bytes == 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            return v;
        }
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return v;
}

void storeLittle(char* p, std::uint64_t v, int bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        if (bytes == 8) {
            std::memcpy(p, &v, 8);
            return;
        }
    }
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

}  // namespace

// FNV-1a over 8-byte words (the tail byte by byte): enough to tell a damaged or cut file from a
// whole one, and quick over megabytes of ids.
std::uint64_t stateChecksum(std::string_view bytes) {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        h = (h ^ loadLittle(bytes.data() + i, 8)) * kPrime;
        h ^= h >> 29;
    }
    for (; i < bytes.size(); ++i) {
        h = (h ^ static_cast<unsigned char>(bytes[i])) * kPrime;
    }
    return h;
}

namespace {

void putNumber(std::string& out, std::uint64_t v, int bytes) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(bytes));
    storeLittle(out.data() + at, v, bytes);
}

class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool number(std::uint64_t& v, int bytes) {
        if (bytes_.size() - at_ < static_cast<std::size_t>(bytes)) {
            return false;
        }
        v = loadLittle(bytes_.data() + at_, bytes);
        at_ += static_cast<std::size_t>(bytes);
        return true;
    }
    // count numbers of 8 bytes; the caller has made sure they are there.
    void numbers(std::vector<std::uint64_t>& out) {
        const char* p = bytes_.data() + at_;
        for (std::uint64_t& v : out) {
            v = loadLittle(p, 8);
            p += 8;
        }
        at_ += 8 * out.size();
    }
    bool text(std::string& s, std::size_t size) {
        if (bytes_.size() - at_ < size) {
            return false;
        }
        s.assign(bytes_.substr(at_, size));
        at_ += size;
        return true;
    }
    std::size_t left() const { return bytes_.size() - at_; }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Per record without its key and ids: key length, flags, messages, UIDVALIDITY, UIDNEXT, news,
// number of ids.
constexpr std::size_t kRecordFixed = 4 + 1 + 8 + 4 + 4 + 8 + 4;

void log(const MainModule& m, const std::string& line) {
    logLine(m, line);
}

// The news restored for account n: shown under its name of now.
void showNews(MainModule& m, int n, long long count) {
    AccountNews& item = m.check.news[n];
    item.account = m.aAccounts[static_cast<std::size_t>(n - 1)].name;
    item.messages += count;
}

}  // namespace

Pop3Capabilities keptCapabilities(const Pop3Capabilities& capabilities) {
    return capabilitiesOf(capabilityFlags(capabilities));
}

std::size_t maxStateBytes() {
    return kMagic.size() + 4 +
           kMaxAccounts * (kRecordFixed + kMaxRememberedKey + 8 * kMaxRememberedIds) + 8;
}

std::string stateFilePath(const std::string& iniFile) {
    const std::size_t slash = iniFile.find_last_of("/\\");
    const std::size_t dot = iniFile.rfind('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExt ? iniFile.substr(0, dot) : iniFile) + ".state";
}

std::string encodeState(const std::vector<RememberedMailbox>& records) {
    std::string out(kMagic);
    const std::size_t count = std::min<std::size_t>(records.size(), kMaxAccounts);
    std::size_t size = out.size() + 4 + 8;
    for (std::size_t r = 0; r < count; ++r) {
        size += kRecordFixed + records[r].key.size() + 8 * records[r].seen.ids.size();
    }
    out.reserve(size);
    putNumber(out, count, 4);
    for (std::size_t r = 0; r < count; ++r) {
        const RememberedMailbox& rec = records[r];
        const std::string key = rec.key.substr(0, kMaxRememberedKey);
        const bool ids = rec.known && rec.seen.haveIds && rec.seen.ids.size() <= kMaxRememberedIds;
        std::uint8_t flags = 0;
        flags |= rec.known ? kKnown : 0;
        flags |= ids ? kHaveIds : 0;
        flags |= rec.known && rec.seen.uids.known() ? kUids : 0;
        flags |= rec.known ? capabilityFlags(rec.capabilities) : 0;
        putNumber(out, key.size(), 4);
        out += key;
        putNumber(out, flags, 1);
        putNumber(out, rec.known ? rec.seen.messages : 0, 8);
        putNumber(out, (flags & kUids) ? rec.seen.uids.uidValidity : 0, 4);
        putNumber(out, (flags & kUids) ? rec.seen.uids.uidNext : 0, 4);
        putNumber(out, static_cast<std::uint64_t>(rec.news > 0 ? rec.news : 0), 8);
        putNumber(out, ids ? rec.seen.ids.size() : 0, 4);
        if (ids) {
            const std::size_t at = out.size();
            out.resize(at + 8 * rec.seen.ids.size());
            char* p = out.data() + at;
            for (std::uint64_t id : rec.seen.ids) {
                storeLittle(p, id, 8);
                p += 8;
            }
        }
    }
    putNumber(out, stateChecksum(out), 8);
    return out;
}

bool decodeState(std::string_view bytes, std::vector<RememberedMailbox>& records,
                 std::string& why) {
    records.clear();
    auto fail = [&](const char* what) {
        records.clear();
        why = what;
        return false;
    };
    if (bytes.size() > maxStateBytes()) {
        return fail("too large");
    }
    if (!bytes.starts_with(kMagic)) {
        return fail("not a state file of this program");
    }
    if (bytes.size() < kMagic.size() + 4 + 8) {
        return fail("cut short");
    }
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    Reader sum(bytes.substr(bytes.size() - 8));
    std::uint64_t stored = 0;
    sum.number(stored, 8);
    if (stored != stateChecksum(body)) {
        return fail("checksum does not match");
    }
    Reader in(body.substr(kMagic.size()));
    std::uint64_t count = 0;
    in.number(count, 4);
    if (count > static_cast<std::uint64_t>(kMaxAccounts)) {
        return fail("too many records");
    }
    for (std::uint64_t r = 0; r < count; ++r) {
        RememberedMailbox rec;
        std::uint64_t keySize = 0, flags = 0, messages = 0, validity = 0, next = 0, news = 0,
                      ids = 0;
        if (!in.number(keySize, 4) || keySize > kMaxRememberedKey || !in.text(rec.key, keySize) ||
            !in.number(flags, 1) || !in.number(messages, 8) || !in.number(validity, 4) ||
            !in.number(next, 4) || !in.number(news, 8) || !in.number(ids, 4)) {
            return fail("cut short");
        }
        const std::uint64_t capabilities = kFlies | kUidl | kAuthRespCode;
        if ((flags & ~std::uint64_t{kKnown | kHaveIds | kUids | capabilities}) != 0 ||
            ((flags & capabilities) != 0 && !(flags & kFlies)) ||
            (!(flags & kKnown) && flags != 0) || (!(flags & kHaveIds) && ids != 0) ||
            ids > kMaxRememberedIds || (flags & kHaveIds && ids != messages) ||
            messages > std::uint64_t{1} << 40 || news > std::uint64_t{1} << 40) {
            return fail("a record that makes no sense");
        }
        if (in.left() < ids * 8) {
            return fail("cut short");
        }
        rec.known = (flags & kKnown) != 0;
        rec.seen.messages = static_cast<std::size_t>(messages);
        rec.seen.haveIds = (flags & kHaveIds) != 0;
        rec.seen.ids.resize(static_cast<std::size_t>(ids));
        in.numbers(rec.seen.ids);
        for (std::size_t i = 1; i < rec.seen.ids.size(); ++i) {
            if (rec.seen.ids[i] < rec.seen.ids[i - 1]) {
                return fail("a record that makes no sense");
            }
        }
        if (flags & kUids) {
            rec.seen.uids = {static_cast<std::uint32_t>(validity),
                             static_cast<std::uint32_t>(next)};
            if (!rec.seen.uids.known()) {
                return fail("a record that makes no sense");
            }
        }
        rec.news = static_cast<long long>(news);
        rec.capabilities = capabilitiesOf(flags);
        records.push_back(std::move(rec));
    }
    if (in.left() != 0) {
        return fail("bytes after the last record");
    }
    return true;
}

void restoreRemembered(MainModule& m) {
    CheckMemory& c = m.check;
    if (!m.lRemember) {
        c.stateFile = CheckMemory::StateFile::Off;
        return;
    }
    const std::string path = stateFilePath(m.CINIFILE);
    const std::string afresh = "; every mailbox starts afresh";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > maxStateBytes()) {
        c.stateFile = CheckMemory::StateFile::Writable;
        log(m, "Tallyhawk: what was seen, in " + path + ", is damaged (too large)" + afresh);
        return;
    }
    std::string bytes;
    std::string problem;
    if (!readWholeFile(path, bytes, &problem)) {
        // Left as it is: what we cannot read we do not replace.
        c.stateFile = CheckMemory::StateFile::Unreadable;
        log(m, "Tallyhawk: cannot read what was seen from " + path + ": " + problem + afresh);
        return;
    }
    c.stateFile = CheckMemory::StateFile::Writable;
    if (bytes.empty()) {
        log(m, "Tallyhawk: nothing seen is remembered yet (no " + path + ")" + afresh);
        return;
    }
    std::vector<RememberedMailbox> records;
    std::string why;
    if (!decodeState(bytes, records, why)) {
        c.stateChanged = true;  // the next write replaces it
        log(m, "Tallyhawk: what was seen, in " + path + ", is damaged (" + why + ")" + afresh);
        return;
    }
    for (RememberedMailbox& rec : records) {
        bool used = false;
        // The same mailbox under two accounts: both have seen it; its news is the first's.
        for (std::size_t i = 0; i < m.aAccounts.size(); ++i) {
            if (mailboxKey(m.aAccounts[i]) != rec.key) {
                continue;
            }
            const int n = static_cast<int>(i + 1);
            if (rec.known) {
                c.mailboxes.put(n, rec.seen);
            }
            if (rec.capabilities.known) {
                c.capabilities.emplace(rec.key, rec.capabilities);
            }
            if (rec.news > 0 && !used) {
                showNews(m, n, rec.news);
            }
            used = true;
        }
        // The file sheds mailboxes no account names any more.
        c.stateChanged = c.stateChanged || !used;
    }
    if (!c.news.empty()) {
        showReport(m, false);
    }
}

void saveRemembered(MainModule& m) {
    CheckMemory& c = m.check;
    if (!m.lRemember || c.stateFile != CheckMemory::StateFile::Writable || !c.stateChanged ||
        m.lChecking) {
        return;
    }
    std::vector<RememberedMailbox> records;
    std::set<std::string> keys;
    const auto& seen = c.mailboxes.all();
    for (std::size_t i = 0; i < m.aAccounts.size(); ++i) {
        const int n = static_cast<int>(i + 1);
        RememberedMailbox rec;
        rec.key = mailboxKey(m.aAccounts[i]);
        if (!keys.insert(rec.key).second) {
            continue;  // the same mailbox twice: the first account's
        }
        if (const auto known = seen.find(n); known != seen.end()) {
            rec.known = true;
            rec.seen = known->second;
        }
        if (const auto news = c.news.find(n); news != c.news.end()) {
            rec.news = news->second.messages;
        }
        if (const auto known = c.capabilities.find(rec.key); known != c.capabilities.end()) {
            rec.capabilities = keptCapabilities(known->second);
        }
        if (rec.known || rec.news > 0) {
            records.push_back(std::move(rec));
        }
    }
    const std::string path = stateFilePath(m.CINIFILE);
    if (writeFileAtomically(path, encodeState(records))) {
        c.stateChanged = false;
        c.stateSaveFailed = false;
    } else if (!c.stateSaveFailed) {
        c.stateSaveFailed = true;
        log(m, "Tallyhawk: could not save what was seen to " + path +
                   "; after a restart mail seen now may be announced again");
    }
}

void followReload(MainModule& m, const AccountList& before) {
    CheckMemory& c = m.check;
    if (!m.lRemember) {
        c.mailboxes.forget();
        c.news.clear();  // the next pass reports everything waiting anew
        if (c.stateFile == CheckMemory::StateFile::Writable) {
            std::remove(stateFilePath(m.CINIFILE).c_str());  // remembering was turned off
        }
        if (c.stateFile != CheckMemory::StateFile::NotRead) {
            c.stateFile = CheckMemory::StateFile::Off;
        }
        return;
    }
    if (c.stateFile == CheckMemory::StateFile::Off) {
        // Turned on: what this run has seen since the last load is the memory to keep.
        c.stateFile = CheckMemory::StateFile::Writable;
        c.stateChanged = true;
    }
    const std::vector<int> numbers = followAccounts(before, m.aAccounts);
    c.stateChanged = c.mailboxes.renumber(numbers) || c.stateChanged;
    bool dropped = false;
    c.news = followNews(c.news, numbers, m.aAccounts, &dropped);
    c.stateChanged = c.stateChanged || dropped;
    saveRemembered(m);
}

}  // namespace tallyhawk
