// The push connection against scripted servers, for what a real one is not made to do: offer no
// IDLE, tell of mail in every form the protocol allows, stop answering.
#include "check/idle_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_pop3_server.h"
#include "net/socket_api.h"

namespace tallyhawk::test {
namespace {

using Server = FakePop3Server;
using Clock = std::chrono::steady_clock;

// Short times, so that a re-IDLE and a dead link show in a second.
struct ShortBounds {
    explicit ShortBounds(int reIdleMs = 60'000, int answerMs = 700) {
        IdleBounds b;
        b.reIdleMs = reIdleMs;
        b.answerMs = answerMs;
        b.firstRetryMs = 200;
        b.lastRetryMs = 400;
        setIdleBoundsForTesting(b);
    }
    ~ShortBounds() { setIdleBoundsForTesting({}); }
};

IdleOrder orderFor(const Server& server) {
    return {"imap://" + server.hostPort(), "user", SecretText("secret"), "", true};
}

// Waits until the watch's status satisfies ok.
template <class Ok>
bool waitFor(const IdleWatch& watch, Ok ok, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (ok(watch.status())) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ok(watch.status());
}

std::vector<Server::Step> upToIdle(const std::string& capabilities) {
    return {Server::send("* OK [CAPABILITY " + capabilities + "] ready\r\n"),
            Server::readLine(),  // LOGIN
            Server::send("A1 OK [CAPABILITY " + capabilities + "] logged in\r\n"),
            Server::readLine(),  // EXAMINE
            Server::send("* 2 EXISTS\r\n* 1 RECENT\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n"
                         "A2 OK [READ-ONLY] EXAMINE done\r\n"),
            Server::readLine(),  // IDLE
            Server::send("+ idling\r\n")};
}

TEST(IdleWatch, CountsArrivalsFromEveryFormOfMessageData) {
    ShortBounds bounds;
    std::vector<Server::Step> script = upToIdle("IMAP4rev1 IDLE");
    for (const char* news : {
             "* OK Still here\r\n",             // no news
             "* 3 EXISTS\r\n",                  // one more: news
             "* 3 EXISTS\r\n",                  // told again: none
             "* 2 EXPUNGE\r\n* 3 EXISTS\r\n",   // one went, one came: news
             "* 2 RECENT\r\n",                  // a recent one more: news
             "* 1 FETCH (FLAGS (\\Seen))\r\n",  // no news
         }) {
        script.push_back(Server::send(news));
        script.push_back(Server::silent(50));
    }
    script.push_back(Server::silent(5000));
    Server server(script);
    std::atomic<int> told{0};
    IdleWatch watch(orderFor(server), [&](bool arrived) { told += arrived ? 1 : 0; });
    ASSERT_TRUE(waitFor(watch, [](const auto& s) { return s.arrivals == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const IdleWatch::Status s = watch.status();
    EXPECT_EQ(s.arrivals, 3);
    EXPECT_EQ(told.load(), 3);
    EXPECT_EQ(s.state, IdleWatch::State::Idling);
    EXPECT_EQ(s.connections, 1);
    const std::vector<std::string> lines = server.lines(0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "A1 LOGIN \"user\" \"secret\"\r\n");
    EXPECT_EQ(lines[1], "A2 EXAMINE INBOX\r\n");
    EXPECT_EQ(lines[2], "A3 IDLE\r\n");
}

// A server without IDLE keeps the passes alone: one connection, the capabilities asked once
// more after the login (they may grow), a goodbye, no second try.
TEST(IdleWatch, ServerWithoutIdleIsLeftAfterOneConnection) {
    ShortBounds bounds;
    Server server({Server::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), Server::readLine(),
                   Server::send("A1 OK logged in\r\n"), Server::readLine(),
                   Server::send("* CAPABILITY IMAP4rev1 UIDPLUS\r\nA2 OK done\r\n"),
                   Server::readLine(), Server::send("* BYE bye\r\nA3 OK done\r\n"),
                   Server::close()});
    IdleWatch watch(orderFor(server), [](bool) {});
    ASSERT_TRUE(waitFor(watch, [](const auto& s) { return s.state == IdleWatch::State::NoIdle; }));
    EXPECT_EQ(server.received(), "A1 LOGIN \"user\" \"secret\"\r\nA2 CAPABILITY\r\nA3 LOGOUT\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past two retry delays
    EXPECT_EQ(watch.status().connections, 1);
    EXPECT_EQ(watch.status().state, IdleWatch::State::NoIdle);
}

// IDLE is left with DONE and entered again at the period; a DONE without an answer is a dead
// link, noticed within the answer bound, and the watch connects again after its retry delay.
TEST(IdleWatch, LeavesIdleAtThePeriodAndTakesAnUnansweredDoneAsADeadLink) {
    ShortBounds bounds(300, 700);
    std::vector<Server::Step> script = upToIdle("IMAP4rev1 IDLE");
    script.push_back(Server::readLine());  // DONE after the period
    script.push_back(Server::send("A3 OK Idle completed\r\n"));
    script.push_back(Server::readLine());  // IDLE again
    script.push_back(Server::send("+ idling\r\n"));
    script.push_back(Server::readLine());  // DONE: never answered
    script.push_back(Server::silent(10'000));
    Server server(script);
    IdleWatch watch(orderFor(server), [](bool) {});
    ASSERT_TRUE(waitFor(watch, [](const auto& s) { return s.state == IdleWatch::State::Idling; }));
    const auto idling = Clock::now();
    ASSERT_TRUE(waitFor(
        watch, [](const auto& s) { return s.state != IdleWatch::State::Idling; }, 5000));
    const auto noticed = Clock::now();
    // Two periods of 300 ms, then the answer bound of 700 ms.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(noticed - idling);
    EXPECT_GE(took.count(), 1200);
    EXPECT_LT(took.count(), 2500);
    EXPECT_EQ(watch.status().reason, "no answer in 700 ms");
    ASSERT_TRUE(waitFor(watch, [](const auto& s) { return s.connections >= 2; }));
    const std::vector<std::string> lines = server.lines(0);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[3], "DONE\r\n");
    EXPECT_EQ(lines[4], "A4 IDLE\r\n");
    EXPECT_EQ(lines[5], "DONE\r\n");
}

// A login the server refuses is not tried again: the passes say so to the user.
TEST(IdleWatch, RefusedLoginEndsTheWatch) {
    ShortBounds bounds;
    Server server({Server::send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), Server::readLine(),
                   Server::send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
                   Server::readLine(), Server::send("* BYE\r\nA2 OK\r\n"), Server::close()});
    IdleWatch watch(orderFor(server), [](bool) {});
    ASSERT_TRUE(waitFor(watch, [](const auto& s) { return s.state == IdleWatch::State::Refused; }));
    EXPECT_EQ(watch.status().reason, "login refused: Authentication failed.");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(watch.status().connections, 1);
}

// A server that cannot be reached is tried again with a growing delay, capped; the watch's end
// cancels the wait at once.
TEST(IdleWatch, UnreachableServerIsTriedAgainWithAGrowingDelay) {
    ShortBounds bounds;
    IdleOrder order{"imap://127.0.0.1:1", "user", SecretText("secret"), "", false};
    IdleWatch watch(order, [](bool) {});
    // Delays of 200, 400, 400 ms: four tries take a second.
    ASSERT_TRUE(waitFor(
        watch, [](const auto& s) { return s.connections >= 4; }, 3000));
    EXPECT_EQ(watch.status().state == IdleWatch::State::Waiting ||
                  watch.status().state == IdleWatch::State::Connecting,
              true);
    const auto before = Clock::now();
    {
        IdleWatch other(order, [](bool) {});
    }
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace tallyhawk::test
