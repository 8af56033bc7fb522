// A whole IMAP visit against a server whose every byte is the input (after one byte that picks
// the way in): greeting, CAPABILITY and STARTTLS, LOGIN, STATUS, EXAMINE and UID SEARCH, with
// literals anywhere a response may hold them. The client's tags are A1, A2, ...
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/imap.h"
#include "scripted_server.h"

using namespace tallyhawk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t how = data[0];
    fuzz::setScript(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string port = std::to_string(fuzz::scriptedServerPort());
    auto session = TIMAP::New();
    const std::string server =
        std::string(how & 1 ? "imap+starttls://127.0.0.1:" : "imap://127.0.0.1:") + port;
    // A user name and password that must go as literals half the time.
    const std::string password = how & 2 ? "se\"cr\\et" : "secret";
    if (session->Connect(server) && session->Login("user", password) == LoginResult::Ok) {
        const ImapStatus status = session->Status();
        if (status.ok) {
            std::uint32_t count = 0;
            const std::uint32_t next = status.uidNext;
            const std::uint32_t first = next > 3 ? next - 3 : 1;
            const TIMAP::UidCount counted =
                session->CountUids(status.uidValidity, first, next, count);
            if (counted == TIMAP::UidCount::Counted && count > next - first) {
                std::abort();  // never more than the UIDs asked about
            }
        } else if (session->reason().empty()) {
            std::abort();  // a failed STATUS says why
        }
    }
    session->Close();
    return 0;
}
