// The pieces of an IMAP response a visit reads, each on any line a server may send: words,
// response codes, capability lists, STATUS and SEARCH data, literal announcements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap_data.h"

using namespace tallyhawk;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Whether part lies inside whole (a view the reader handed back).
bool within(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    const auto [word, rest] = imap_data::firstWord(line);
    check(within(word, line) && within(rest, line));

    const imap_data::RespText resp = imap_data::respText(line);
    check(within(resp.code, line) && within(resp.text, line));
    imap_data::wordsOf(line);

    std::string_view list;
    if (imap_data::capabilityList(line, list)) {
        check(within(list, line));
    }

    ImapStatus status;
    if (imap_data::parseStatus(line, status) == imap_data::StatusData::Inbox) {
        check(status.ok);
    }

    std::uint32_t value = 0;
    imap_data::numberCode(resp.code, "uidvalidity", value);

    std::vector<std::uint32_t> uids;
    if (imap_data::parseSearch(line, 5, 4096, uids)) {
        for (std::uint32_t uid : uids) {
            check(uid >= 5 && uid < 4096);
        }
    }

    std::size_t literal = 0;
    if (imap_data::literalAtEnd(line, literal) == imap_data::Literal::Announced) {
        check(literal <= imap_limits::kMaxLiteralBytes);
    }
    imap_data::quotable(std::string(line));
    return 0;
}
