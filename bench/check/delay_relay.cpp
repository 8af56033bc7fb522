// A loopback TCP relay that holds each direction's data back for a fixed time before passing it
// on, so that every round trip through it costs twice that time more: a distant server, near.
// Binds a free port itself and prints it as its first line; every connection to it is carried
// to TARGET_PORT on loopback. The TCP handshake on loopback costs nothing, and a distant
// server's first answer (its greeting) comes only after the handshake's round trip and the
// answer's own way: so the first data from the server is held one round trip and a half more
// than the rest, and comes two round trips after the client's connect.
//   delay_relay TARGET_PORT DELAY_MS      (serves until killed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::string data;
};

// One direction of one connection.
struct Flow {
    int from = -1;
    int to = -1;
    std::deque<Chunk> held;
    bool ended = false;     // from has closed its side
    bool fromServer = false;
    bool answered = false;  // its first data has come
    bool finished = false;  // ended, everything passed on, and to's side closed too
};

struct Link {
    Flow up, down;
    bool broken = false;
};

bool sendAll(int fd, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
        const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

void noDelay(int fd) {
    // Small commands and replies go out at once; the delay is ours, not Nagle's.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: delay_relay TARGET_PORT DELAY_MS\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const sockaddr_in target = tallyhawk::bench::loopbackAddress(std::atoi(argv[1]));
    const auto delay = std::chrono::milliseconds(std::atoi(argv[2]));

    const int listener = tallyhawk::bench::listenOnLoopback(0, "delay_relay");
    if (listener < 0) {
        return 1;
    }

    std::list<Link> links;
    for (;;) {
        // Sleep until data arrives or the earliest held chunk is due.
        const auto now = Clock::now();
        int timeoutMs = -1;
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        std::vector<Flow*> readers{nullptr};
        for (Link& link : links) {
            for (Flow* f : {&link.up, &link.down}) {
                if (!f->ended) {
                    fds.push_back({f->from, POLLIN, 0});
                    readers.push_back(f);
                }
                if (!f->held.empty()) {
                    const auto wait =
                        std::chrono::ceil<std::chrono::milliseconds>(f->held.front().due - now);
                    const int ms = wait.count() > 0 ? static_cast<int>(wait.count()) : 0;
                    timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
                }
            }
        }
        if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
            continue;
        }

        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Flow* f = readers[i];
            char buf[16384];
            const ssize_t n = recv(f->from, buf, sizeof buf, 0);
            if (n > 0) {
                auto due = Clock::now() + delay;
                if (f->fromServer && !f->answered) {
                    due += 3 * delay;  // the handshake's round trip and the server's half
                    f->answered = true;
                }
                // Later data never overtakes what is held.
                if (!f->held.empty() && due < f->held.back().due) {
                    due = f->held.back().due;
                }
                f->held.push_back({due, std::string(buf, static_cast<std::size_t>(n))});
            } else {
                f->ended = true;
            }
        }
        if (fds[0].revents & POLLIN) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client < 0 ? -1 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (server >= 0 &&
                connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
                noDelay(client);
                noDelay(server);
                Link& link = links.emplace_back();
                link.up.from = link.down.to = client;
                link.up.to = link.down.from = server;
                link.down.fromServer = true;
            } else {
                if (server >= 0) {
                    close(server);
                }
                if (client >= 0) {
                    close(client);
                }
            }
        }

        const auto due = Clock::now();
        for (auto it = links.begin(); it != links.end();) {
            for (Flow* f : {&it->up, &it->down}) {
                while (!it->broken && !f->held.empty() && f->held.front().due <= due) {
                    it->broken = !sendAll(f->to, f->held.front().data);
                    f->held.pop_front();
                }
                if (f->ended && f->held.empty() && !f->finished) {
                    shutdown(f->to, SHUT_WR);
                    f->finished = true;
                }
            }
            if (it->broken || (it->up.finished && it->down.finished)) {
                close(it->up.from);
                close(it->up.to);
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }
}
