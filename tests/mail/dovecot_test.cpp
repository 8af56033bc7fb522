// The whole mailbox visit against a real Dovecot POP3 server on loopback.
#include <gtest/gtest.h>

#include "dovecot_fixture.h"
#include "mail/imap.h"
#include "mail/pop3.h"
#include "mail/visit.h"
#include "net/socket_api.h"
#include "recording_relay.h"

namespace tallyhawk::test {
namespace {

class Pop3Dovecot : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { SOCKETINIT(); }
};

TEST_P(Pop3Dovecot, VisitListsEveryMessage) {
    const int count = GetParam();
    DovecotServer server({{"alice", "s3cret pass", count}, {"bob", "other", 2}});
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    EXPECT_EQ(pop->Login("alice", "s3cret pass"), LoginResult::Ok);
    auto entries = pop->List(false);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(entries[i].number, std::to_string(i + 1));
        EXPECT_GT(entries[i].size, 0);
    }
    EXPECT_TRUE(pop->Close());
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
}

INSTANTIATE_TEST_SUITE_P(Messages, Pop3Dovecot, ::testing::Values(0, 3, 1000));

class Pop3DovecotLogin : public ::testing::Test {
  protected:
    void SetUp() override { SOCKETINIT(); }
};

TEST_F(Pop3DovecotLogin, WrongPasswordAndUnknownUserAreRefused) {
    DovecotServer server({{"alice", "right", 3}});
    const struct {
        const char* what;
        const char* user;
        const char* password;
    } rows[] = {{"wrong password", "alice", "wrong"}, {"unknown user", "nobody", "right"}};
    for (const auto& r : rows) {
        auto pop = TPOP3::New();
        ASSERT_TRUE(pop->Connect(server.hostPort())) << r.what;
        EXPECT_EQ(pop->Login(r.user, r.password), LoginResult::Refused) << r.what;
        EXPECT_TRUE(pop->Close()) << r.what;
    }
}

TEST_F(Pop3DovecotLogin, Ipv6LoopbackAndNewMailOnTheNextVisit) {
    DovecotServer server({{"alice", "right", 2}}, true);
    ASSERT_EQ(server.hostPort().rfind("[::1]:", 0), 0u);
    for (int expected : {2, 7}) {
        auto pop = TPOP3::New();
        ASSERT_TRUE(pop->Connect(server.hostPort()));
        EXPECT_EQ(pop->Login("alice", "right"), LoginResult::Ok);
        EXPECT_EQ(pop->List(false).size(), static_cast<std::size_t>(expected));
        EXPECT_TRUE(pop->Close());
        server.addMessages("alice", 5);
    }
}

// Dovecot announces PIPELINING: the first visit asks what the server is once, and from then on
// each visit sends USER, PASS, UIDL and QUIT in one write; a wrong password in such a flight
// counts nothing of what follows it.
TEST_F(Pop3DovecotLogin, AnnouncesPipeliningAndTakesEachVisitInOneFlight) {
    DovecotServer server({{"alice", "right", 3}});
    struct Row {
        const char* what;
        const char* password;
        VisitResult::Outcome outcome;
        std::size_t messages;
        std::string reason;
        std::string sent;
    };
    Pop3Capabilities known;
    for (const Row& row : {
             Row{"first visit", "right", VisitResult::Outcome::Ok, 3, "",
                 "CAPA\r\nUSER alice\r\nPASS right\r\nUIDL\r\nQUIT\r\n"},
             Row{"known server", "right", VisitResult::Outcome::Ok, 3, "",
                 "USER alice\r\nPASS right\r\nUIDL\r\nQUIT\r\n"},
             Row{"wrong password", "wrong", VisitResult::Outcome::Failed, 0,
                 "login refused: [AUTH] Authentication failed.",
                 "USER alice\r\nPASS wrong\r\nUIDL\r\nQUIT\r\n"},
         }) {
        RecordingRelay relay(server.port());
        MailboxVisit visit;
        visit.remembered(known, {});
        ASSERT_TRUE(visit.connect("127.0.0.1:" + std::to_string(relay.port()))) << row.what;
        if (visit.login("alice", row.password)) {
            visit.list();
        }
        const VisitResult r = visit.result();
        visit.close();
        EXPECT_EQ(r.outcome, row.outcome) << row.what;
        EXPECT_EQ(r.listing.messages, row.messages) << row.what;
        EXPECT_EQ(r.reason, row.reason) << row.what;
        EXPECT_TRUE(visit.pop3()->pipelines()) << row.what;
        EXPECT_EQ(relay.fromClient(), row.sent) << row.what;
        known = r.capabilities;
        EXPECT_TRUE(known.known);
        EXPECT_NE(std::find(known.lines.begin(), known.lines.end(), "PIPELINING"),
                  known.lines.end());
    }
}

}  // namespace
}  // namespace tallyhawk::test
