// What an account's server text and a server's own words become: a host and port within
// bounds, and words fit for a tooltip and the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/server_address.h"
#include "mail/session.h"

using namespace tallyhawk;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead & 0xe0) == 0xc0 ? 2
                                   : (lead & 0xf0) == 0xe0 ? 3
                                   : (lead & 0xf8) == 0xf0 ? 4
                                                           : 0;
        if (length == 0 || i + length > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int defaultPort : {0, 110, 993}) {
        ServerAddress address;
        if (parseServerAddress(text, defaultPort, address)) {
            check(!address.host.empty() && address.port >= 1 && address.port <= 65535);
        }
    }

    const std::string words = serverText(text);
    check(words.size() <= kMaxServerTextBytes);
    check(words.empty() || (words.front() != ' ' && words.back() != ' '));
    for (char c : words) {
        const auto u = static_cast<unsigned char>(c);
        check(u >= 0x20 && u != 0x7f);
    }
    // A cut never leaves half a character.
    check(!validUtf8(text) || validUtf8(words));
    check(withWords("login refused", text).starts_with("login refused"));
    return 0;
}
