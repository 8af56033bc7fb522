// One IMAP mailbox visit (Connect, Login, Status, Close), as the check pass would make it;
// prints the number of messages, UIDNEXT, UIDVALIDITY and the unseen count. With --timing, also
// prints how long each step took to stderr; with --cafile, trusts the certificates in FILE
// instead of the system's store (test servers).
//   imap_visit [--timing] [--cafile FILE] SERVER USER PASSWORD
#include <cstdio>
#include <string>

#include "../visit_args.h"
#include "pop3/imap.h"

using namespace tallyhawk;

int main(int argc, char** argv) {
    bench::VisitArgs args;
    if (!bench::startVisit(argc, argv, args)) {
        std::fputs("usage: imap_visit [--timing] [--cafile FILE] SERVER USER PASSWORD\n", stderr);
        return 2;
    }
    std::int64_t t0 = monotonicMs();
    auto imap = TIMAP::New();
    if (!imap->Connect(args.server)) {
        std::fprintf(stderr, "imap_visit: cannot connect: %s\n", imap->reason().c_str());
        return 1;
    }
    std::int64_t t1 = monotonicMs();
    const LoginResult login = imap->Login(args.user, args.password);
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
    if (args.timing) {
        std::fprintf(stderr, "connect %lld ms, login %lld ms, status %lld ms, close %lld ms\n",
                     static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1),
                     static_cast<long long>(t3 - t2), static_cast<long long>(t4 - t3));
    }
    return 0;
}
