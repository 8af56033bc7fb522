// The command line of the visit programs: [--timing] [--cafile FILE] SERVER USER PASSWORD.
// With --cafile, the certificates in FILE are trusted instead of the system's store (test
// servers); --timing asks for each step's time on stderr.
#pragma once

#include <cstring>

#include "net/socket_api.h"
#include "net/tls.h"

namespace tallyhawk::bench {

struct VisitArgs {
    bool timing = false;
    const char* server = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
};

// Reads the arguments and starts the socket layer as the program does; false on a command line
// of another form.
inline bool startVisit(int argc, char** argv, VisitArgs& args) {
    char** arg = argv + 1;
    int left = argc - 1;
    const char* caFile = nullptr;
    for (;;) {
        if (left >= 1 && std::strcmp(arg[0], "--timing") == 0) {
            args.timing = true;
            ++arg, --left;
        } else if (left >= 2 && std::strcmp(arg[0], "--cafile") == 0) {
            caFile = arg[1];
            arg += 2, left -= 2;
        } else {
            break;
        }
    }
    if (left != 3) {
        return false;
    }
    args.server = arg[0];
    args.user = arg[1];
    args.password = arg[2];
    SOCKETINIT();
    if (caFile) {
        setTrustAnchorsForTesting(caFile);
    }
    return true;
}

}  // namespace tallyhawk::bench
