// The settings dialog's "Sign-in" choice and its "Sign in…" button, against the local
// authorization server with the scripted browser in the desktop browser's place.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "check_fakes.h"
#include "config/keyring.h"
#include "config/values.h"
#include "desktop.h"
#include "dovecot_fixture.h"
#include "net/socket_api.h"
#include "net/tls.h"
#include "oauth2_server.h"
#include "pass_wait.h"
#include "secret_service.h"
#include "settings_driver.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "ui/desktop_keyring.h"
#include "ui/provider_window.h"
#include "ui/sign_in_window.h"
#include "ui/toolkit.h"

namespace tallyhawk::test {
namespace {

// The OAuth2 section for the custom provider at this authorization server.
void configureCustom(const OAuthServer& auth, const std::string& ini) {
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"CustomClientId", auth.clientId()},
                                                          {"CustomAuthorizeUrl", auth.authorizeUrl()},
                                                          {"CustomTokenUrl", auth.tokenUrl()},
                                                          {"CustomScope", "mail offline_access"}}) {
        ASSERT_TRUE(WRITEINI(kOAuthSection, key, value, ini));
    }
}

// Runs f once the custom provider's window is up (polling: it opens after this call).
void whenProviderShown(std::function<void(QWidget*)> f) {
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, f] {
        if (QWidget* w = visibleTop(QStringLiteral("Form_Provider"))) {
            poll->stop();
            poll->deleteLater();
            f(w);
        }
    });
    poll->start();
}

QLineEdit* box(QWidget* w, int n) {
    return w->findChild<QLineEdit*>(QStringLiteral("Text_%1").arg(n));
}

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
    configureCustom(auth, m.CINIFILE);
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
    QStringList shown;
    whenProviderShown([&](QWidget* w) {  // filled from the file; OK as they are
        for (int n = 1; n <= 5; ++n) {
            shown << box(w, n)->text();
        }
        w->findChild<QPushButton*>(QStringLiteral("Button_1"))->click();
    });
    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(d.click(QStringLiteral("Button_8")), QString());  // no "Attention"
        note = d.w<QLabel>(QStringLiteral("Label_7"))->text();
        d.cancel();
    });
    EXPECT_EQ(browser.get(), 200);
    EXPECT_TRUE(opened.contains(QStringLiteral("scope=mail%20offline_access"))) << opened.toStdString();
    EXPECT_EQ(shown, QStringList({toQt(auth.authorizeUrl()), toQt(auth.tokenUrl()),
                                  "mail offline_access", toQt(auth.clientId()), ""}));
    EXPECT_EQ(note, "Signed in with Custom for this run only (no keyring).");
    ASSERT_EQ(m.check.signIns.count({"imaps://127.0.0.1:993", "alice"}), 1u);
    EXPECT_EQ(auth.stats().code, 1);
    EXPECT_EQ(readFile(m.CINIFILE), before);  // nothing of the sign-in in the file
}

// What a sign-in that outlasts the run is tried against: a private Secret Service as the
// module's keyring, the authorization server, and a Dovecot that takes its tokens over IMAPS
// with 2 messages for alice. "Work" signs in there with the custom provider; the browser follows
// the sign-in page and the provider's window is taken as the file fills it in.
class KeptSignInWorld {
  public:
    KeptSignInWorld(MainModule& m, bool keyringOn)
        : service(bus.address()),
          busSet_(bus.address()),
          dovecot({{"alice", "not-this-one", 2}}, tlsFor(auth)),
          account{"Work", dovecot.imapServer("imaps"), "alice", "", true} {
        m.keyring = &keyring;
        account.auth = "oauth2-custom";
        EXPECT_TRUE(
            SAVECONFIG(m, AccountList{account}, "", 3, false, true, true, true, keyringOn));
        configureCustom(auth, m.CINIFILE);
        setBrowserForTesting([this](const QUrl& url) {
            browser = std::async(std::launch::async, [u = std::string(url.toEncoded())] {
                return followInBrowser(u);
            });
            return true;
        });
        whenProviderShown([](QWidget* w) {
            w->findChild<QPushButton*>(QStringLiteral("Button_1"))->click();
        });
    }

    std::string item() const { return refreshTokenKey("custom", account.server, "alice"); }

    // A program started again on the same file and keyring.
    std::unique_ptr<MainModule> restarted(const std::string& ini, RecordingTray& shown) {
        auto again = std::make_unique<MainModule>();
        again->CINIFILE = ini;
        again->tray = &shown;
        again->keyring = &keyring;
        again->log = [](const std::string&) {};
        tokensFromConfiguration(*again);
        again->RIGHTMENU();
        return again;
    }

  private:
    struct Sockets {
        Sockets() { SOCKETINIT(); }
        ~Sockets() { SOCKETEXIT(); }
    };
    struct BusSet {
        explicit BusSet(const std::string& address) {
            qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address));
        }
        ~BusSet() { qunsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    };
    static DovecotServer::Tls tlsFor(const OAuthServer& auth) {
        const TestCertificates& certs = testCertificates();
        DovecotServer::Tls tls{certs.good, certs.keyFile};
        tls.oauth2Key = auth.publicKeyFile();
        tls.oauth2Kid = auth.kid();
        return tls;
    }
    Sockets sockets_;

  public:
    SessionBus bus;
    SecretService service;

  private:
    BusSet busSet_;

  public:
    DesktopKeyring keyring;
    OAuthServer auth{"alice"};
    DovecotServer dovecot;
    Account account;
    std::future<int> browser;
};

// A sign-in outlasts the program: its refresh token is in the desktop's keyring under an item of
// its own (secret-tool finds it there), a restarted program logs in with it without a new
// sign-in, a new one from the token endpoint replaces it there, and once it is revoked the
// account needs a sign-in and the item is gone.
TEST_F(SettingsSignIn, TheRefreshTokenIsKeptInTheKeyringAndARestartLogsInWithIt) {
    KeptSignInWorld w(m, true);
    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(d.click(QStringLiteral("Button_8")), QString());
        d.cancel();  // the sign-in is kept all the same
    });
    EXPECT_EQ(w.browser.get(), 200);
    const std::string item = w.item();
    std::optional<std::string> first;
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return (first = w.service.lookup(item)).has_value(); }, 10000));
    ASSERT_TRUE(first && !first->empty());
    // not the password's
    EXPECT_EQ(w.service.lookup(keyringKey(w.account.server, "alice")), std::nullopt);
    EXPECT_EQ(readFile(m.CINIFILE).find(*first), std::string::npos);
    {
        RecordingTray shown;
        auto again = w.restarted(m.CINIFILE, shown);
        runPass(*again);
        EXPECT_EQ(shown.lastTip, "Work: 2");
        EXPECT_EQ(w.dovecot.logins(), 1);
        EXPECT_EQ(w.auth.stats().code, 1);  // no new sign-in
        EXPECT_EQ(w.auth.stats().refresh, 1);
        // The endpoint handed out a new refresh token with the access token: kept instead.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const auto now = w.service.lookup(item);
                return now && !now->empty() && *now != *first;
            },
            10000));
    }
    w.auth.revokeAll();
    {
        RecordingTray shown;
        auto again = w.restarted(m.CINIFILE, shown);
        runPass(*again);
        EXPECT_EQ(shown.lastTip, "Tallyhawk: Work: sign-in needed");
        EXPECT_EQ(w.dovecot.logins(), 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !w.service.lookup(item).has_value(); }, 10000));
        runPass(*again);  // nothing more asked of anyone
        EXPECT_EQ(w.auth.stats().refresh, 2);
    }
}

// A sign-in made with the option off lasts for the run; saving the option on keeps it in the
// keyring after all, and a restarted program logs in with it without a new sign-in.
TEST_F(SettingsSignIn, ASignInForTheRunIsKeptOnceTheOptionIsSavedOn) {
    KeptSignInWorld w(m, false);
    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(d.click(QStringLiteral("Button_8")), QString());
        EXPECT_EQ(d.w<QLabel>(QStringLiteral("Label_7"))->text(),
                  "Signed in with Custom for this run only (keyring off).");
        d.cancel();
    });
    EXPECT_EQ(w.browser.get(), 200);
    QTest::qWait(300);
    EXPECT_EQ(w.service.lookup(w.item()), std::nullopt);

    runSettings(m, [&](Driver& d) {
        auto* on = d.w<QCheckBox>(QStringLiteral("Check_6"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return on->isEnabled(); }, 15000));
        on->setChecked(true);
        d.save();
    });
    ASSERT_TRUE(m.lKeyring);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.service.lookup(w.item()).has_value(); }, 10000));

    RecordingTray shown;
    auto again = w.restarted(m.CINIFILE, shown);
    runPass(*again);
    EXPECT_EQ(shown.lastTip, "Work: 2");
    EXPECT_EQ(w.dovecot.logins(), 1);
    EXPECT_EQ(w.auth.stats().code, 1);  // no new sign-in
}

// Typed in: checked before anything goes out, kept in the file at once (a Cancel of the dialog
// keeps them, as it keeps the tokens they brought), then used; Cancel there signs nothing in.
TEST_F(SettingsSignIn, TheCustomProviderIsTypedInCheckedAndKeptAtOnce) {
    OAuthServer auth("alice");
    Account a{"Work", "imaps://127.0.0.1:993", "alice", "", true};
    a.auth = "oauth2-custom";
    ASSERT_TRUE(SAVECONFIG(m, AccountList{a}, "", 3, false));
    std::future<int> browser;
    QString opened;
    setBrowserForTesting([&](const QUrl& url) {
        opened = QString::fromUtf8(url.toEncoded());
        browser = std::async(std::launch::async,
                             [u = opened.toStdString()] { return followInBrowser(u); });
        return true;
    });
    const std::string before = readFile(m.CINIFILE);
    whenProviderShown([](QWidget* w) {
        w->findChild<QPushButton*>(QStringLiteral("Button_2"))->click();  // Cancel
    });
    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(d.click(QStringLiteral("Button_8")), QString());
        d.cancel();
    });
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(readFile(m.CINIFILE), before);

    QStringList problems;
    whenProviderShown([&](QWidget* w) {
        for (int n = 1; n <= 5; ++n) {
            EXPECT_EQ(box(w, n)->text(), QString()) << n;  // nothing in the file yet
        }
        const QString typed[] = {QStringLiteral("http://example.com/authorize"),
                                 toQt(auth.tokenUrl()), QStringLiteral(" mail offline_access "),
                                 toQt(auth.clientId()), QString()};
        for (int n = 1; n <= 5; ++n) {
            QTest::keyClicks(box(w, n), typed[n - 1]);
        }
        auto* ok = w->findChild<QPushButton*>(QStringLiteral("Button_1"));
        ok->click();
        problems << w->findChild<QLabel*>(QStringLiteral("Label_6"))->text();
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->focusWidget(), box(w, 1));
        box(w, 1)->setText(toQt(auth.authorizeUrl()));
        ok->click();
    });
    QString note;
    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(d.click(QStringLiteral("Button_8")), QString());
        note = d.w<QLabel>(QStringLiteral("Label_7"))->text();
        d.cancel();
    });
    EXPECT_EQ(problems, QStringList({"The sign-in page must be an https:// address."}));
    EXPECT_EQ(browser.get(), 200);
    EXPECT_TRUE(opened.startsWith(toQt(auth.authorizeUrl()) + "?")) << opened.toStdString();
    EXPECT_EQ(note, "Signed in with Custom for this run only (no keyring).");
    EXPECT_EQ(m.check.signIns.count({"imaps://127.0.0.1:993", "alice"}), 1u);
    EXPECT_EQ(readCustomProvider(m.CINIFILE),
              (CustomProviderFields{auth.authorizeUrl(), auth.tokenUrl(), "mail offline_access",
                                    auth.clientId(), ""}));
    EXPECT_EQ(GETINI(kOAuthSection, "CustomClientSecret", "(none)", m.CINIFILE), "(none)");
    EXPECT_EQ(GETINI("1/16", "Auth", "", m.CINIFILE), "oauth2-custom");  // the rest as it was
}

TEST(CustomProvider, WhatKeepsItsFieldsFromASignIn) {
    const CustomProviderFields good{"https://login.example.com/oauth2/authorize",
                                    "https://127.0.0.1:8443/token?tenant=a", "mail", "id", ""};
    const struct {
        std::string CustomProviderFields::*field;
        std::string value;
        std::string problem;
    } cases[] = {
        {&CustomProviderFields::clientSecret, "secret", ""},
        {&CustomProviderFields::authorizeUrl, "http://login.example.com/authorize",
         "The sign-in page must be an https:// address."},
        // Tokens go only over TLS, to the machine's own address too.
        {&CustomProviderFields::tokenUrl, "http://127.0.0.1:8443/token",
         "The token endpoint must be an https:// address."},
        {&CustomProviderFields::tokenUrl, "HTTPS://login.example.com/token",
         "The token endpoint must be an https:// address."},
        {&CustomProviderFields::tokenUrl, "https://", "The token endpoint must be an https:// address."},
        {&CustomProviderFields::tokenUrl, "https://me:pw@login.example.com/token",
         "The token endpoint must be an https:// address."},
        {&CustomProviderFields::authorizeUrl, "https://login example.com/",
         "The sign-in page must be an https:// address."},
        {&CustomProviderFields::scope, "", "The scope is empty."},
        {&CustomProviderFields::clientId, "", "The client id is empty."},
    };
    EXPECT_EQ(customProviderProblem(good), "");
    for (const auto& c : cases) {
        CustomProviderFields f = good;
        f.*c.field = c.value;
        EXPECT_EQ(customProviderProblem(f), c.problem) << c.value;
    }
}

// The item lasts as long as the account signs in as saved: going back to its password removes
// it, and so does a sign-in for a choice the dialog then dropped.
TEST_F(SettingsSignIn, TheItemGoesWithTheSavedChoice) {
    SessionBus bus;
    SecretService service(bus.address());
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address()));
    DesktopKeyring keyring;
    m.keyring = &keyring;
    OAuthServer auth("alice");
    Account a{"Work", "imaps://127.0.0.1:993", "alice", "", true};
    a.auth = "oauth2-custom";
    ASSERT_TRUE(SAVECONFIG(m, AccountList{a}, "", 3, false));
    configureCustom(auth, m.CINIFILE);
    std::future<int> browser;
    setBrowserForTesting([&](const QUrl& url) {
        browser = std::async(std::launch::async, [u = std::string(url.toEncoded())] {
            return followInBrowser(u);
        });
        return true;
    });
    const std::string item = refreshTokenKey("custom", a.server, "alice");
    auto choose = [](Driver& d, const QString& provider) {
        auto* choice = d.w<QComboBox>(QStringLiteral("Combo_2"));
        choice->setCurrentIndex(provider.isEmpty() ? 0 : choice->findData(provider));
        emit choice->activated(choice->currentIndex());
    };
    auto saveOnceTheKeyringAnswered = [](Driver& d) {
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return d.w<QCheckBox>(QStringLiteral("Check_6"))->isEnabled(); }, 15000));
        d.save();
    };

    whenProviderShown([](QWidget* w) {
        w->findChild<QPushButton*>(QStringLiteral("Button_1"))->click();
    });
    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(d.click(QStringLiteral("Button_8")), QString());
        d.cancel();
    });
    EXPECT_EQ(browser.get(), 200);
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.lookup(item).has_value(); }, 10000));

    runSettings(m, [&](Driver& d) {
        choose(d, QString());
        saveOnceTheKeyringAnswered(d);
    });
    EXPECT_EQ(GETINI("1/16", "Auth", "(none)", m.CINIFILE), "(none)");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !service.lookup(item).has_value(); }, 10000));
    EXPECT_TRUE(m.check.signIns.empty());

    whenProviderShown([](QWidget* w) {
        w->findChild<QPushButton*>(QStringLiteral("Button_1"))->click();
    });
    runSettings(m, [&](Driver& d) {
        choose(d, QStringLiteral("custom"));
        EXPECT_EQ(d.click(QStringLiteral("Button_8")), QString());
        EXPECT_EQ(d.w<QLabel>(QStringLiteral("Label_7"))->text(), "Signed in with Custom.");
        EXPECT_TRUE(QTest::qWaitFor([&] { return service.lookup(item).has_value(); }, 10000));
        d.cancel();  // the choice is not saved
    });
    EXPECT_EQ(browser.get(), 200);
    EXPECT_EQ(auth.stats().code, 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !service.lookup(item).has_value(); }, 10000));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tallyhawk::test
