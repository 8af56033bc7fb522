// One IMAP mailbox visit (Connect, Login, Status, Close), as the check pass would make it;
// prints the number of messages, UIDNEXT, UIDVALIDITY and the unseen count. With --timing, also
// prints how long each step took to stderr; with --cafile, trusts the certificates in FILE
// instead of the system's store (test servers).
//   imap_visit [--timing] [--cafile FILE] SERVER USER PASSWORD
#include <cstdio>
#include <cstring>
#include <string>

#include "pop3/imap.h"
#include "pop3/socket_api.h"

using namespace tallyhawk;

int main(int argc, char** argv) {
    char** arg = argv + 1;
    int left = argc - 1;
    bool timing = false;
    const char* caFile = nullptr;
    for (;;) {
        if (left >= 1 && std::strcmp(arg[0], "--timing") == 0) {
            timing = true;
            ++arg, --left;
        } else if (left >= 2 && std::strcmp(arg[0], "--cafile") == 0) {
            caFile = arg[1];
            arg += 2, left -= 2;
        } else {
            break;
        }
    }
    if (left != 3) {
        std::fprintf(stderr, "usage: imap_visit [--timing] [--cafile FILE] SERVER USER PASSWORD\n");
        return 2;
    }
    SOCKETINIT();
    if (caFile) {
        setTrustAnchorsForTesting(caFile);
    }
    std::int64_t t0 = monotonicMs();
    auto imap = TIMAP::New();
    if (!imap->Connect(arg[0])) {
        std::fprintf(stderr, "imap_visit: cannot connect: %s\n", imap->reason().c_str());
        return 1;
    }
    std::int64_t t1 = monotonicMs();
    const LoginResult login = imap->Login(arg[1], arg[2]);
    std::int64_t t2 = monotonicMs();
    const ImapStatus status = login == LoginResult::Ok ? imap->Status() : ImapStatus{};
    const std::string reason = imap->reason();
    std::int64_t t3 = monotonicMs();
    imap->Close();
    std::int64_t t4 = monotonicMs();
    if (!status.ok) {
        std::fprintf(stderr, "imap_visit: %s\n", reason.c_str());
        return 1;
    }
    std::printf("%u %u %u %u\n", status.messages, status.uidNext, status.uidValidity,
                status.unseen);
    if (timing) {
        std::fprintf(stderr, "connect %lld ms, login %lld ms, status %lld ms, close %lld ms\n",
                     static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1),
                     static_cast<long long>(t3 - t2), static_cast<long long>(t4 - t3));
    }
    return 0;
}
