// How many connections a pass opens to one server at a time, the second try of a connection the
// server closed before its greeting, and the name look-ups the visits of a pass share.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check/check.h"
#include "check/wakeups.h"
#include "dovecot_fixture.h"
#include "fake_pop3_server.h"
#include "net/name_lookup.h"
#include "net/socket_api.h"
#include "pass_support.h"

namespace tallyhawk::test {
namespace {

using Addresses = std::vector<std::pair<std::string, int>>;

// A loopback server for many connections at once, as a server with a cap on the connections
// from one address behaves: a connection beyond cap open at a time is closed before a byte is
// sent, and so are the first closeFirst connections. Every other one is served on a thread of
// its own by a small POP3 server of empty mailboxes (any user, any password) whose greeting
// comes holdMs late, or relayed to upstreamPort when that is given. A connection stops counting
// as open once its QUIT has come.
class CappedServer {
  public:
    struct Options {
        int cap = 3;
        int closeFirst = 0;
        int holdMs = 100;
        int upstreamPort = 0;
        std::function<void(const std::string&)> onAccept = {};  // "closed" or "served"
    };
    explicit CappedServer(Options options) : o_(std::move(options)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            listen(listen_, 64) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~CappedServer() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : sessions_) {
            t.join();
        }
        ::close(listen_);
    }
    CappedServer(const CappedServer&) = delete;
    CappedServer& operator=(const CappedServer&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    int maxOpen() {
        std::lock_guard lock(mutex_);
        return maxOpen_;
    }
    int closedEarly() {
        std::lock_guard lock(mutex_);
        return closedEarly_;
    }
    // The user of each connection in the order they came; "" for one closed at once.
    std::vector<std::string> users() {
        std::lock_guard lock(mutex_);
        return users_;
    }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::size_t index;
            bool closeNow;
            {
                std::lock_guard lock(mutex_);
                index = users_.size();
                users_.emplace_back();
                closeNow = open_ >= o_.cap || static_cast<int>(index) < o_.closeFirst;
                if (closeNow) {
                    ++closedEarly_;
                } else {
                    maxOpen_ = std::max(maxOpen_, ++open_);
                }
            }
            if (o_.onAccept) {
                o_.onAccept(closeNow ? "closed" : "served");
            }
            if (closeNow) {
                ::close(fd);
                continue;
            }
            sessions_.emplace_back([this, fd, index] {
                bool counted = true;
                auto release = [&] {
                    if (counted) {
                        std::lock_guard lock(mutex_);
                        --open_;
                        counted = false;
                    }
                };
                if (o_.upstreamPort) {
                    relay(fd, release);
                } else {
                    serve(fd, index, release);
                }
                release();
                ::close(fd);
            });
        }
    }

    // One line from fd, without its line end; false at its end or after 5 s of silence.
    bool readLine(int fd, std::string& line) {
        line.clear();
        for (char c; !stop_;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0 || ::read(fd, &c, 1) != 1) {
                return false;
            }
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            line += c;
        }
        return false;
    }

    static void say(int fd, const std::string& text) {
        [[maybe_unused]] auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    void serve(int fd, std::size_t index, const std::function<void()>& release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.holdMs));
        say(fd, "+OK ready\r\n");
        for (std::string line; readLine(fd, line);) {
            const std::string verb = line.substr(0, line.find(' '));
            if (verb == "USER") {
                std::lock_guard lock(mutex_);
                users_[index] = line.substr(5);
            }
            if (verb == "QUIT") {
                release();
                say(fd, "+OK bye\r\n");
                return;
            }
            say(fd, verb == "USER" || verb == "PASS"   ? "+OK\r\n"
                    : verb == "UIDL" || verb == "LIST" ? "+OK\r\n.\r\n"
                                                       : "-ERR unknown command\r\n");
        }
    }

    void relay(int client, const std::function<void()>& release) {
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(o_.upstreamPort));
        std::string fromClient;
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            char buf[16384];
            for (bool going = true; going && !stop_;) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(p, 2, 5000) <= 0) {
                    break;
                }
                for (int i = 0; i < 2 && going; ++i) {
                    if (!p[i].revents) {
                        continue;
                    }
                    const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        going = false;
                        break;
                    }
                    if (i == 0) {
                        fromClient.append(buf, static_cast<std::size_t>(n));
                        if (fromClient.find("QUIT\r\n") != std::string::npos) {
                            release();
                        }
                    }
                    [[maybe_unused]] auto sent =
                        ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
            }
        }
        ::close(server);
    }

    Options o_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    int open_ = 0;
    int maxOpen_ = 0;
    int closedEarly_ = 0;
    std::vector<std::string> users_;
    std::thread acceptor_;
    std::vector<std::thread> sessions_;  // the acceptor's thread only, until it has ended
};

class ServerRoom : public PassTest {
  protected:
    void TearDown() override {
        setNameResolverForTesting({});
        setSocketBoundsForTesting({});
    }
    void addAccounts(const std::string& prefix, int count, const std::string& server) {
        for (int i = 1; i <= count; ++i) {
            const std::string name = prefix + std::to_string(i);
            m.aAccounts.push_back({name, server, name, "pw", true});
        }
    }
};

// Seven accounts on a server that closes connections beyond three, two on another: the first
// server never sees more than three at once and closes none, and the second one's visits do not
// wait behind the first one's.
TEST_F(ServerRoom, AtMostThreeConnectionsAtATimeToOneServer) {
    std::mutex logMutex;
    std::vector<std::string> log;  // "A" or "B" per connection, as they came
    auto logAs = [&](const char* which) {
        return [&, which](const std::string&) {
            std::lock_guard lock(logMutex);
            log.emplace_back(which);
        };
    };
    CappedServer a({.cap = 3, .holdMs = 150, .onAccept = logAs("A")});
    CappedServer b({.cap = 3, .holdMs = 150, .onAccept = logAs("B")});
    addAccounts("a", 7, a.hostPort());
    addAccounts("b", 2, b.hostPort());
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
    EXPECT_TRUE(logs.empty()) << logs.front();
    EXPECT_EQ(a.maxOpen(), 3);
    EXPECT_EQ(a.closedEarly(), 0);
    EXPECT_EQ(a.users().size(), 7u);
    EXPECT_EQ(b.maxOpen(), 2);
    std::lock_guard lock(logMutex);
    ASSERT_EQ(log.size(), 9u);
    int as = 0;
    const auto fourthA =
        std::find_if(log.begin(), log.end(), [&](auto& s) { return s == "A" && ++as == 4; });
    EXPECT_EQ(std::count(log.begin(), fourthA, "B"), 2) << "B waited behind A";
}

// A connection closed before the greeting goes once more, after the other visits of that
// server; a second close is the account's failure.
TEST_F(ServerRoom, AConnectionClosedBeforeTheGreetingIsTriedOnceMoreAfterTheOthers) {
    struct Case {
        const char* what;
        int accounts;
        int closeFirst;
        std::size_t connections;
        std::size_t failures;
    };
    for (const Case& c :
         {Case{"the first closed", 4, 1, 5, 0}, Case{"every one closed", 2, 100, 4, 2}}) {
        SCOPED_TRACE(c.what);
        m.aAccounts.clear();
        CappedServer server({.cap = 3, .closeFirst = c.closeFirst});
        addAccounts("u", c.accounts, server.hostPort());
        runPass(m);
        const std::vector<std::string> users = server.users();
        ASSERT_EQ(users.size(), c.connections);
        ASSERT_EQ(m.check.lastLines.size(), c.failures);
        for (const ReportLine& line : m.check.lastLines) {
            EXPECT_EQ(line.kind, ReportLine::Kind::BadConnect);
            EXPECT_EQ(line.server, server.hostPort());
            EXPECT_EQ(line.reason, "connection closed");
        }
        if (c.failures == 0) {
            EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
            // The one closed came first; its second try is the last connection.
            EXPECT_EQ(users.front(), "");
            std::vector<std::string> all(users.begin() + 1, users.end());
            std::sort(all.begin(), all.end());
            EXPECT_EQ(all, (std::vector<std::string>{"u1", "u2", "u3", "u4"}));
            EXPECT_EQ(std::count(users.begin() + 1, users.end() - 1, users.back()), 0);
        }
    }
}

// Real Dovecot behind a cap of three connections from one address, as a server for many
// clients may be set up: six accounts, every one checked.
TEST_F(ServerRoom, SixAccountsOnOneDovecotBehindACapOfThree) {
    std::vector<DovecotServer::User> users;
    for (int i = 1; i <= 6; ++i) {
        users.push_back({"u" + std::to_string(i), "pw", 0});
    }
    DovecotServer dovecot(users);
    CappedServer cap({.cap = 3, .upstreamPort = dovecot.port()});
    addAccounts("u", 6, cap.hostPort());
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
    EXPECT_TRUE(logs.empty()) << logs.front();
    EXPECT_EQ(cap.closedEarly(), 0);
    EXPECT_EQ(cap.maxOpen(), 3);
    EXPECT_EQ(dovecot.logins(), 6);
}

// Sixteen accounts on one name (in any letter case) and one on another make two look-ups.
TEST_F(ServerRoom, TheVisitsOfAPassShareTheLookUpOfAName) {
    CappedServer server({.cap = 16, .holdMs = 20});
    std::mutex mutex;
    std::vector<std::string> asked;
    setNameResolverForTesting([&](const std::string& host, int port) {
        std::lock_guard lock(mutex);
        asked.push_back(host);
        return Addresses{{"127.0.0.1", port}};
    });
    const std::string port = std::to_string(server.port());
    addAccounts("u", 15, "mail.example.test:" + port);
    addAccounts("v", 1, "Mail.Example.TEST:" + port);
    addAccounts("w", 1, "other.example.test:" + port);
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
    EXPECT_TRUE(logs.empty()) << logs.front();
    std::lock_guard lock(mutex);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "other.example.test"), 1);
}

// A resolver that never answers: the look-up all visits of a pass share ends at its bound for
// all of them; once the look-ups left waiting fill the cap, a visit says so, at once.
TEST_F(ServerRoom, LookUpsThatHangAreSharedThenTooMany) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        int asked = 0;
    };
    auto gate = std::make_shared<Gate>();
    setNameResolverForTesting([gate](const std::string&, int) {
        std::unique_lock lock(gate->mutex);
        ++gate->asked;
        gate->cv.wait(lock, [&] { return gate->open; });
        return Addresses{};
    });
    SocketBounds bounds;
    bounds.lookupMs = 300;
    bounds.lookupThreads = 1;
    setSocketBoundsForTesting(bounds);
    addAccounts("u", 4, "stuck.example.test");
    for (const char* reason : {"name lookup failed", "too many name look-ups pending"}) {
        runPass(m);
        ASSERT_EQ(m.check.lastLines.size(), 4u);
        for (const ReportLine& line : m.check.lastLines) {
            EXPECT_EQ(line.kind, ReportLine::Kind::BadConnect);
            EXPECT_EQ(line.server, "stuck.example.test");
            EXPECT_EQ(line.reason, reason);
        }
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->asked, 1) << reason;
    }
    EXPECT_EQ(nameLookupsInFlight(), 1);
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    for (int i = 0; i < 500 && nameLookupsInFlight() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(nameLookupsInFlight(), 0);
}

// A visit held back for its server's room connects only once started, and its Close (a left
// click) ends it without a connection.
TEST_F(ServerRoom, AQueuedVisitWaitsForItsStartAndEndsAtItsClose) {
    using S = FakePop3Server;
    using Stage = AccountVisit::Stage;
    VisitWakeups wakeups([] {});
    for (const bool started : {true, false}) {
        S server({S::send("+OK ready\r\n"), S::readLine(), S::send("-ERR no CAPA\r\n"),
                  S::readLine(), S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"),
                  S::readLine(), S::send("+OK\r\n.\r\n"), S::readLine(), S::send("+OK bye\r\n")});
        VisitOrder order;
        order.server = server.hostPort();
        order.login = "u";
        order.password = "pw";
        AccountVisit visit(order, wakeups.waker(), nullptr, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(visit.progress().stage, Stage::Queued);
        EXPECT_EQ(server.connections(), 0);
        if (started) {
            visit.start();
        } else {
            EXPECT_TRUE(visit.Close());
        }
        for (int i = 0; i < 1000 && visit.progress().stage != Stage::Done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(visit.result().outcome,
                  started ? VisitResult::Outcome::Ok : VisitResult::Outcome::Cancelled);
        EXPECT_EQ(server.connections(), started ? 1 : 0);
    }
}

}  // namespace
}  // namespace tallyhawk::test
