// One mailbox visit (Connect, Login, List, Close), as the check pass makes it; prints the
// number of messages. With --timing, also prints how long each step took to stderr.
//   pop3_visit [--timing] HOST[:PORT] USER PASSWORD
#include <cstdio>
#include <cstring>
#include <string>

#include "pop3/pop3.h"
#include "pop3/socket_api.h"

using namespace tallyhawk;

int main(int argc, char** argv) {
    bool timing = argc > 1 && std::strcmp(argv[1], "--timing") == 0;
    if (argc != (timing ? 5 : 4)) {
        std::fprintf(stderr, "usage: pop3_visit [--timing] HOST[:PORT] USER PASSWORD\n");
        return 2;
    }
    char** arg = argv + (timing ? 2 : 1);
    SOCKETINIT();
    std::int64_t t0 = monotonicMs();
    auto pop = TPOP3::New();
    if (!pop->Connect(arg[0])) {
        std::fprintf(stderr, "pop3_visit: cannot connect\n");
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
