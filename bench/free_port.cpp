// Prints a TCP port on loopback that nothing listens on at this moment, found the way the test
// fixtures find theirs; a script that starts a server on it tries again when it was taken.
#include <cstdio>

#include "loopback.h"

int main() {
    std::printf("%d\n", tallyhawk::test::freeLoopbackPort());
    return 0;
}
