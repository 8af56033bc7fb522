// One mailbox visit (Connect, Login, List, Close), as the check pass makes it; prints the
// number of messages. With --timing, also prints how long each step took to stderr; with
// --cafile, trusts the certificates in FILE instead of the system's store (test servers).
//   pop3_visit [--timing] [--cafile FILE] SERVER USER PASSWORD
#include <cstdio>
#include <cstring>
#include <string>

#include "pop3/pop3.h"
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
        std::fprintf(stderr, "usage: pop3_visit [--timing] [--cafile FILE] SERVER USER PASSWORD\n");
        return 2;
    }
    SOCKETINIT();
    if (caFile) {
        setTrustAnchorsForTesting(caFile);
    }
    std::int64_t t0 = monotonicMs();
    auto pop = TPOP3::New();
    if (!pop->Connect(arg[0])) {
        std::fprintf(stderr, "pop3_visit: cannot connect (reason %d)\n",
                     static_cast<int>(pop->connectFailure()));
        return 1;
    }
    std::int64_t t1 = monotonicMs();
    bool ok = pop->Login(arg[1], arg[2]);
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
    if (timing) {
        std::fprintf(stderr, "connect %lld ms, login %lld ms, list %lld ms, close %lld ms\n",
                     static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1),
                     static_cast<long long>(t3 - t2), static_cast<long long>(t4 - t3));
    }
    return 0;
}
