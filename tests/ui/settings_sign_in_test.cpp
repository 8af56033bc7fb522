// The settings dialog's "Sign-in" choice and its "Sign in…" button, against the local
// authorization server with the scripted browser in the desktop browser's place.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <future>

#include "check_fakes.h"
#include "config/values.h"
#include "net/tls.h"
#include "oauth2_server.h"
#include "settings_driver.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "ui/sign_in_window.h"

namespace tallyhawk::test {
namespace {

class SettingsSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        m.CINIFILE = dir.file("tallyhawk.ini");
        m.tray = &tray;
        m.log = [](const std::string&) {};
        setTrustAnchorsForTesting(testCertificates().caFile);
    }
    void TearDown() override {
        setTrustAnchorsForTesting("");
        setBrowserForTesting({});
    }

    TempDir dir;
    MainModule m;
    RecordingTray tray;
};

TEST_F(SettingsSignIn, TheChoiceIsSavedAsAuthAndThePasswordIsNotUsed) {
    ASSERT_TRUE(SAVECONFIG(m, AccountList{Account{"Mail", "imaps://imap.gmail.com", "me", "pw", true}},
                           "", 3, false));
    runSettings(m, [](Driver& d) {
        auto* choice = d.w<QComboBox>(QStringLiteral("Combo_2"));
        auto* signIn = d.w<QPushButton>(QStringLiteral("Button_8"));
        EXPECT_EQ(choice->currentText(), "Password");
        EXPECT_FALSE(signIn->isEnabled());
        EXPECT_TRUE(d.text(3)->isEnabled());
        choice->setCurrentIndex(choice->findData(QStringLiteral("google")));
        emit choice->activated(choice->currentIndex());
        EXPECT_TRUE(signIn->isEnabled());
        EXPECT_FALSE(d.text(3)->isEnabled());  // no password is sent for it
        d.save();
    });
    EXPECT_EQ(GETINI("1/16", "Auth", "", m.CINIFILE), "oauth2-google");
    ASSERT_EQ(m.aAccounts.size(), 1u);
    EXPECT_EQ(m.aAccounts[0].auth, "oauth2-google");
    runSettings(m, [](Driver& d) {
        auto* choice = d.w<QComboBox>(QStringLiteral("Combo_2"));
        EXPECT_EQ(choice->currentText(), "Google");
        choice->setCurrentIndex(0);
        emit choice->activated(0);
        d.save();
    });
    EXPECT_EQ(GETINI("1/16", "Auth", "(none)", m.CINIFILE), "(none)");
}

TEST_F(SettingsSignIn, SignInFromTheDialogKeepsTheTokensForThePasses) {
    OAuthServer auth("alice");
    Account a{"Work", "imaps://127.0.0.1:993", "alice", "", true};
    a.auth = "oauth2-custom";
    ASSERT_TRUE(SAVECONFIG(m, AccountList{a}, "", 3, false));
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"CustomClientId", auth.clientId()},
                                                          {"CustomAuthorizeUrl", auth.authorizeUrl()},
                                                          {"CustomTokenUrl", auth.tokenUrl()},
                                                          {"CustomScope", "mail offline_access"}}) {
        ASSERT_TRUE(WRITEINI(kOAuthSection, key, value, m.CINIFILE));
    }
    std::future<int> browser;
    QString opened;
    setBrowserForTesting([&](const QUrl& url) {
        opened = QString::fromUtf8(url.toEncoded());  // as a browser gets it
        browser = std::async(std::launch::async,
                             [u = opened.toStdString()] { return followInBrowser(u); });
        return true;
    });
    QString note;
    const std::string before = readFile(m.CINIFILE);
    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(d.click(QStringLiteral("Button_8")), QString());  // no "Attention"
        note = d.w<QLabel>(QStringLiteral("Label_7"))->text();
        d.cancel();
    });
    EXPECT_EQ(browser.get(), 200);
    EXPECT_TRUE(opened.contains(QStringLiteral("scope=mail%20offline_access"))) << opened.toStdString();
    EXPECT_EQ(note, "Signed in with Custom.");
    ASSERT_EQ(m.check.signIns.count({"imaps://127.0.0.1:993", "alice"}), 1u);
    EXPECT_EQ(auth.stats().code, 1);
    EXPECT_EQ(readFile(m.CINIFILE), before);  // nothing of the sign-in in the file
}

}  // namespace
}  // namespace tallyhawk::test
