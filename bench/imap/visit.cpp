// One IMAP mailbox visit as the check pass makes it (connect, login, STATUS of the INBOX,
// close); prints the number of messages, UIDNEXT and UIDVALIDITY. With --since, the pass's
// memory of an earlier visit: when UIDNEXT has moved past that mark, the visit also counts what
// arrived from it (EXAMINE INBOX, UID SEARCH), and prints that count too. With --timing, also
// prints how long each step took to stderr; with --cafile, trusts the certificates in FILE
// instead of the system's store (test servers).
//   imap_visit [--since UIDVALIDITY:UIDNEXT] [--timing] [--cafile FILE] SERVER USER PASSWORD
#include <cstdio>
#include <cstring>
#include <string>

#include "../visit_args.h"
#include "mail/visit.h"

using namespace tallyhawk;

int main(int argc, char** argv) {
    UidMark since;
    if (argc > 2 && std::strcmp(argv[1], "--since") == 0) {
        unsigned long validity = 0;
        unsigned long next = 0;
        if (std::sscanf(argv[2], "%lu:%lu", &validity, &next) != 2) {
            argc = 0;  // the usage below
        }
        since = {static_cast<std::uint32_t>(validity), static_cast<std::uint32_t>(next)};
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    bench::VisitArgs args;
    if (argc <= 0 || !bench::startVisit(argc, argv, args)) {
        std::fputs(
            "usage: imap_visit [--since UIDVALIDITY:UIDNEXT] [--timing] [--cafile FILE] "
            "SERVER USER PASSWORD\n",
            stderr);
        return 2;
    }
    std::int64_t t0 = monotonicMs();
    MailboxVisit visit;
    visit.remembered({}, since);  // as the pass hands over what it keeps
    bool ok = visit.connect(args.server);
    std::int64_t t1 = monotonicMs();
    ok = ok && visit.login(args.user, args.password);
    std::int64_t t2 = monotonicMs();
    ok = ok && visit.list(since);
    std::int64_t t3 = monotonicMs();
    visit.close();
    std::int64_t t4 = monotonicMs();
    const VisitResult& r = visit.result();
    if (!ok) {
        std::fprintf(stderr, "imap_visit: %s failed: %s\n", visitStepName(r.step),
                     r.reason.c_str());
        return 1;
    }
    const MailboxListing& l = r.listing;
    std::printf("%zu %u %u", l.messages, l.uids.uidNext, l.uids.uidValidity);
    if (l.countedSince.known()) {
        std::printf(" %zu", l.countedNew);
    }
    std::printf("\n");
    if (args.timing) {
        std::fprintf(stderr, "connect %lld ms, login %lld ms, listing %lld ms, close %lld ms\n",
                     static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1),
                     static_cast<long long>(t3 - t2), static_cast<long long>(t4 - t3));
    }
    return 0;
}
