// A loopback POP3 server that answers every login and lists a fixed number of messages (LIST
// and UIDL) from replies built once, so that a benchmark measures the clients rather than the
// server.
//   pop3_list_server PORT COUNT     (serves connections one after another until killed)
// PORT 0 takes a free port; the port is printed as the first line ("port N").
#include <cstdio>
#include <cstdlib>
#include <string>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.h"

namespace {

bool sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

void serve(int fd, const std::string& list, const std::string& uidl) {
    if (!sendAll(fd, "+OK ready\r\n")) {
        return;
    }
    std::string pending;
    char buf[4096];
    for (;;) {
        std::size_t lf;
        while ((lf = pending.find('\n')) == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::string cmd = pending.substr(0, pending.find_first_of(" \r\n"));
        pending.erase(0, lf + 1);
        std::string reply;
        if (cmd == "CAPA") {
            reply = "+OK\r\nUSER\r\n.\r\n";
        } else if (cmd == "USER" || cmd == "PASS" || cmd == "NOOP") {
            reply = "+OK\r\n";
        } else if (cmd == "LIST") {
            reply = list;
        } else if (cmd == "UIDL") {
            reply = uidl;
        } else if (cmd == "QUIT") {
            sendAll(fd, "+OK bye\r\n");
            return;
        } else {
            reply = "-ERR unknown command\r\n";
        }
        if (!sendAll(fd, reply)) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pop3_list_server PORT COUNT\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[2]);
    std::string list = "+OK " + std::to_string(count) + " messages\r\n";
    for (long i = 1; i <= count; ++i) {
        list += std::to_string(i) + " " + std::to_string(1000 + i % 9000) + "\r\n";
    }
    list += ".\r\n";
    // Ids as long as the usual server's: sixteen hex digits.
    std::string uidl = "+OK\r\n";
    char id[32];
    for (long i = 1; i <= count; ++i) {
        std::snprintf(id, sizeof id, "%08lX%08X", i, 0x6b2b6f57u);
        uidl += std::to_string(i) + " " + id + "\r\n";
    }
    uidl += ".\r\n";

    const int listener = tallyhawk::bench::listenOnLoopback(port, "pop3_list_server");
    if (listener < 0) {
        return 1;
    }
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            serve(fd, list, uidl);
            close(fd);
        }
    }
}
