// The tray's way to sign in again: an account that needs a sign-in gets a popup and a "Sign in…"
// in the menu; either runs the sign-in (against the local authorization server, the scripted
// browser in the desktop browser's place), after which the account is checked at once.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <functional>
#include <future>

#include "check/report.h"
#include "config/paths.h"
#include "config/values.h"
#include "desktop.h"
#include "dovecot_fixture.h"
#include "net/socket_api.h"
#include "net/tls.h"
#include "oauth2_server.h"
#include "pass_wait.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "ui/main_window.h"
#include "ui/notifier.h"
#include "ui/sign_in_window.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"

namespace tallyhawk::test {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& ok) {
    return QTest::qWaitFor(ok, 30000);
}

int visibleWindows(const QString& name) {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        n += w->objectName() == name && w->isVisible() ? 1 : 0;
    }
    return n;
}

// Runs f once a window of that name is up (polling: it opens after this call).
void whenShown(const QString& name, std::function<void(QWidget*)> f) {
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, name, f] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == name && w->isVisible()) {
                poll->stop();
                poll->deleteLater();
                f(w);
                return;
            }
        }
    });
    poll->start();
}

QStringList captions(const QMenu* menu) {
    QStringList out;
    for (const QAction* a : menu->actions()) {
        out << a->text();
    }
    return out;
}

class TraySignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        SOCKETINIT();
        setTrustAnchorsForTesting(testCertificates().caFile);
    }
    void TearDown() override {
        setTrustAnchorsForTesting("");
        setBrowserForTesting({});
    }

    std::string exe() const { return dir.file("tallyhawk"); }

    // The accounts, half an hour between passes, no push; the custom provider in [OAuth2].
    void writeConfig(const AccountList& accounts, bool notify, const std::string& authorizeUrl,
                     const std::string& tokenUrl, const std::string& clientId) {
        ConfigModule c;
        locateConfig(c, exe(), dir.file("home"));
        ASSERT_TRUE(SAVECONFIG(c, accounts, "", 30, false, notify, false, false, false, false));
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"CustomClientId", clientId},
                 {"CustomAuthorizeUrl", authorizeUrl},
                 {"CustomTokenUrl", tokenUrl},
                 {"CustomScope", "mail offline_access"}}) {
            ASSERT_TRUE(WRITEINI(kOAuthSection, key, value, c.CINIFILE));
        }
    }
    void load(TrayModule& m) {
        locateConfig(m, exe(), dir.file("home"));
        m.RIGHTMENU();
    }

    TempDir dir;
};

TEST_F(TraySignIn, ThePopupSignsInAndTheAccountIsCheckedAtOnce) {
    Desktop desk(Desktop::Tray::None);
    NotificationDaemon dunst(desk);
    BusMonitor bus(desk.bus(), {"interface='org.freedesktop.Notifications'"});
    OAuthServer auth("alice");
    const TestCertificates& certs = testCertificates();
    DovecotServer::Tls tls;
    tls.certFile = certs.good;
    tls.keyFile = certs.keyFile;
    tls.oauth2Key = auth.publicKeyFile();
    tls.oauth2Kid = auth.kid();
    DovecotServer dovecot({{"alice", "not-this-one", 2}}, tls);
    Account work{"Work", dovecot.imapServer("imaps"), "alice", "", true};
    work.auth = "oauth2-custom";
    writeConfig({work}, true, auth.authorizeUrl(), auth.tokenUrl(), auth.clientId());
    TrayModule m;
    load(m);

    runPass(m);
    EXPECT_EQ(m.notify->tooltip(), "Tallyhawk: Work: sign-in needed");
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; })) << "no popup";
    const auto notifies = bus.messages("Notify");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(notifies[0].args[3], "string \"Sign-in needed\"");
    EXPECT_EQ(notifies[0].args[4], "string \"Work: sign-in needed\"");
    const QString e = QStringLiteral("\u2026");
    EXPECT_EQ(captions(m.trayMenu()).mid(0, 3),
              QStringList({"Work\tsign-in needed", "Sign in" + e, ""}));
    runPass(m);  // told once, not at every pass
    QTest::qWait(300);
    EXPECT_EQ(bus.messages("Notify").size(), 1u);
    EXPECT_EQ(dovecot.logins(), 0);

    std::future<int> browser;
    setBrowserForTesting([&](const QUrl& url) {
        browser = std::async(std::launch::async,
                             [u = url.toEncoded().toStdString()] { return followInBrowser(u); });
        return true;
    });
    const auto popup = dunst.popup();
    ASSERT_TRUE(popup.has_value());
    Desktop::click(popup->cx(), popup->cy(), 1);
    // No timer runs here: the pass is the sign-in's.
    ASSERT_TRUE(eventually([&] { return m.notify->tooltip() == "Work: 2"; }))
        << m.notify->tooltip();
    EXPECT_EQ(browser.get(), 200);
    EXPECT_EQ(dovecot.logins(), 1);
    EXPECT_EQ(auth.stats().code, 1);
    EXPECT_EQ(captions(m.trayMenu()).mid(0, 2), QStringList({"Work\t2 new", ""}));
    EXPECT_TRUE(eventually([&] { return dunst.displayed() == 0; }));
}

// Two accounts need a sign-in: the menu's "Sign in…" asks which; while that sign-in waits for
// the browser, no other sign-in window opens; abandoned, it changes nothing.
TEST_F(TraySignIn, MenuAsksWhichOneWindowAtATimeAndAbandonedChangesNothing) {
    Account home{"Home", "imaps://127.0.0.1:1", "alice", "", true};
    home.auth = "oauth2-custom";
    Account work{"Work", "imaps://127.0.0.1:2", "bob", "", true};
    work.auth = "oauth2-custom";
    const Account plain{"Plain", "127.0.0.1:3", "carol", "pw", true};
    // Never reached: the browser here is one the user never finishes in.
    writeConfig({home, work, plain}, false, "https://127.0.0.1:1/authorize",
                "https://127.0.0.1:1/token", "tallyhawk-test");
    TrayModule m;
    load(m);
    showAccountState(m, 1, kSignInNeededState);
    showAccountState(m, 2, kSignInNeededState);
    showAccountState(m, 3, "login refused");
    const QString e = QStringLiteral("\u2026");
    ASSERT_EQ(captions(m.trayMenu()).mid(0, 5),
              QStringList({"Home\tsign-in needed", "Work\tsign-in needed", "Plain\tlogin refused",
                           "Sign in" + e, ""}));
    QAction* item = m.trayMenu()->findChild<QAction*>(QStringLiteral("SignIn"));
    ASSERT_TRUE(item);

    QString opened;
    setBrowserForTesting([&](const QUrl& url) {
        opened = QString::fromUtf8(url.toEncoded());
        return true;
    });
    QStringList offered;
    whenShown(QStringLiteral("Form_SignInChoice"), [&](QWidget* w) {
        auto* list = w->findChild<QComboBox*>(QStringLiteral("Combo_1"));
        for (int i = 0; i < list->count(); ++i) {
            offered << list->itemText(i);
        }
        list->setCurrentIndex(1);
        w->findChild<QPushButton*>(QStringLiteral("Button_1"))->click();
    });
    int windows = -1, choices = -1;
    whenShown(QStringLiteral("Form_SignIn"), [&](QWidget* w) {
        item->trigger();                  // the menu again
        emit m.notifier->signInAsked(1);  // a popup
        QTimer::singleShot(200, w, [&, w] {
            windows = visibleWindows(QStringLiteral("Form_SignIn"));
            choices = visibleWindows(QStringLiteral("Form_SignInChoice"));
            w->findChild<QPushButton*>(QStringLiteral("Button_1"))->click();  // Cancel
        });
    });
    item->trigger();
    QCoreApplication::processEvents();

    EXPECT_EQ(offered, QStringList({"Home", "Work"}));
    EXPECT_TRUE(opened.contains(QStringLiteral("login_hint=bob"))) << opened.toStdString();
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(choices, 0);
    EXPECT_EQ(visibleWindows(QStringLiteral("Form_SignIn")), 0);
    EXPECT_TRUE(m.check.signIns.empty());
    EXPECT_FALSE(m.lChecking);
    EXPECT_EQ(captions(m.trayMenu()).mid(0, 4),
              QStringList({"Home\tsign-in needed", "Work\tsign-in needed", "Plain\tlogin refused",
                           "Sign in" + e}));
    // The account off: it needs nothing until it is on again.
    m.ACTTOGGLE(m.trayMenu()->findChild<QAction*>(QStringLiteral("Item_1")));
    m.ACTTOGGLE(m.trayMenu()->findChild<QAction*>(QStringLiteral("Item_2")));
    EXPECT_EQ(captions(m.trayMenu()).mid(0, 4),
              QStringList({"Home\toff", "Work\toff", "Plain\tlogin refused", ""}));
}

// Without a notification service the tray's balloon tells it, and a click on it signs in.
TEST_F(TraySignIn, WithoutAServiceTheBalloonTellsItAndAClickSignsIn) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    Account work{"Work", "imaps://127.0.0.1:1", "alice", "", true};
    work.auth = "oauth2-custom";
    writeConfig({work}, true, "https://127.0.0.1:1/authorize", "https://127.0.0.1:1/token",
                "tallyhawk-test");
    TrayModule m;
    load(m);
    showAccountState(m, 1, kSignInNeededState);
    QString opened;
    setBrowserForTesting([&](const QUrl& url) {
        opened = QString::fromUtf8(url.toEncoded());
        return true;
    });
    bool shown = false;
    whenShown(QStringLiteral("Form_SignIn"), [&](QWidget* w) {
        shown = true;
        w->findChild<QPushButton*>(QStringLiteral("Button_1"))->click();  // Cancel
    });
    emit m.notify->systemTrayIcon()->messageClicked();
    EXPECT_TRUE(eventually([&] { return shown; }));
    EXPECT_TRUE(opened.contains(QStringLiteral("login_hint=alice"))) << opened.toStdString();
    EXPECT_TRUE(m.check.signIns.empty());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tallyhawk::test
