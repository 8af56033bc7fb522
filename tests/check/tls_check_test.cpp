// The check pass against Dovecot over TLS: a certificate that does not verify is told apart
// from a server that cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check.h"
#include "dovecot_fixture.h"
#include "fake_pop3_server.h"
#include "pass_support.h"
#include "temp_dir.h"
#include "tls_suite.h"

namespace tallyhawk::test {
namespace {

class TlsCheckPass : public TlsSuite {
  protected:
    static void SetUpTestSuite() { startServers({{"three", "pw3", 3}}); }
    void SetUp() override {
        m.CINIFILE = dir.file("tallyhawk.ini");
        // One account's line in the short texts of a tray of 127 characters: the reason is
        // what these cases are about.
        m.tooltipRoom = TooltipRoom::Cut127;
        m.tray = &tray;
        m.log = [](const std::string&) {};
    }

    static std::string pop3s(const DovecotServer& s) {
        return "pop3s://127.0.0.1:" + std::to_string(s.tlsPort());
    }

    TempDir dir;
    MainModule m;
    RecordingTray tray;
};

TEST_F(TlsCheckPass, EncryptedAccountsCountTheirMessages) {
    const DovecotServer& good = servers->good;
    m.aAccounts = {Account{"Home", pop3s(good), "three", "pw3", true}};
    runPass(m);
    ASSERT_GE(tray.events.size(), 3u);
    EXPECT_EQ(tray.events[0], "icon:ICON_1");
    EXPECT_EQ(tray.events[2], "tip:Home: 3");

    // The same mailbox over STLS and over IMAP: the same messages, none of them new.
    newsSeen(m);
    for (const std::string& text : {"pop3+starttls://127.0.0.1:" + std::to_string(good.port()),
                                    good.imapServer("imaps"), good.imapServer("imap+starttls")}) {
        tray.events.clear();
        m.aAccounts = {Account{"Home", text, "three", "pw3", true}};
        runPass(m);
        EXPECT_EQ(tray.events,
                  (std::vector<std::string>{"icon:ICON_1", "tip:Tallyhawk: Login to Home",
                                            "tip:Tallyhawk: No new mail"}))
            << text;
    }

    // And each on its own, a first time: what POP3 counted.
    for (const std::string& text : {good.imapServer("imaps"), good.imapServer("imap+starttls")}) {
        MainModule fresh;
        RecordingTray shown;
        fresh.CINIFILE = dir.file("fresh.ini");
        WRITEINI("1/16", "MailBox", "0", fresh.CINIFILE);
        fresh.tray = &shown;
        fresh.aAccounts = {Account{"Home", text, "three", "pw3", true}};
        runPass(fresh);
        EXPECT_EQ(tooltipOf(shown), "Home: 3") << text;
        EXPECT_EQ(GETINI("1/16", "MailBox", "", fresh.CINIFILE), "3") << text;
    }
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
        runPass(fresh);
        ASSERT_GE(shown.events.size(), 2u) << c.what;
        const std::vector<std::string> tail(shown.events.end() - 2, shown.events.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"icon:ICON_3",
                                                  "tip:Tallyhawk: Bad: bad certificate from " +
                                                      c.server + " (" + c.reason + ")"}))
            << c.what;
        EXPECT_FALSE(fresh.lChecking) << c.what;
    }
}

TEST_F(TlsCheckPass, ServerWithoutStlsIsABadConnectAndSeesNoLogin) {
    using S = FakePop3Server;
    struct Case {
        std::vector<S::Step> script;
        std::string scheme;
        std::string reason;
        std::string sent;
    };
    for (const Case& c :
         {Case{{S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\nUSER\r\n.\r\n")},
               "pop3+starttls://",
               "server offers no STLS",
               "CAPA\r\n"},
          Case{{S::send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n")},
               "imap+starttls://",
               "server offers no STARTTLS",
               ""}}) {
        MainModule fresh;
        RecordingTray shown;
        fresh.CINIFILE = m.CINIFILE;
        fresh.tray = &shown;
        fresh.log = [](const std::string&) {};
        S server(c.script);
        const std::string text = c.scheme + server.hostPort();
        fresh.aAccounts = {Account{"Plain", text, "three", "pw3", true}};
        runPass(fresh);
        EXPECT_EQ(shown.events, (std::vector<std::string>{
                                    "tip:Tallyhawk: Checking Plain\u2026", "icon:ICON_3",
                                    "tip:Tallyhawk: Plain: bad connect to " + text + " (" +
                                        c.reason + ")"}));
        EXPECT_FALSE(fresh.lChecking);
        EXPECT_EQ(server.received(), c.sent) << text;
    }
}

}  // namespace
}  // namespace tallyhawk::test
