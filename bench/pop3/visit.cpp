// One mailbox visit (Connect, Login, List, Close), as the check pass makes it; prints the
// number of messages. With --timing, also prints how long each step took to stderr; with
// --cafile, trusts the certificates in FILE instead of the system's store (test servers).
//   pop3_visit [--timing] [--cafile FILE] SERVER USER PASSWORD
#include <cstdio>
#include <string>

#include "../visit_args.h"
#include "pop3/pop3.h"

using namespace tallyhawk;

int main(int argc, char** argv) {
    bench::VisitArgs args;
    if (!bench::startVisit(argc, argv, args)) {
        std::fputs("usage: pop3_visit [--timing] [--cafile FILE] SERVER USER PASSWORD\n", stderr);
        return 2;
    }
    std::int64_t t0 = monotonicMs();
    auto pop = TPOP3::New();
    if (!pop->Connect(args.server)) {
        std::fprintf(stderr, "pop3_visit: cannot connect: %s\n", pop->reason().c_str());
        return 1;
    }
    std::int64_t t1 = monotonicMs();
    bool ok = pop->Login(args.user, args.password) == LoginResult::Ok;
    std::int64_t t2 = monotonicMs();
    std::size_t count = ok ? pop->List(false).size() : 0;
    std::int64_t t3 = monotonicMs();
    pop->Close();
    std::int64_t t4 = monotonicMs();
    if (!ok) {
        std::fprintf(stderr, "pop3_visit: login refused\n");
        return 1;
    }
    std::printf("%zu\n", count);
    if (args.timing) {
        std::fprintf(stderr, "connect %lld ms, login %lld ms, list %lld ms, close %lld ms\n",
                     static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1),
                     static_cast<long long>(t3 - t2), static_cast<long long>(t4 - t3));
    }
    return 0;
}
