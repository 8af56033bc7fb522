// The check pass against Dovecot over TLS: a certificate that does not verify is told apart
// from a server that cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check.h"
#include "dovecot_fixture.h"
#include "fake_pop3_server.h"
#include "pop3/socket_api.h"
#include "temp_dir.h"
#include "test_certificates.h"

namespace tallyhawk::test {
namespace {

struct RecordingTray : TrayView {
    std::vector<std::string> events;
    void setNotifyIcon(const std::string& name) override { events.push_back("icon:" + name); }
    void setNotifyTooltip(const std::string& text) override { events.push_back("tip:" + text); }
};

class TlsCheckPass : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const TestCertificates& c = testCertificates();
        setTrustAnchorsForTesting(c.caFile);
        const std::vector<DovecotServer::User> users = {{"three", "pw3", 3}};
        good = new DovecotServer(users, DovecotServer::Tls{c.good, c.keyFile});
        wrongName = new DovecotServer(users, DovecotServer::Tls{c.wrongName, c.keyFile});
        expired = new DovecotServer(users, DovecotServer::Tls{c.expired, c.keyFile});
        unknownCa = new DovecotServer(users, DovecotServer::Tls{c.unknownCa, c.keyFile});
    }
    static void TearDownTestSuite() {
        for (DovecotServer** s : {&good, &wrongName, &expired, &unknownCa}) {
            delete *s;
            *s = nullptr;
        }
        setTrustAnchorsForTesting("");
    }
    void SetUp() override {
        m.CINIFILE = dir.file("tallyhawk.ini");
        m.tray = &tray;
    }

    static std::string pop3s(const DovecotServer& s) {
        return "pop3s://127.0.0.1:" + std::to_string(s.tlsPort());
    }

    static DovecotServer* good;
    static DovecotServer* wrongName;
    static DovecotServer* expired;
    static DovecotServer* unknownCa;
    TempDir dir;
    MainModule m;
    RecordingTray tray;
};
DovecotServer* TlsCheckPass::good = nullptr;
DovecotServer* TlsCheckPass::wrongName = nullptr;
DovecotServer* TlsCheckPass::expired = nullptr;
DovecotServer* TlsCheckPass::unknownCa = nullptr;

TEST_F(TlsCheckPass, EncryptedAccountsCountTheirMessages) {
    m.aAccounts = {Account{"Home", pop3s(*good), "three", "pw3", true}};
    STARTCHECK(m);
    ASSERT_GE(tray.events.size(), 3u);
    EXPECT_EQ(tray.events[0], "icon:ICON_1");
    EXPECT_EQ(tray.events[2], "tip:Home: 3");

    tray.events.clear();
    m.aAccounts = {Account{"Home", "pop3+starttls://127.0.0.1:" + std::to_string(good->port()),
                           "three", "pw3", true}};
    STARTCHECK(m);
    EXPECT_EQ(tray.events, (std::vector<std::string>{"icon:ICON_1", "tip:Tallyhawk: Login to Home",
                                                     "tip:Tallyhawk: No new mail"}));
}

TEST_F(TlsCheckPass, CertificateThatDoesNotVerifyGetsItsOwnTooltip) {
    struct Case {
        const char* what;
        std::string server;
    };
    for (const Case& c :
         {Case{"wrong host name", pop3s(*wrongName)}, Case{"expired", pop3s(*expired)},
          Case{"unknown CA", pop3s(*unknownCa)}}) {
        tray.events.clear();
        // A good account first: the failure must also clear the busy flag it set.
        m.aAccounts = {Account{"Home", pop3s(*good), "three", "pw3", true},
                       Account{"Bad", " " + c.server + "\t", "three", "pw3", true}};
        STARTCHECK(m);
        ASSERT_GE(tray.events.size(), 2u) << c.what;
        const std::vector<std::string> tail(tray.events.end() - 2, tray.events.end());
        EXPECT_EQ(tail, (std::vector<std::string>{
                            "icon:ICON_3", "tip:Tallyhawk: Bad certificate from " + c.server}))
            << c.what;
        EXPECT_FALSE(m.lChecking) << c.what;
    }
}

TEST_F(TlsCheckPass, ServerWithoutStlsIsABadConnectAndSeesNoLogin) {
    using S = FakePop3Server;
    S server({S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\nUSER\r\n.\r\n")});
    const std::string text = "pop3+starttls://" + server.hostPort();
    m.aAccounts = {Account{"Plain", text, "three", "pw3", true}};
    STARTCHECK(m);
    EXPECT_EQ(tray.events,
              (std::vector<std::string>{"icon:ICON_3", "tip:Tallyhawk: Bad connect to " + text}));
    EXPECT_FALSE(m.lChecking);
    EXPECT_EQ(server.received(), "CAPA\r\n");
}

}  // namespace
}  // namespace tallyhawk::test
