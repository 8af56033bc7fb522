// A loopback server that accepts every connection and never says a word: the client waits for a
// greeting that does not come. Binds a free port itself and prints it as its first line, then
// "open" for every connection it accepts and "closed" when the client closes one, so that a
// script can tell when a visit is under way.
//   silent_server            (serves until killed)
#include <cstdio>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.h"

int main() {
    const int listener = tallyhawk::bench::listenOnLoopback(0, "silent_server");
    if (listener < 0) {
        return 1;
    }

    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        // Whatever a client sends is read and dropped; its connection goes when it closes it.
        for (std::size_t i = fds.size(); i-- > 1;) {
            char buf[4096];
            if (fds[i].revents != 0 && recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                std::printf("closed\n");
            }
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
                std::printf("open\n");
            }
        }
    }
}
