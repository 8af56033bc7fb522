// One mailbox visit (connect, login, listing, close) as the check pass makes it: the unique-id
// listing, or the plain one where the server has none; prints the number of messages. With
// --list first, the plain listing only. With --timing, also prints how long each step took to
// stderr; with --cafile, trusts the certificates in FILE instead of the system's store (test
// servers).
//   pop3_visit [--list] [--timing] [--cafile FILE] SERVER USER PASSWORD
#include <cstdio>
#include <cstring>
#include <string>

#include "../visit_args.h"
#include "mail/pop3.h"
#include "mail/visit.h"

using namespace tallyhawk;

int main(int argc, char** argv) {
    const bool listOnly = argc > 1 && std::strcmp(argv[1], "--list") == 0;
    if (listOnly) {
        argv[1] = argv[0];
    }
    bench::VisitArgs args;
    if (!bench::startVisit(argc - (listOnly ? 1 : 0), argv + (listOnly ? 1 : 0), args)) {
        std::fputs("usage: pop3_visit [--list] [--timing] [--cafile FILE] SERVER USER PASSWORD\n",
                   stderr);
        return 2;
    }
    std::int64_t t0 = monotonicMs();
    MailboxVisit visit;
    bool ok = visit.connect(args.server);
    std::int64_t t1 = monotonicMs();
    ok = ok && visit.login(args.user, args.password);
    std::int64_t t2 = monotonicMs();
    std::size_t count = 0;
    if (ok && listOnly) {
        TPOP3* pop = visit.pop3();  // none for an IMAP server: it has no LIST
        ok = pop != nullptr;
        if (ok) {
            count = pop->List(false).size();
            ok = !pop->failed();
        }
    } else if (ok) {
        ok = visit.list();
        count = visit.result().listing.messages;
    }
    std::int64_t t3 = monotonicMs();
    visit.close();
    std::int64_t t4 = monotonicMs();
    if (!ok) {
        const VisitResult& r = visit.result();
        const std::string why = !r.reason.empty() ? r.reason
                                : visit.pop3()    ? visit.pop3()->reason()
                                                  : "not a POP3 server";
        std::fprintf(stderr, "pop3_visit: %s failed: %s\n",
                     r.reason.empty() ? "listing" : visitStepName(r.step), why.c_str());
        return 1;
    }
    std::printf("%zu\n", count);
    if (args.timing) {
        std::fprintf(stderr, "connect %lld ms, login %lld ms, %s %lld ms, close %lld ms\n",
                     static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1),
                     listOnly ? "list" : "listing", static_cast<long long>(t3 - t2),
                     static_cast<long long>(t4 - t3));
    }
    return 0;
}
