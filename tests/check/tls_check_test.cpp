// The check pass against Dovecot over TLS: a certificate that does not verify is told apart
// from a server that cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check.h"
#include "dovecot_fixture.h"
#include "fake_pop3_server.h"
#include "pop3/socket_api.h"
#include "recording_tray.h"
#include "temp_dir.h"
#include "test_certificates.h"

namespace tallyhawk::test {
namespace {

class TlsCheckPass : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const TestCertificates& c = testCertificates();
        setTrustAnchorsForTesting(c.caFile);
        const std::vector<DovecotServer::User> users = {{"three", "pw3", 3}};
        servers = new TlsServers(users);
    }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
        setTrustAnchorsForTesting("");
    }
    void SetUp() override {
        m.CINIFILE = dir.file("tallyhawk.ini");
        m.tray = &tray;
        m.log = [](const std::string&) {};
    }

    static std::string pop3s(const DovecotServer& s) {
        return "pop3s://127.0.0.1:" + std::to_string(s.tlsPort());
    }

    static TlsServers* servers;
    TempDir dir;
    MainModule m;
    RecordingTray tray;
};
TlsServers* TlsCheckPass::servers = nullptr;

TEST_F(TlsCheckPass, EncryptedAccountsCountTheirMessages) {
    m.aAccounts = {Account{"Home", pop3s(servers->good), "three", "pw3", true}};
    STARTCHECK(m);
    ASSERT_GE(tray.events.size(), 3u);
    EXPECT_EQ(tray.events[0], "icon:ICON_1");
    EXPECT_EQ(tray.events[2], "tip:Home: 3");

    // The same mailbox over STLS: the same messages, none of them new.
    newsSeen(m);
    tray.events.clear();
    m.aAccounts = {Account{"Home",
                           "pop3+starttls://127.0.0.1:" + std::to_string(servers->good.port()),
                           "three", "pw3", true}};
    STARTCHECK(m);
    EXPECT_EQ(tray.events, (std::vector<std::string>{"icon:ICON_1", "tip:Tallyhawk: Login to Home",
                                                     "tip:Tallyhawk: No new mail"}));
}

TEST_F(TlsCheckPass, CertificateThatDoesNotVerifyGetsItsOwnTooltip) {
    struct Case {
        const char* what;
        std::string server;
        const char* reason;
    };
    for (const Case& c :
         {Case{"wrong host name", pop3s(servers->wrongName), "certificate names another server"},
          Case{"expired", pop3s(servers->expired), "certificate expired"},
          Case{"unknown CA", pop3s(servers->unknownCa), "certificate not trusted"}}) {
        MainModule fresh;
        RecordingTray shown;
        fresh.CINIFILE = m.CINIFILE;
        fresh.tray = &shown;
        fresh.log = [](const std::string&) {};
        // A good account first, with nothing new: the failure decides the icon.
        WRITEINI("1/16", "MailBox", "3", m.CINIFILE);
        fresh.aAccounts = {Account{"Home", pop3s(servers->good), "three", "pw3", true},
                           Account{"Bad", " " + c.server + "\t", "three", "pw3", true}};
        STARTCHECK(fresh);
        ASSERT_GE(shown.events.size(), 2u) << c.what;
        const std::vector<std::string> tail(shown.events.end() - 2, shown.events.end());
        EXPECT_EQ(tail,
                  (std::vector<std::string>{"icon:ICON_3", "tip:Tallyhawk: Bad certificate from " +
                                                               c.server + ": " + c.reason}))
            << c.what;
        EXPECT_FALSE(fresh.lChecking) << c.what;
    }
}

TEST_F(TlsCheckPass, ServerWithoutStlsIsABadConnectAndSeesNoLogin) {
    using S = FakePop3Server;
    S server({S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\nUSER\r\n.\r\n")});
    const std::string text = "pop3+starttls://" + server.hostPort();
    m.aAccounts = {Account{"Plain", text, "three", "pw3", true}};
    STARTCHECK(m);
    EXPECT_EQ(tray.events,
              (std::vector<std::string>{"icon:ICON_3", "tip:Tallyhawk: Bad connect to " + text +
                                                           ": server offers no STLS"}));
    EXPECT_FALSE(m.lChecking);
    EXPECT_EQ(server.received(), "CAPA\r\n");
}

}  // namespace
}  // namespace tallyhawk::test
