// The IMAP visit against a real Dovecot on loopback: the same mailboxes as over POP3, plain,
// with STARTTLS and with TLS from the first byte, with certificates of a test CA.
#include <gtest/gtest.h>

#include <functional>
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

// With the UIDs known the whole flight waits for TLS: STARTTLS alone in the clear, as before.
TEST_F(ImapDovecot, TheCountingFlightGoesOnlyOverTls) {
    for (const std::string scheme : {"imap+starttls", "imaps"}) {
        const int port = scheme == "imaps" ? servers->good.imapsPort() : servers->good.imapPort();
        UidMark since;
        for (int visitNumber = 0; visitNumber < 2; ++visitNumber) {
            RecordingRelay relay(port);
            MailboxVisit visit;
            visit.remembered({}, since);
            ASSERT_TRUE(visit.connect(scheme + "://127.0.0.1:" + std::to_string(relay.port())))
                << scheme;
            ASSERT_TRUE(visit.login("bob", "other")) << scheme;
            EXPECT_TRUE(visit.list(since)) << scheme;
            const VisitResult r = visit.result();
            visit.close();
            EXPECT_EQ(r.listing.countedSince.known(), visitNumber == 1) << scheme;
            EXPECT_EQ(r.listing.countedNew, visitNumber == 1 ? 2u : 0u) << scheme;
            const std::string wire = relay.fromClient();
            const std::string clear = scheme == "imaps" ? "" : "A1 STARTTLS\r\n";
            ASSERT_GT(wire.size(), clear.size()) << scheme;
            EXPECT_EQ(wire.substr(0, clear.size()), clear) << scheme;
            EXPECT_EQ(wire[clear.size()], '\x16') << scheme;
            for (const char* word : {"LOGIN", "EXAMINE", "SEARCH", "LOGOUT"}) {
                EXPECT_EQ(wire.find(word), std::string::npos) << scheme << " " << word;
            }
            since = r.listing.uids;
            servers->good.addMessages("bob", 2);
        }
    }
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

// A visit's commands go in one write after the greeting: LOGIN, STATUS and LOGOUT, and with the
// INBOX's UIDs known from the last visit also EXAMINE and UID SEARCH, which count what arrived
// since. Visit after visit, as the mailbox changes between them.
TEST_F(ImapDovecotPlain, AVisitGoesInOneFlightAndCountsWhatArrived) {
    DovecotServer server({{kUser, kPassword, 3}});
    const std::string login = std::string("A1 LOGIN \"") + kUser + "\" \"";
    const std::string status = "A2 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n";
    auto flight = [&](const std::string& password, const UidMark& since) {
        std::string sent = login + password + "\"\r\n" + status;
        if (since.known()) {
            sent += "A3 EXAMINE INBOX\r\nA4 UID SEARCH UID " + std::to_string(since.uidNext) + ":" +
                    std::to_string(since.uidNext + imap_limits::kMaxSearchUids - 1) +
                    "\r\nA5 LOGOUT\r\n";
        } else {
            sent += "A3 LOGOUT\r\n";
        }
        return sent;
    };
    struct Row {
        const char* what;
        std::function<void()> change;  // the mailbox between the last visit and this one
        const char* password;
        std::size_t messages;
        bool counted;
        std::size_t countedNew;
        bool renumbered = false;
    };
    UidMark since;
    for (const Row& row : {
             Row{"first visit", [] {}, kPassword, 3, false, 0},
             Row{"UIDs known, nothing arrived", [] {}, kPassword, 3, false, 0},
             Row{"two arrived", [&] { server.addMessages(kUser, 2); }, kPassword, 5, true, 2},
             Row{"two read elsewhere and deleted, two arrived and one of them deleted",
                 [&] {
                     server.deleteMessages(kUser, 2);
                     server.addMessages(kUser, 2);
                     server.deleteNewest(kUser, 1);
                 },
                 kPassword, 4, true, 1},
             Row{"wrong password", [&] { server.addMessages(kUser, 1); }, "wrong", 0, false, 0},
             Row{"a new UIDVALIDITY", [&] { server.resetUids(kUser); }, kPassword, 5, false, 0,
                 true},
         }) {
        row.change();
        RecordingRelay relay(server.imapPort());
        MailboxVisit visit;
        visit.remembered({}, since);
        ASSERT_TRUE(visit.connect("imap://127.0.0.1:" + std::to_string(relay.port()))) << row.what;
        if (visit.login(kUser, row.password)) {
            visit.list(since);
        }
        const VisitResult r = visit.result();
        visit.close();
        const bool ok = row.password == kPassword;
        EXPECT_EQ(r.outcome, ok ? VisitResult::Outcome::Ok : VisitResult::Outcome::Failed)
            << row.what;
        EXPECT_EQ(r.listing.messages, row.messages) << row.what;
        EXPECT_EQ(r.listing.countedSince.known(), row.counted) << row.what;
        EXPECT_EQ(r.listing.countedNew, row.countedNew) << row.what;
        EXPECT_EQ(relay.fromClient(), flight(row.password, since)) << row.what;
        if (!ok) {
            EXPECT_EQ(r.reason, "login refused: Authentication failed.") << row.what;
            continue;
        }
        EXPECT_TRUE(r.listing.uids.known()) << row.what;
        EXPECT_EQ(r.listing.uids.uidValidity != since.uidValidity, row.renumbered || !since.known())
            << row.what;
        since = r.listing.uids;
    }
}

}  // namespace
}  // namespace tallyhawk::test
