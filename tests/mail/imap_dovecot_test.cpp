// The IMAP visit against a real Dovecot on loopback: the same mailboxes as over POP3, plain,
// with STARTTLS and with TLS from the first byte, with certificates of a test CA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovecot_fixture.h"
#include "mail/imap.h"
#include "mail/pop3.h"
#include "mail/visit.h"
#include "net/socket_api.h"
#include "recording_relay.h"
#include "tls_suite.h"

namespace tallyhawk::test {
namespace {

const char* const kUser = "alice";
const char* const kPassword = "Tr0ub4dor&3";

// Connect, Login and Status; the reason when one of them failed.
ImapStatus visit(const std::string& server, const std::string& password, std::string& reason) {
    auto imap = TIMAP::New();
    ImapStatus status;
    if (imap->Connect(server) && imap->Login(kUser, password) == LoginResult::Ok) {
        status = imap->Status();
    }
    EXPECT_EQ(imap->Close(), imap->connectFailure() == ConnectFailure::None) << server;
    reason = imap->reason();
    return status;
}

std::size_t pop3Count(const DovecotServer& server) {
    auto pop = TPOP3::New();
    EXPECT_TRUE(pop->Connect(server.hostPort()));
    EXPECT_EQ(pop->Login(kUser, kPassword), LoginResult::Ok);
    const std::size_t count = pop->List(false).size();
    pop->Close();
    return count;
}

// One Dovecot per certificate, started once for the whole binary.
class ImapDovecot : public TlsSuite {
  protected:
    static void SetUpTestSuite() { startServers({{kUser, kPassword, 3}, {"bob", "other", 5}}); }
};

TEST_F(ImapDovecot, EveryFormCountsWhatPop3Counts) {
    const DovecotServer& good = servers->good;
    const std::string imaps = std::to_string(good.imapsPort());
    const std::size_t expected = pop3Count(good);
    ASSERT_EQ(expected, 3u);
    for (const std::string& server :
         {good.imapServer("imap"), good.imapServer("imap+starttls"), good.imapServer("imaps"),
          "IMAPS://localhost:" + imaps,
          "Imap+StartTLS://localhost:" + std::to_string(good.imapPort())}) {
        std::string reason;
        const ImapStatus status = visit(server, kPassword, reason);
        ASSERT_TRUE(status.ok) << server << ": " << reason;
        EXPECT_EQ(status.messages, expected) << server;
        EXPECT_EQ(status.unseen, expected) << server;
        EXPECT_GT(status.uidValidity, 0u) << server;
        EXPECT_EQ(status.uidNext, expected + 1) << server;
        EXPECT_EQ(reason, "") << server;
    }
}

TEST_F(ImapDovecot, WrongPasswordIsARefusedLoginWithTheServersWords) {
    for (const std::string scheme : {"imap", "imaps"}) {
        auto imap = TIMAP::New();
        ASSERT_TRUE(imap->Connect(servers->good.imapServer(scheme)));
        EXPECT_EQ(imap->Login(kUser, "wrong"), LoginResult::Refused);
        EXPECT_EQ(imap->reason(), "login refused: Authentication failed.");
        EXPECT_TRUE(imap->Close());
    }
}

TEST_F(ImapDovecot, StartTlsGoesFirstAndNoCredentialCrossesInTheClear) {
    RecordingRelay relay(servers->good.imapPort());
    std::string reason;
    const ImapStatus status =
        visit("imap+starttls://127.0.0.1:" + std::to_string(relay.port()), kPassword, reason);
    ASSERT_TRUE(status.ok) << reason;
    const std::string wire = relay.fromClient();
    const std::string clear = "A1 STARTTLS\r\n";  // the greeting lists STARTTLS
    ASSERT_GT(wire.size(), clear.size());
    EXPECT_EQ(wire.substr(0, clear.size()), clear);
    EXPECT_EQ(wire[clear.size()], '\x16');  // a TLS handshake record follows at once
    EXPECT_EQ(wire.find(kPassword), std::string::npos);
    EXPECT_EQ(wire.find("LOGIN"), std::string::npos);
    EXPECT_EQ(wire.find(kUser), std::string::npos);
}

TEST_F(ImapDovecot, CertificatesThatDoNotVerifyAreRefused) {
    struct Case {
        const char* what;
        std::string server;
        const char* reason;
    };
    for (const Case& c :
         {Case{"wrong host name", servers->wrongName.imapServer("imaps"),
               "certificate names another server"},
          Case{"expired", servers->expired.imapServer("imaps"), "certificate expired"},
          Case{"unknown CA", servers->unknownCa.imapServer("imaps"), "certificate not trusted"},
          Case{"unknown CA after STARTTLS", servers->unknownCa.imapServer("imap+starttls"),
               "certificate not trusted"}}) {
        auto imap = TIMAP::New();
        EXPECT_FALSE(imap->Connect(c.server)) << c.what;
        EXPECT_EQ(imap->connectFailure(), ConnectFailure::Certificate) << c.what;
        EXPECT_EQ(imap->reason(), c.reason) << c.what;
        EXPECT_EQ(imap->Login(kUser, kPassword), LoginResult::Failed) << c.what;
        EXPECT_FALSE(imap->Close()) << c.what;
    }
}

// Dovecot without TLS: no STARTTLS on offer, new mail, IPv6.
class ImapDovecotPlain : public ::testing::Test {
  protected:
    void SetUp() override { SOCKETINIT(); }
};

TEST_F(ImapDovecotPlain, NoStartTlsOnOfferMeansNoLoginIsSent) {
    DovecotServer server({{kUser, kPassword, 3}});
    RecordingRelay relay(server.imapPort());
    auto imap = TIMAP::New();
    EXPECT_FALSE(imap->Connect("imap+starttls://127.0.0.1:" + std::to_string(relay.port())));
    EXPECT_EQ(imap->connectFailure(), ConnectFailure::NoStartTls);
    EXPECT_EQ(imap->reason(), "server offers no STARTTLS");
    EXPECT_EQ(imap->Login(kUser, kPassword), LoginResult::Failed);
    imap->Close();
    EXPECT_EQ(relay.fromClient(), "");  // the greeting listed the capabilities
}

TEST_F(ImapDovecotPlain, NewMailBetweenVisitsRaisesUidNextUnderTheSameUidValidity) {
    for (bool ipv6 : {false, true}) {
        DovecotServer server({{kUser, kPassword, 2}, {"bob", "other", 4}}, ipv6);
        std::string reason;
        const ImapStatus before = visit(server.imapServer(), kPassword, reason);
        ASSERT_TRUE(before.ok) << reason;
        EXPECT_EQ(before.messages, 2u);
        server.addMessages(kUser, 5);
        const ImapStatus after = visit(server.imapServer(), kPassword, reason);
        ASSERT_TRUE(after.ok) << reason;
        EXPECT_EQ(after.messages, 7u);
        EXPECT_EQ(after.unseen, 7u);
        EXPECT_EQ(after.uidNext, before.uidNext + 5);
        EXPECT_EQ(after.uidValidity, before.uidValidity);
    }
}

// The visit sends LOGIN, STATUS and LOGOUT in one write; when the INBOX's UIDs are known from
// before, LOGOUT waits for STATUS, which may show mail to count. A wrong password counts nothing.
TEST_F(ImapDovecotPlain, LoginStatusAndLogoutGoInOneWrite) {
    DovecotServer server({{kUser, kPassword, 3}});
    const std::string login = std::string("A1 LOGIN \"") + kUser + "\" \"";
    const std::string status = "A2 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n";
    UidMark since;
    struct Row {
        const char* what;
        const char* password;
        bool counted;
        std::string sent;
    };
    for (const Row& row : {
             Row{"first visit", kPassword, true, login + kPassword + "\"\r\n" + status + "A3 LOGOUT\r\n"},
             Row{"UIDs known", kPassword, true, login + kPassword + "\"\r\n" + status + "A3 LOGOUT\r\n"},
             Row{"wrong password", "wrong", false, login + "wrong\"\r\n" + status + "A3 LOGOUT\r\n"},
         }) {
        RecordingRelay relay(server.imapPort());
        MailboxVisit visit;
        visit.remembered({}, since);
        ASSERT_TRUE(visit.connect("imap://127.0.0.1:" + std::to_string(relay.port()))) << row.what;
        if (visit.login(kUser, row.password)) {
            visit.list(since);
        }
        const VisitResult r = visit.result();
        visit.close();
        EXPECT_EQ(r.outcome, row.counted ? VisitResult::Outcome::Ok : VisitResult::Outcome::Failed)
            << row.what;
        EXPECT_EQ(r.listing.messages, row.counted ? 3u : 0u) << row.what;
        EXPECT_EQ(relay.fromClient(), row.sent) << row.what;
        if (row.counted) {
            since = r.listing.uids;
            EXPECT_TRUE(since.known()) << row.what;
        } else {
            EXPECT_EQ(r.reason, "login refused: Authentication failed.") << row.what;
        }
    }
}

}  // namespace
}  // namespace tallyhawk::test
