// A whole POP3 visit against a server whose every byte is the input (after one byte that picks
// the way in): greeting, CAPA and STLS, USER and PASS replies, the UIDL and LIST listings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/pop3.h"
#include "scripted_server.h"

using namespace tallyhawk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t how = data[0];
    fuzz::setScript(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string port = std::to_string(fuzz::scriptedServerPort());
    auto session = TPOP3::New();
    const std::string server = (how & 1 ? "pop3+starttls://127.0.0.1:" : "127.0.0.1:") + port;
    if (session->Connect(server) && session->Login("user", "secret") == LoginResult::Ok) {
        std::size_t ids = 0;
        const UidlOutcome uidl = how & 2 ? UidlOutcome::Unsupported
                                         : session->Uidl([&](std::string_view id) {
                                               if (id.empty()) {
                                                   std::abort();  // an id is never empty
                                               }
                                               ++ids;
                                           });
        if (uidl != UidlOutcome::Failed) {
            for (const ListEntry& entry : session->List()) {
                if (entry.size != entry.size) {
                    std::abort();  // a size is always a number
                }
            }
        }
    }
    // A failed session always says why.
    if (session->failed() && session->reason().empty()) {
        std::abort();
    }
    session->Close();
    return 0;
}
